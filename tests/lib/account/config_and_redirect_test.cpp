/*
 * Follows a sign-in from its configuration to the arrival of the redirect. The configuration tests
 * tell the fake service what to reply for a path, then call the loader and compare the resolved
 * settings or the exact error text. The listener tests act as the browser over a plain socket: the
 * listener is opened, a thread serves it, and the result is collected from a channel. The last
 * test delivers the redirect as an application link, matched to a waiting sign-in by its state
 * value.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/account/account_fixture.h"
#include "lib/account/account_internal.h"

namespace velquin::account {
namespace {

// Takes the fixture's default argument, so the fake service is running and site_origin points to
// it.
class SignInConfig : public AccountFixture {};

TEST_F(SignInConfig, FetchErrorsAndTheFallbackDocument) {
  AccountSettings s = state().settings;
  const std::string desktop = "/.well-known/velquin-desktop-auth.json";
  const std::string fallback = "/.well-known/velquin-quorvanta-auth.json";
  // HTML is recognised after leading blanks and regardless of status, but "<!DOCTYPE html>" in
  // capitals is reported as invalid JSON. A server message is used if it is a string; the number 5
  // falls back to the general text. Status 299 counts as success, and the array "[1]" is returned
  // as it is.
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: the JSON is the result
  } cases[] = {
      {200, "  <html><body>x", "config:сервер вернул HTML вместо JSON (URL)"},
      {200, "<!DOCTYPE html>", "config:сервер вернул невалидный JSON (URL)"},
      {500, R"({"message":"boom"})", "config:boom: HTTP 500 Internal Server Error"},
      {404, R"({"message":5})", "config:Не удалось получить конфигурацию: HTTP 404 Not Found"},
      {503, "<!doctype html>", "config:сервер вернул HTML вместо JSON (URL)"},
      {299, "[1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_->control({{"configReplies", {{desktop, {{"status", c.status}, {"body", c.body}}}}}});
    auto got = fetch_auth_config(s, fake_->base() + desktop);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, Json::parse(c.body));
      continue;
    }
    std::string want = c.error;
    // The service's address is known only at run time, so the three characters "URL" in the
    // expected text are replaced by it.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, fake_->base() + desktop);
    EXPECT_EQ(got.error().message, want);
  }

  // Built-in location failing: the fallback document is used; both failing: the first error.
  testing::ScopedEnv builtin({{"VELQUIN_AUTH_CONFIG_URL", std::nullopt}});
  // Just the first document is made to fail; finding providers in the result shows that the second
  // one was read.
  fake_->control({{"configReplies", {{desktop, {{"status", 404}, {"body", "<html>"}}}}}});
  auto via_fallback = load_auth_config(s);
  ASSERT_TRUE(via_fallback) << via_fallback.error().message;
  EXPECT_TRUE(via_fallback->contains("providers"));
  // The two documents fail in different ways, HTML against status 500, so the message reveals
  // which error was kept.
  fake_->control({{"configReplies", {{desktop, {{"status", 404}, {"body", "<html>"}}}, {fallback, {{"status", 500}, {"body", "{}"}}}}}});
  EXPECT_EQ(load_auth_config(s).error().message,
            "config:сервер вернул HTML вместо JSON (" + fake_->base() + desktop + ")");

  // Another URL from the environment gets no fallback.
  testing::ScopedEnv other({{"VELQUIN_AUTH_CONFIG_URL", fake_->base() + "/other.json"}});
  EXPECT_FALSE(load_auth_config(s));
  int fallback_hits = 0;
  for (const auto& r : fake_->requests()) fallback_hits += r["path"] == fallback;
  // The two loads from the built-in location account for one request each. A third would mean that
  // the custom URL had used the fallback too.
  EXPECT_EQ(fallback_hits, 2);
}

// Each setting is looked up in the environment, then in the served document, then in the defaults,
// and blank values count as absent at every stage shown here.
TEST_F(SignInConfig, ProviderSettingsResolveFromEnvironmentSectionAndDefaults) {
  AccountSettings s = state().settings;
  const std::string desktop = "/.well-known/velquin-desktop-auth.json";
  auto serve = [&](const Json& doc) {
    fake_->control({{"configReplies", {{desktop, {{"status", 200}, {"body", doc.dump()}}}}}});
  };
  // One section is picked and not merged with others: providers.velquin has just a client id, so
  // the endpoints under oauth.velquin do not fill the gap.
  serve({{"providers", {{"velquin", {{"clientId", "only"}}}}},
         {"oauth", {{"velquin", {{"clientId", "c"}, {"authorizationUrl", "a"}, {"tokenUrl", "t"}, {"userInfoUrl", "u"}}}}}});
  EXPECT_EQ(oauth_provider_config(s, "velquin").error().message, "config:Не задан authorization endpoint для velquin");
  // A document that is not an object is not an error in itself; the lookup goes on and fails at
  // the missing client id.
  serve(Json::array());
  EXPECT_EQ(oauth_provider_config(s, "velquin").error().message, "config:Не задан VELQUIN_CLIENT_ID");
  EXPECT_EQ(oauth_provider_config(s, "yandex").error().message, "config:Не задан YANDEX_CLIENT_ID");
  {
    // Yandex needs just a client id, since its endpoints are built from the settings. The VELQUIN_
    // variable must not leak into another provider.
    testing::ScopedEnv y({{"YANDEX_CLIENT_ID", "yid"}, {"VELQUIN_AUTHORIZATION_URL", "https://ignored"}});
    auto yc = oauth_provider_config(s, "yandex");
    ASSERT_TRUE(yc);
    EXPECT_EQ(yc->authorization_url, s.yandex_oauth_origin + "/authorize");
    EXPECT_EQ(yc->userinfo_url, s.yandex_login_origin + "/info?format=json");
    EXPECT_EQ(yc->scope, "login:info login:email login:avatar");
    EXPECT_FALSE(yc->client_secret);
  }
  // The empty clientId is passed over for client_id, giving "abc", and the numeric clientSecret is
  // ignored.
  serve({{"auth", {{"providers", {{"velquin", {{"clientId", ""}, {"client_id", "abc"}, {"authorization_endpoint", "a"},
                                               {"token_endpoint", "t"}, {"userinfo_endpoint", "u"}, {"clientSecret", 5}}}}}}}});
  testing::ScopedEnv blank({{"VELQUIN_CLIENT_ID", "   "}});
  auto vc = oauth_provider_config(s, "velquin");
  ASSERT_TRUE(vc) << vc.error().message;
  EXPECT_EQ(vc->client_id, "abc");
  EXPECT_EQ(vc->scope, "openid profile email");
  EXPECT_FALSE(vc->client_secret);

  // The blank top-level address is skipped for the nested one, whose trailing slash is kept.
  // Without a document the address is built from the site origin.
  EXPECT_EQ(id_api_base_url(s, {{"idApiBaseUrl", " "}, {"auth", {{"idApiBaseUrl", "https://b/"}}}}), "https://b/");
  EXPECT_EQ(id_api_base_url(s, nullptr), s.site_origin + "/api/id");
}

TEST(NetworkErrors, CodedTexts) {
  // The text depends on the error's code alone; the original message "x" does not appear in it.
  EXPECT_EQ(network_error_message(Error(std::string(kHttpTimeout), "x")), "timeout:Сервер не отвечает. Попробуйте ещё раз.");
  EXPECT_EQ(network_error_message(Error(std::string(kHttpConnect), "x")),
            "network:Нет соединения с сервером. Проверьте интернет.");
  EXPECT_EQ(network_error_message(Error(std::string(kHttpTransfer), "x")), "network:Сетевая ошибка. Попробуйте ещё раз.");
  // A closed port is a connection failure.
  AccountSettings s;
  auto r = fetch_auth_config(s, "http://127.0.0.1:9/x.json");
  EXPECT_EQ(r.error().message, "network:Нет соединения с сервером. Проверьте интернет.");
}

// ---- the loopback listener

std::string raw_exchange(const std::string& redirect_uri, const std::string& request) {
  // Sends one request to the listener and returns the whole reply. An empty string means that the
  // connection was refused or closed without an answer.
  auto u = url::parse(redirect_uri);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*u->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // For an empty request the sending side is shut down, so the server sees the end of input at
  // once instead of waiting for its read timeout.
  if (!request.empty()) (void)!::send(fd, request.data(), request.size(), 0);
  else ::shutdown(fd, SHUT_WR);
  // Reading goes on until the peer closes, so this relies on the server ending the connection
  // after its reply.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// The delivered address has the request's path and query but no port. The method is not checked,
// so POST succeeds, while a wrong path or an empty request gets 404 and an error text on the
// channel.
TEST(LoopbackListener, ServesOneRequestAndDeliversIt) {
  struct Case {
    std::string request;
    std::string status_line;
    bool ok;
    std::string delivered;
  } cases[] = {
      {"GET /auth/callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true,
       "http://127.0.0.1/auth/callback?code=abc&state=xyz"},
      {"POST /auth/callback HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true, "http://127.0.0.1/auth/callback"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false, "OAuth callback path mismatch"},
      {"", "HTTP/1.1 404 Not Found", false, "OAuth callback path mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto listener = start_oauth_loopback("http://localhost/auth/callback?dropped=1");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(listener->redirect_uri.starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(listener->redirect_uri.ends_with("/auth/callback"));
    std::string uri = listener->redirect_uri;
    auto handle = spawn_oauth_loopback_thread(*listener, "/auth/callback", std::chrono::seconds(5));
    ASSERT_TRUE(handle);
    std::string reply = raw_exchange(uri, c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply.substr(0, 80);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    RedirectResult got;
    ASSERT_EQ(handle->channel->wait_for(std::chrono::seconds(5), got), RedirectChannel::Outcome::Value);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.delivered);
    EXPECT_EQ(raw_exchange(uri, c.request), "");  // closed after its one connection
  }
}

TEST(LoopbackListener, AFixedPortIsUsedAndATakenOneFails) {
  // Port 0 lets the system choose a free port, which is then used as the fixed one.
  auto first = start_oauth_loopback("http://127.0.0.1:0/cb");
  ASSERT_TRUE(first);
  auto port = url::parse(first->redirect_uri)->port.value();
  auto taken = start_oauth_loopback(fmt::format("http://127.0.0.1:{}/cb", port));
  EXPECT_FALSE(taken);
  ::close(first->fd);
  // Works only after the first descriptor is closed. No thread was started for these listeners, so
  // the test has to close them itself.
  auto again = start_oauth_loopback(fmt::format("http://127.0.0.1:{}/cb", port));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->redirect_uri, fmt::format("http://127.0.0.1:{}/cb", port));
  ::close(again->fd);
  // An explicit port 80 is not kept; the listener starts on a different address.
  auto eighty = start_oauth_loopback("http://127.0.0.1:80/cb");
  ASSERT_TRUE(eighty);
  EXPECT_NE(eighty->redirect_uri, "http://127.0.0.1:80/cb");
  ::close(eighty->fd);
}

TEST(DeepLinks, SecondInstanceShowsTheWindowAndCompletesTheSignIn) {
  testing::FakeShell shell;
  shell.states().manage(std::make_unique<AuthState>(platform::make_memory_secret_store()));
  auto& state = shell.states().get<AuthState>();
  auto channel = register_pending_oauth(state, "S");
  ASSERT_TRUE(channel);
  // Without a link among the arguments the window is shown and no event is sent.
  on_second_instance(shell, {"/usr/bin/velquin-desktop", "--flag"}, "/");
  EXPECT_TRUE(shell.visible);
  EXPECT_TRUE(shell.events().empty());
  const std::string link = "velquin-desktop://auth/callback?code=abc&state=S";
  on_second_instance(shell, {"/usr/bin/velquin-desktop", link}, "/");
  RedirectResult got;
  ASSERT_EQ((*channel)->wait_for(std::chrono::seconds(1), got), RedirectChannel::Outcome::Value);
  EXPECT_EQ(got.text, link);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].first, "deep-link://new-url");
  EXPECT_EQ(shell.events()[0].second, Json::array({link}));
  // The first delivery removed the waiting entry, so the same link cannot complete a sign-in
  // twice.
  EXPECT_FALSE(complete_oauth_redirect(*state.pending_sign_ins, link));
  // The scheme is compared with case.
  EXPECT_FALSE(is_app_deep_link("VELQUIN-DESKTOP://auth/callback"));

  // Once poisoned, the registry makes both registering and cancelling report failure.
  state.pending_sign_ins->poison();
  EXPECT_FALSE(register_pending_oauth(state, "T"));
  EXPECT_FALSE(auth_oauth_cancel(state));
}

}  // namespace
}  // namespace velquin::account
