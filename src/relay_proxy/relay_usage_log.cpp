/*
 * Writes JSON lines about relayed calls and picks usage, ids and finish reasons out of streamed
 * replies. RelayExchange logs a "started" record when built, then fills in the same record and
 * writes it again as "finished" through failed_send or end. Its StreamObserver joins reply bytes
 * into lines and parses only events that may hold something to keep. Model names, ids and finish
 * reasons pass a strict character check before they are recorded, and message text is not copied
 * into the log.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback_http/loopback_http.h"
#include "relay_proxy/relay_proxy.h"
#include "url/url.h"

namespace velquin::relay_proxy {

namespace {

// 2 MiB; a file of exactly this size still takes another line before it is rotated.
constexpr std::uintmax_t kRotateAbove = 2097152;
// Bounds the memory one unfinished stream line can take.
constexpr std::size_t kMaxLine = 65536;
// 2^53 - 1: up to here a double holds each whole number exactly.
constexpr double kMaxSafeInteger = 9007199254740991.0;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// Walks a JSON Pointer without throwing: "/choices/0/finish_reason" goes through a key, an array
// index and a key. A missing step gives nullptr and an empty pointer gives doc itself. Escapes
// such as "~1" are not decoded. The result points into doc and must not outlive it.
const Json* at_pointer(const Json& doc, const char* pointer) {
  const Json* cur = &doc;
  std::string_view p = pointer;
  while (!p.empty()) {
    p.remove_prefix(1);
    auto slash = p.find('/');
    std::string part(p.substr(0, slash));
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // The digit check keeps std::stoul from throwing on a part that is not a number.
      if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      std::size_t i = std::stoul(part);
      if (i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Accepts 12 and 12.0 as 12; gives nothing for 12.5, -1, the string "12", or a value above
// kMaxSafeInteger.
std::optional<std::uint64_t> whole_count(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  // Tested first because nlohmann's is_number_integer is also true for unsigned values.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(kMaxSafeInteger)) return n;
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= static_cast<std::int64_t>(kMaxSafeInteger)) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  double d = v->get<double>();
  if (d == 0) return 0;  // minus zero too
  // The range tests must stay to the left of the cast, since casting a double that does not fit
  // the integer type is undefined.
  if (d < 0 || d > kMaxSafeInteger || d != static_cast<double>(static_cast<std::uint64_t>(d))) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// Brings differing provider field names to one set of keys. The names are tried in order and the
// first whole count wins, so prompt_tokens 12 beside input_tokens 9 gives 12. A key with no count
// stays null, so the set of keys is the same for each record.
Json usage_object(const Json& u) {
  static const std::pair<const char*, std::vector<const char*>> kKeys[] = {
      {"input_tokens", {"/prompt_tokens", "/input_tokens"}},
      {"output_tokens", {"/completion_tokens", "/output_tokens"}},
      {"cached_input_tokens",
       {"/prompt_tokens_details/cached_tokens", "/input_tokens_details/cached_tokens", "/cache_read_input_tokens"}},
      {"cache_write_tokens",
       {"/prompt_tokens_details/cache_write_tokens", "/input_tokens_details/cache_write_tokens",
        "/cache_creation_input_tokens"}},
      {"reasoning_tokens",
       {"/completion_tokens_details/reasoning_tokens", "/output_tokens_details/reasoning_tokens", "/reasoning_tokens"}},
  };
  Json out = Json::object();
  for (const auto& [key, pointers] : kKeys) {
    out[key] = nullptr;
    for (const char* p : pointers)
      if (auto n = whole_count(at_pointer(u, p))) {
        out[key] = *n;
        break;
      }
  }
  return out;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// The "started" line needs three values of a request whose body carries the whole conversation:
// everything under other keys is skipped while parsing, so none of it is built.
Json request_head_fields(std::string_view body) {
  // Null stands for an empty, too deeply nested or invalid body; the caller then logs null for
  // each of the three values.
  if (body.empty() || !check_json_depth(body)) return nullptr;
  auto keep = [](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    // Top-level keys arrive at depth 1 and those inside stream_options at depth 2. Rejecting a key
    // discards its value along with it.
    if (depth == 1) return parsed == "model" || parsed == "stream" || parsed == "stream_options";
    return depth == 2 && parsed == "include_usage";
  };
  Json doc = Json::parse(body.begin(), body.end(), keep, /*allow_exceptions=*/false);
  return doc.is_discarded() ? Json(nullptr) : doc;
}

}  // namespace

