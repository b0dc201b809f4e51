/*
 * Runs a loopback HTTP proxy that forwards requests to GigaChat and swaps the caller's
 * authorization key for an access token. start_giga_proxy records the upstream under a route id,
 * starts the one listener if needed and returns a base URL. The accept loop hands connections to
 * handle_giga_request, which reads upstream, scope and API path back out of that URL, sends the
 * request and either relays the reply as it arrives or gathers it for rewriting. An Exchange holds
 * the state of one try at the upstream; port, routes and tokens live in Shared, which the accept
 * loop co-owns.
 */
#include <charconv>
#include <fstream>
#include <thread>

#include "giga_proxy/giga_json.h"
#include "giga_proxy/giga_proxy.h"
#include "lib/shell/env/env.h"
#include "loopback_http/loopback_http.h"

namespace velquin::giga_proxy {

using loopback_http::find_header;
using loopback_http::HeaderList;
using loopback_http::ProxyRequest;

namespace {

constexpr std::string_view kNoPath = "Нет такого пути у прокси Giga";
constexpr std::string_view kNoKey = "Сохраните ключ авторизации Giga в настройках";
constexpr std::string_view kTooMany =
    "GigaChat: слишком много запросов подряд — лимит вашего тарифа. Подождите минуту и повторите.";
// Matched as a prefix, so a model id with a suffix after this text counts too; also the id put
// into the model list.
constexpr std::string_view kUltra = "GigaChat-3-Ultra";
constexpr std::size_t kMaxWholeReply = 64u << 20;
constexpr std::size_t kMaxDiscarded = 1u << 20;
// The path segment that leads the route of an upstream other than the default one.
constexpr std::string_view kRoutePrefix = "u/";

bool is_scope(std::string_view s) {
  return s == "GIGACHAT_API_PERS" || s == "GIGACHAT_API_CORP" || s == "GIGACHAT_API_B2B";
}

// A variable that is set but empty counts as unset, so the fallback is used.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Lets through tab and 0x20 to 0x7e. CR and LF fail, which keeps a relayed value from starting a
// header line of its own; bytes of UTF-8 text fail as well.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// Reads only the seconds form of Retry-After: "30" and "+30" give 30. A date, a negative number,
// trailing text or a value too big for 64 bits gives nullopt, and the caller falls back to its own
// wait.
std::optional<std::uint64_t> retry_after_seconds(const std::vector<HttpHeader>& headers) {
  const HttpHeader* h = find_header(headers, "retry-after");
  if (!h || !visible_ascii(h->value)) return std::nullopt;
  std::string v = trim(h->value);
  std::string_view d = v;
  if (d.starts_with('+')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars stops at the first non-digit without an error, so the end pointer is compared too;
  // otherwise "30s" would pass as 30.
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  return n;
}

bool starts_with_ultra(const Json& body) {
  const std::string* m = string_member(body, "model");
  return m && m->starts_with(kUltra);
}

// The upstream's reply headers as the caller gets them: hop-by-hop, CORS and unprintable ones
// left out; the body is relayed decoded, so its coding goes too.
HeaderList reply_headers(const std::vector<HttpHeader>& upstream) {
  HeaderList out;
  for (const auto& h : upstream) {
    std::string name = to_lower_ascii(h.name);
    if (loopback_http::is_hop_by_hop_header(name) || name.starts_with("access-control-") ||
        name == "content-encoding" || !visible_ascii(h.value))
      continue;
    out.push_back({name, h.value});
  }
  // The proxy's own CORS headers go in after the upstream's were dropped, so the browser doesn't
  // see two conflicting sets.
  for (auto& h : loopback_http::giga_cors_headers(std::nullopt)) out.push_back(std::move(h));
  return out;
}

// Adds the Ultra model to a model list unless an id with that prefix is already there. A reply
// that isn't an object with a "data" array stays as it was.
void giga_model_list(Json& list) {
  auto data = list.is_object() ? list.find("data") : list.end();
  if (!list.is_object() || data == list.end() || !data->is_array()) return;
  for (const auto& m : *data) {
    const std::string* id = string_member(m, "id");
    if (id && id->starts_with(kUltra)) return;
  }
  Json ultra = Json::object();
  ultra["id"] = std::string(kUltra);
  ultra["object"] = "model";
  ultra["owned_by"] = "salutedevices";
  ultra["type"] = "chat";
  data->push_back(std::move(ultra));
}

}  // namespace

GigaSettings default_giga_settings() {
  GigaSettings s;
  s.default_upstream = env_or("VELQUIN_GIGACHAT_API_URL", "https://gigachat.devices.sberbank.ru/api/v1");
  s.alternative_upstream = env_or("VELQUIN_GIGACHAT_ALT_API_URL", "https://api.giga.chat/v1");
  s.oauth_url = env_or("VELQUIN_GIGACHAT_OAUTH_URL", "https://ngw.devices.sberbank.ru:9443/api/v2/oauth");
  // When the file can't be read, the settings are returned without an extra root certificate.
  if (const char* ca = std::getenv("VELQUIN_GIGACHAT_CA_CERT"); ca && *ca)
    if (auto pem = read_file(ca)) s.extra_root_pem = std::move(*pem);
  s.debug_dir = shell::home_dir() / ".quorvanta" / "giga-debug";
  return s;
}

// State shared by the request handlers. Member order matters: client is built from settings, and
// tokens from both, so settings must stay first and client before tokens. The initializers read
// settings, not s, which has been moved from by then.
struct GigaProxy::Shared {
  GigaSettings settings;
  HttpClient client;
  GigaTokens tokens;
  // One listener for every upstream: each other upstream is reached under a path of its own, so
  // no caller re-points another caller's traffic and no caller makes the proxy listen again.
  Guarded<std::optional<std::uint16_t>> port;
  Guarded<std::map<std::string, std::string>> upstreams;  // route id -> upstream
  loopback_http::RequestLimits limits;

