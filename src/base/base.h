// Small shared helpers with no subsystem of their own: errors as values, poisonable locks,
// JSON, files, hashing and randomness, logging and the process-wide runtime.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

struct pollfd;

namespace velquin {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Errors

// `message` is exactly what the front end sees when a command fails; `value`, when set, replaces
// the text as the rejection value (the MCP tool-call commands reject with an object).
struct Error {
  std::string message;
  std::string code;
  std::optional<Json> value;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string c, std::string text) : message(std::move(text)), code(std::move(c)) {}

  // The JSON value a rejected command call carries.
  Json rejection() const { return value ? *value : Json(message); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Unwraps a Result or returns its error from the enclosing function.
#define VQ_TRY(expr)                                              \
  ({                                                              \
    auto&& vq_try_result_ = (expr);                               \
    if (!vq_try_result_) return std::unexpected(std::move(vq_try_result_).error()); \
    std::move(vq_try_result_).value();                            \
  })

// Same for a Result<void>/Status.
#define VQ_TRY_STATUS(expr)                                       \
  do {                                                            \
    auto&& vq_try_status_ = (expr);                               \
    if (!vq_try_status_) return std::unexpected(std::move(vq_try_status_).error()); \
  } while (0)

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// ---------------------------------------------------------------------------------------------
// A lock that remembers that a thread failed (threw) while holding it. The mark is never
// cleared; code that takes a poisoned lock treats it as a failure or gives a neutral answer.

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& g) : g_(&g), lk_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = default;
    ~Lock() {
      if (g_ && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
    }
    bool poisoned() const { return g_->poisoned_.load(); }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

  Lock lock() { return Lock(*this); }
  bool is_poisoned() const { return poisoned_.load(); }
  // Marks the lock as a failed holder would; for tests of the poisoned paths.
  void poison() { poisoned_ = true; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// ---------------------------------------------------------------------------------------------
// Text and JSON

std::string trim(std::string_view s);
// Whether a code point is white space by Unicode's White_Space property: tab to carriage return,
// space, U+0085, the no-break spaces, U+1680, U+2000 to U+200A, the line and paragraph separators,
// U+205F and U+3000.
bool is_unicode_space(char32_t c);
// Whether any character of the text is Unicode white space; invalid bytes are passed over.
bool has_unicode_space(std::string_view s);
// The text without the Unicode white space at either end. Invalid UTF-8 is kept as it is and
// ends the white space, so the result keeps every byte between its first and last other one.
std::string trim_unicode(std::string_view s);
// The same at the end only.
std::string trim_unicode_end(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
std::string to_lower_ascii(std::string_view s);
// Number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// The first `n` scalar values of UTF-8 text.
std::string utf8_prefix(std::string_view s, std::size_t n);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Decodes the UTF-8 scalar value at byte `i` into `cp`; its length in bytes, 0 when invalid.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp);
// Whether every byte sequence decodes.
bool valid_utf8(std::string_view s);
// Lower case by the root locale's rules (Cyrillic included).
std::string lower_unicode(std::string_view s);

// The deepest nesting of arrays and objects any JSON from outside may have. The parser and the
// walks over its values recurse, so deeper input could exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;
// Refuses text whose arrays and objects nest deeper than kMaxJsonDepth; a linear scan that
// needs no valid JSON, so it runs before any parser sees the text.
Status check_json_depth(std::string_view text);
// Parses JSON, refusing nesting past kMaxJsonDepth; the error is the parser's text.
Result<Json> parse_json(std::string_view text);
// The same, also refusing an object that names one key twice, at any depth (the parser alone
// would keep the last silently); the error then names the key.
Result<Json> parse_json_unique_keys(std::string_view text);
// Writes JSON; invalid UTF-8 in strings is replaced rather than thrown.
std::string dump_json(const Json& j);
// The member at a path of object keys, or null when some step is missing or not an object.
const Json* json_at(const Json& doc, std::initializer_list<const char*> path);

// ---------------------------------------------------------------------------------------------
// Answers to commands whose texts the front end matches on

// "invalid args `{key}` for command `{command}`: {failure}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view failure);
// The answer of a command whose part of the program is not built yet ("not_built: …").
std::string not_built_text(std::string_view command);

// ---------------------------------------------------------------------------------------------
// Hashing, randomness, encodings

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256_digest(std::string_view data);
std::string sha256_hex(std::string_view data);
// A SHA-256 fed piece by piece, for data too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // 64 lower-case hexadecimal digits; the hash takes no more data afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Bytes from the operating system's secure random source.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);
std::string hex_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
std::string base64url_encode(std::span<const std::uint8_t> data);  // no padding
Result<std::string> base64_decode(std::string_view text);
// Standard alphabet only, canonical padding and zero unused bits; the error names the first fault
// ("Invalid symbol 10, offset 4.", "Invalid padding", …).
Result<std::string> base64_decode_canonical(std::string_view text);
// Unpadded base64url with no stray bits in the last symbol; none for anything else.
std::optional<std::string> base64url_decode_strict(std::string_view text);
// Constant-time comparison for secrets.
bool secure_equals(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Files

// Writes to a temporary file in the same folder, fsyncs it and renames it over the target.
Status atomic_write_file(const fs::path& path, std::string_view bytes);
// The same, the file getting `mode` before it takes the target's place.
Status atomic_write_file(const fs::path& path, std::string_view bytes, fs::perms mode);
Result<std::string> read_file(const fs::path& path);
// Copies the files and folders under `source` into `target`, creating it and replacing files of
// the same name. Links are left out, since a tree from outside may point anywhere, and so are
// entries named in `skip_names`, at any depth.
Status copy_tree(const fs::path& source, const fs::path& target, std::span<const std::string_view> skip_names = {});
// Writes every byte, retrying interrupted writes: 0, or the error number that stopped it.
int write_fully(int fd, std::string_view bytes);
// The system's text for the last error number.
std::string errno_text(int err);
// The same followed by " (os error N)", as file errors reach the front end.
std::string os_error(int err);

// ---------------------------------------------------------------------------------------------
// A system library mapped on its first use instead of at start-up (dlopen). The library stays
// mapped until the process ends, so the functions taken from it never dangle.

class SharedLibrary {
 public:
  // `soname` as the dynamic loader looks it up ("libcurl.so.4").
  static Result<SharedLibrary> open(const std::string& soname);
  Result<void*> symbol(const char* name) const;
  // Sets `fn` to the library's function `name`.
  template <class F>
  Status bind(F*& fn, const char* name) const {
    void* found = VQ_TRY(symbol(name));
    fn = reinterpret_cast<F*>(found);
    return {};
  }
  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* handle_;
  std::string soname_;
};

// ---------------------------------------------------------------------------------------------
// Time

std::int64_t unix_millis();
std::int64_t unix_seconds();

// ---------------------------------------------------------------------------------------------
// Logging. Never pass a secret, token, password or authorization header.

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };
void log_message(LogLevel level, std::string_view text);
LogLevel log_threshold();

template <class... A>
void log_debug(fmt::format_string<A...> f, A&&... a) {
  if (log_threshold() <= LogLevel::Debug) log_message(LogLevel::Debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_info(fmt::format_string<A...> f, A&&... a) {
  if (log_threshold() <= LogLevel::Info) log_message(LogLevel::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(fmt::format_string<A...> f, A&&... a) {
  log_message(LogLevel::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_error(fmt::format_string<A...> f, A&&... a) {
  log_message(LogLevel::Error, fmt::format(f, std::forward<A>(a)...));
}

// ---------------------------------------------------------------------------------------------
// HTTP client (libcurl behind a pimpl). Every request has a time limit; redirects are not
// followed unless asked. Proxy variables come from the environment, except for a pinned request;
// loopback is never proxied. VELQUIN_EXTRA_CA_CERT names a PEM file whose certificates are added
// to the system roots. Connections are kept and reused between requests of one client.

struct HttpHeader {
  std::string name;
  std::string value;
};

// One piece of a body being received, with the answer's status and announced length.
struct HttpBodyPiece {
  int status = 0;
  std::int64_t content_length = -1;  // -1: not announced
  std::string_view data;
  // The answer's headers; all of them are here by the first piece.
  const std::vector<HttpHeader>* headers = nullptr;
};

struct HttpPinnedAddress {
  std::string ip;  // numeric, without brackets
  std::uint16_t port = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Unset: the client's own limit.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, replaces the overall limit for a stream: the transfer fails only when no byte
  // arrives for this long (whole seconds), so a live stream is never cut.
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool follow_redirects = false;
  // When set, the body is handed here piece by piece instead of being kept in
  // HttpResponse::body; returning false stops the transfer (send then fails with kHttpAborted).
  std::function<bool(const HttpBodyPiece&)> on_body;
  // When set, asked again and again while the transfer runs, also while it only waits for the
  // peer (about once a second then); returning false stops it (send fails with kHttpAborted).
  std::function<bool()> keep_going;
  // When set, called once with the final answer's status and headers as soon as the head has
  // arrived, before any body; returning false stops the transfer (send fails with kHttpAborted).
  std::function<bool(int status, const std::vector<HttpHeader>& headers)> on_head;
  // When set (in place of on_head), called once when the final head has arrived, with the body
  // bytes that came in the same read (maybe none), so that a relay can pass both on in one write;
  // later bytes go to on_body. Returning false stops the transfer (send fails with kHttpAborted).
  std::function<bool(const HttpBodyPiece&)> on_head_piece;
  // When not empty, the URL's host stands for these addresses only: a connection to any other is
  // refused, no proxy is used (it would connect on our behalf), no redirect is followed and no
  // connection is shared with another request.
  std::vector<HttpPinnedAddress> pinned;
  // False: no Accept-Encoding is offered and the body is handed over as it arrives.
  bool decode_content = true;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // in the order received, names as sent
  std::string body;
  // Values of every header named `name` (ASCII case-insensitive), in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// Error codes of a failed send, in Error::code.
inline constexpr std::string_view kHttpTimeout = "timeout";   // a time limit passed (connect included)
inline constexpr std::string_view kHttpConnect = "connect";   // resolve, TCP connect, TLS handshake
inline constexpr std::string_view kHttpRequest = "request";   // the request could not be built
inline constexpr std::string_view kHttpTransfer = "transfer"; // the exchange broke after connecting
inline constexpr std::string_view kHttpAborted = "aborted";   // the body receiver or keep_going stopped it

// A body received piece by piece (HttpRequest::on_body) within a size limit: it is too large when
// the length its answer announces, or the bytes received, pass `limit`. Its receiver answers false
// then, which stops the transfer; once over the limit it stays over.
class CappedBody {
 public:
  explicit CappedBody(std::size_t limit) : limit_(limit) {}
  // Keeps the piece in body(); false, keeping nothing of it, when the body passes the limit.
  bool take(const HttpBodyPiece& piece);
  // The same for a body kept elsewhere: the piece is only counted.
  bool count(const HttpBodyPiece& piece);
  bool over_limit() const { return over_limit_; }
  std::string& body() { return body_; }

 private:
  std::size_t limit_;
  std::size_t received_ = 0;
  bool over_limit_ = false;
  std::string body_;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connect_timeout{30000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // `extra_root_pem`: PEM certificates trusted beside the system roots and VELQUIN_EXTRA_CA_CERT.
  HttpClient(HttpClientOptions options, std::string extra_root_pem);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends one request and reads the whole reply; never throws. Any status is a reply.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The connections that wait for their request head, watched by whichever thread polls them. One
// whose head is not all in by the head time is closed, and past the bound the one waiting longest
// is: a client that sends its head at once is never it.
class HeadWaitList {
 public:
  HeadWaitList(std::chrono::milliseconds head_timeout, std::size_t max_waiting);
  // Closes every connection still waiting.
  ~HeadWaitList();
  HeadWaitList(const HeadWaitList&) = delete;
  HeadWaitList& operator=(const HeadWaitList&) = delete;

  // A new connection: true when its head is in already and the caller keeps it; otherwise it
  // waits here, or was closed because its peer is gone.
  bool admit(int fd);
  // One entry per waiting connection, appended in their order.
  void add_poll_entries(std::vector<::pollfd>& fds) const;
  // For poll(): the milliseconds until the first deadline, -1 when nothing waits.
  int poll_timeout_ms() const;
  // After poll, with the entries add_poll_entries added: the connections whose head is in leave
  // the list for `ready`; those whose peer is gone or whose time is up are closed.
  void sort_out(std::span<const ::pollfd> fds, std::vector<int>& ready);
  std::size_t size() const { return waiting_.size(); }

 private:
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    // The socket was told to wake its poller only once more of the head has come.
    bool raised_watermark;
  };
  std::chrono::milliseconds head_timeout_;
  std::size_t max_waiting_;
  std::vector<Waiting> waiting_;
};

// The door of a local HTTP server: connections wait here, all on one thread, until their request
// head has arrived, so clients that trickle their heads or send nothing hold no serving thread.
class HeadGate {
 public:
  struct Options {
    // A connection whose head is not all in by then is closed.
    std::chrono::milliseconds head_timeout{10000};
    // Past this many waiting, the one waiting longest is closed: a client that sends its head at
    // once is never it.
    std::size_t max_waiting = 1024;
  };
  // `ready` is called on the gate's thread with each connection whose head is in; it owns the
  // connection from then on.
  HeadGate(Options options, std::function<void(int fd)> ready);
  ~HeadGate();
  HeadGate(const HeadGate&) = delete;
  HeadGate& operator=(const HeadGate&) = delete;

  Status start();
  // Takes the connection; after stop() it is closed at once.
  void admit(int fd);
  // Ends the thread and closes every waiting connection; `ready` is not called after it returns.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Process-wide runtime: a growable pool of task threads for asynchronous command bodies and
// blocking work, and a timer thread. Created once by start-up and shared by reference.

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a pool thread; the pool grows while every thread is busy.
  void spawn(std::function<void()> task);
  // Blocking work (file trees, archives, installs, mail). Same pool; kept apart by name so that
  // callers say what they do and the pools can be split without touching them.
  void spawn_blocking(std::function<void()> task) { spawn(std::move(task)); }
  // Runs `task` on a pool thread after `delay`.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Stops accepting work and waits up to `grace` for every queued and running task to end.
  // True when none is left; otherwise what still runs may touch anything it was lent, which
  // must then be kept alive until the process ends.
  bool shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

  std::size_t thread_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velquin
