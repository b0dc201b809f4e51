// The maker's mail broker: connecting a mailbox through a PKCE-protected attempt the user grants
// in the browser while the app polls, fresh tokens and rights of a grant, its release, and the
// providers' readiness.
#include <thread>

#include "lib/account/account.h"
#include "url/url.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// Shared by the refusals in apply_grant_reply, so the message alone doesn't tell which check
// failed.
constexpr std::string_view kBadGrant = "Некорректный ответ почтовой интеграции";

// broker_session_token applies this to the token that goes into the Authorization header, where a
// line break would end the header early; apply_grant_reply applies it to the mailbox token. Empty
// text and text over 16384 bytes are refused too.
bool valid_token_text(std::string_view t) { return !t.empty() && t.size() <= 16384 && !has_control_char(t); }

// Accepts exactly 43 characters from the base64url alphabet, without padding. The accepted ID is
// later sent with each claim and becomes the grantId of the mailbox.
bool is_attempt_id(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 43) return false;
  for (unsigned char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

// The claim may be a number or decimal text: 17 and "17" both give 17. Zero means there is no
// usable number, and -5, 1.5 or a missing type end up there; broker_session_token refuses it.
std::uint64_t claim_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(v.get<std::int64_t>()) : 0;
  if (!v.is_string()) return 0;
  return decimal_number(v.get_ref<const std::string&>()).value_or(0);
}