// Returns both ids or neither. A header that is missing, repeated or malformed voids the pair, so
// the log cannot link a call to half an identity.
std::optional<std::pair<std::string, std::string>> relay_run_headers(const std::vector<HttpHeader>& headers) {
  const HttpHeader* run = nullptr;
  const HttpHeader* attempt = nullptr;
  int runs = 0, attempts = 0;
  for (const auto& h : headers) {
    if (loopback_http::iequals_ascii(h.name, "x-velquin-run-id")) run = &h, ++runs;
    if (loopback_http::iequals_ascii(h.name, "x-velquin-attempt-id")) attempt = &h, ++attempts;
  }
  if (runs != 1 || attempts != 1) return std::nullopt;
  const std::string& r = run->value;
  if (r.empty() || r.size() > 64 ||
      !std::all_of(r.begin(), r.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
    return std::nullopt;
  std::string_view a = attempt->value;
  // 44 is the 8 characters of "attempt:" plus a 36-character UUID, whose dashes at 8, 13, 18 and
  // 23 give groups of 8-4-4-4-12.
  if (a.size() != 44 || !a.starts_with("attempt:")) return std::nullopt;
  std::string_view uuid = a.substr(8);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !is_hex(uuid[i])) return std::nullopt;
  }
  return std::make_pair(r, std::string(a));
}

// Rejects and does not shorten: 256 characters pass, 257 give nothing, and so does a single space
// or quote. What comes back therefore needs no escaping in the log.
std::optional<std::string> relay_token_text(std::string_view t) {
  if (t.empty() || t.size() > 256) return std::nullopt;
  for (char c : t)
    if (!is_alnum(c) && std::string_view("-./:_").find(c) == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

// Folds the path into four fixed names, so arbitrary path text stays out of the log. Both
// spellings occur because the version may sit in the provider's base or in the request path.
std::string relay_route_kind(std::string_view rest) {
  if (rest == "models" || rest == "v1/models") return "v1/models";
  if (rest == "chat/completions" || rest == "v1/chat/completions") return "v1/chat/completions";
  if (rest == "responses" || rest == "v1/responses") return "v1/responses";
  return "other";
}

// A clock set before 1970 gives 0; without the clamp the cast would wrap to a huge number.
std::uint64_t relay_now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_millis())); }