  explicit Shared(GigaSettings s)
      : settings(std::move(s)),
        client(HttpClientOptions{settings.request_timeout, settings.connect_timeout}, settings.extra_root_pem),
        tokens(client, settings.oauth_url) {
    // One budget object for the whole proxy, so buffered request bodies count against a common
    // limit and not one per connection.
    limits.bodies = std::make_shared<loopback_http::BodyBudget>(settings.max_buffered_bodies);
    limits.request_deadline = settings.request_deadline;
    if (!settings.sleep)
      settings.sleep = [](std::uint64_t sec) { std::this_thread::sleep_for(std::chrono::seconds(sec)); };
  }

  // Writes only when the debug directory already exists; creating that directory turns the log on,
  // and no restart is needed because it is checked on each call.
  void giga_debug_log(std::string_view label, std::string_view text) const {
    std::error_code ec;
    if (settings.debug_dir.empty() || !fs::is_directory(settings.debug_dir, ec)) return;
    std::ofstream out(settings.debug_dir / "giga-debug.log", std::ios::app | std::ios::binary);
    if (!out) return;
    out << "=== " << label << " " << std::max<std::int64_t>(0, unix_millis()) << "\n" << text << "\n";
  }

  void handle_giga_request(int fd);
  std::optional<std::string> upstream_of(std::string_view route_id);
};

namespace {

// How the reply in progress is treated. It stays Undecided until the status is known; Discard is
// for replies that lead to a retry or to the proxy's own error, Whole for JSON that must be
// complete before it can be rewritten, Relay for what goes out as it arrives.
enum class Mode { Undecided, Discard, Whole, Relay };

struct Exchange {
  Mode mode = Mode::Undecided;
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string whole;
  bool too_big = false;
  bool caller_gone = false;
  // Stream translation of a streamed chat reply.
  bool translate_lines = false;
  // Bytes received after the last newline, kept until the rest of their line arrives.
  std::string line_buffer;
  std::uint64_t counter = 0;
  GigaStreamState state;
};

}  // namespace

// Returns a copy, so the caller can use the address after the lock is released. An unknown id and
// a poisoned lock look the same and end in a 404.
std::optional<std::string> GigaProxy::Shared::upstream_of(std::string_view route_id) {
  auto lock = upstreams.lock();
  if (lock.poisoned()) return std::nullopt;
  auto it = lock->find(std::string(route_id));
  if (it == lock->end()) return std::nullopt;
  return it->second;
}

void GigaProxy::Shared::handle_giga_request(int fd) {
  auto read = loopback_http::read_proxy_request(fd, limits);
  if (!read) {
    loopback_http::refuse_body(fd, read.error(), {"прокси Giga занят", "тело запроса больше, чем прокси Giga может принять"}, limits);
    return;
  }
  ProxyRequest& req = *read;
  // A browser's preflight carries no Authorization header, so it is answered here, before the path
  // and key checks.
  if (req.method == "OPTIONS") {
    const HttpHeader* asked = find_header(req.headers, "access-control-request-headers");
    loopback_http::write_proxy_response(
        fd, 204, "No Content",
        loopback_http::giga_cors_headers(asked ? std::optional<std::string_view>(asked->value) : std::nullopt), "");
    return;
  }

  // The path is [u/<id>/]<scope>/v1/<rest>. For "/u/<id>/GIGACHAT_API_PERS/v1/models?a=1" the
  // query "a=1" is split off, the id picks the upstream, and in what remains s1 is 17 and s2 is
  // 20, leaving "models" as the rest.
  std::string_view target = req.path;
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string upstream = settings.default_upstream;
  if (path.starts_with(kRoutePrefix)) {
    path.remove_prefix(kRoutePrefix.size());
    auto slash = path.find('/');
    auto routed = upstream_of(path.substr(0, slash));
    // The missing slash must be caught here: npos + 1 wraps to 0, so remove_prefix below would
    // leave the route id in place as if it were the scope.
    if (!routed || slash == std::string_view::npos) {
      loopback_http::write_proxy_json_error(fd, 404, "Not Found", kNoPath);
      return;
    }
    upstream = *routed;
    path.remove_prefix(slash + 1);
  }
  auto s1 = path.find('/');
  auto s2 = s1 == std::string_view::npos ? s1 : path.find('/', s1 + 1);
  // "../" in the rest would leave the API's path at the upstream ("/api/v1/../../oauth").
  if (s1 == std::string_view::npos || s2 == std::string_view::npos || path.substr(s1 + 1, s2 - s1 - 1) != "v1" ||
      !is_scope(path.substr(0, s1)) || !loopback_http::is_plain_relative_path(path.substr(s2 + 1))) {
    loopback_http::write_proxy_json_error(fd, 404, "Not Found", kNoPath);
    return;
  }
  std::string scope(path.substr(0, s1));
  std::string rest(path.substr(s2 + 1));

  const HttpHeader* auth = find_header(req.headers, "authorization");
  std::string key;
  // The bearer value is the authorization key for the token exchange. It isn't forwarded; the
  // upstream gets the access token in its place.
  if (auth && auth->value.starts_with("Bearer ")) key = trim_unicode(auth->value.substr(7));
  if (key.empty()) {
    loopback_http::write_proxy_json_error(fd, 401, "Unauthorized", kNoKey);
    return;
  }

  bool models_route = rest == "models" && req.method == "GET";
  bool chat_route = rest == "chat/completions" && req.method == "POST";
  bool default_upstream = upstream == settings.default_upstream;
  std::optional<Json> chat_body;
  if (chat_route) chat_body = parse_whole(req.body);
  // Ultra requests move to the alternative upstream only if the caller is on the default one; a
  // route with its own upstream keeps it. The model has to be read before chat_body is moved into
  // the translation below.
  if (default_upstream && chat_body && starts_with_ultra(*chat_body)) upstream = settings.alternative_upstream;

  std::string url = upstream + "/" + rest;
  if (!query.empty()) url += "?" + std::string(query);

  bool stream = false;
  // A chat body that doesn't parse as JSON goes out unchanged, leaving the upstream to answer it.
  std::string body = req.body;
  if (chat_body) {
    const Json* s = member(*chat_body, "stream");
    stream = s && s->is_boolean() && s->get<bool>();
    Json translated = translate_giga_request(std::move(*chat_body));
    giga_debug_log("request", translated.dump(2, ' ', false, Json::error_handler_t::replace));
    body = dump_json(translated);
  }
  // The empty method needs its own test, since all_of is true for an empty range.
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), is_token_char)) return;

  std::vector<std::uint64_t> waits;
  const HttpHeader* budgeted = find_header(req.headers, "x-velquin-budgeted");
  // A caller that sends this header with "1" gets no waits here, so the first 429 is reported to
  // it at once.
  if (!(budgeted && budgeted->value == "1")) waits = settings.waits;
  std::size_t next_wait = 0;

  // The first entry may use a cached token, the second forces a new one. Only a 401 on the first
  // entry moves on; a 429 repeats the current entry, so the two retry counts don't affect each
  // other.
  std::vector<bool> attempts{false, true};  // fresh flag of each entry
  std::size_t attempt = 0;
  Exchange ex;
  // Lines are cut from the bytes before decoding, so a character split between reads is whole.
  auto relay_line = [&](std::string_view raw, bool with_newline) {
    std::string line = lossy_utf8(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::string out = translate_giga_stream_line(line, ex.counter, ex.state);
    if (with_newline) out += '\n';
    return loopback_http::write_all(fd, out);
  };
  while (attempt < attempts.size()) {
    bool fresh = attempts[attempt];
    auto token = tokens.giga_access_token(key, scope, fresh);
    if (!token) {
      loopback_http::write_proxy_json_error(fd, 401, "Unauthorized", token.error());
      return;
    }
    HttpRequest up;
    up.method = req.method;
    up.url = url;
    up.headers.push_back({"Authorization", "Bearer " + *token});
    for (const auto& h : req.headers) {
      std::string lower = to_lower_ascii(h.name);
      // x-velquin- headers are meant for the proxy and stop here. Accept-Encoding is dropped
      // because the reply is passed on decoded, whatever the caller would accept.
      if (loopback_http::is_hop_by_hop_header(lower) || lower == "origin" || lower == "referer" ||
          lower == "authorization" || lower.starts_with("x-velquin-") || lower == "accept-encoding")
        continue;
      up.headers.push_back(h);
    }
    if (!body.empty()) up.body = body;
    up.idle_timeout = settings.request_timeout;

    // Starts clean on each try; otherwise the mode, buffered bytes or stream state of a discarded
    // reply would carry over into the next one.
    ex = Exchange{};
    bool first_entry = !fresh;
    // Only this list gets the Ultra entry, so only it has to be gathered; other model lists are
    // relayed as they come.
    bool whole_models = models_route && scope == kScopePers && default_upstream;
    auto decide = [&](int status, const std::vector<HttpHeader>& headers) {
      ex.status = status;
      ex.headers = headers;
      bool ok = status >= 200 && status <= 299;
      // A 401 on the second entry isn't discarded: a new token was refused too, so the caller gets
      // the upstream's own answer.
      if ((status == 401 && first_entry) || status == 429) ex.mode = Mode::Discard;
      else if (ok && whole_models) ex.mode = Mode::Whole;
      else if (ok && chat_route && !stream) ex.mode = Mode::Whole;
      else {
        // From here on the status line is on its way to the caller, so no later step may write
        // another reply or retry.
        ex.mode = Mode::Relay;
        ex.translate_lines = ok && chat_route;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, loopback_http::reason_phrase(status));
        for (const auto& h : reply_headers(headers)) head += h.name + ": " + h.value + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!loopback_http::write_all(fd, head)) ex.caller_gone = true;
      }
    };
    up.on_body = [&](const HttpBodyPiece& piece) {
      // The mode is settled on the first piece, before its data is used, as the branches below
      // depend on it.
      if (ex.mode == Mode::Undecided) decide(piece.status, *piece.headers);
      if (ex.caller_gone) return false;
      switch (ex.mode) {
        case Mode::Discard:
          return ex.whole.size() < kMaxDiscarded;
        case Mode::Whole:
          // Checked before appending, so the buffer never exceeds 64 MiB; a reply of exactly that
          // size still passes.
          if (ex.whole.size() + piece.data.size() > kMaxWholeReply) {
            ex.too_big = true;
            return false;
          }
          ex.whole.append(piece.data);
          return true;
        case Mode::Relay:
          if (!ex.translate_lines) {
            if (!loopback_http::write_all(fd, piece.data)) ex.caller_gone = true;
            return !ex.caller_gone;
          }
          giga_debug_log("chunk", lossy_utf8(piece.data));
          ex.line_buffer.append(piece.data);
          // One piece may complete several lines or none. With "a\nb\nc" buffered, "a" and "b" are
          // relayed and "c" waits for more data.
          for (std::size_t nl; (nl = ex.line_buffer.find('\n')) != std::string::npos;) {
            if (!relay_line(std::string_view(ex.line_buffer).substr(0, nl + 1), true)) {
              ex.caller_gone = true;
              return false;
            }
            // Erased only after relay_line returns, because the view passed to it points into this
            // buffer.
            ex.line_buffer.erase(0, nl + 1);
          }
          return true;
        case Mode::Undecided: break;
      }
      return true;
    };

    auto sent = client.send(up);
    if (!sent) {
      // Discarded replies may be stopped on purpose; anything already relayed ends cut short.
      if (ex.mode == Mode::Relay || ex.mode == Mode::Whole || ex.caller_gone) return;
      // Still Undecided means no reply data came and nothing was written to the caller, so a 502
      // can still be sent.
      if (ex.mode == Mode::Undecided) {
        loopback_http::write_proxy_json_error(fd, 502, "Bad Gateway", "Нет связи с Giga: " + sent.error().message);
        return;
      }
    } else if (ex.mode == Mode::Undecided) {
      // A reply without a body never reaches on_body, so it is judged here from the final status
      // and headers.
      decide(sent->status, sent->headers);
    }
    if (ex.caller_gone) return;

    if (ex.status == 401 && first_entry) {
      ++attempt;
      continue;
    }
    if (ex.status == 429) {
      if (next_wait >= waits.size()) {
        loopback_http::write_proxy_json_error(fd, 429, "Too Many Requests", kTooMany);
        return;
      }
      // If the discarded transfer ended in an error, sent holds no headers, and those saved by
      // decide are used.
      auto headers = sent ? sent->headers : ex.headers;
      // Retry-After wins over the configured wait, but either one uses up an entry of waits and is
      // capped. With a cap of 60, "Retry-After: 120" sleeps 60 seconds.
      std::uint64_t wait = retry_after_seconds(headers).value_or(waits[next_wait]);
      ++next_wait;
      settings.sleep(std::min(wait, settings.max_wait_seconds));
      continue;
    }
    break;
  }

  if (ex.mode == Mode::Relay) {
    // A last line that came without a newline is still translated, and goes out without one as
    // well.
    if (ex.translate_lines && !ex.line_buffer.empty()) relay_line(ex.line_buffer, false);
    return;
  }
  // A whole reply: rewritten, then written with its length.
  if (ex.too_big) return;
  // A body that isn't valid JSON is passed on as received.
  std::string out = ex.whole;
  if (auto parsed = parse_whole(ex.whole)) {
    if (models_route) {
      giga_model_list(*parsed);
      out = dump_json(*parsed);
    } else {
      out = translate_giga_message(std::move(*parsed));
    }
  }
  HeaderList headers;
  // The upstream's Content-Length described the body before rewriting and would no longer fit.
  for (auto& h : reply_headers(ex.headers))
    if (loopback_http::header_is_not_content_length(h.name)) headers.push_back(std::move(h));
  loopback_http::write_proxy_response(fd, static_cast<std::uint16_t>(ex.status),
                                      loopback_http::reason_phrase(ex.status), headers, out);
}

