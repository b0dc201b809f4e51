#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mcp_oauth/internal.h"
#include "mcp_oauth/oauth_fixture.h"

namespace velquin::mcp_oauth {
namespace {

class OAuthSignIn : public OAuthFixture {
 protected:
  velquin::testing::NodeStandIn server{"testing/fake-mcp-oauth/server.mjs"};
  std::string mcp_url() const { return server.base() + "/mcp"; }
  std::string issuer() const { return server.base(); }

  // Matches by prefix, so longer paths that begin the same way are taken in too. Entries keep the
  // order of the server's log, which is why the tests can read the newest with back().
  std::vector<Json> requests_to(std::string_view path_prefix) const {
    std::vector<Json> out;
    for (const auto& r : server.requests())
      if (r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
    return out;
  }
  // A failed read and a missing entry both count as no client. Text that is there but doesn't
  // parse is not passed off as absent, because value() is called on the parse result.
  std::optional<Registration> stored_client() {
    auto text = mcp_oauth_store_read(oauth, mcp_oauth_client_key(issuer()));
    if (!text || !*text) return std::nullopt;
    return visit_registration_map(**text).value();
  }
  std::uint16_t port_of(const std::string& redirect) { return url::parse(redirect)->port.value_or(0); }
};

TEST_F(OAuthSignIn, TheWholeRoadStoresTheSignInAndRegistersOnce) {
  ASSERT_TRUE(server.running());
  browse();
  // This address ends in a slash that mcp_url() lacks. The lookups further down use the plain
  // form, so they succeed only if both spellings lead to one record.
  auto signed_in = sign_in(mcp_url() + "/");
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(*signed_in, (Json{{"expiresAt", clock.load() + 3600}, {"issuer", issuer()}, {"refreshable", true},
                              {"scope", "mcp:tools"}, {"signedIn", true}}));
  auto visit = last_visit();
  EXPECT_EQ(visit.authorize_status, 302);
  EXPECT_EQ(visit.callback_status, 200);
  EXPECT_NE(visit.callback_page.find("Вход выполнен"), std::string::npos);
  EXPECT_GE(shell.focus_count(), 1);

  auto registered = requests_to("/register");
  ASSERT_EQ(registered.size(), 1u);
  Json body = Json::parse(registered[0]["body"].get<std::string>());
  auto client = stored_client().value();
  EXPECT_EQ(registered[0]["body"].get<std::string>(), dump_json(body));  // members in name order
  EXPECT_EQ(body["redirect_uris"], Json::array({client.redirectUri}));
  EXPECT_EQ(body["token_endpoint_auth_method"], "none");
  EXPECT_EQ(body["grant_types"], (Json{"authorization_code", "refresh_token"}));
  EXPECT_EQ(body["application_type"], "native");
  EXPECT_EQ(body["software_id"], "ru.velquin.desktop");
  EXPECT_EQ(client.authMethod, "none");
  EXPECT_TRUE(client.redirectUri.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(client.redirectUri.ends_with("/callback"));

  auto page = url::parse(shell.opened_urls().back()).value();
  std::vector<std::string> names;
  std::map<std::string, std::string> q;
  // names records the parameters in order, repeats included, while q keeps the last value for a
  // name. Comparing names therefore catches a repeated or reordered parameter that q alone would
  // hide.
  for (auto& [k, v] : page.query_pairs()) names.push_back(k), q[k] = v;
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state", "code_challenge",
                                             "code_challenge_method", "resource", "scope"}));
  EXPECT_EQ(q["resource"], mcp_url());
  EXPECT_EQ(q["state"].size(), 32u);
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  auto exchanged = requests_to("/token");
  ASSERT_EQ(exchanged.size(), 1u);
  auto form = url::parse_form(exchanged[0]["body"].get<std::string>());
  std::vector<std::string> fields;
  for (auto& [k, v] : form) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "code_verifier", "resource", "client_id"}));
  EXPECT_FALSE(exchanged[0]["headers"].contains("authorization"));

  // The record is stored under the normalised URL and the holder serves it at once.
  auto stored = load_stored_auth(oauth, mcp_oauth_record_key(kTokenPrefix, mcp_url())).value();
  EXPECT_EQ(stored.serverUrl, mcp_url());
  EXPECT_EQ(stored.revocationEndpoint, issuer() + "/revoke");
  EXPECT_EQ(mcp_oauth_status_for_url(oauth, mcp_url() + "#x").value(), *signed_in);
  auto holder = mcp_oauth_load_token(oauth, mcp_url()).value();
  ASSERT_TRUE(holder);
  EXPECT_EQ(mcp_oauth_bearer_for_request(oauth, *holder).value(), stored.accessToken);

  // A second sign-in reuses the client and its port.
  ASSERT_TRUE(sign_in(mcp_url())) << "second sign-in";
  EXPECT_EQ(requests_to("/register").size(), 1u);
  EXPECT_EQ(stored_client(), client);
  // holder was loaded before the second sign-in, yet it now hands out the newly stored token. A
  // sign-in has to update the holder already in use, or connections sharing it would go on sending
  // the old token.
  EXPECT_EQ(mcp_oauth_bearer_for_request(oauth, *holder).value(),
            load_stored_auth(oauth, mcp_oauth_record_key(kTokenPrefix, mcp_url()))->accessToken);

  // Its port taken by another program: a new client on a port of the system's choice.
  auto squatter = bind_callback_listener(port_of(client.redirectUri));
  ASSERT_TRUE(squatter);
  // held lives until the test ends, so the port stays taken through the sign-in below. Binding it
  // at all needs the earlier sign-ins to have closed their own listener.
  FdGuard held(squatter->fd);
  ASSERT_TRUE(sign_in(mcp_url()));
  EXPECT_EQ(requests_to("/register").size(), 2u);
  EXPECT_NE(stored_client()->redirectUri, client.redirectUri);
}

