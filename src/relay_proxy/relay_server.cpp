/*
 * Gives local callers a loopback HTTP address that stands in for an https provider.
 * relay_proxy_url checks the provider's address, registers it under an id hashed from it, starts
 * the listener on first use and returns the local URL. A connection to that URL goes through
 * handle_relay_request, which reads a request, finds the id in the registry, forwards the call and
 * streams the reply back while a RelayExchange records it for the usage log. Registry, port,
 * limits and client live in one Shared object, which the accept loop co-owns.
 */
#include <map>

#include "lib/shell/env/env.h"
#include "loopback_http/loopback_http.h"
#include "relay_proxy/relay_proxy.h"
#include "url/url.h"

namespace velquin::relay_proxy {

using loopback_http::find_header;
using loopback_http::HeaderList;

namespace {

constexpr std::string_view kBusy = "прокси провайдера занят";
constexpr std::string_view kBodiesHeld =
    "прокси провайдера занят: он уже держит столько тел запросов, сколько может; повторите запрос позже";

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// The relayed reply ends with its connection and gets its own CORS headers, so the provider's
// framing and cross-origin headers would contradict it. The value check also shuts out CR and LF,
// so one value cannot turn into a second header.
bool relay_reply_header_kept(std::string_view name, std::string_view value) {
  return !loopback_http::is_hop_by_hop_header(name) && !to_lower_ascii(name).starts_with("access-control-") &&
         loopback_http::header_is_not_content_length(name) && !loopback_http::iequals_ascii(name, "content-encoding") &&
         visible_ascii(value);
}

std::string reply_head(int status, const std::vector<HttpHeader>& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, loopback_http::reason_phrase(status));
  for (const auto& h : headers) {
    std::string name = to_lower_ascii(h.name);
    if (relay_reply_header_kept(name, h.value)) head += name + ": " + h.value + "\r\n";
  }
  for (const auto& h : loopback_http::giga_cors_headers(std::nullopt)) head += h.name + ": " + h.value + "\r\n";
  // No Content-Length is sent, so closing the connection is what marks the body's end. A browser
  // script can read the request ids across origins only because they are named here.
  head += "Access-Control-Expose-Headers: x-request-id, request-id\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace

std::pair<std::string, std::string> relay_api_version_segment(std::string_view address) {
  auto slash = address.rfind('/');
  if (slash != std::string_view::npos) {
    std::string_view last = address.substr(slash + 1);
    if (last.size() >= 2 && last[0] == 'v' &&
        std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {std::string(address.substr(0, slash)), "/" + std::string(last)};
  }
  return {std::string(address), ""};
}

// 64-bit FNV-1a over the bytes, as 16 hex digits. It depends on nothing but the address, so
// registering the same address again gives the same id and earlier URLs keep their path.
std::string relay_provider_id(std::string_view address) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : address) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

RelaySettings default_relay_settings() {
  RelaySettings s;
  s.log_dir = shell::app_logs_dir();
  return s;
}

// Members are initialised in the order they are declared, and both client and log are built from
// settings, so settings has to stay first.
struct RelayProxy::Shared {
  RelaySettings settings;
  HttpClient client;
  RelayUsageLog log;
  // Maps the hashed id to the provider's address without its version segment.
  Guarded<std::map<std::string, std::string>> registry;
  // Empty until the accept loop has started; its lock also keeps two callers from starting two
  // listeners.
  Guarded<std::optional<std::uint16_t>> port;

  loopback_http::RequestLimits limits;

  explicit Shared(RelaySettings s)
      : settings(std::move(s)),
        client(HttpClientOptions{settings.request_timeout, settings.connect_timeout}, settings.extra_root_pem),
        log(settings.log_dir) {
    limits.bodies = std::make_shared<loopback_http::BodyBudget>(settings.max_buffered_bodies);
    // The log's record reads the model from the body, and the parse holds a copy of the longest
    // string it meets; the body itself then goes to the provider without another copy.
    limits.body_charge = 2;
    limits.request_deadline = settings.request_deadline;
  }

