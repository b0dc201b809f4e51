/*
 * Signs users in with an e-mailed code and registers new accounts by posting JSON to Velquin ID.
 * Inputs are checked before a request is made and fail with a "validation:" text, while refusals
 * from the server carry "auth:". Code requests and the registration code check relay the server's
 * reply; the sign-in confirmation and the finished registration both go through
 * finish_email_sign_in, which stores the refresh credential before handing out a session.
 */
#include "lib/account/account_internal.h"

namespace velquin::account {

namespace {

std::optional<std::string> text(const Json& payload, std::string_view key) {
  return commands::field_text(payload, key);
}

// True for a missing value as well as for blank text, so a field that passed this check may be
// dereferenced.
bool blank(const std::optional<std::string>& v) { return !non_blank_text(v); }

bool success(int status) { return status >= 200 && status <= 299; }

// A code request whose reply goes back to the front end unchanged.
Result<Json> relay(AuthState& state, std::string_view path, const Json& body, std::string_view refusal) {
  auto reply = VQ_TRY(post_account_json(state.settings, path, body));
  // Only the HTTP status is tested here; a reply that could not be fetched or parsed has already
  // returned above.
  if (!success(reply.status)) return fail(account_reply_error(reply.body, refusal));
  return reply.body;
}

bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Letters of either case count as hex digits. The cast is needed because isxdigit is undefined
  // for negative char values.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// A failure here means that no usable JSON arrived. An HTTP error status is not a failure: it is
// returned in the JsonReply for the caller to judge. The path is appended as given, so it must
// start with a slash.
Result<JsonReply> post_account_json(const AccountSettings& s, std::string_view path, const Json& body) {
  // Without a readable auth config the base address is worked out from the settings and a null
  // config.
  Json config = load_auth_config(s).value_or(Json(nullptr));
  HttpRequest req;
  req.method = "POST";
  req.url = id_api_base_url(s, config) + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = compact_json(body);
  auto reply = make_http_client(s).send(req);
  if (!reply) return fail(network_error_message(reply.error()));
  auto parsed = parse_json(reply->body);
  // Unparsable text is reported as a transfer error whatever the status was, so even a refusal
  // must have a JSON body to be explained.
  if (!parsed) return fail(network_error_message(Error(std::string(kHttpTransfer), parsed.error().message)));
  return JsonReply{reply->status, reply->headers, std::move(*parsed)};
}

// {"error":"bad_code"} gives "auth:bad_code"; a missing or non-string error, or a body that is no
// object, gives the fallback.
std::string account_reply_error(const Json& reply, std::string_view fallback) {
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return "auth:" + it->get<std::string>();
  }
  return "auth:" + std::string(fallback);
}

Result<Json> finish_email_sign_in(platform::Shell& shell, AuthState& state, const JsonReply& reply) {
  Json session = token_reply_fields(reply.body);
  // A success status without an access token signs nobody in: the session would be useless.
  auto access = session.find("access_token");
  if (access == session.end() || !access->is_string() || is_blank(access->get<std::string>()))
    return fail("auth:Сервер Velquin ID не вернул токен входа");
  // Looks in the untouched reply and its headers, not in the reduced session object.
  auto refresh = refresh_token_field(reply.headers, reply.body);
  {
    // The lock spans only the store step. If storing fails, the function returns here, so the
    // window is not revealed and no session reaches the front end.
    std::lock_guard lk(state.refresh_credential_lock);
    VQ_TRY_STATUS(store_refresh_credential(state, session, AuthMethod::Email, refresh));
  }
  // A reply without a user still signs in; the raw profile is then null.
  Json raw = reply.body.is_object() && reply.body.contains("user") ? reply.body["user"] : Json(nullptr);
  Json user = normalize_profile(state.settings, "email", raw);
  // Set after normalising so that it overrides any provider already there; the guard skips a
  // result that is not an object.
  if (user.is_object()) user["provider"] = "email";
  reveal_main_window(shell);
  return Json{{"status", "ok"}, {"provider", "email"}, {"token", session}, {"user", user}, {"rawProfile", raw}};
}

Result<Json> auth_email_start(AuthState& state, const Json& payload) {
  auto email = text(payload, "email");
  if (blank(email)) return fail("validation:Введите email");
  // This endpoint takes the address as "identifier", whereas the registration endpoints take it as
  // "email".
  return relay(state, "/auth/email-login/request", Json{{"identifier", *email}}, "Не удалось отправить код");
}

Result<Json> auth_email_confirm(platform::Shell& shell, AuthState& state, const Json& payload) {
  auto email = text(payload, "email");
  auto code = text(payload, "code");
  if (blank(email)) return fail("validation:Введите email");
  if (blank(code)) return fail("validation:Введите код из письма");
  Json body = {{"identifier", *email}, {"code", *code}};
  // Sent only when filled in, so a first attempt goes out without the field.
  if (auto mfa = non_blank_text(text(payload, "mfaCode"))) body["mfa_code"] = *mfa;
  auto reply = VQ_TRY(post_account_json(state.settings, "/auth/email-login/confirm", body));
  // Must come before the success test: 428 is outside 200 to 299 and would otherwise be reported
  // as a failed code. The front end can then confirm again with mfaCode filled in.
  if (reply.status == 428 && reply.body.is_object() && reply.body.contains("require_mfa"))
    return Json{{"status", "mfa_required"}};
  if (!success(reply.status)) return fail(account_reply_error(reply.body, "Не удалось подтвердить код"));
  return finish_email_sign_in(shell, state, reply);
}

Result<Json> auth_register_email_start(AuthState& state, const Json& payload) {
  auto email = text(payload, "email");
  if (blank(email)) return fail("validation:Введите email");
  return relay(state, "/auth/register/email/request", Json{{"email", *email}}, "Не удалось отправить код");
}

Result<Json> auth_register_email_confirm(AuthState& state, const Json& payload) {
  auto email = text(payload, "email");
  auto code = text(payload, "code");
  if (blank(email)) return fail("validation:Введите email");
  if (blank(code)) return fail("validation:Введите код из письма");
  // Nobody is signed in at this point; complete_registration later asks for an
  // emailVerificationToken.
  return relay(state, "/auth/register/email/confirm", Json{{"email", *email}, {"code", *code}},
               "Не удалось подтвердить код");
}

std::optional<std::string> check_registration_legal_choice(const Json& legal) {
  if (legal.value("terms_accepted", false) != true) return "Примите пользовательское соглашение";
  // The contains test has to come first, because indexing a const Json object with an absent key
  // is undefined.
  for (const char* k : {"terms_version", "consent_version"})
    if (!legal.contains(k) || !legal[k].is_string() || is_blank(legal[k].get<std::string>()))
      return "Не указана редакция документов";
  // Each hash must be a 64-digit hex string, the length of a 32-byte digest; only the form is
  // checked here, not the value.
  for (const char* k : {"terms_hash", "terms_pdf_hash", "consent_hash", "consent_pdf_hash"})
    if (!legal.contains(k) || !is_hex64(legal[k])) return "Не удалось проверить редакцию документов";
  return std::nullopt;
}

Result<Json> complete_registration(platform::Shell& shell, AuthState& state, const Json& payload) {
  auto legal = commands::field_json(payload, "legal");
  if (!legal || legal->is_null()) return fail("validation:Подтвердите условия регистрации");
  // The legal choice is checked before the personal fields, and the first problem found is the one
  // reported.
  if (auto m = check_registration_legal_choice(*legal)) return fail("validation:" + *m);
  auto email = text(payload, "email");
  auto password = text(payload, "password");
  auto name = text(payload, "name");
  auto username = text(payload, "username");
  auto verification = text(payload, "emailVerificationToken");
  if (blank(email)) return fail("validation:Введите email");
  if (blank(password)) return fail("validation:Введите пароль");
  if (blank(name)) return fail("validation:Введите имя");
  if (blank(username)) return fail("validation:Введите логин");
  if (blank(verification)) return fail("validation:Email не подтверждён");
  // Only the named keys are copied, so anything else in the payload's legal object is not sent.
  // The check above does not cover profile_consent; when absent it goes out as null.
  Json legal_body = Json::object();
  for (const char* k : {"terms_accepted", "terms_version", "terms_hash", "terms_pdf_hash", "profile_consent",
                        "consent_version", "consent_hash", "consent_pdf_hash"})
    legal_body[k] = (*legal)[k];
  Json body = {{"email", *email},       {"password", *password}, {"full_name", *name},
               {"username", *username}, {"mode", "personal"},    {"email_verification_token", *verification},
               {"legal", legal_body}};
  auto reply = VQ_TRY(post_account_json(state.settings, "/auth/register", body));
  if (!success(reply.status)) return fail(account_reply_error(reply.body, "Не удалось создать аккаунт"));
  return finish_email_sign_in(shell, state, reply);
}

}  // namespace velquin::account