// A non-object, a missing key and a value that isn't a string all come back as empty text. A
// caller that must tell them apart has to look at the member itself.
std::string text_member(const Json& v, const char* key) {
  auto it = v.is_object() ? v.find(key) : v.end();
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// broker_disconnect recognises the 401 and 403 text by its first word, so rewording it changes
// which failures that method reports.
std::string broker_status_text(int status, std::string_view route) {
  switch (status) {
    case 401:
    case 403: return "Войдите в Velquin заново и повторите подключение";
    case 404: return "Подключение почты недоступно. Подключите ящик заново";
    case 409: return "Подключение изменилось или занято. Повторите попытку";
    case 410:
      // On the token route the mailbox is already connected, so the text points to its settings;
      // on the others it is the connection attempt that ran out.
      if (route == "token")
        return "Доступ к почтовому ящику истёк или был отозван. В настройках почты нажмите «Изменить доступ» и "
               "подтвердите подключение в браузере";
      return "Время подключения истекло. Повторите попытку";
    case 423: return "Подключение сейчас занято. Повторите попытку";
    case 429: return "Слишком много попыток. Подождите и повторите";
    case 502:
      if (route == "token")
        return "Почтовый провайдер не обновил доступ к ящику. Повторите попытку; если ошибка сохраняется, нажмите "
               "«Изменить доступ» в настройках почты";
      // Outside the token route a 502 gets the general text below.
      break;
  }
  return "Интеграция почты пока недоступна на сервере Velquin";
}

Result<url::Url> broker_origin(const MailSettings& s) {
  std::string text = s.broker_origin_override.value_or(s.broker_default_origin);
  auto u = url::parse(text);
  if (!u) return fail("Некорректный адрес почтовой интеграции");
  const std::string host = u->host.value_or("");
  // Plain http is accepted for loopback hosts alone, where the bearer token doesn't cross the
  // network.
  bool secure = u->scheme == "https" || (u->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"));
  if (!secure || !u->username.empty() || !u->password.empty() || u->pathname() != "/" || u->query || u->fragment)
    return fail("Почтовая интеграция требует защищённый адрес сервера");
  return u;
}

// The consent page the broker sends the user to must be the provider's own.
Status check_authorization_url(const MailSettings& s, std::string_view provider, std::string_view text, url::Url& parsed) {
  auto u = url::parse(text);
  if (!u) return fail("Некорректный адрес авторизации");
  std::string endpoint = provider == "google" ? s.google_authorize_url : s.yandex_oauth_origin + "/authorize";
  auto e = url::parse(endpoint);
  // Any provider but google was given the Yandex endpoint above, so an unknown name has to be
  // refused here. The test also covers e, which the next condition dereferences.
  bool known = (provider == "google" || provider == "yandex") && e;
  // The query is left out of the comparison, since it differs from one attempt to the next. The
  // caller's parsed is written only once all of this holds.
  if (!known || u->scheme != e->scheme || u->host != e->host || u->port != e->port || u->pathname() != e->pathname() ||
      !u->username.empty() || !u->password.empty() || u->fragment || text.size() > 8192)
    return fail("Некорректный адрес авторизации почты");
  parsed = *u;
  return {};
}

// The wait is cut into steps so that a cancel is noticed after about one of them: 10 steps of 200
// ms would wait 2 s in all, with a check before each.
Status pause_between_claims(const MailContext& ctx, const MailConnectGuard& guard) {
  for (int i = 0; i < ctx.settings.broker_poll_steps; ++i) {
    VQ_TRY_STATUS(connect_cancelled_check(guard));
    std::this_thread::sleep_for(ctx.settings.broker_poll_step);
  }
  return {};
}

// Opens the consent page, polls "claim" until the broker gives a final status, then checks the
// reply and builds the mailbox from it. Nothing is stored here. A failure may simply return,
// because broker_connect then cancels the attempt.
Result<Mailbox> broker_authorize(const MailContext& ctx, const Request& r, const Json& connect_reply,
                                 const MailConnectGuard& guard, const HttpClient& client, const BrokerSession& session,
                                 const Json& claim, const std::string& attempt) {
  url::Url consent;
  VQ_TRY_STATUS(check_authorization_url(ctx.settings, r.provider, text_member(connect_reply, "authorizationUrl"), consent));
  // The last chance to stop before a browser window appears.
  VQ_TRY_STATUS(connect_cancelled_check(guard));
  if (!ctx.open_browser || !ctx.open_browser(consent.href())) return fail("Не удалось открыть браузер");
  auto deadline = std::chrono::steady_clock::now() + ctx.settings.broker_deadline;
  Json ready;
  while (true) {
    // The deadline is looked at between rounds only, so a request or pause that runs past it still
    // finishes first.
    if (std::chrono::steady_clock::now() >= deadline) return fail("Время подключения истекло. Повторите попытку");
    VQ_TRY_STATUS(connect_cancelled_check(guard));
    auto reply = VQ_TRY(broker_request(ctx, client, session.token, "claim", claim));
    std::string status = text_member(reply, "status");
    // This also covers a 423, which broker_request turns into "pending" for the claim route.
    if (status == "pending") {
      VQ_TRY_STATUS(pause_between_claims(ctx, guard));
      continue;
    }
    if (status == "ready") {
      ready = std::move(reply);
      break;
    }
    if (status == "denied" || status == "cancelled") return fail("Подключение почты отменено");
    return fail("Провайдер не разрешил подключение почты. Повторите попытку");
  }
  // The reply must belong to the attempt started here. A missing grantId reads as empty text and
  // can't equal a 43-character attempt.
  if (text_member(ready, "grantId") != attempt || !ready["grantId"].is_string() || text_member(ready, "provider") != r.provider)
    return fail("Некорректный ответ подключения");
  std::string email = text_member(ready, "email");
  if (email.size() > 320 || email.find('@') == std::string::npos || has_control_char(email))
    return fail("Не удалось подтвердить адрес почты");
  Mailbox m;
  m.id = mailbox_id_for(r.provider, email);
  m.provider = r.provider;
  m.email = email;
  // The grantId is part of mailbox_cache_namespace, so after a reconnect under a new grant,
  // with_verified_mailbox no longer accepts copies made under the old one.
  m.grantId = attempt;
  // same_account compares this before a later token request or disconnect.
  m.brokerAccountId = session.accountId;
  VQ_TRY_STATUS(apply_grant_reply(m, ready, session.accountId));
  // The rights must match exactly: a grant that can send when sending wasn't asked for is refused,
  // just like one that lacks it.
  if (m.canSend != r.allowSend || m.canManage != r.allowManage) return fail("Провайдер не подтвердил выбранные права почты");
  if (r.provider == "yandex") {
    // A good token doesn't show that IMAP is enabled for the mailbox, so it is tried before the
    // mailbox is accepted. EXAMINE opens INBOX read-only and leaves the messages' flags alone.
    auto imap = VQ_TRY(yandex_imap_connect(ctx, m));
    auto examined = imap.command("EXAMINE", {"INBOX"});
    if (!examined || examined->status != "OK") return fail("Включите IMAP и OAuth в настройках Яндекс Почты");
    (void)imap.command("LOGOUT");
  }
  // A cancel during the IMAP check still counts: failing here makes broker_connect give up the
  // attempt instead of returning a mailbox.
  VQ_TRY_STATUS(connect_cancelled_check(guard));
  return m;
}

Status same_account(const BrokerSession& session, const Mailbox& mailbox) {
  if (session.accountId != mailbox.brokerAccountId) return fail("Подключение принадлежит другому аккаунту Velquin");
  return {};
}

}  // namespace

// A body makes the call a POST with JSON, no body a GET. Failures come back as text for the user
// without the HTTP status, so a caller that treats some of them differently has to go by the text.
Result<Json> broker_request(const MailContext& ctx, const HttpClient& client, std::string_view token,
                            std::string_view route, std::optional<Json> body) {
  auto origin = VQ_TRY(broker_origin(ctx.settings));
  // The path is absolute, so the origin supplies just scheme, host and port: "claim" becomes
  // /api/desktop/mail/claim.
  auto target = url::parse("/api/desktop/mail/" + std::string(route), origin);
  if (!target) return fail("Некорректный адрес почтовой интеграции");
  HttpRequest req;
  req.url = target->href();
  req.method = body ? "POST" : "GET";
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_json(*body);
  }
  auto reply = mail_send(client, std::move(req), kMailReplyLimit);
  // broker_disconnect matches the start of this text to tell a network failure from a broker's
  // answer.
  if (!reply) return fail("Не удалось связаться с Velquin. Проверьте подключение к сети");
  // While polling, a locked attempt means "ask again", so the loop in broker_authorize goes on. On
  // other routes a 423 stays an error.
  if (route == "claim" && reply->status == 423) return Json{{"status", "pending"}};
  if (reply->status >= 200 && reply->status <= 299) return mail_http_error_text(*reply, kMailReplyLimit);
  return fail(broker_status_text(reply->status, route));
}

