#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/shell/env/env.h"
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxMessage = 8388608;
constexpr std::size_t kMaxHeaderLine = 8192;
constexpr std::size_t kStderrHigh = 4000;
constexpr std::size_t kStderrKeep = 2000;

// "+123" or "123" within 64 bits; anything else is no number.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

void append_stderr_line(Guarded<std::string>& text, const std::string& line) {
  auto lock = text.lock();
  if (lock.poisoned()) return;
  *lock += line;
  *lock += '\n';
  if (lock->size() <= kStderrHigh) return;
  std::size_t cut = lock->size() - kStderrKeep;
  while (cut < lock->size() && (static_cast<unsigned char>((*lock)[cut]) & 0xC0) == 0x80) ++cut;
  lock->erase(0, cut);
}

std::optional<std::int64_t> reply_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

void complete_reply(McpStdioTransport& transport, const Json& message) {
  auto id = reply_id(message);
  if (!id) return;
  std::shared_ptr<ReplySender> sender;
  {
    auto lock = transport.pending.lock();
    if (lock.poisoned()) return;
    auto it = lock->find(static_cast<std::uint64_t>(*id));
    if (it == lock->end()) return;
    sender = std::move(it->second);
    lock->erase(it);
  }
  sender->send(reply_outcome(message));
}

void take_message(McpStdioTransport& transport, const Json& message) {
  if (!is_server_request(message)) return complete_reply(transport, message);
  // A server that asks waits for the answer; a late or failed answer only loses the answer.
  (void)mcp_stdio_write_locked(transport, mcp_server_request_answer(message), Clock::now() + transport.notify_deadline);
}

// Waits until the descriptor takes more bytes, the transport closes, `abandon` says so or the
// deadline passes.
Status wait_writable(int fd, const std::atomic<bool>* closed, const GiveUp& abandon, Clock::time_point deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    if (closed && *closed) return fail(std::string(kConnectionClosed));
    if (abandon && abandon()) return fail(std::string(kAbandoned));
    auto now = Clock::now();
    if (now >= deadline) return fail(Error(std::string(kTimedOut), "MCP: stdin write timed out"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kSlice).count()));
    if (rc < 0 && errno != EINTR) return fail(std::strerror(errno));
    if (rc > 0) return {};
  }
}

// Writes the whole frame; `written` tells how far it came. `abandon` is asked only while none of
// the frame has left, since a frame cut short would leave the stream unusable.
Status write_frame_until(int fd, std::string_view frame, const std::atomic<bool>* closed,
                         Clock::time_point deadline, std::size_t& written, const GiveUp& abandon = {}) {
  written = 0;
  while (written < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + written, frame.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
    VQ_TRY_STATUS(wait_writable(fd, closed, written == 0 ? abandon : GiveUp{}, deadline));
  }
  return {};
}

