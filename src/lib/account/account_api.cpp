/*
 * Passes a short list of account requests from the front end on to Velquin ID and keeps the
 * credentials used for the design proxy. A request is normalised, matched against the allowed
 * routes and sent with the token from the payload; its reply becomes either JSON or one failure
 * text. Separately, the design credentials in AuthState are replaced as a pair under their lock
 * and read back as a copy.
 */
#include "lib/account/account_internal.h"

namespace velquin::account {

namespace {

// Slashes, dots, percent signs and question marks are refused, so an accepted id stays a single
// path segment.
bool session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trim_slashes(std::string s) {
  std::size_t b = s.find_first_not_of('/');
  // Empty or all-slash input ends here, because substr at npos would throw.
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

}  // namespace

bool account_api_route_allowed(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "oauth/providers" || path == "security/activity";
  if (method == "PUT") return path == "profile" || path == "password";
  if (method == "POST")
    return path == "me/delete" || path == "me/delete/code" || path == "sessions/revoke-others" ||
           path == "password/reset/request";
  // The 9 is the length of "sessions/": "sessions/a-1" leaves "a-1", while "sessions/a/b" leaves
  // "a/b" and is refused.
  if (method == "DELETE") return path.starts_with("sessions/") && session_id(path.substr(9));
  return false;
}

Result<Json> account_api_request(AuthState& state, const Json& payload) {
  auto token = commands::field_json(payload, "token");
  if (!token || token->is_null()) return fail("Нужно войти в Velquin ID");
  std::string method = upper_ascii(commands::field_text(payload, "method").value_or("GET"));
  std::string path = trim_slashes(commands::field_text(payload, "path").value_or(""));
  // The check sees the same normalised method and path that are sent below, so "get" with
  // "/security/activity/" passes.
  if (!account_api_route_allowed(method, path)) return fail("Этот запрос к аккаунту недоступен из приложения");
  std::string base = id_api_base_url(state.settings, Json(nullptr));
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  req.method = method;
  req.url = base + "/auth/" + path;
  req.headers = {{"Authorization", authorization_header_value("velquin", *token)}, {"Accept", "application/json"}};
  if (method == "POST" || method == "PUT") {
    auto body = commands::field_json(payload, "body");
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = compact_json(body && !body->is_null() ? *body : Json::object());
  }
  auto reply = make_http_client(state.settings, state.settings.request_timeout).send(req);
  if (!reply) return fail(reply.error().message);
  Json value = Json::object();
  if (!is_blank(reply->body)) {
    // Text that is not JSON is wrapped as a message, which lets api_error_message quote it on a
    // failure status.
    auto parsed = parse_json(reply->body);
    value = parsed ? *parsed : Json{{"message", reply->body}};
  }
  if (reply->status >= 200 && reply->status <= 299) return value;
  return fail(fmt::format("HTTP {}: {}", reply->status,
                          api_error_message("Velquin ID не выполнил запрос", reply->status, value)));
}

DesignCredentials design_proxy_credentials(AuthState& state) {
  auto lock = state.design_credentials.lock();
  return *lock;
}

void update_design_proxy_credentials(AuthState& state, std::optional<std::string> access_token,
                                     std::optional<std::string> tenant) {
  // One lock covers both fields, so a reader cannot get the token of one session with the tenant
  // of another.
  auto lock = state.design_credentials.lock();
  if (lock.poisoned()) return;
  lock->access_token = non_blank_text(access_token);
  lock->tenant = non_blank_text(tenant);
}

Json design_editor_session(AuthState& state, const std::optional<Json>& token) {
  if (!token || token->is_null()) {
    update_design_proxy_credentials(state, std::nullopt, std::nullopt);
    return nullptr;
  }
  // A token without access text yields "", which the update stores as no token.
  update_design_proxy_credentials(state, access_token_from_json(*token), token_tenant(*token, {"tenant_key", "tenant_slug"}));
  return nullptr;
}

}  // namespace velquin::account