// Runs before the first request of each broker action and yields the token together with its
// account number, which the grant replies are compared with.
Result<BrokerSession> broker_session_token(const Request& r) {
  if (!r.accessToken || !valid_token_text(*r.accessToken)) return fail("Войдите в аккаунт Velquin для подключения почты");
  auto claims = account::decode_jwt_claims(Json(*r.accessToken));
  if (!claims || !claims->is_object()) return fail("Войдите в аккаунт Velquin заново");
  const Json& c = *claims;
  auto aud = c.find("aud");
  // The audience may be one string or a list: "velquin-platform" and ["other", "velquin-platform"]
  // both pass.
  bool aud_ok = aud != c.end() && ((aud->is_string() && *aud == "velquin-platform") ||
                                   (aud->is_array() && std::find(aud->begin(), aud->end(), Json("velquin-platform")) != aud->end()));
  std::uint64_t account_id = c.contains("account_id") ? claim_number(c["account_id"]) : 0;
  // The subject must be the account the request is for, so a token of another signed-in user can't
  // act on this account's mail. A token marked "mcp" is refused even when its type is "access".
  bool ok = text_member(c, "sub") == r.account && aud_ok && account_id != 0 && text_member(c, "iss") == "velquin-id" &&
            text_member(c, "type") == "access" && !(c.contains("token_use") && c["token_use"] == "mcp");
  if (!ok) return fail("Почта относится к другому аккаунту Velquin. Войдите заново");
  return BrokerSession{*r.accessToken, account_id};
}

// Runs one attempt from start to end: "connect" registers it, broker_authorize waits for the
// consent, and "cancel" drops it if that fails. The caller gets the finished mailbox and has to
// save it.
Result<Mailbox> broker_connect(const MailContext& ctx, const Request& r, const MailConnectGuard& guard) {
  auto session = VQ_TRY(broker_session_token(r));
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  std::string verifier = account::random_bytes(32);
  // Only the hash goes out with "connect". The verifier follows with the claim, which shows that
  // whoever claims the grant also started the attempt.
  std::string challenge = base64url_encode(sha256_digest(verifier));
  VQ_TRY_STATUS(connect_cancelled_check(guard));
  auto reply = VQ_TRY(broker_request(ctx, client, session.token, "connect",
                                     Json{{"provider", r.provider},
                                          {"codeChallenge", challenge},
                                          {"allowSend", r.allowSend},
                                          {"allowManage", r.allowManage},
                                          {"mode", "personal"}}));
  // Without a valid ID there is nothing to cancel, so this failure returns directly.
  if (!reply.is_object() || !reply.contains("attemptId") || !is_attempt_id(reply["attemptId"]))
    return fail("Некорректный ответ подключения");
  std::string attempt = reply["attemptId"].get<std::string>();
  Json claim = {{"attemptId", attempt}, {"codeVerifier", verifier}};
  auto mailbox = broker_authorize(ctx, r, reply, guard, client, session, claim, attempt);
  // After a failure the attempt is cancelled, and the result of that call is dropped so that the
  // user sees the first error.
  if (mailbox) return mailbox;
  (void)broker_request(ctx, client, session.token, "cancel", claim);
  return mailbox;
}

