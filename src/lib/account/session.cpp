/*
 * Renews a Velquin ID session from a refresh token kept in the secret store together with the
 * protocol that issued it. A refresh reads that credential, sends the request its protocol needs,
 * stores the token to use next and returns the session without it. Refreshing and forgetting take
 * the same lock, so they cannot interleave. Failures raised here start with "reauth:", "system:"
 * or "network:", which tells the caller whether to ask for sign-in, blame local storage or try
 * again.
 */
#include "lib/account/account_internal.h"

namespace velquin::account {

namespace {

constexpr std::string_view kReauth = "reauth:Сессия Velquin ID истекла. Войдите снова.";

// Accepts exactly the texts auth_method_text produces; the two must change together or stored
// credentials become unreadable.
std::optional<AuthMethod> method_from_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  if (v == "o_auth") return AuthMethod::OAuth;
  if (v == "email") return AuthMethod::Email;
  return std::nullopt;
}

// The stored JSON forms: {"token","protocol"} in any order, or [token, protocol].
std::optional<RefreshCredential> credential_from_json(std::string_view text) {
  // A repeated member makes the stored form unusable rather than one of its values winning.
  auto doc = parse_json_unique_keys(text);
  if (!doc) return std::nullopt;
  const Json& parsed = *doc;
  const Json* token = nullptr;
  const Json* protocol = nullptr;
  if (parsed.is_object()) {
    auto t = parsed.find("token");
    auto p = parsed.find("protocol");
    if (t == parsed.end() || p == parsed.end()) return std::nullopt;
    token = &*t;
    protocol = &*p;
  } else if (parsed.is_array() && parsed.size() == 2) {
    token = &parsed[0];
    protocol = &parsed[1];
  } else {
    return std::nullopt;
  }
  auto method = method_from_text(*protocol);
  if (!token->is_string() || !method) return std::nullopt;
  return RefreshCredential{token->get<std::string>(), *method};
}

std::optional<std::string> base64url_loose(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // Padding is removed and rebuilt, so both forms decode: the ten characters "eyJhIjoxfQ" get two
  // "=" and give {"a":1}.
  std::string padded(s);
  for (char& c : padded) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (padded.size() % 4) padded += '=';
  auto out = base64_decode(padded);
  if (!out) return std::nullopt;
  return *out;
}

std::uint64_t now_seconds() {
  auto s = unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string_view auth_method_text(AuthMethod m) { return m == AuthMethod::OAuth ? "o_auth" : "email"; }

// The permitted characters include no space, semicolon or control character, so an accepted token
// can stand in a Cookie header without escaping.
bool is_token_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~+/=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The JSON form is tried first; when it is well formed but its token is not, there is no fallback.
// Bare token text is taken as an OAuth credential. Broken JSON objects fail that second test too,
// since braces and quotes are not token characters.
std::optional<RefreshCredential> read_refresh_credential(std::string_view stored) {
  if (auto c = credential_from_json(stored)) {
    if (is_token_text(c->token)) return c;
    return std::nullopt;
  }
  if (is_token_text(stored)) return RefreshCredential{std::string(stored), AuthMethod::OAuth};
  return std::nullopt;
}

std::string refresh_credential_serialize(const RefreshCredential& c) {
  return "{\"token\":" + dump_json(Json(c.token)) + ",\"protocol\":\"" + std::string(auth_method_text(c.protocol)) + "\"}";
}

// Copies only the listed fields, so a refresh token or anything else in the reply does not reach
// the session.
Json token_reply_fields(const Json& reply) {
  Json out = Json::object();
  if (!reply.is_object()) return out;
  for (const char* k : {"access_token", "session_id", "mfa_verified", "expires_at", "expires_in", "token_type"}) {
    auto it = reply.find(k);
    if (it != reply.end()) out[k] = *it;
  }
  return out;
}

// A velquin_refresh cookie takes precedence over a refresh_token in the body, and the last usable
// cookie wins.
std::optional<std::string> refresh_token_field(const std::vector<HttpHeader>& headers, const Json& reply) {
  std::optional<std::string> found;
  for (const auto& h : headers) {
    if (to_lower_ascii(h.name) != "set-cookie") continue;
    bool visible = std::all_of(h.value.begin(), h.value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) continue;
    // Only the part before the first semicolon matters: "velquin_refresh=abc; Path=/" gives "abc".
    std::string pair = trim(h.value.substr(0, h.value.find(';')));
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    if (pair.substr(0, eq) != "velquin_refresh") continue;
    std::string value = pair.substr(eq + 1);
    // An unusable value is skipped without discarding one found earlier.
    if (is_token_text(value)) found = value;
  }
  if (found) return found;
  if (reply.is_object()) {
    auto it = reply.find("refresh_token");
    if (it != reply.end() && it->is_string() && is_token_text(it->get<std::string>())) return it->get<std::string>();
  }
  return std::nullopt;
}

// Reads the "exp" claim from the middle part of the access token. A token that is not a JWT, or an
// expiry that is fractional or negative, gives nullopt.
std::optional<std::uint64_t> jwt_expiry(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("access_token");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  std::string t = it->get<std::string>();
  auto first = t.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = t.find('.', first + 1);
  auto bytes = base64url_loose(t.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  if (!bytes) return std::nullopt;
  auto claims = parse_json(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return std::nullopt;
  if (exp->is_number_unsigned()) return exp->get<std::uint64_t>();
  if (exp->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(exp->get<std::int64_t>());
}

// expires_in has priority over the token's own claim: at time 1000 a lifetime of 3600 gives
// expires_at 4600. If neither is usable, an expires_at already in the reply stays.
void token_expiry(Json& reply, std::uint64_t now) {
  if (!reply.is_object()) return;
  std::optional<std::uint64_t> expiry;
  auto in = reply.find("expires_in");
  if (in != reply.end() && in->is_number_integer() && (in->is_number_unsigned() || in->get<std::int64_t>() >= 0)) {
    std::uint64_t add = in->get<std::uint64_t>();
    // Comparing against the remaining room avoids wrapping around; an oversized lifetime is capped
    // at the maximum.
    expiry = add > UINT64_MAX - now ? UINT64_MAX : now + add;
  } else {
    expiry = jwt_expiry(reply);
  }
  if (expiry) reply["expires_at"] = *expiry;
}

// Stores the token for the next refresh and prepares the reply for the caller. explicit_token wins
// over the reply's own; with neither, the stored entry is removed and refreshable becomes false.
Status store_refresh_credential(AuthState& state, Json& reply, AuthMethod method,
                                const std::optional<std::string>& explicit_token) {
  auto entry = VQ_TRY(open_secret_entry(state, kRefreshKey));
  std::optional<std::string> candidate;
  if (reply.is_object()) {
    auto it = reply.find("refresh_token");
    if (it != reply.end()) {
      if (it->is_string() && !is_blank(it->get<std::string>())) candidate = it->get<std::string>();
      // Erased even when blank or not a string, so the reply handed back does not carry a refresh
      // token.
      reply.erase(it);
    }
  }
  std::optional<std::string> keep = explicit_token ? explicit_token : candidate;
  if (!keep) {
    (void)entry.remove();
  } else if (auto st = entry.write(refresh_credential_serialize({*keep, method})); !st) {
    // Returns before refreshable is set, so the reply does not claim a renewal that was not
    // stored.
    return fail("system:" + st.error().message);
  }
  if (reply.is_object()) reply["refreshable"] = keep.has_value();
  token_expiry(reply, now_seconds());
  return {};
}

bool refresh_error_needs_sign_in(AuthMethod method, const Json& body) {
  std::string error;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) error = it->get<std::string>();
  }
  // The OAuth protocol has a fixed code for a dead grant, so an exact match is enough; the email
  // service's messages are matched by text below.
  if (method == AuthMethod::OAuth) return error == "invalid_grant";
  for (const char* part : {"refresh token not found or expired", "invalid refresh token format",
                           "refresh session unavailable; sign in again", "refresh cookie отсутствует"})
    if (error.find(part) != std::string::npos) return true;
  // Compared whole, because a short text such as "not found" could also occur inside an unrelated
  // error, and a match discards the stored token.
  return error == "not found" || error == "user inactive" || error == "account inactive" ||
         error == "user not approved";
}

namespace {

// Email sessions send the token as a cookie with an empty JSON object; OAuth sessions send the
// standard refresh_token form.
Result<HttpRequest> refresh_request(AuthState& state, const RefreshCredential& cred) {
  HttpRequest req;
  req.method = "POST";
  if (cred.protocol == AuthMethod::Email) {
    // A configuration that cannot be loaded is passed on as null instead of ending the refresh.
    Json config = load_auth_config(state.settings).value_or(Json(nullptr));
    std::string base = id_api_base_url(state.settings, config);
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + "/auth/refresh";
    req.headers = {{"Cookie", "velquin_refresh=" + cred.token}, {"Content-Type", "application/json"}};
    req.body = "{}";
  } else {
    auto config = VQ_TRY(oauth_provider_config(state.settings, "velquin"));
    url::Pairs form = {{"grant_type", "refresh_token"}, {"refresh_token", cred.token}, {"client_id", config.client_id}};
    // The secret is added only when configured and not blank, so a client without one sends no
    // empty parameter.
    if (config.client_secret && !is_blank(*config.client_secret)) form.emplace_back("client_secret", *config.client_secret);
    req.url = config.token_url;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = url::form_serialize(form);
  }
  req.headers.push_back({"Accept", "application/json"});
  return req;
}

// The caller must hold refresh_credential_lock, since the stored token is read here and replaced
// at the end.
Result<Json> refresh_locked(AuthState& state) {
  auto entry = VQ_TRY(open_secret_entry(state, kRefreshKey));
  auto stored = entry.read();
  // A store that cannot be read is a system error, not a lost session; only an absent or unusable
  // credential asks for sign-in.
  if (!stored) return fail("system:" + stored.error().message);
  if (!*stored) return fail(std::string(kReauth));
  auto cred = read_refresh_credential(**stored);
  if (!cred) return fail(std::string(kReauth));
  HttpClient client = make_http_client(state.settings, state.settings.request_timeout);
  HttpRequest req = VQ_TRY(refresh_request(state, *cred));
  auto reply = client.send(req);
  if (!reply) return fail(network_error_message(reply.error()));
  // A body that is not JSON becomes an empty object, so an HTML page sent with status 502 ends as
  // a network error and the stored token is kept.
  Json body = parse_json(reply->body).value_or(Json::object());
  if (reply->status < 200 || reply->status > 299) {
    // Only errors that mean the session is over remove the token. Other failures leave it for a
    // later attempt.
    if (refresh_error_needs_sign_in(cred->protocol, body)) {
      (void)entry.remove();
      return fail(std::string(kReauth));
    }
    return fail(fmt::format("network:Не удалось продлить сессию Velquin ID (HTTP {})", reply->status));
  }
  auto access = body.is_object() ? body.find("access_token") : body.end();
  if (!body.is_object() || access == body.end() || !access->is_string() || is_blank(access->get<std::string>()))
    return fail("network:Сервер Velquin ID не вернул новый токен");
  auto next = refresh_token_field(reply->headers, body);
  // An OAuth server may omit a new refresh token, and the old one then stays in use. The email
  // protocol has to return one.
  if (!next) {
    if (cred->protocol == AuthMethod::Email) return fail("network:Сервер Velquin ID не вернул продление сессии");
    next = cred->token;
  }
  // An email reply is cut down to the known fields, while an OAuth reply is kept whole until the
  // next step takes out its refresh token.
  Json session = cred->protocol == AuthMethod::Email ? token_reply_fields(body) : body;
  VQ_TRY_STATUS(store_refresh_credential(state, session, cred->protocol, next));
  return session;
}

}  // namespace

Result<Json> auth_session_refresh(AuthState& state) {
  // Held across the request on purpose: a second refresh must read the token the first stored,
  // since the service may rotate it. The request's own time limit bounds the wait.
  std::lock_guard lk(state.refresh_credential_lock);
  return refresh_locked(state);
}

Result<Json> auth_session_forget(AuthState& state) {
  // Waits for a refresh in progress, which could otherwise store its new token after this removal
  // and bring the session back.
  std::lock_guard lk(state.refresh_credential_lock);
  auto entry = VQ_TRY(open_secret_entry(state, kRefreshKey));
  (void)entry.remove();
  return Json(true);
}

}  // namespace velquin::account
