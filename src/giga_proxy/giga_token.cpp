/*
 * Exchanges an authorization key for a GigaChat access token and caches the result by key and
 * scope. giga_access_token looks in the cache first, then posts to the OAuth address and stores
 * the new token with its expiry. The cache lock is held only for the lookup and the store, never
 * during the request, so two callers may fetch the same token at once and the later store wins.
 */
#include <random>

#include "giga_proxy/giga_json.h"
#include "giga_proxy/giga_proxy.h"
#include "loopback_http/loopback_http.h"

namespace velquin::giga_proxy {

namespace {

// A cached token with a minute or less left is not reused, so it doesn't run out during the
// request it was fetched for.
constexpr std::uint64_t kMinLeftMs = 60000;
constexpr std::uint64_t kDefaultLifeMs = 1800000;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_millis())); }

// Shaped like a version-4 UUID; GigaChat wants one per exchange, it need not be secret.
std::string request_id() {
  // One generator per thread, since the engine can't be shared between threads without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::string h = hex_encode(bytes);
  // Digits 12 and 16 of the 32 are skipped and replaced by "4" and "a", the version and variant
  // marks.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20, 12);
}

// Accepts the key with or without "Basic ", encoded or as a plain "id:secret" pair. Base64 has no
// colon, so a colon marks the plain form, which is encoded here.
std::string credential_of(const std::string& key) {
  std::string c = trim_unicode(key);
  if (c.starts_with("Basic ")) c = trim_unicode(std::string_view(c).substr(6));
  if (c.find(':') != std::string::npos) return base64_encode(std::string_view(c));
  return c;
}

std::string explanation(const Json& reply) {
  if (const Json* m = member(reply, "message")) return m->is_string() ? m->get<std::string>() : std::string();
  if (const std::string* d = string_member(reply, "error_description")) return *d;
  return {};
}

}  // namespace

// With fresh set the cache isn't read but is still written, so the new token replaces one the
// upstream has refused.
std::expected<std::string, std::string> GigaTokens::giga_access_token(const std::string& key, const std::string& scope,
                                                                      bool fresh) {
  auto pair = std::make_pair(key, scope);
  if (!fresh) {
    std::optional<Entry> found;
    {
      auto lock = cache_.lock();
      if (!lock.poisoned())
        if (auto it = lock->find(pair); it != lock->end()) found = it->second;
    }
    if (found && found->expires_at > now_ms() + kMinLeftMs) return found->token;
  }

  HttpRequest req;
  req.method = "POST";
  req.url = oauth_url_;
  req.headers = {{"Authorization", "Basic " + credential_of(key)},
                 {"RqUID", request_id()},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "scope=" + scope;
  auto reply = client_->send(req);
  if (!reply) return std::unexpected("Нет связи с Giga: " + reply.error().message);
  // An unparseable body becomes JSON null, so a failed status is still reported, just without
  // detail.
  Json body = parse_whole(reply->body).value_or(Json(nullptr));
  if (reply->status < 200 || reply->status > 299) {
    std::string detail = explanation(body);
    return std::unexpected(fmt::format("Giga не принял ключ авторизации ({}{})", reply->status,
                                       detail.empty() ? std::string() : ": " + detail));
  }
  const std::string* token = string_member(body, "access_token");
  if (!token) return std::unexpected("Giga не вернул токен");
  const Json* expires = member(body, "expires_at");
  std::uint64_t expiry = now_ms() + kDefaultLifeMs;
  // Taken as milliseconds since the epoch, like now_ms. A missing, negative or non-integer value
  // keeps the 30-minute default.
  if (expires && expires->is_number_unsigned()) expiry = expires->get<std::uint64_t>();
  else if (expires && expires->is_number_integer() && expires->get<std::int64_t>() >= 0)
    expiry = static_cast<std::uint64_t>(expires->get<std::int64_t>());
  {
    auto lock = cache_.lock();
    if (!lock.poisoned()) (*lock)[pair] = Entry{*token, expiry};
  }
  return *token;
}

}  // namespace velquin::giga_proxy