std::string frame_text(bool content_length, const Json& message) {
  std::string text = dump_json(message);
  return content_length ? fmt::format("Content-Length: {}\r\n\r\n{}", text.size(), text) : text + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

bool FrameReader::fill() {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::size_t FrameReader::find_line_end(std::size_t from) {
  auto nl = buf_.find('\n', from);
  scanned_total_ += (nl == std::string::npos ? buf_.size() : nl + 1) - from;
  return nl;
}

std::optional<std::string> FrameReader::read_line(std::size_t limit) {
  // Where the search stopped, counted from pos_: fill() may move the bytes, never reorder them.
  std::size_t scanned = 0;
  for (;;) {
    auto nl = find_line_end(pos_ + scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      if (line.size() >= limit) return std::nullopt;
      return line;
    }
    scanned = buf_.size() - pos_;
    if (scanned >= limit) return std::nullopt;
    if (!fill()) {
      if (buf_.size() == pos_) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      if (line.size() >= limit) return std::nullopt;
      return line;
    }
  }
}

std::optional<std::string> FrameReader::read_piece(std::size_t cap) {
  std::size_t scanned = 0;
  for (;;) {
    auto nl = find_line_end(pos_ + scanned);
    std::size_t have = buf_.size() - pos_;
    if (nl != std::string::npos || have >= cap) {
      std::size_t n = nl != std::string::npos ? std::min(nl + 1 - pos_, cap) : cap;
      std::string out = buf_.substr(pos_, n);
      pos_ += n;
      return out;
    }
    scanned = have;
    if (!fill()) {
      if (have == 0) return std::nullopt;
      std::string out = buf_.substr(pos_);
      pos_ = buf_.size();
      return out;
    }
  }
}

std::optional<std::string> FrameReader::read_exact(std::size_t n) {
  while (buf_.size() - pos_ < n)
    if (!fill()) return std::nullopt;
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::optional<Json> FrameReader::next() {
  for (;;) {
    auto raw = read_line(kMaxMessage + 1);
    if (!raw || !valid_utf8(*raw)) return std::nullopt;
    std::string line = trim(*raw);
    if (line.empty()) continue;
    constexpr std::string_view kHeader = "content-length:";
    if (!to_lower_ascii(line).starts_with(kHeader)) {
      auto parsed = parse_json(line);
      if (parsed) return std::move(*parsed);
      continue;
    }
    auto length = parse_length(trim(std::string_view(line).substr(kHeader.size())));
    if (!length || *length > kMaxMessage) return std::nullopt;
    for (;;) {
      auto header = read_line(kMaxHeaderLine + 1);
      if (!header || !valid_utf8(*header)) return std::nullopt;
      if (trim(*header).empty()) break;
    }
    auto body = read_exact(static_cast<std::size_t>(*length));
    if (!body) return std::nullopt;
    auto parsed = parse_json(*body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
}

Status mcp_write_stdio_frame(int fd, bool content_length, const Json& message) {
  std::size_t written = 0;
  return write_frame_until(fd, frame_text(content_length, message), nullptr, Clock::time_point::max(), written);
}

std::string mcp_stderr_tail(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Transport

StdinPipe::StdinPipe(int fd) : fd_(fd) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

StdinPipe::~StdinPipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_lock<std::timed_mutex> StdinPipe::hold(Clock::time_point deadline) {
  return std::unique_lock<std::timed_mutex>(mu_, deadline);
}

McpStdioTransport::McpStdioTransport(int in_fd, platform::ChildProcess proc, bool header_framing)
    : stdin_pipe(in_fd), contentLength(header_framing) {
  *child.lock() = proc;
}

Result<Json> reply_outcome(const Json& reply) {
  if (reply.contains("error")) {
    const Json* message = json_at(reply, {"error", "message"});
    if (message && message->is_string()) return fail(message->get<std::string>());
    return fail(std::string(kServerError));
  }
  auto it = reply.find("result");
  return it == reply.end() ? Json(nullptr) : *it;
}

Json mcp_request_message(std::uint64_t id, std::string_view method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

bool is_server_request(const Json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto id = message.find("id");
  return method != message.end() && method->is_string() && id != message.end() && !id->is_null();
}

Json mcp_server_request_answer(const Json& request) {
  Json answer{{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (request["method"] == "ping") answer["result"] = Json::object();
  else answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  return answer;
}

Status mcp_stdio_write_held(McpStdioTransport& transport, const Json& message, Clock::time_point deadline,
                            bool& cut, const GiveUp& abandon) {
  std::size_t written = 0;
  std::string frame = frame_text(transport.contentLength, message);
  auto status = write_frame_until(transport.stdin_pipe.fd(), frame, &transport.closed, deadline, written, abandon);
  cut = !status && written > 0;
  return status;
}

void mcp_stdio_close_broken(McpStdioTransport& transport) {
  transport.closed = true;
  mcp_fail_pending(transport, kClosedBeforeResult);
}

Status mcp_stdio_write_locked(McpStdioTransport& transport, const Json& message, Clock::time_point deadline) {
  auto held = transport.stdin_pipe.hold(deadline);
  if (!held.owns_lock()) return fail(Error(std::string(kTimedOut), "MCP: stdin unavailable"));
  bool cut = false;
  auto status = mcp_stdio_write_held(transport, message, deadline, cut);
  if (cut) mcp_stdio_close_broken(transport);
  return status;
}

void mcp_spawn_stdout_reader(std::shared_ptr<McpStdioTransport> transport, int stdout_fd) {
  auto started = start_named_thread(nullptr, [transport, stdout_fd] {
    FrameReader reader(stdout_fd);
    while (auto message = reader.next()) take_message(*transport, *message);
    transport->closed = true;
    mcp_fail_pending(*transport, kClosedBeforeResult);
    ::close(stdout_fd);
  });
  if (!started) {
    transport->closed = true;
    ::close(stdout_fd);
  }
}

void mcp_spawn_stderr_reader(std::shared_ptr<Guarded<std::string>> text, int stderr_fd) {
  auto started = start_named_thread(nullptr, [text, stderr_fd] {
    FrameReader lines(stderr_fd);
    // Very long lines arrive in pieces; the tail keeps only their end anyway.
    while (auto raw = lines.read_piece(65536)) append_stderr_line(*text, strip_line_end(lossy_utf8(*raw)));
    ::close(stderr_fd);
  });
  if (!started) ::close(stderr_fd);
}

}  // namespace velquin::mcp