GigaProxy::GigaProxy(GigaSettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}
GigaProxy::~GigaProxy() = default;

// Returns the base URL for this upstream and scope, starting the listener on the first successful
// call. Later calls reuse the port and differ only in route and scope. Surrounding blanks and
// trailing slashes are removed first, so spellings of one address share a route.
Result<std::string> GigaProxy::start_giga_proxy(std::string_view upstream_arg, std::string_view scope) {
  if (!is_scope(scope)) return fail(fmt::format("Неизвестный тип доступа Giga: {}", scope));
  std::string upstream = trim(upstream_arg);
  while (upstream.ends_with('/')) upstream.pop_back();
  if (upstream.empty()) upstream = shared_->settings.default_upstream;
  if (!upstream.starts_with("https://")) return fail("Адрес Giga должен начинаться с https://");

  std::string route;
  if (upstream != shared_->settings.default_upstream) {
    // The id is the first 32 hex digits of the address's SHA-256, so asking again for the same
    // upstream gives the same URL and rewrites the same entry. The route is stored before the URL
    // is returned, so the first request already finds it.
    route = fmt::format("{}{}/", kRoutePrefix, sha256_hex(upstream).substr(0, 32));
    auto routes = shared_->upstreams.lock();
    if (routes.poisoned()) return fail("прокси Giga занят");
    (*routes)[route.substr(kRoutePrefix.size(), 32)] = upstream;
  }
  // Held until the listener runs, so two callers arriving together can't both bind. The port is
  // stored only at the end; after a failure it stays empty and the next call tries again.
  auto lock = shared_->port.lock();
  if (lock.poisoned()) return fail("прокси Giga занят");
  auto base = [&](std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/{}{}/v1", port, route, scope); };
  if (*lock) return base(**lock);
  auto listener = VQ_TRY(loopback_http::bind_loopback_listener());
  // The accept loop holds its own reference, so Shared outlives the GigaProxy object while
  // requests may still arrive.
  std::shared_ptr<Shared> keep = shared_;
  VQ_TRY_STATUS(loopback_http::start_accept_loop(listener, [keep](int fd) { keep->handle_giga_request(fd); }));
  *lock = listener.port;
  return base(listener.port);
}

}  // namespace velquin::giga_proxy
