/*
 * Carries JSON messages over a child's stdin and stdout and collects its stderr. FrameReader cuts
 * the stdout bytes into messages; the server's own requests are answered, and replies complete the
 * pending calls. Stdout has two possible readers: the first waiting call reads for itself through
 * StdioReplyWait, and a thread reads when no call does. out.mu guards whose turn it is,
 * out.read_mu the reading itself. Writes hold the stdin pipe for a whole frame, and a frame cut
 * short closes the transport.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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
// Trimming down to 2000 only once 4000 is passed spares an erase for every line after the text has
// filled up.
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
    // Tested before multiplying, so n never wraps: 18446744073709551615 is accepted, while a last
    // digit of 6 gives a bound of 1844674407370955160, one below n, and is refused.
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
  // A text of 4100 bytes is cut at 2100. The loop then moves the cut past UTF-8 continuation
  // bytes, so the kept part starts on a whole character and may fall a few bytes short of 2000.
  std::size_t cut = lock->size() - kStderrKeep;
  while (cut < lock->size() && (static_cast<unsigned char>((*lock)[cut]) & 0xC0) == 0x80) ++cut;
  lock->erase(0, cut);
}

// Requests go out with unsigned integer ids, so a string, a fraction or a negative number can
// match no call and gives nothing.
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

// The entry is erased under the lock and completed outside it. A reply whose call has timed out,
// or a second reply to the same id, finds no entry and is dropped.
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
  // Neither `closed` nor `abandon` can wake poll, so the wait is cut into short slices and both
  // are asked again after each.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    if (closed && *closed) return fail(std::string(kConnectionClosed));
    if (abandon && abandon()) return fail(std::string(kAbandoned));
    auto now = Clock::now();
    if (now >= deadline) return fail(Error(std::string(kTimedOut), "MCP: stdin write timed out"));
    // The cast rounds down: with 0.4 ms left it gives 0, and poll would spin until the deadline.
    // The extra millisecond makes it wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kSlice).count()));
    if (rc < 0 && errno != EINTR) return fail(std::strerror(errno));
    // Also reached when poll reports an error or a hang-up; the write that follows then returns
    // the real error.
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
    // Reached only when the pipe is full. The deadline counts only here, so a pipe that keeps
    // taking bytes is written to even after it has passed.
    VQ_TRY_STATUS(wait_writable(fd, closed, written == 0 ? abandon : GiveUp{}, deadline));
  }
  return {};
}

std::string frame_text(bool content_length, const Json& message) {
  std::string text = dump_json(message);
  // The length counts bytes, not characters: {"a":1} goes out after "Content-Length: 7" and an
  // empty line. The other form relies on dump_json keeping a message on one line, since the
  // newline is its only boundary.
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
    // End of stream and errors look alike to the caller. A read that would block also lands here,
    // so this one suits blocking descriptors; fill_once tells that case apart.
    if (n <= 0) return false;
    // Consumed bytes are dropped only when new ones arrive, so many small messages from one chunk
    // do not shift the buffer each time.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// True means something changed, new bytes or the end of the stream, and take() is worth calling
// again; false means that nothing is there for now.
bool FrameReader::fill_once() {
  if (ended_) return true;
  char chunk[kReadChunk];
  ssize_t n;
  do n = ::read(fd_, chunk, sizeof chunk);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    ended_ = true;
    return true;
  }
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Callers pass a start behind the bytes already searched, so a long line that arrives in many
// chunks is scanned once and not from its beginning each time. scanned_total_ counts the bytes
// looked at.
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
      // The size includes the newline and must stay below the limit. A line too long gives
      // nothing, just as the end of the stream does.
      if (line.size() >= limit) return std::nullopt;
      return line;
    }
    scanned = buf_.size() - pos_;
    if (scanned >= limit) return std::nullopt;
    if (!fill()) {
      // At the end of the stream, bytes without a closing newline still count as a last line.
      if (buf_.size() == pos_) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      if (line.size() >= limit) return std::nullopt;
      return line;
    }
  }
}

// Cuts at a newline or at `cap` bytes, whichever comes first, so memory stays bounded whatever the
// line length: with a cap of 4, "abcdef\n" comes out as "abcd" and "ef\n".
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

// Lines of log noise are skipped; a frame whose header or body breaks the rules ends the stream,
// since what follows it can no longer be framed.
FrameReader::Taken FrameReader::take(Json& out) {
  // The states run Line, Headers, Body and back to Line, and they live in the object, so after
  // More the next call goes on where this one stopped. A bare JSON line is a message by itself and
  // never leaves Line.
  for (;;) {
    if (state_ == State::Body) {
      // A body is taken only when complete; if the stream ends first, the partial body is given
      // up.
      if (buf_.size() - pos_ < body_length_) return ended_ ? Taken::End : Taken::More;
      auto parsed = parse_json(std::string_view(buf_).substr(pos_, body_length_));
      pos_ += body_length_;
      state_ = State::Line;
      if (!parsed) return Taken::End;
      out = std::move(*parsed);
      return Taken::Message;
    }
    // One above the maximum because the test below is `>=`: a line of exactly kMaxMessage bytes,
    // newline included, still passes.
    const std::size_t limit = state_ == State::Line ? kMaxMessage + 1 : kMaxHeaderLine + 1;
    auto nl = find_line_end(pos_ + line_scanned_);
    std::string line;
    if (nl != std::string::npos) {
      line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
    } else {
      // Remembered across calls, so the next search starts at the new bytes. It is reset once the
      // line is consumed, because pos_ has then moved.
      line_scanned_ = buf_.size() - pos_;
      if (line_scanned_ >= limit) return Taken::End;
      if (!ended_) return Taken::More;
      if (line_scanned_ == 0) return Taken::End;
      line = buf_.substr(pos_);
      pos_ = buf_.size();
    }
    line_scanned_ = 0;
    if (line.size() >= limit || !valid_utf8(line)) return Taken::End;
    std::string trimmed = trim(line);
    // Header lines after Content-Length are skipped unread; the empty line starts the body.
    if (state_ == State::Headers) {
      if (trimmed.empty()) state_ = State::Body;
      continue;
    }
    if (trimmed.empty()) continue;
    constexpr std::string_view kHeader = "content-length:";
    if (to_lower_ascii(trimmed).starts_with(kHeader)) {
      auto length = parse_length(trim(std::string_view(trimmed).substr(kHeader.size())));
      if (!length || *length > kMaxMessage) return Taken::End;
      body_length_ = static_cast<std::size_t>(*length);
      state_ = State::Headers;
      continue;
    }
    // A line that does not parse falls through to the next round; this is how log output between
    // messages is passed over.
    if (auto parsed = parse_json(trimmed)) {
      out = std::move(*parsed);
      return Taken::Message;
    }
  }
}

std::optional<Json> FrameReader::next() {
  for (;;) {
    Json message;
    switch (take(message)) {
      case Taken::Message: return message;
      case Taken::End: return std::nullopt;
      case Taken::More: break;
    }
    // Marks the end but does not return: take() gets one more look, so a last message without a
    // newline is still delivered.
    if (!fill()) ended_ = true;
  }
}

Status mcp_write_stdio_frame(int fd, bool content_length, const Json& message) {
  std::size_t written = 0;
  return write_frame_until(fd, frame_text(content_length, message), nullptr, Clock::time_point::max(), written);
}

// Joins the last six lines. A closing newline adds no empty line, so "a\nb\n" counts as two, and a
// '\r' is removed only in front of a newline.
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
  // Without this a write to a full pipe would block inside the kernel, where neither the deadline
  // nor `closed` could end it.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

StdinPipe::~StdinPipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_lock<std::timed_mutex> StdinPipe::hold(Clock::time_point deadline) {
  // May come back without the lock when the deadline passes, so the caller has to check
  // owns_lock().
  return std::unique_lock<std::timed_mutex>(mu_, deadline);
}

McpStdioTransport::McpStdioTransport(int in_fd, platform::ChildProcess proc, bool header_framing)
    : stdin_pipe(in_fd), contentLength(header_framing) {
  *child.lock() = proc;
}

// An error wins over a result in the same reply, and its text is used only if it is a string. A
// reply with neither is a success with null.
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

// Both parts are needed: a notification has a method but no id, and a reply has an id but no
// method.
bool is_server_request(const Json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto id = message.find("id");
  return method != message.end() && method->is_string() && id != message.end() && !id->is_null();
}

// Call it only after is_server_request has said yes: reading a missing key of a const Json is
// undefined. Whatever is not a ping gets JSON-RPC's "method not found" error, so the server is not
// left waiting.
Json mcp_server_request_answer(const Json& request) {
  Json answer{{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (request["method"] == "ping") answer["result"] = Json::object();
  else answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  return answer;
}

// The caller must hold the stdin pipe. `cut` separates two failures: with no byte written the
// stream is still usable, with part of a frame written it is not.
Status mcp_stdio_write_held(McpStdioTransport& transport, const Json& message, Clock::time_point deadline,
                            bool& cut, const GiveUp& abandon) {
  std::size_t written = 0;
  std::string frame = frame_text(transport.contentLength, message);
  auto status = write_frame_until(transport.stdin_pipe.fd(), frame, &transport.closed, deadline, written, abandon);
  cut = !status && written > 0;
  return status;
}

// After half a frame the server would read the next message as the rest of it, so the connection
// cannot go on. Waiting calls fail now and need not run into their timeouts.
void mcp_stdio_close_broken(McpStdioTransport& transport) {
  transport.closed = true;
  mcp_fail_pending(transport, kClosedBeforeResult);
}

// The same deadline covers waiting for the pipe and writing to it. Both failures carry kTimedOut,
// which stdio_request looks for.
Status mcp_stdio_write_locked(McpStdioTransport& transport, const Json& message, Clock::time_point deadline) {
  auto held = transport.stdin_pipe.hold(deadline);
  if (!held.owns_lock()) return fail(Error(std::string(kTimedOut), "MCP: stdin unavailable"));
  bool cut = false;
  auto status = mcp_stdio_write_held(transport, message, deadline, cut);
  if (cut) mcp_stdio_close_broken(transport);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Standard output

namespace {

// How long the reader thread leaves the stream to the calls after the last one, since the next
// call of a burst usually follows at once. Messages of the server's own meanwhile wait until then.
constexpr auto kQuietBeforeThread = std::chrono::milliseconds(50);

// Reads what the stream holds and hands each message on; with read_mu held. False once the stream
// has ended (or broke), the waiting calls then failed.
bool read_available(McpStdioTransport& transport) {
  auto& out = transport.out;
  if (out.done) return false;
  for (;;) {
    Json message;
    switch (out.reader->take(message)) {
      case FrameReader::Taken::Message:
        take_message(transport, message);
        continue;
      case FrameReader::Taken::More:
        // Takes the buffered messages first and reads again only when they run out, so a true
        // result means the pipe was drained as well.
        if (out.reader->fill_once()) continue;
        return true;
      case FrameReader::Taken::End:
        // `done` is guarded by read_mu. `closed` is set before the pending calls are failed, so
        // that new requests are already being turned away.
        out.done = true;
        transport.closed = true;
        mcp_fail_pending(transport, kClosedBeforeResult);
        return false;
    }
  }
}

// Adds one to the eventfd counter; pokes that come before the thread looks merge into one wake-up.
void poke(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The thread's wait: for the stream or the wake-up, then a read of what came.
void thread_watch(McpStdioTransport& transport) {
  auto& out = transport.out;
  pollfd fds[2] = {{out.fd, POLLIN, 0}, {out.wake, POLLIN, 0}};
  // Sleeps without a time limit and without read_mu, so a call can take the stream meanwhile. An
  // interrupted poll just returns to the loop in read_stdout.
  if (::poll(fds, 2, -1) <= 0) return;
  if (fds[1].revents) {
    // Resets the counter; left as it is, it would make every later poll return at once.
    std::uint64_t count;
    (void)!::read(out.wake, &count, sizeof count);
  }
  // Only the wake-up came, so the thread goes back to ask whose turn it is and does not touch the
  // stream.
  if (fds[0].revents == 0) return;
  std::lock_guard lock(out.read_mu);
  read_available(transport);
}

// A call's wait: the stream is held throughout, so the thread never ends it meanwhile. The thread
// may have read the reply while the call waited for the stream (it had not yet seen that a call
// reads now): then the reply is taken at once, not after a slice's wait on a stream gone quiet.
std::optional<Received> call_watch(McpStdioTransport& transport, ReplyReceiver& receiver,
                                   std::chrono::milliseconds limit, Result<Json>& got) {
  auto& out = transport.out;
  std::lock_guard lock(out.read_mu);
  if (auto taken = receiver.poll(got)) return taken;
  if (out.done) return std::nullopt;
  pollfd p{out.fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) read_available(transport);
  return receiver.poll(got);
}

// The reader thread: reads the stream whenever no call reads it for itself.
void read_stdout(McpStdioTransport& transport) {
  auto& out = transport.out;
  for (;;) {
    {
      std::unique_lock lock(out.mu);
      for (;;) {
        // The thread stays away while a call reads, and for a short time after the last call if
        // nobody waits. Calls that wait without a reader end that pause at once.
        bool calls_have_it = out.call_reading || (out.waiting == 0 && Clock::now() < out.quiet_until);
        if (!calls_have_it) break;
        // Nothing signals that quiet_until has passed, so the wait is bounded; an early wake-up
        // only repeats the check.
        out.cv.wait_for(lock, kQuietBeforeThread);
      }
      // Set in the same hold of out.mu as the check. A call that starts now either is seen by the
      // check or sees this flag and pokes the thread.
      out.thread_reading = true;
    }
    {
      std::lock_guard lock(out.read_mu);
      if (out.done) break;
    }
    thread_watch(transport);
    std::lock_guard lock(out.mu);
    out.thread_reading = false;
  }
  // With read_mu held, no call is polling the descriptor while it is closed. fd_closed then keeps
  // the destructor from closing a number that may already belong to something else.
  std::lock_guard lock(out.read_mu);
  ::close(out.fd);
  out.fd_closed = true;
}

}  // namespace

StdoutWatch::~StdoutWatch() {
  if (wake >= 0) ::close(wake);
  if (fd >= 0 && !fd_closed) ::close(fd);
}

// Takes over stdout_fd and closes it itself if the setup fails. The thread's lambda holds a shared
// pointer, so the transport outlives the reader.
void mcp_spawn_stdout_reader(std::shared_ptr<McpStdioTransport> transport, int stdout_fd) {
  auto& out = transport->out;
  out.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Calls read it between waits for their slice of time, so no read may block.
  bool nonblocking = ::fcntl(stdout_fd, F_SETFL, ::fcntl(stdout_fd, F_GETFL) | O_NONBLOCK) == 0;
  if (out.wake < 0 || !nonblocking) {
    transport->closed = true;
    ::close(stdout_fd);
    return;
  }
  out.fd = stdout_fd;
  out.reader = std::make_unique<FrameReader>(stdout_fd);
  auto started = start_named_thread(nullptr, [transport] { read_stdout(*transport); });
  if (!started) {
    // Without a thread the stream counts as ended: `closed` refuses new requests, and `done` stops
    // a call from polling it.
    transport->closed = true;
    std::lock_guard lock(out.read_mu);
    out.done = true;
  }
}

// The first waiter becomes the reader for as long as it lives. It hands on replies for the others
// too, since read_available completes whatever id comes in; the role does not pass to a later
// waiter, the thread takes over.
StdioReplyWait::StdioReplyWait(McpStdioTransport& transport) : transport_(transport) {
  auto& out = transport_.out;
  std::lock_guard lock(out.mu);
  reads_ = ++out.waiting == 1;
  if (!reads_) return;
  out.call_reading = true;
  // The thread may be asleep in poll with no time limit; the poke sends it back to see that a call
  // reads now.
  if (out.thread_reading) poke(out.wake);
}

StdioReplyWait::~StdioReplyWait() {
  auto& out = transport_.out;
  std::lock_guard lock(out.mu);
  --out.waiting;
  if (!reads_) return;
  out.call_reading = false;
  // Starts the pause in which the thread leaves the stream to the next call.
  out.quiet_until = Clock::now() + kQuietBeforeThread;
  // The calls still waiting count on the thread to read for them.
  if (out.waiting > 0) out.cv.notify_all();
}

// Waits for one slice only, so Timeout means that the slice ran out, not the request's deadline. A
// waiter that does not read merely waits on its receiver.
Received StdioReplyWait::wait(ReplyReceiver& receiver, std::chrono::milliseconds slice, Result<Json>& out) {
  if (!reads_) return receiver.wait_for(slice, out);
  if (auto got = receiver.poll(out)) return *got;
  if (auto got = call_watch(transport_, receiver, slice, out)) return *got;
  if (auto got = receiver.poll(out)) return *got;
  return Received::Timeout;
}

// The future becomes ready once stderr has ended and its text is complete. If the thread cannot
// start it is made ready at once, so that nobody waits on it forever.
std::shared_future<void> mcp_spawn_stderr_reader(std::shared_ptr<Guarded<std::string>> text, int stderr_fd) {
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> all_in = ended->get_future().share();
  auto started = start_named_thread(nullptr, [text, stderr_fd, ended] {
    FrameReader lines(stderr_fd);
    // Very long lines arrive in pieces; the tail keeps only their end anyway.
    while (auto raw = lines.read_piece(65536)) append_stderr_line(*text, strip_line_end(lossy_utf8(*raw)));
    ::close(stderr_fd);
    ended->set_value();
  });
  if (!started) {
    ::close(stderr_fd);
    ended->set_value();
  }
  return all_in;
}

}  // namespace velquin::mcp
