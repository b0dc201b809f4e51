/*
 * Runs the loopback proxy: start_design_proxy binds a port, makes the secret and starts the accept
 * loop, which hands each connection to handle_design_proxy_request. A request passes the Host and
 * Origin checks and then the secret check before credentials are read. The identity and token
 * refresh routes are answered here, and the rest is forwarded upstream with the borrowed token and
 * tenant. Routes and port are guarded by `running`, while the callback works from its own copy of
 * the routes.
 */
#include <unistd.h>

#include <algorithm>

#include "design_proxy/design_proxy.h"
#include "loopback_http/loopback_http.h"

namespace velquin::design_proxy {
namespace {

using loopback_http::HeaderList;

constexpr std::chrono::seconds kUpstreamLimit{180};

// Accepts printable ASCII, space and tab. Upstream headers with line breaks, other control bytes
// or non-ASCII bytes are dropped by the caller, so they cannot break the response head.
bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

bool method_token(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// Route paths begin with "/", so a base ending in one would give a double slash.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The brackets stay on the IPv6 form because host_header_ok keeps them when it cuts off the port.
bool loopback_host_name(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || to_lower_ascii(host) == "localhost";
}

// Host "name[:port]": a name other than this computer's is a page reached by DNS rebinding.
bool host_header_ok(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with("[")) {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    name = name.substr(0, end + 1);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return loopback_host_name(name);
}

// A browser's Origin: absent for tools and servers; when present it must be a page of this
// computer, so a site cannot post through the editor's development server.
bool origin_header_ok(const HttpHeader* origin) {
  if (!origin) return true;
  auto u = url::parse(origin->value);
  // An Origin that does not parse as a URL with a host is refused, as is any scheme other than
  // http or https.
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host) return false;
  return loopback_host_name(*u->host);
}

// Differences are gathered over the full length with no early exit, so the time taken does not
// tell how many leading bytes were right. Only a wrong length returns at once.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes "/<secret>" off the front of the path; nullopt when the secret is not there.
std::optional<std::string> without_secret(std::string_view path, std::string_view secret) {
  if (!path.starts_with("/")) return std::nullopt;
  std::string_view rest = path.substr(1);
  std::size_t end = rest.find_first_of("/?");
  std::string_view given = rest.substr(0, end);
  if (!same_secret(given, secret)) return std::nullopt;
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The result must start with "/" to be a usable path: "/<secret>" becomes "/", "/<secret>?a=1"
  // becomes "/?a=1", and "/<secret>/api/x" becomes "/api/x".
  if (tail.empty() || tail.starts_with("?")) return "/" + std::string(tail);
  return std::string(tail);
}

void refuse(int fd) { loopback_http::write_proxy_json_error(fd, 403, "Forbidden", "Нет доступа"); }

void write_json(int fd, std::uint16_t status, std::string_view reason, const Json& body) {
  loopback_http::write_proxy_response(fd, status, reason, loopback_http::proxy_json_headers(), body.dump());
}

}  // namespace

std::string design_proxy_target(const DesignRoutes& routes, std::string_view path, std::string_view query) {
  // Seven is the length of "/api/id". Account routes lose that prefix, so "/api/id/auth/x" goes to
  // the account base plus "/auth/x", while other paths reach the cloud origin whole, "/api"
  // included.
  std::string target = path.starts_with("/api/id") ? strip_trailing_slashes(routes.account_base) + std::string(path.substr(7))
                                                   : strip_trailing_slashes(routes.cloud_origin) + std::string(path);
  if (!query.empty()) target += "?" + std::string(query);
  return target;
}

Status handle_design_proxy_request(int fd, const HttpClient& client, const DesignRoutes& routes,
                                   const CredentialsSource& credentials) {
  auto request = VQ_TRY(loopback_http::read_proxy_request(fd));
  const HttpHeader* host = loopback_http::find_header(request.headers, "Host");
  // A missing Host is refused, while a missing Origin is allowed. This refusal and the one for the
  // secret send the same 403, so the caller cannot tell which check failed.
  if (!host || !host_header_ok(trim(host->value)) || !origin_header_ok(loopback_http::find_header(request.headers, "Origin"))) {
    refuse(fd);
    return fail("refused: host or origin");
  }
  auto path = without_secret(request.path, routes.secret);
  if (!path) {
    refuse(fd);
    return fail("refused: no secret");
  }
  // Read once per request and only after the checks, so a sign-in or sign-out takes effect with
  // the next request.
  DesignProxyCredentials creds = credentials ? credentials() : DesignProxyCredentials{};

  std::string_view full = *path;
  auto q = full.find('?');
  std::string_view route = full.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : full.substr(q + 1);

  if (route == kIdentityPath) {
    loopback_http::write_proxy_response(fd, 200, "OK", {{"Content-Type", "text/plain"}}, routes.identity);
    return {};
  }
  // Answered from the application's current token without going upstream. Other methods on this
  // path are forwarded like any route.
  if (route == kRefreshPath && request.method == "POST") {
    if (!creds.token) write_json(fd, 401, "Unauthorized", Json{{"error", kSignInText}});
    else write_json(fd, 200, "OK", Json{{"access_token", *creds.token}});
    return {};
  }

  std::string target = design_proxy_target(routes, route, query);
  if (!method_token(request.method)) return fail("invalid method");

  HttpRequest out;
  out.method = request.method;
  out.url = target;
  out.timeout = kUpstreamLimit;
  bool tenant_given = false;
  for (const auto& h : request.headers) {
    std::string name = to_lower_ascii(h.name);
    if (loopback_http::is_hop_by_hop_header(name)) continue;
    // The caller's Authorization gives way to the borrowed token. With no token to lend, the
    // caller's own header goes through.
    if (name == "authorization" && creds.token) continue;
    // The outbound client asks for the encodings it can undo and undoes them itself.
    if (name == "accept-encoding") continue;
    if (name == "x-velquin-tenant") tenant_given = true;
    out.headers.push_back({h.name, h.value});
  }
  if (creds.token) out.headers.push_back({"Authorization", "Bearer " + *creds.token});
  // A tenant named by the caller wins; the account's tenant only fills the gap, so the header is
  // not sent twice.
  if (creds.tenant && !tenant_given) out.headers.push_back({"X-Velquin-Tenant", *creds.tenant});
  if (!request.body.empty()) out.body = std::move(request.body);

  auto reply = client.send(out);
  if (!reply) {
    write_json(fd, 502, "Bad Gateway", Json{{"error", "Нет связи с Velquin: " + reply.error().message}});
    return {};
  }
  HeaderList kept;
  for (const auto& h : reply->headers) {
    std::string name = to_lower_ascii(h.name);
    if (loopback_http::is_hop_by_hop_header(name) || !visible_or_tab(h.value)) continue;
    if (name == "content-encoding") continue;  // the body arrives decoded
    kept.push_back({name, h.value});
  }
  loopback_http::write_proxy_response(fd, static_cast<std::uint16_t>(reply->status),
                                      loopback_http::reason_phrase(reply->status), kept, reply->body);
  return {};
}

// Owned jointly by the DesignProxy and the accept callback, so it stays alive for requests after
// the proxy object is gone. `credentials` and `client` are set before the loop starts and then
// only read by it.
struct DesignProxy::Shared {
  CredentialsSource credentials;
  Guarded<std::optional<DesignRoutes>> running;
  std::uint16_t port = 0;  // written under `running`
  std::optional<HttpClient> client;
};

DesignProxy::DesignProxy(CredentialsSource credentials) : shared_(std::make_shared<Shared>()) {
  shared_->credentials = std::move(credentials);
}
DesignProxy::~DesignProxy() = default;

Result<std::uint16_t> DesignProxy::start_design_proxy(std::string cloud_origin, std::string account_base) {
  // Held through the whole start, so two first calls at once cannot bind two listeners.
  auto lock = shared_->running.lock();
  if (lock.poisoned()) return fail(std::string(kBusy));
  if (*lock) return shared_->port;
  auto listener = VQ_TRY(loopback_http::bind_loopback_listener());
  auto secret_bytes = random_bytes(32);
  // The listener has not been handed to the accept loop yet, so this path must close it itself.
  if (!secret_bytes) {
    ::close(listener.fd);
    return fail(secret_bytes.error());
  }
  DesignRoutes routes{std::move(cloud_origin), std::move(account_base),
                      fmt::format("velquin-desktop {} {}", ::getpid(), listener.port), hex_encode(*secret_bytes)};
  // Must exist before the accept loop starts, because the first connection dereferences it.
  shared_->client.emplace(HttpClientOptions{kUpstreamLimit, std::chrono::seconds(30)});
  std::shared_ptr<Shared> keep = shared_;
  VQ_TRY_STATUS(loopback_http::start_accept_loop(listener, [keep, routes](int fd) {
    (void)handle_design_proxy_request(fd, *keep->client, routes, keep->credentials);
  }));
  // `running` is filled only after the loop has started, so a failed start leaves it empty and a
  // later call tries again.
  shared_->port = listener.port;
  *lock = std::move(routes);
  return listener.port;
}

std::optional<std::string> DesignProxy::design_proxy_identity() const {
  auto lock = shared_->running.lock();
  if (lock.poisoned() || !*lock) return std::nullopt;
  return (*lock)->identity;
}

std::optional<std::string> DesignProxy::design_proxy_api_target() const {
  auto lock = shared_->running.lock();
  if (lock.poisoned() || !*lock) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/{}", shared_->port, (*lock)->secret);
}

}  // namespace velquin::design_proxy