// All checks come before the first assignment, so a refused reply leaves the mailbox as it was. A
// missing mode is accepted, but one that is present must be "personal".
Status apply_grant_reply(Mailbox& mailbox, const Json& reply, std::uint64_t account_id) {
  if (!reply.is_object()) return fail(std::string(kBadGrant));
  std::string token = text_member(reply, "accessToken");
  auto expires = reply.find("expiresAt");
  auto account = reply.find("accountId");
  auto mode = reply.find("mode");
  // The type is tested before the value is read, so text or a negative number is refused rather
  // than converted.
  bool expires_ok = expires != reply.end() && expires->is_number_unsigned() && expires->get<std::uint64_t>() > unix_time_now();
  bool account_ok = account != reply.end() && account->is_number_unsigned() && account->get<std::uint64_t>() == account_id;
  bool mode_ok = mode == reply.end() || (mode->is_string() && *mode == "personal");
  if (!valid_token_text(token) || !expires_ok || !account_ok || !mode_ok) return fail(std::string(kBadGrant));
  mailbox.accessToken = token;
  mailbox.expiresAt = expires->get<std::uint64_t>();
  // Rights are taken anew from each reply, and anything but a literal true counts as false. A
  // token refresh can therefore also take a right away.
  mailbox.canSend = reply.contains("canSend") && reply["canSend"] == true;
  mailbox.canManage = reply.contains("canManage") && reply["canManage"] == true;
  return {};
}

// Changes only the caller's copy: token, expiry and rights. mailbox_access_token writes it to the
// vault afterwards, once the connection is found unchanged.
Status broker_grant_token(const MailContext& ctx, const Request& r, Mailbox& mailbox) {
  auto session = VQ_TRY(broker_session_token(r));
  VQ_TRY_STATUS(same_account(session, mailbox));
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  auto reply = VQ_TRY(broker_request(ctx, client, session.token, "token", Json{{"grantId", mailbox.grantId}}));
  Mailbox updated = mailbox;
  VQ_TRY_STATUS(apply_grant_reply(updated, reply, session.accountId));
  mailbox = std::move(updated);
  return {};
}

// Succeeds when the broker released the grant, and also when it answered with an error other than
// a sign-in one, so that a grant already gone doesn't keep the mailbox from being disconnected.
Status broker_disconnect(const MailContext& ctx, const Request& r, const Mailbox& mailbox) {
  auto session = VQ_TRY(broker_session_token(r));
  VQ_TRY_STATUS(same_account(session, mailbox));
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  auto reply = broker_request(ctx, client, session.token, "disconnect", Json{{"grantId", mailbox.grantId}});
  if (reply) return {};
  const std::string& text = reply.error().message;
  // These prefixes stand for 401 or 403 and for an unreachable broker; in both cases the user can
  // act and try again.
  if (text.starts_with("Войдите") || text.starts_with("Не удалось связаться")) return fail(reply.error());
  return {};
}

// A provider missing from the reply, or a reply of another shape, gives false for both flags. If a
// provider is listed more than once, one true entry is enough.
Json broker_providers_json(std::string_view name, const Json& reply) {
  bool ready = false, manage = false;
  const Json* list = reply.is_object() && reply.contains("providers") ? &reply["providers"] : nullptr;
  if (list && list->is_array())
    for (const auto& p : *list) {
      if (!p.is_object() || text_member(p, "provider") != name) continue;
      ready = ready || (p.contains("ready") && p["ready"] == true);
      manage = manage || (p.contains("manageReady") && p["manageReady"] == true);
    }
  return Json{{"manageReady", manage}, {"provider", std::string(name)}, {"ready", ready}};
}

// One request serves both providers; the result is an array with google first and yandex second.
Result<Json> broker_status(const MailContext& ctx, const Request& r) {
  auto session = VQ_TRY(broker_session_token(r));
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  auto reply = VQ_TRY(broker_request(ctx, client, session.token, "providers", std::nullopt));
  return Json::array({broker_providers_json("google", reply), broker_providers_json("yandex", reply)});
}

// The client secret itself stays out of the result, which only says whether there is one. An
// unknown provider gets an entry with an empty clientId.
Json client_entry_json(std::string_view name, const Vault& vault) {
  auto it = vault.clients.find(std::string(name));
  if (it == vault.clients.end()) return Json{{"clientId", ""}, {"hasSecret", false}, {"provider", std::string(name)}};
  return Json{{"clientId", it->second.clientId}, {"hasSecret", !it->second.clientSecret.empty()}, {"provider", std::string(name)}};
}

}  // namespace velquin::mail
