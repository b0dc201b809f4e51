/*
 * Holds the helpers shared by the sign-in and account request code: blank tests, random text, HTTP
 * client setup and token reading. The token functions start from access_token_from_json, which
 * accepts a bare string or an object, and derive the JWT claims, the tenant and the request
 * headers from it. They keep no state of their own.
 */
#include "lib/account/account_internal.h"

namespace velquin::account {

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

std::string random_bytes(std::size_t n) {
  // The namespace is needed: an unqualified call would find this function again. The count is in
  // raw bytes, so the encoded text returned is longer than n.
  auto bytes = velquin::random_bytes(n);
  if (!bytes) {
    // Without the system's random source no secret can be made; stopping beats a weak one.
    log_error("secure random source failed: {}", bytes.error().message);
    std::abort();
  }
  return base64url_encode(*bytes);
}

HttpClient make_http_client(const AccountSettings& s, std::optional<std::chrono::milliseconds> limit) {
  HttpClientOptions o;
  // The limit replaces only the overall timeout; the connect timeout comes from the settings
  // either way.
  o.timeout = limit.value_or(s.default_request_timeout);
  o.connect_timeout = s.connect_timeout;
  return HttpClient(o);
}

// ---- tokens

std::string access_token_from_json(const Json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (!token.is_object()) return "";
  // The first key holding a string wins, even an empty one; values of other types are passed over.
  for (const char* key : {"access_token", "accessToken", "token"}) {
    auto it = token.find(key);
    if (it != token.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::optional<Json> decode_jwt_claims(const Json& token) {
  std::string t = access_token_from_json(token);
  auto first = t.find('.');
  if (first == std::string::npos) return std::nullopt;
  auto second = t.find('.', first + 1);
  // For "aa.bb.cc" the dots are at 2 and 5, so two characters from index 3 give "bb". Without a
  // second dot the rest of the text is taken. The signature part is not looked at.
  std::string middle = t.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto bytes = base64url_decode_strict(middle);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<std::string> token_tenant(const Json& token, const std::vector<std::string>& claims) {
  auto decoded = decode_jwt_claims(token);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  // The first claim present decides: if it is blank or of another type, the result is empty and
  // later names are not tried.
  for (const auto& name : claims) {
    auto it = decoded->find(name);
    if (it == decoded->end()) continue;
    std::string text;
    if (it->is_string()) text = it->get<std::string>();
    else if (it->is_number_unsigned()) text = std::to_string(it->get<std::uint64_t>());
    else if (it->is_number_integer()) text = std::to_string(it->get<std::int64_t>());
    else return std::nullopt;
    if (is_blank(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::string authorization_header_value(std::string_view provider, const Json& token) {
  std::string access = access_token_from_json(token);
  if (provider == "yandex") return "OAuth " + access;
  std::string scheme = "Bearer";
  if (token.is_object()) {
    auto it = token.find("token_type");
    if (it != token.end() && it->is_string()) {
      scheme = it->get<std::string>();
      // Any spelling such as "BEARER" is sent as "Bearer"; other schemes stay as received.
      if (to_lower_ascii(scheme) == "bearer") scheme = "Bearer";
    }
  }
  return scheme + " " + access;
}

std::vector<HttpHeader> account_api_headers(const Json& token) {
  std::vector<HttpHeader> out = {{"Authorization", authorization_header_value("velquin", token)}};
  if (auto tenant = token_tenant(token, {"tenant_key", "tenant_slug"})) out.push_back({"X-Velquin-Tenant", *tenant});
  return out;
}

std::string api_error_message(std::string_view fallback, int status, const Json& body) {
  std::string message(fallback);
  if (body.is_object()) {
    for (const char* key : {"message", "msg", "error_description", "error"}) {
      auto it = body.find(key);
      if (it == body.end()) continue;
      if (it->is_string()) message = it->get<std::string>();
      // Stops at the first key present, so a non-string "message" leaves the fallback even if
      // "error" holds text.
      break;
    }
  }
  return fmt::format("{} (HTTP {})", message, status);
}

}  // namespace velquin::account