  void handle_relay_request(int fd);
};

// Serves one request on fd. The checks run from cheap to costly, and nothing goes to the provider
// until id, path and method have passed.
void RelayProxy::Shared::handle_relay_request(int fd) {
  auto read = loopback_http::read_proxy_request(fd, limits);
  if (!read) {
    loopback_http::refuse_body(fd, read.error(), {kBodiesHeld, "тело запроса больше, чем прокси провайдера может принять"}, limits);
    return;
  }
  auto& req = *read;
  // A preflight is answered before the id is looked up, so it gets 204 even for an unknown
  // provider and is not logged.
  if (req.method == "OPTIONS") {
    const HttpHeader* asked = find_header(req.headers, "access-control-request-headers");
    loopback_http::write_proxy_response(
        fd, 204, "No Content",
        loopback_http::giga_cors_headers(asked ? std::optional<std::string_view>(asked->value) : std::nullopt), "");
    return;
  }
  // These views point into req.path, so req must stay alive; later only its body is moved out.
  // "/ab12/v1/models?limit=5" gives id "ab12", rest "v1/models" and query "limit=5".
  std::string_view target = req.path, path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  auto slash = path.find('/');
  std::string id(path.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
  std::optional<std::string> base;
  {
    // The address is copied out so that the lock is not held during the network call. A poisoned
    // lock leaves base empty and ends in the same 404 as an unknown id.
    auto lock = registry.lock();
    if (!lock.poisoned())
      if (auto it = lock->find(id); it != lock->end()) base = it->second;
  }
  if (!base) {
    loopback_http::write_proxy_json_error(fd, 404, "Not Found", "Этот адрес провайдера не настроен в приложении");
    return;
  }
  // Dot segments, empty ones and encoded slashes each mean another path to some upstream.
  if (!loopback_http::is_plain_relative_path(rest)) {
    loopback_http::write_proxy_json_error(fd, 404, "Not Found", "Нет такого пути у провайдера");
    return;
  }
  if (req.method != "GET" && req.method != "POST") {
    loopback_http::write_proxy_json_error(fd, 405, "Method Not Allowed", "Только GET и POST");
    return;
  }
  HttpRequest up;
  up.method = req.method;
  up.url = *base + "/" + rest + (query.empty() ? std::string() : "?" + std::string(query));
  // Only these three request headers are passed on; the run and attempt ids are read by the log
  // and stay here.
  for (const char* name : {"authorization", "content-type", "accept"})
    if (const HttpHeader* h = find_header(req.headers, name)) up.headers.push_back({name, h->value});
  // Must come before the body is moved into the upstream request, because the constructor reads
  // the model and stream flags from it.
  RelayExchange exchange(log, req.method, req.headers, req.body, id, rest, *base);
  if (!req.body.empty()) up.body = std::move(req.body);
  up.idle_timeout = settings.request_timeout;

  // head_failed means the caller did not get the whole head; caller_gone means the head went out
  // but a later write fell short.
  bool head_sent = false, head_failed = false, caller_gone = false;
  // The head goes out as soon as it arrives (a model may think long before its first token), and
  // together with the bytes that came with it: one write, so the caller wakes once.
  auto send_head = [&](int status, const std::vector<HttpHeader>& headers, std::string_view first) {
    exchange.reply_head(status, headers);
    head_sent = true;
    std::string out = reply_head(status, headers);
    const std::size_t head_size = out.size();
    exchange.chunk(first);
    out.append(first);
    std::size_t written = loopback_http::write_until_gone(fd, out);
    // With a head of 200 bytes and 50 bytes of body, 120 written means a broken head, 220 means
    // the caller left during the body, and 250 is complete.
    if (written < head_size) head_failed = true;
    else if (written < out.size()) caller_gone = true;
  };
  up.on_head_piece = [&](const HttpBodyPiece& piece) {
    send_head(piece.status, *piece.headers, piece.data);
    return !head_failed && !caller_gone;
  };
  up.on_body = [&](const HttpBodyPiece& piece) {
    // Covers a body piece that arrives with no head piece before it; its bytes are logged and
    // written below, hence the empty first part.
    if (!head_sent) send_head(piece.status, *piece.headers, {});
    if (head_failed) return false;
    exchange.chunk(piece.data);
    if (!loopback_http::write_all(fd, piece.data)) {
      caller_gone = true;
      return false;
    }
    return true;
  };
  // The callbacks refer to locals of this method, so they must not be used after it returns.
  auto sent = client.send(up);
  if (head_failed) return;
  // Nothing has reached the caller yet, so a proper 502 status can still be sent.
  if (!sent && !head_sent) {
    bool timed_out = sent.error().code == kHttpTimeout;
    exchange.failed_send(timed_out);
    loopback_http::write_proxy_json_error(fd, 502, "Bad Gateway",
                                          timed_out ? "Провайдер не ответил вовремя" : "Нет связи с провайдером");
    return;
  }
  // The status line is already out, so the failure can only be told inside the stream, as one more
  // "data:" event. If the caller left, the error came from our own callback and there is nobody to
  // tell.
  if (!sent) {
    if (caller_gone) {
      exchange.end("client_closed");
      return;
    }
    Json event = {{"error", {{"message", "Прокси: соединение с провайдером прервано (" + sent.error().message + ")"}}}};
    loopback_http::write_all(fd, "data: " + dump_json(event) + "\n\n");
    exchange.end("upstream_error");
    return;
  }
  // A reply that triggered neither callback still owes the caller its head.
  if (!head_sent) {
    send_head(sent->status, sent->headers, {});
    if (head_failed) return;
  }
  exchange.end("eof");
}

RelayProxy::RelayProxy(RelaySettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}
RelayProxy::~RelayProxy() = default;

Result<std::string> RelayProxy::relay_proxy_url(std::string_view upstream) {
  std::string address = trim_unicode(upstream);
  while (address.ends_with('/')) address.pop_back();
  if (address.size() < 8 || !address.starts_with("https://")) return fail("Адрес провайдера должен начинаться с https://");
  auto parsed = url::parse(address);
  if (!parsed) return fail("Неверный адрес провайдера");
  // Request paths are joined to the end of this address as text, so after a query or fragment they
  // would no longer be part of the path.
  if (!parsed->host || parsed->host->empty() || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->query || parsed->fragment)
    return fail("Адрес провайдера не должен содержать ключи, query или fragment");
  auto [base, segment] = relay_api_version_segment(address);
  std::string id = relay_provider_id(address);
  {
    auto lock = shared_->registry.lock();
    if (lock.poisoned()) return fail(std::string(kBusy));
    (*lock)[id] = base;
  }
  // Held through bind and start, so concurrent first calls share one listener. The port is stored
  // only after both succeed, so a failed start can be tried again by the next call.
  auto lock = shared_->port.lock();
  if (lock.poisoned()) return fail(std::string(kBusy));
  auto url = [&](std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/{}{}", port, id, segment); };
  if (*lock) return url(**lock);
  auto listener = VQ_TRY(loopback_http::bind_loopback_listener());
  // The loop captures the shared state and not this object, so a connection can still be served
  // while the RelayProxy is being destroyed.
  std::shared_ptr<Shared> keep = shared_;
  VQ_TRY_STATUS(loopback_http::start_accept_loop(listener, [keep](int fd) { keep->handle_relay_request(fd); }));
  *lock = listener.port;
  return url(listener.port);
}

void register_relay_proxy_commands(commands::CommandTable& table, std::shared_ptr<RelayProxy> proxy) {
  table.on("relay_proxy_url", [proxy](commands::Call& call) -> Result<Json> {
    return Json(VQ_TRY(proxy->relay_proxy_url(call.text("upstream"))));
  });
}

void register_relay_proxy_commands(commands::CommandTable& table) {
  register_relay_proxy_commands(table, std::make_shared<RelayProxy>(default_relay_settings()));
}

}  // namespace velquin::relay_proxy