TEST_F(OAuthSignIn, RegistrationAnswersAndMethods) {
  ASSERT_TRUE(server.running());
  // The page is opened after registration, so this failure ends the sign-in just past the part
  // under test. A case expecting it is one where registration went through, and its client is
  // already stored by then.
  shell.open_url_failure = "no browser here";
  struct Case {
    std::string name;
    Json control;
    std::string error;                // the sign-in's failure
    std::string requested_method;     // empty: nothing registered
    std::string stored_method;
  };
  // With client_secret_basic listed before client_secret_post the latter is still chosen, so the
  // server's order doesn't decide. A missing list leads to a request for none, an empty list to no
  // request at all. An answer with a secret but no method turns a client requested as none into
  // one stored as client_secret_post.
  const Case cases[] = {
      {"no method list", {{"asMeta", {{"token_endpoint_auth_methods_supported", nullptr}}}}, "no browser here", "none", "none"},
      {"post preferred to basic", {{"asMeta", {{"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}}}}},
       "no browser here", "client_secret_post", "client_secret_post"},
      {"basic only", {{"asMeta", {{"token_endpoint_auth_methods_supported", {"client_secret_basic"}}}}}, "no browser here",
       "client_secret_basic", "client_secret_basic"},
      {"an empty list", {{"asMeta", {{"token_endpoint_auth_methods_supported", Json::array()}}}},
       "MCP OAuth: сервер не принимает ни один способ входа приложения, который знает Velquin", "", ""},
      {"only unknown methods", {{"asMeta", {{"token_endpoint_auth_methods_supported", {"private_key_jwt"}}}}},
       "MCP OAuth: сервер не принимает ни один способ входа приложения, который знает Velquin", "", ""},
      {"no registration endpoint", {{"asMeta", {{"registration_endpoint", nullptr}}}},
       "MCP OAuth: 127.0.0.1 не регистрирует приложения сам (RFC 7591) — для входа нужен клиент, выданный сервисом вручную",
       "", ""},
      {"a secret with no method named", {{"register", {{"status", 201}, {"body", R"({"client_id":"x","client_secret":"s"})"}}}},
       "no browser here", "none", "client_secret_post"},
      {"refused", {{"register", {{"status", 400}, {"body", R"({"error":"invalid_client_metadata"})"}}}},
       "MCP OAuth: регистрация отклонена — invalid_client_metadata: HTTP 400", "none", ""},
      {"not JSON", {{"register", {{"status", 201}, {"body", "<html>"}}}}, "MCP OAuth: ответ регистрации не разобран", "none", ""},
      {"an empty client id", {{"register", {{"status", 201}, {"body", R"({"client_id":""})"}}}},
       "MCP OAuth: регистрация не вернула client_id", "none", ""},
      {"a numeric client id", {{"register", {{"status", 201}, {"body", R"({"client_id":5})"}}}},
       "MCP OAuth: регистрация не вернула client_id", "none", ""},
      {"no client id", {{"register", {{"status", 201}, {"body", R"({})"}}}}, "MCP OAuth: регистрация не вернула client_id",
       "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client stored for this issuer would be reused and no registration sent, so the previous
    // case's client has to go first.
    mcp_oauth_store_delete(oauth, mcp_oauth_client_key(issuer()));
    server.control({{"reset", true}});
    server.control(c.control);
    // Counted after the reset, so the comparison below holds whether or not a reset empties the
    // log.
    std::size_t before = requests_to("/register").size();
    auto got = sign_in(mcp_url());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    auto registered = requests_to("/register");
    if (c.requested_method.empty()) {
      EXPECT_EQ(registered.size(), before);
    } else {
      ASSERT_EQ(registered.size(), before + 1);
      EXPECT_EQ(Json::parse(registered.back()["body"].get<std::string>())["token_endpoint_auth_method"], c.requested_method);
    }
    auto client = stored_client();
    EXPECT_EQ(client ? client->authMethod : "", c.stored_method);
  }
}

TEST_F(OAuthSignIn, TheBrowsersAnswerIsJudged) {
  ASSERT_TRUE(server.running());
  browse();
  struct Case {
    std::string name;
    Json control;
    std::string error;  // empty: signed in
  };
  const std::string b = issuer();
  const Case cases[] = {
      {"refused by the user", {{"authorizeError", "access_denied"}}, "MCP OAuth: вход отклонён"},
      {"another error", {{"authorizeError", "temporarily_unavailable"}}, "MCP OAuth: temporarily_unavailable"},
      {"another issuer", {{"iss", "https://evil.example"}}, "MCP OAuth: ответ пришёл от другого сервера авторизации"},
      {"the issuer in capitals", {{"iss", "HTTP://127.0.0.1" + b.substr(b.rfind(':'))}},
       "MCP OAuth: ответ пришёл от другого сервера авторизации"},
      {"the issuer with a slash", {{"iss", b + "/"}}, ""},
      {"a refused code", {{"tokenReply", {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"used"})"}}}},
       "MCP OAuth: токен не выдан — invalid_grant: used"},
      {"no access token", {{"tokenReply", {{"status", 200}, {"body", R"({"access_token":""})"}}}},
       "MCP OAuth: токен не выдан — invalid_response: нет access_token"},
      {"an error beside the token", {{"tokenReply", {{"status", 200}, {"body", R"({"access_token":"a","error":null})"}}}},
       "MCP OAuth: токен не выдан — http_error: HTTP 200"},
      {"a body that is no JSON", {{"tokenReply", {{"status", 200}, {"body", "access_token=a"}}}},
       "MCP OAuth: токен не выдан — invalid_response: нет access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.control({{"reset", true}});
    server.control(c.control);
    auto got = sign_in(mcp_url());
    (void)last_visit();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // A refused code keeps the client; a refused client is forgotten and registered anew.
  EXPECT_TRUE(stored_client());
  server.control({{"reset", true}});
  server.control({{"tokenReply", {{"status", 401}, {"body", R"({"error":"invalid_client"})"}}}});
  // Without an error_description the message falls back to the status, hence HTTP 401 here, where
  // the refused code above gave its description, "used".
  EXPECT_EQ(sign_in(mcp_url()).error().message, "MCP OAuth: токен не выдан — invalid_client: HTTP 401");
  (void)last_visit();
  EXPECT_FALSE(stored_client());
  server.control({{"reset", true}});
  std::size_t before = requests_to("/register").size();
  ASSERT_TRUE(sign_in(mcp_url()));
  EXPECT_EQ(requests_to("/register").size(), before + 1);
}

TEST_F(OAuthSignIn, RegistrationFollowsAFewRedirectsToAddressesASignInMayUse) {
  ASSERT_TRUE(server.running());
  shell.open_url_failure = "no browser here";
  const std::string elsewhere = "http://localhost:" + server.base().substr(server.base().rfind(':') + 1);
  // Builds a table of exactly that many redirects, ending at last. chain(3, last) sends /register
  // to /hop1, /hop1 to /hop2 and /hop2 to last; for chain(1, last) the loop doesn't run and
  // /register points straight at last. Statuses 307 and 308 both require the method and body to be
  // repeated.
  auto chain = [&](int hops, std::string last) {
    Json redirects = Json::object();
    std::string from = "/register";
    for (int i = 1; i < hops; ++i) {
      std::string to = "/hop" + std::to_string(i);
      redirects[from] = {{"to", to}, {"status", 307}};
      from = to;
    }
    redirects[from] = {{"to", std::move(last)}, {"status", 308}};
    return redirects;
  };
  struct Case {
    std::string name;
    Json redirects;
    std::string error;
    bool registered_elsewhere;
  };
  // Five redirects are followed and a sixth is refused. Plain http is accepted for localhost but
  // not for mcp.example, so the rule for addresses also covers the target of a redirect.
  const Case cases[] = {
      {"to another origin", chain(1, elsewhere + "/register"), "no browser here", true},
      {"five in a row", chain(5, elsewhere + "/register"), "no browser here", true},
      {"six in a row", chain(6, elsewhere + "/register"), "MCP OAuth: регистрация не удалась — MCP OAuth: слишком много перенаправлений", false},
      {"to plain http elsewhere", chain(1, "http://mcp.example/register"),
       "MCP OAuth: регистрация не удалась — MCP OAuth: адрес http://mcp.example/register не использует HTTPS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp_oauth_store_delete(oauth, mcp_oauth_client_key(issuer()));
    server.control({{"reset", true}});
    server.control({{"redirects", c.redirects}});
    std::size_t before = requests_to("/register").size();
    auto got = sign_in(mcp_url());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    auto registered = requests_to("/register");
    bool elsewhere_seen = registered.size() > before && registered.back()["host"] == elsewhere.substr(7);
    EXPECT_EQ(elsewhere_seen, c.registered_elsewhere);
    // the redirect kept the method and the body
    if (elsewhere_seen) {
      EXPECT_EQ(registered.back()["method"], "POST");
      EXPECT_EQ(Json::parse(registered.back()["body"].get<std::string>())["client_name"], "Velquin Desktop");
    }
    EXPECT_EQ(stored_client().has_value(), c.registered_elsewhere);
  }
}

// The token request carries the code and its verifier, so a redirect must not take them to another
// host. Unlike registration, the exchange treats the 302 as the final answer and reports it as a
// failure.
TEST_F(OAuthSignIn, TheTokenEndpointIsNeverFollowedElsewhere) {
  ASSERT_TRUE(server.running());
  browse();
  std::string elsewhere = "http://localhost:" + server.base().substr(server.base().rfind(':') + 1);
  server.control({{"redirects", {{"/token", elsewhere + "/token"}}}});
  EXPECT_EQ(sign_in(mcp_url()).error().message, "MCP OAuth: токен не выдан — http_error: HTTP 302");
  for (const auto& r : server.requests()) EXPECT_NE(r["host"], elsewhere.substr(7)) << r.dump();
}

TEST_F(OAuthSignIn, CancelAndASecondSignInEndTheWait) {
  ASSERT_TRUE(server.running());
  // browse() hasn't been called, so nothing answers the page and the sign-in keeps waiting. The
  // opened URL is the signal that it has got that far and can be cancelled in mid-wait.
  auto first = std::async(std::launch::async, [&] { return sign_in(mcp_url()); });
  while (shell.opened_urls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(mcp_oauth_cancel_flow(oauth, mcp_url() + "/"));
  EXPECT_EQ(first.get().error().message, "MCP OAuth: вход отменён");
  EXPECT_TRUE(stored_client()) << "the client registered on the way stays";
  EXPECT_TRUE(mcp_oauth_cancel_flow(oauth, mcp_url()));  // nothing running: no error
  EXPECT_EQ(mcp_oauth_cancel_flow(oauth, "::").error().message, "MCP OAuth: неверный адрес ::");

  auto waiting = std::async(std::launch::async, [&] { return sign_in(mcp_url()); });
  while (shell.opened_urls().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the waiting sign-in has opened its page, so the visit goes to the page of the
  // next one. Starting that sign-in for the same address is what cancels the first.
  browse();
  auto second = sign_in(mcp_url());
  EXPECT_EQ(waiting.get().error().message, "MCP OAuth: вход отменён");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(oauth.running_sign_ins.lock()->empty());
  EXPECT_TRUE(mcp_oauth_status_for_url(oauth, mcp_url()).value()["signedIn"].get<bool>());
}

TEST_F(OAuthSignIn, ASlowBrowserConnectionDoesNotHoldTheSignIn) {
  ASSERT_TRUE(server.running());
  oauth.settings.callback_read_timeout = std::chrono::milliseconds(200);
  int silent = -1;
  // Stands in for browse(). The listener's port comes from redirect_uri, the third query parameter
  // and so index 2.
  shell.on_open_url = [&](const std::string& page) {
    // A connection that says nothing reaches the listener before the browser does.
    auto port = url::parse(url::parse(page)->query_pairs()[2].second)->port.value();
    // The system completes a connection from the listener's backlog, so connect can return before
    // anything accepts it. The socket then stays open and mute until sign_in is back, so the
    // listener can't count on the peer hanging up and depends on the read timeout shortened above.
    silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The visit needs the sign-in to answer its callback, so it runs on its own thread and lets
    // this hook return at once.
    std::lock_guard lk(mu);
    visits.push_back(std::async(std::launch::async, follow_authorization, page));
  };
  auto got = sign_in(mcp_url());
  ::close(silent);
  EXPECT_TRUE(got) << got.error().message;
  EXPECT_EQ(last_visit().callback_status, 200);
}

TEST_F(OAuthSignIn, WithoutAnAccountNothingOpens) {
  ASSERT_TRUE(server.running());
  account::set_current_secret_account(auth, std::nullopt);
  browse();
  EXPECT_EQ(sign_in(mcp_url()).error().message, "Войдите в аккаунт Velquin — ключи хранятся у аккаунта");
  EXPECT_TRUE(shell.opened_urls().empty());
  // Registration has already been requested when the lack of an account ends the sign-in, so one
  // request is expected although no page opens.
  EXPECT_EQ(requests_to("/register").size(), 1u);
  EXPECT_EQ(mcp_oauth_status_for_url(oauth, mcp_url()).value(), (Json{{"signedIn", false}}));
}

}  // namespace
}  // namespace velquin::mcp_oauth