namespace {

// Opens the log for appending, making its folder first; -1 when it cannot be.
int open_log(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // O_APPEND puts each write at the file's current end. The mode 0600 takes effect only when the
  // file is created, and O_CLOEXEC keeps the descriptor from programs this process starts.
  return ::open((dir / "relay-proxy.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

RelayUsageLog::~RelayUsageLog() {
  auto fd = file_.lock();
  if (*fd >= 0) ::close(*fd);
}

// The file stays open between lines, so a line costs its write and a look at the open file's size;
// a file removed meanwhile is made anew.
void RelayUsageLog::append_relay_log(const Json& record) {
  // Built before the lock is taken, so other writers do not wait for the serialising.
  std::string line = dump_json(record) + "\n";
  auto fd = file_.lock();
  if (fd.poisoned()) return;
  struct stat st {};
  // fstat still succeeds on a deleted file that is open; a link count of 0 is what shows that
  // lines would land in a file nobody can find.
  if (*fd >= 0 && (::fstat(*fd, &st) != 0 || st.st_nlink == 0)) {
    ::close(*fd);
    *fd = -1;
  }
  if (*fd < 0) {
    *fd = open_log(dir_);
    if (*fd < 0) return;
    if (::fstat(*fd, &st) != 0) st.st_size = 0;
  }
  // The size is checked before the write, so the file may pass the limit by one line and the next
  // call rotates it. The rename replaces the previous ".1", so one older file is kept. If the
  // rename fails, the log is reopened and goes on in the same file.
  if (static_cast<std::uintmax_t>(st.st_size) > kRotateAbove) {
    std::error_code ec;
    fs::rename(dir_ / "relay-proxy.log", dir_ / "relay-proxy.log.1", ec);
    ::close(*fd);
    *fd = open_log(dir_);
    if (*fd < 0) return;
  }
  (void)!::write(*fd, line.data(), line.size());
}

// Chunks may break anywhere, so buffer_ carries the unfinished line to the next call: "data: {"
// followed by "}\n" is handled as one line.
void StreamObserver::observe(std::string_view chunk) {
  // Counts the whole chunk, including bytes the line limit drops below.
  bytes_ += chunk.size();
  while (!chunk.empty()) {
    std::size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // Bytes of an overlong line past the limit are dropped.
    buffer_.append(part.substr(0, kMaxLine - std::min(kMaxLine, buffer_.size())));
    if (nl == std::string_view::npos) break;
    // A line cut at the limit still counts as an event, though its cut JSON will hardly parse.
    line(buffer_);
    buffer_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

namespace {

// Most events of a long stream are text deltas that hold nothing the record keeps: only an event
// that may carry an id not yet found, usage or a finish reason is worth parsing.
bool worth_parsing(std::string_view payload, bool id_known) {
  constexpr std::string_view kFinish = "\"finish_reason\"";
  if (!id_known && payload.find("\"id\"") != std::string_view::npos) return true;
  if (payload.find("\"usage\"") != std::string_view::npos) return true;
  // One event may hold several finish reasons, so a null one does not end the search. Blanks and
  // the colon are skipped to reach the value: null is passed over, "stop" makes the event worth
  // parsing. A false hit costs only a parse.
  for (auto at = payload.find(kFinish); at != std::string_view::npos; at = payload.find(kFinish, at + 1)) {
    auto value = payload.find_first_not_of(" \t\r\n:", at + kFinish.size());
    if (value != std::string_view::npos && payload.compare(value, 4, "null") != 0) return true;
  }
  return false;
}

}  // namespace

void StreamObserver::line(std::string_view raw) {
  if (!raw.starts_with("data:")) return;
  // Counts each "data:" line, whether or not it is parsed later, and the end marker too.
  ++events_;
  // The markers are ASCII, which the UTF-8 repair and the trimming below leave as they are, so
  // the raw bytes tell whether the line needs them: a text delta costs no copy.
  std::string_view rest = raw.substr(5);
  if (rest.find("[DONE]") == std::string_view::npos && !worth_parsing(rest, request_id_.has_value())) return;
  std::string l = lossy_utf8(rest);
  while (!l.empty() && l.back() == '\r') l.pop_back();
  std::string payload = trim_unicode(l);
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  // Asked again because a text delta that merely quotes "[DONE]" gets past the first check without
  // holding anything to keep.
  if (!worth_parsing(payload, request_id_.has_value())) return;
  auto parsed = parse_json(payload);
  if (!parsed) return;
  const Json& v = *parsed;
  // The first acceptable id stays. One that relay_token_text rejects leaves the field unset, so a
  // later event can still supply it.
  if (!request_id_) {
    const Json* id = v.is_object() && v.contains("id") ? &v["id"] : at_pointer(v, "/response/id");
    if (id && id->is_string()) request_id_ = relay_token_text(id->get<std::string>());
  }
  // Usage sits at the top level or under "response", depending on the API. A null usage is not an
  // object and is ignored.
  const Json* u = v.is_object() && v.contains("usage") ? &v["usage"] : at_pointer(v, "/response/usage");
  if (u && u->is_object()) {
    usage_seen_ = true;
    Json n = usage_object(*u);
    if (!usage_) {
      usage_ = std::move(n);
    } else {
      // Keeps the largest count seen per key, so events may report usage in parts or as a running
      // total: input 100 and output 1, followed by output 40 alone, gives 100 and 40.
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!it.value().is_number()) continue;
        Json& g = (*usage_)[it.key()];
        if (!g.is_number() || it.value().get<std::uint64_t>() > g.get<std::uint64_t>()) g = it.value();
      }
    }
  }
  const Json* f = at_pointer(v, "/choices/0/finish_reason");
  // The last non-empty reason of the first choice wins, even if relay_token_text turns it into
  // nothing.
  if (f && f->is_string() && !f->get<std::string>().empty()) finish_ = relay_token_text(f->get<std::string>());
}

// usage_seen true with all counts null means a usage object came but held no usable number; usage
// null means none came.
void StreamObserver::add_to(Json& record) const {
  record["sse_events"] = events_;
  record["saw_done"] = done_;
  record["finish_reason"] = text_or_null(finish_);
  record["provider_request_id"] = text_or_null(request_id_);
  record["usage_seen"] = usage_seen_;
  record["usage"] = usage_ ? *usage_ : Json(nullptr);
}

RelayExchange::RelayExchange(RelayUsageLog& log, std::string_view method, const std::vector<HttpHeader>& headers,
                             std::string_view body, std::string_view route_id, std::string_view rest,
                             std::string_view provider_base)
    : log_(&log), start_(std::chrono::steady_clock::now()) {
  std::uint64_t built = relay_now_ms();
  record_["version"] = 2;
  record_["event"] = "started";
  // The sequence number tells apart exchanges begun in the same millisecond, and the process id
  // those of two running programs.
  record_["transport_id"] = fmt::format("{}-{}-{}", ::getpid(), built, log.next_sequence());
  record_["time_ms"] = relay_now_ms();
  auto base = url::parse(provider_base);
  // Only the origin is logged, so the path of the provider's address stays out; route_id still
  // tells two addresses on one host apart.
  record_["upstream"] = base ? Json(loopback_http::url_origin_text(*base)) : Json(nullptr);
  record_["route_id"] = std::string(route_id);
  record_["method"] = std::string(method);
  std::string_view path = rest.substr(0, rest.find('?'));
  record_["path"] = relay_route_kind(path);
  Json fields = request_head_fields(body);
  const Json* model = fields.is_object() && fields.contains("model") ? &fields["model"] : nullptr;
  std::optional<std::string> model_text;
  if (model && model->is_string()) model_text = relay_token_text(model->get<std::string>());
  record_["model"] = text_or_null(model_text);
  const Json* stream = fields.is_object() && fields.contains("stream") ? &fields["stream"] : nullptr;
  record_["stream"] = stream && stream->is_boolean() ? *stream : Json(nullptr);
  const Json* usage = at_pointer(fields, "/stream_options/include_usage");
  record_["usage_requested"] = usage && usage->is_boolean() ? *usage : Json(nullptr);
  if (method == "POST")
    if (auto ids = relay_run_headers(headers)) {
      record_["run_id"] = ids->first;
      record_["attempt_id"] = ids->second;
    }
  log_->append_relay_log(record_);
  // The record lives on, so the finishing line repeats all the starting fields, including
  // transport_id and the start's time_ms.
  record_["event"] = "finished";
}

std::uint64_t RelayExchange::elapsed_ms() const {
  // The steady clock keeps durations right when the system time is changed during a call.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

// For calls that fail before any reply head, in place of end: the line then has no status,
// first_byte_ms or stream fields.
void RelayExchange::failed_send(bool timed_out) {
  record_["ended"] = timed_out ? "connect_timeout" : "connect_error";
  record_["duration_ms"] = elapsed_ms();
  log_->append_relay_log(record_);
}

// Must run before end for the status to be in the final line. request-id is consulted only when
// x-request-id is absent, not when its value is refused.
void RelayExchange::reply_head(int status, const std::vector<HttpHeader>& headers) {
  record_["status"] = status;
  const HttpHeader* id = loopback_http::find_header(headers, "x-request-id");
  if (!id) id = loopback_http::find_header(headers, "request-id");
  std::optional<std::string> text;
  if (id && visible_ascii(id->value)) text = relay_token_text(id->value);
  record_["header_request_id"] = text_or_null(text);
  record_["first_byte_ms"] = elapsed_ms();
}

void RelayExchange::end(std::string_view ended) {
  record_["ended"] = std::string(ended);
  record_["bytes"] = observer_.bytes();
  record_["duration_ms"] = elapsed_ms();
  observer_.add_to(record_);
  log_->append_relay_log(record_);
}

}  // namespace velquin::relay_proxy
