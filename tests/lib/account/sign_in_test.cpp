/*
 * Runs sign-in, session, registration and account commands against the fixture's fake server,
 * shell and secret store. In the browser tests the on_open_url hook plays the browser: it follows
 * the authorize page's redirect and returns the result through the loopback listener or as a deep
 * link, which ends the waiting call. A successful sign-in puts the refresh credential in the store
 * and answers a token without it, so the later refresh and forget calls depend on what is stored.
 * Failures are mostly compared by exact text, often a kind, a colon and then the message.
 */
#include <thread>

#include "lib/account/account_fixture.h"
#include "lib/account/account_internal.h"
#include "url/url.h"

namespace velquin::account {
namespace {

// An address that does not parse gives an empty map, and a repeated name keeps its last value.
// Looking up a missing name with [] yields an empty string, so a missing parameter shows up as a
// failed comparison.
std::map<std::string, std::string> query_of(const std::string& href) {
  std::map<std::string, std::string> out;
  auto u = url::parse(href);
  if (u)
    for (auto& [k, v] : u->query_pairs()) out[k] = v;
  return out;
}

class BrowserSignIn : public AccountFixture {
 protected:
  // The browser: the authorize page answers with a redirect; the browser then opens it.
  void play_browser() {
    // Runs while auth_oauth_start is still waiting for its answer; the redirect delivered here is
    // what lets that call finish.
    shell_.on_open_url = [this](const std::string& u) {
      std::string back = fake_->follow_redirect(u);
      // A deep link has no page to fetch, so it goes straight to the pending sign-ins and leaves
      // page_status and page_body untouched.
      if (is_app_deep_link(back)) {
        (void)complete_oauth_redirect(*state().pending_sign_ins, back);
        return;
      }
      HttpRequest req;
      req.url = back;
      auto page = HttpClient().send(req);
      page_status = page ? page->status : 0;
      page_body = page ? page->body : "";
    };
  }
  // Stays 0 when no page was fetched, and is also 0 when the request to the listener failed.
  int page_status = 0;
  std::string page_body;
};

TEST_F(BrowserSignIn, LoopbackSignInStoresTheRefreshTokenAndAnswersTheProfile) {
  play_browser();
  auto a = call("auth_oauth_start", Json{{"payload", {{"loginHint", "  anna  "}}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["provider"], "velquin");
  // The refresh token stays on the native side; the caller only learns from "refreshable" that one
  // is held.
  EXPECT_FALSE(a.value["token"].contains("refresh_token"));
  EXPECT_EQ(a.value["token"]["refreshable"], true);
  EXPECT_TRUE(a.value["token"]["expires_at"].is_number_unsigned());
  EXPECT_EQ(a.value["user"]["email"], "anna@example.com");
  EXPECT_EQ(a.value["user"]["login"], "anna");
  EXPECT_EQ(a.value["user"]["provider"], "velquin");
  EXPECT_EQ(a.value["user"]["avatarUrl"], fake_->base() + "/avatars/u-1.png");
  EXPECT_EQ(a.value["rawProfile"]["account"]["spaces"][0]["slug"], "personal");
  EXPECT_EQ(page_status, 200);
  EXPECT_NE(page_body.find("Вход выполнен"), std::string::npos);

  auto opened = shell_.opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  auto q = query_of(opened[0]);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["state"].size(), 32u);
  // A SHA-256 digest is 32 bytes, which base64url without padding writes as 43 characters.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // The hint is passed on as given, with its surrounding spaces.
  EXPECT_EQ(q["login_hint"], "  anna  ");
  EXPECT_EQ(q["device_name"], "Velquin Desktop");
  // Only the start is compared, because the port differs from run to run.
  EXPECT_TRUE(q["redirect_uri"].starts_with("http://127.0.0.1:")) << q["redirect_uri"];
  EXPECT_NE(opened[0].find("scope=openid+profile+email"), std::string::npos);

  // A missing credential becomes an empty string here, which does not parse, so the assertion
  // below covers both cases.
  auto stored = read_refresh_credential(stored_refresh().value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->protocol, AuthMethod::OAuth);
  EXPECT_GE(shell_.focus_count(), 1);  // the main window came to the front

  // The listener served its one connection and is gone.
  HttpRequest again;
  // Carries the right state, so a failure here comes from the closed listener and not from a state
  // check.
  again.url = q["redirect_uri"] + "?code=x&state=" + q["state"];
  again.timeout = std::chrono::seconds(2);
  EXPECT_FALSE(HttpClient().send(again).has_value());
}

TEST_F(BrowserSignIn, DeepLinkRoadCompletesThroughTheLink) {
  // Switches the sign-in from the loopback listener to the app's own scheme, so play_browser takes
  // its deep link branch.
  testing::ScopedEnv redirect({{"AUTH_REDIRECT_URI", "velquin-desktop://auth/callback"}});
  play_browser();
  auto a = call("auth_oauth_start", Json{{"payload", Json::object()}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(query_of(shell_.opened_urls().at(0))["redirect_uri"], "velquin-desktop://auth/callback");
  // Completing a sign-in must also remove its pending entry, or the same link could be matched
  // again.
  EXPECT_TRUE(state().pending_sign_ins->lock()->empty());
}

TEST_F(BrowserSignIn, ARedirectWithAnotherStateIsRefused) {
  shell_.on_open_url = [this](const std::string& u) {
    std::string back = fake_->follow_redirect(u);
    auto q = query_of(back);
    // Keeps the listener's address and the genuine code and changes only the state, so the refusal
    // can come from nothing but the state comparison.
    std::string forged = back.substr(0, back.find('?')) + "?code=" + q["code"] + "&state=forged";
    HttpRequest req;
    req.url = forged;
    (void)HttpClient().send(req);
  };
  auto a = call("auth_oauth_start", Json{{"payload", Json::object()}});
  EXPECT_FALSE(a.ok);
  // On the loopback road a wrong state ends the sign-in with an error. A deep link with an unknown
  // state, as in the next test, is ignored and the sign-in goes on waiting.
  EXPECT_EQ(a.value, "system:OAuth callback state mismatch");
  EXPECT_FALSE(stored_refresh().has_value());
}

TEST_F(BrowserSignIn, ADeepLinkForNoWaitingSignInChangesNothing) {
  testing::ScopedEnv redirect({{"AUTH_REDIRECT_URI", "velquin-desktop://auth/callback"}});
  std::string opened_state;
  // Three links arrive while the sign-in waits. The first has an unknown state and the second the
  // right state but a foreign address; both answer false and leave it waiting. The third matches
  // despite its upper-case scheme and ends it.
  shell_.on_open_url = [&](const std::string& u) {
    opened_state = query_of(u)["state"];
    EXPECT_FALSE(complete_oauth_redirect(*state().pending_sign_ins, "velquin-desktop://auth/callback?code=a&state=other"));
    EXPECT_FALSE(complete_oauth_redirect(*state().pending_sign_ins,
                                         "https://example.com/auth/callback?code=a&state=" + opened_state));
    // The real one, with an error from the provider.
    EXPECT_TRUE(complete_oauth_redirect(*state().pending_sign_ins,
                                        "VELQUIN-DESKTOP://auth/callback?error=access_denied&state=" + opened_state));
  };
  auto a = call("auth_oauth_start", Json{{"payload", Json::object()}});
  EXPECT_EQ(a.value, "denied:access_denied");
}

TEST_F(BrowserSignIn, ProviderRefusalShowsTheFailurePageAndAnswersDenied) {
  // The description holds a "<" so that one run shows both forms: the command answers the raw
  // text, while the page must escape it.
  fake_->control({{"denyAuthorize", {{"error", "access_denied"}, {"error_description", "a<b"}}}});
  play_browser();
  auto a = call("auth_oauth_start", Json{{"payload", Json::object()}});
  // The provider's description is preferred to its error code; the previous test, which sent no
  // description, got "access_denied" instead.
  EXPECT_EQ(a.value, "denied:a<b");
  EXPECT_NE(page_body.find("a&lt;b"), std::string::npos);
  EXPECT_NE(page_body.find("Не удалось войти"), std::string::npos);
}

TEST_F(BrowserSignIn, UnknownProvidersAndRedirectsAreRefusedBeforeTheBrowser) {
  // Provider names match exactly: "Yandex" is unknown, while "yandex" is recognised and fails
  // later, on the HTTPS check. The host 127.0.0.1.example.com begins like the loopback address but
  // is another host, so comparing only the beginning would wrongly accept it.
  struct Case {
    std::optional<std::string> redirect;
    Json payload;
    std::string error;
  } cases[] = {
      {std::nullopt, {{"provider", "Yandex"}}, "config:Неизвестный провайдер входа"},
      {std::nullopt, {{"provider", ""}}, "config:Неизвестный провайдер входа"},
      {"https://127.0.0.1/auth/callback", Json::object(),
       "config:Неподдерживаемый OAuth redirect для desktop app: https://127.0.0.1/auth/callback. Используйте "
       "velquin-desktop://auth/callback или http://127.0.0.1:0/auth/callback."},
      {"http://127.0.0.1.example.com/auth/callback", Json::object(),
       "system:OAuth redirect host must be 127.0.0.1 or localhost"},
      {std::nullopt, {{"provider", "yandex"}}, "config:Вход через Яндекс требует HTTPS-адрес Velquin ID /oauth/authorize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump() + " " + c.redirect.value_or(""));
    testing::ScopedEnv redirect({{"AUTH_REDIRECT_URI", c.redirect}});
    auto a = call("auth_oauth_start", Json{{"payload", c.payload}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // The hook is not set in this test; the recorded list shows that none of the cases got as far as
  // opening an address.
  EXPECT_TRUE(shell_.opened_urls().empty());
}

TEST_F(BrowserSignIn, CancelEndsDeepLinkSignInsOnly) {
  testing::ScopedEnv redirect({{"AUTH_REDIRECT_URI", "velquin-desktop://auth/callback"}});
  std::promise<void> opened;
  // Only signals that the browser was opened and delivers no redirect, so the sign-in keeps
  // waiting until it is cancelled.
  shell_.on_open_url = [&](const std::string&) { opened.set_value(); };
  // Dispatched by hand because call would block until the answer, and the cancel has to be sent
  // while the sign-in is still waiting.
  auto pending = testing::make_call("auth_oauth_start", Json{{"payload", Json::object()}});
  ASSERT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
  // Cancelling before this point could find no waiting sign-in and answer false.
  opened.get_future().wait();
  EXPECT_EQ(call("auth_oauth_cancel").value, true);
  auto a = pending.answer.get();
  EXPECT_EQ(a.value, "cancelled:Вход отменён");
  // The first cancel has already ended the only sign-in, so there is nothing left to cancel.
  EXPECT_EQ(call("auth_oauth_cancel").value, false);
}

class ShortWait : public BrowserSignIn {
  // Shortens the wait so that the timeout is reached quickly.
  void tune(AccountSettings& s) override { s.sign_in_wait = std::chrono::milliseconds(200); }
};

TEST_F(ShortWait, NoRedirectInTimeIsATimeoutAndTheListenerCloses) {
  std::string redirect_uri;
  // Notes the listener's address but does not open it, which leaves the sign-in to run into its
  // time limit.
  shell_.on_open_url = [&](const std::string& u) { redirect_uri = query_of(u)["redirect_uri"]; };
  auto a = call("auth_oauth_start", Json{{"payload", Json::object()}});
  EXPECT_EQ(a.value, "timeout:Время авторизации истекло");
  // The listener went with its sign-in.
  HttpRequest late;
  late.url = redirect_uri + "?code=x&state=y";
  late.timeout = std::chrono::seconds(2);
  // The listener may close slightly after the answer arrives, so up to 50 requests are allowed to
  // get through; the assertion below then needs one that fails.
  for (int i = 0; i < 50; ++i) {
    auto r = HttpClient().send(late);
    if (!r) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(HttpClient().send(late).has_value());
}

// ---- the session

class Session : public BrowserSignIn {};

TEST_F(Session, RefreshRotatesTheStoredTokenAndForgetRemovesIt) {
  play_browser();
  ASSERT_TRUE(call("auth_oauth_start", Json{{"payload", Json::object()}}).ok);
  // Kept for comparison: after the refresh the store must hold a different credential, since the
  // server replaces the token on use.
  auto first = stored_refresh();
  auto r = call("auth_session_refresh");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["refreshable"], true);
  EXPECT_FALSE(r.value.contains("refresh_token"));
  EXPECT_TRUE(r.value["access_token"].is_string());
  EXPECT_NE(stored_refresh(), first);

  // Two refreshes at once: the second waits and uses the token the first stored.
  auto p1 = testing::make_call("auth_session_refresh", std::nullopt);
  auto p2 = testing::make_call("auth_session_refresh", std::nullopt);
  // Both calls are dispatched before either answer is awaited, so that they can overlap.
  commands::invoke_dispatcher(shell_, table_, std::move(p1.invocation));
  commands::invoke_dispatcher(shell_, table_, std::move(p2.invocation));
  EXPECT_TRUE(p1.answer.get().ok);
  EXPECT_TRUE(p2.answer.get().ok);

  EXPECT_EQ(call("auth_session_forget").value, true);
  EXPECT_FALSE(stored_refresh().has_value());
  // With nothing stored, a refresh asks for a new sign-in, while a second forget still succeeds.
  EXPECT_EQ(call("auth_session_refresh").value, "reauth:Сессия Velquin ID истекла. Войдите снова.");
  EXPECT_EQ(call("auth_session_forget").value, true);
}

TEST_F(Session, ARevokedRefreshTokenMeansSignInAgain) {
  play_browser();
  ASSERT_TRUE(call("auth_oauth_start", Json{{"payload", Json::object()}}).ok);
  // Revokes on the server only. The client finds out at its next refresh, and must then drop the
  // stored credential, which can no longer be used.
  fake_->post("/__control/revoke-refresh");
  EXPECT_EQ(call("auth_session_refresh").value, "reauth:Сессия Velquin ID истекла. Войдите снова.");
  EXPECT_FALSE(stored_refresh().has_value());
}

TEST_F(Session, AnExpiredAccessTokenIsRefusedByTheProfile) {
  play_browser();
  auto a = call("auth_oauth_start", Json{{"payload", Json::object()}});
  ASSERT_TRUE(a.ok);
  // The token object from the sign-in answer is handed back whole, as the profile command expects
  // it.
  Json token = a.value["token"];
  auto p = call("auth_profile_get", Json{{"payload", {{"token", token}}}});
  ASSERT_TRUE(p.ok) << p.value;
  EXPECT_EQ(p.value["user"]["email"], "anna@example.com");
  EXPECT_EQ(p.value["rawProfile"]["account"]["spaces"][0]["name"], "Личное");

  // The same token worked a moment ago, so the different answer below comes from the expiry alone.
  fake_->post("/__control/expire-access");
  EXPECT_EQ(call("auth_profile_get", Json{{"payload", {{"token", token}}}}).value, "expired");
  EXPECT_EQ(call("auth_profile_get", Json{{"payload", {{"token", nullptr}}}}).value, "Auth token is required");
}

TEST_F(Session, AnUnusableStoredCredentialIsLeftInPlace) {
  // Put in the store directly, because a sign-in would write a credential that can be parsed.
  ASSERT_TRUE(store_->set(kSecretService, "velquin-id.refresh-token.Velquin Desktop", "velquin-id.refresh-token",
                          "not a token"));
  EXPECT_EQ(call("auth_session_refresh").value, "reauth:Сессия Velquin ID истекла. Войдите снова.");
  // The answer is the same as for a revoked token, but the entry is not deleted: only a refusal by
  // the server clears the store, not text that fails to parse.
  EXPECT_EQ(stored_refresh(), "not a token");
}

// ---- e-mail code and registration

class EmailSignIn : public AccountFixture {};

TEST_F(EmailSignIn, CodeSignInWithAndWithoutSecondFactor) {
  auto start = call("auth_email_start", Json{{"payload", {{"email", "anna@example.com"}}}});
  ASSERT_TRUE(start.ok) << start.value;
  EXPECT_EQ(start.value, (Json{{"sent", true}, {"ttl", 600}}));

  auto ok = call("auth_email_confirm", Json{{"payload", {{"email", "anna@example.com"}, {"code", "123456"}}}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value["status"], "ok");
  EXPECT_EQ(ok.value["provider"], "email");
  EXPECT_EQ(ok.value["user"]["provider"], "email");
  EXPECT_EQ(ok.value["user"]["name"], "Anna");
  EXPECT_EQ(ok.value["token"]["refreshable"], true);
  EXPECT_FALSE(ok.value["token"].contains("refresh_token"));
  auto cred = read_refresh_credential(stored_refresh().value_or(""));
  ASSERT_TRUE(cred);
  // The stored protocol records how the user signed in; refresh depends on it, since e-mail
  // credentials go through the service and not the OAuth road.
  EXPECT_EQ(cred->protocol, AuthMethod::Email);
  EXPECT_NE(cred->token, "ignored-when-cookie-present");  // the cookie wins over the body

  // The e-mail method refreshes through the service with the cookie.
  auto r = call("auth_session_refresh");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["refreshable"], true);

  ASSERT_TRUE(call("auth_email_start", Json{{"payload", {{"email", "mfa@example.com"}}}}).ok);
  auto mfa = call("auth_email_confirm", Json{{"payload", {{"email", "mfa@example.com"}, {"code", "123456"}}}});
  // A missing second factor is reported as a status in the answer and not as an error text, so the
  // caller can ask for the code and confirm again.
  EXPECT_EQ(mfa.value, (Json{{"status", "mfa_required"}}));
  // A blank second-factor code is treated as if none had been given; the recorded body checked
  // below has no mfa_code at all.
  auto blank_mfa = call("auth_email_confirm",
                        Json{{"payload", {{"email", "mfa@example.com"}, {"code", "123456"}, {"mfaCode", "  "}}}});
  EXPECT_EQ(blank_mfa.value, (Json{{"status", "mfa_required"}}));
  auto second = call("auth_email_confirm",
                     Json{{"payload", {{"email", "mfa@example.com"}, {"code", "123456"}, {"mfaCode", "654321"}}}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["token"]["mfa_verified"], true);

  auto bodies = fake_->requests();
  std::vector<std::string> confirm_bodies;
  // Picks the confirm requests out of everything the server recorded. In order they are Anna's,
  // then three for the second account: without a code, with a blank one and with the real one.
  for (const auto& r : bodies)
    if (r["path"] == "/api/id/auth/email-login/confirm") confirm_bodies.push_back(r["body"]);
  ASSERT_EQ(confirm_bodies.size(), 4u);
  EXPECT_EQ(confirm_bodies[2], R"({"code":"123456","identifier":"mfa@example.com"})");
  EXPECT_EQ(confirm_bodies[3], R"({"code":"123456","identifier":"mfa@example.com","mfa_code":"654321"})");
}

TEST_F(EmailSignIn, RefusalsAndChecks) {
  // The second case has both fields blank and reports the e-mail, so that is checked first. A
  // no-break space counts as blank too. Texts starting with "validation" come from local checks,
  // those with "auth" from the service's refusal.
  struct Case {
    std::string command;
    Json payload;
    std::string error;
  } cases[] = {
      {"auth_email_start", {{"email", " \u00a0 "}}, "validation:Введите email"},
      {"auth_email_confirm", {{"email", " "}, {"code", " "}}, "validation:Введите email"},
      {"auth_email_confirm", {{"email", "anna@example.com"}, {"code", "\t"}}, "validation:Введите код из письма"},
      {"auth_email_confirm", {{"email", "anna@example.com"}, {"code", "000000"}}, "auth:code expired"},
      {"auth_email_start", {{"email", "no-at-sign"}}, "auth:bad e-mail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    auto a = call(c.command, Json{{"payload", c.payload}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_FALSE(stored_refresh().has_value());
}

TEST_F(EmailSignIn, AnAnswerWithoutAnAccessTokenIsAFailure) {
  // An older credential is stored first, so the test can show that a failed sign-in does not
  // overwrite it.
  ASSERT_TRUE(store_->set(kSecretService, "velquin-id.refresh-token.Velquin Desktop", "velquin-id.refresh-token",
                          R"({"token":"old","protocol":"email"})"));
  fake_->control({{"emailNoAccessToken", true}});
  ASSERT_TRUE(call("auth_email_start", Json{{"payload", {{"email", "anna@example.com"}}}}).ok);
  auto a = call("auth_email_confirm", Json{{"payload", {{"email", "anna@example.com"}, {"code", "123456"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "auth:Сервер Velquin ID не вернул токен входа");
  EXPECT_EQ(stored_refresh(), R"({"token":"old","protocol":"email"})");
}

// A set of consents that registration accepts, used as the base for the broken variants below.
// Hashes are 64 hex digits in either case, which the upper-case one covers, and declining the
// profile consent does not block registration.
Json legal() {
  std::string hex(64, 'a');
  return {{"terms_accepted", true},  {"terms_version", "2024-01"}, {"terms_hash", hex},
          {"terms_pdf_hash", hex},   {"profile_consent", false},   {"consent_version", "2024-01"},
          {"consent_hash", hex},     {"consent_pdf_hash", std::string(64, 'F')}};
}

TEST_F(EmailSignIn, RegistrationSignsTheNewUserIn) {
  ASSERT_TRUE(call("auth_register_email_start", Json{{"payload", {{"email", "new@example.com"}}}}).ok);
  auto confirm = call("auth_register_email_confirm", Json{{"payload", {{"email", "new@example.com"}, {"code", "123456"}}}});
  ASSERT_TRUE(confirm.ok) << confirm.value;
  // Completing the registration needs this token, so start, confirm and complete have to run in
  // this order.
  std::string evt = confirm.value["email_verification_token"];
  // The payload carries the e-mail code although the request must not pass it on, and a password
  // with outer spaces, which must arrive untrimmed. Both are checked on the recorded body.
  Json payload = {{"email", "new@example.com"}, {"emailVerificationToken", evt}, {"name", "Новый"},
                  {"username", "newbie"},       {"password", " secret "},       {"code", "123456"},
                  {"legal", legal()}};
  auto done = call("auth_register_complete", Json{{"payload", payload}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["status"], "ok");
  EXPECT_EQ(done.value["user"]["provider"], "email");
  EXPECT_EQ(done.value["user"]["name"], "Новый");
  EXPECT_EQ(read_refresh_credential(stored_refresh().value_or(""))->protocol, AuthMethod::Email);

  std::string body;
  // Must run before the second attempt below, because the loop keeps the last matching body.
  for (const auto& r : fake_->requests())
    if (r["path"] == "/api/id/auth/register") body = r["body"];
  EXPECT_TRUE(body.starts_with(R"({"email":"new@example.com","email_verification_token":")")) << body;
  EXPECT_NE(body.find(R"("mode":"personal","password":" secret ","username":"newbie"})"), std::string::npos) << body;
  EXPECT_EQ(body.find("123456"), std::string::npos);

  // The same payload is refused once the account exists, and this time the text comes from the
  // service.
  auto again = call("auth_register_complete", Json{{"payload", payload}});
  EXPECT_EQ(again.value, "auth:email already registered");
}

TEST_F(EmailSignIn, RegistrationChecksComeBeforeAnyRequest) {
  // Takes the payload by value, so each case alters its own copy and "full" stays valid for the
  // next one.
  auto with = [](Json p, const char* key, Json v) {
    p["legal"][key] = v;
    return p;
  };
  Json full = {{"email", "x@example.com"}, {"emailVerificationToken", "evt-1"}, {"name", "N"},
               {"username", "u"},          {"password", "p"},                  {"legal", legal()}};
  // Name and username are both blanked.
  Json no_name = full;
  no_name["name"] = " ";
  no_name["username"] = " ";
  Json no_evt = full;
  no_evt.erase("emailVerificationToken");
  // The first case has no other field at all and still reports the terms, so the legal part is
  // checked before name and e-mail. The hash cases fail in two ways: one is a digit short, the
  // other has the right length but ends in "g", which is not a hex digit.
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {Json{{"legal", nullptr}}, "validation:Подтвердите условия регистрации"},
      {with(full, "terms_accepted", false), "validation:Примите пользовательское соглашение"},
      {with(full, "consent_version", "  "), "validation:Не указана редакция документов"},
      {with(full, "terms_hash", std::string(63, 'a')), "validation:Не удалось проверить редакцию документов"},
      {with(full, "consent_pdf_hash", std::string(63, 'a') + "g"), "validation:Не удалось проверить редакцию документов"},
      {no_name, "validation:Введите имя"},
      {no_evt, "validation:Email не подтверждён"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(call("auth_register_complete", Json{{"payload", c.payload}}).value, c.error);
  }
  // An empty request log proves that the refusals were made locally.
  EXPECT_TRUE(fake_->requests().empty());
}

// ---- account operations

class AccountApi : public AccountFixture {};

TEST_F(AccountApi, AllowListedOperationsReachTheServiceWithTheToken) {
  ASSERT_TRUE(call("auth_email_start", Json{{"payload", {{"email", "anna@example.com"}}}}).ok);
  auto signed_in = call("auth_email_confirm", Json{{"payload", {{"email", "anna@example.com"}, {"code", "123456"}}}});
  ASSERT_TRUE(signed_in.ok);
  Json token = signed_in.value["token"];
  // The base ends with a slash and some paths below start with one; joining them must not produce
  // a double slash, which the last line checks for all recorded requests.
  testing::ScopedEnv base({{"VELQUIN_ID_API_BASE_URL", fake_->base() + "/api/id/"}});

  auto providers = call("account_api_request", Json{{"payload", {{"token", token}, {"path", "/oauth/providers/"}}}});
  EXPECT_EQ(providers.value, (Json{{"providers", {"yandex"}}}));
  // The method may be in lower case and outer slashes of the path are dropped, so this matches the
  // session delete for the id abc_12-3.
  auto del = call("account_api_request",
                  Json{{"payload", {{"token", token}, {"method", "delete"}, {"path", "/sessions/abc_12-3/"}}}});
  EXPECT_EQ(del.value, Json::object());
  // No body is given, yet the answer reports an empty object as the body.
  auto code = call("account_api_request", Json{{"payload", {{"token", token}, {"method", "POST"}, {"path", "me/delete/code"}}}});
  EXPECT_EQ(code.value["body"], Json::object());
  // An unknown token is not caught locally: the call reaches the service, whose 401 comes back
  // with its message.
  auto refused = call("account_api_request", Json{{"payload", {{"token", "nope"}, {"path", "security/activity"}}}});
  EXPECT_EQ(refused.value, "HTTP 401: Требуется вход (HTTP 401)");

  // Near misses of permitted requests: sessions/abc with POST in place of DELETE, ids containing a
  // dot or a further slash, and a leading space, which is not trimmed the way slashes are.
  for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "profile"}, {"GET", "sessions"}, {"POST", "password"}, {"PATCH", "profile"}, {"GET", " profile"},
           {"DELETE", "sessions/a.b"}, {"DELETE", "sessions/a/b"}, {"POST", "sessions/abc"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(call("account_api_request", Json{{"payload", {{"token", token}, {"method", method}, {"path", path}}}}).value,
              "Этот запрос к аккаунту недоступен из приложения");
  }
  // The path is a permitted one, so only the missing token can cause this refusal.
  EXPECT_EQ(call("account_api_request", Json{{"payload", {{"path", "oauth/providers"}}}}).value,
            "Нужно войти в Velquin ID");
  for (const auto& r : fake_->requests()) EXPECT_EQ(r["path"].get<std::string>().find("//"), std::string::npos);
}

// ---- a server that accepts and never answers

class Stalled : public AccountFixture {
  // Cuts both limits to 300 ms, so that several stalled requests in a row still finish quickly.
  void tune(AccountSettings& s) override {
    s.request_timeout = std::chrono::milliseconds(300);
    s.default_request_timeout = std::chrono::milliseconds(300);
  }
};

TEST_F(Stalled, EveryRequestEndsAtItsTimeLimit) {
  // Paths beginning with these strings get no answer from the fake server.
  fake_->control({{"stall", {"/api/id/auth/", "/oauth/"}}});
  ASSERT_TRUE(store_->set(kSecretService, "velquin-id.refresh-token.Velquin Desktop", "velquin-id.refresh-token",
                          R"({"token":"abc","protocol":"email"})"));
  const std::string timeout = "timeout:Сервер не отвечает. Попробуйте ещё раз.";
  EXPECT_EQ(call("auth_email_start", Json{{"payload", {{"email", "anna@example.com"}}}}).value, timeout);
  EXPECT_EQ(call("auth_session_refresh").value, timeout);
  // A timeout says nothing about whether the credential is still valid, so it stays stored, unlike
  // after a revocation.
  EXPECT_EQ(stored_refresh(), R"({"token":"abc","protocol":"email"})");
  auto profile = call("auth_profile_get", Json{{"payload", {{"token", "t"}}}});
  EXPECT_FALSE(profile.ok);
  auto api = call("account_api_request", Json{{"payload", {{"token", "t"}, {"path", "oauth/providers"}}}});
  EXPECT_FALSE(api.ok);
  // The error must not repeat the token. The token is the single letter t, so JSON echoed into the
  // message would contain t followed by a quote.
  EXPECT_EQ(api.value.get<std::string>().find("t\""), std::string::npos);

  // Now the stall hits the address OAuth start has to read first. The text is the request timeout
  // and not the one for a sign-in that waited too long for its redirect.
  fake_->control({{"stall", {"/.well-known/"}}});
  EXPECT_EQ(call("auth_oauth_start", Json{{"payload", Json::object()}}).value, timeout);
}

}  // namespace
}  // namespace velquin::account
