#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/json_terms.h"

namespace velquin::agent_kernel {

class FrameQueue {
 public:
  FrameQueue(std::size_t capacity, std::size_t waiting_budget) : capacity_(capacity), waiting_budget_(waiting_budget) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Callers waiting for room, by their turn, oldest first, and the bytes of their frames.
  std::deque<std::uint64_t> turns;
  std::uint64_t next_turn = 0;
  std::size_t waiting_bytes = 0;

  bool has_room() const { return frames.size() < capacity_; }
  bool over_budget(std::size_t more) const { return !turns.empty() && waiting_bytes + more > waiting_budget_; }

 private:
  std::size_t capacity_;
  std::size_t waiting_budget_;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// The one way into the queue for a caller that may wait: in turn, until `deadline` when given.
Offered offer(FrameQueue& q, std::string frame, std::optional<SteadyClock::time_point> deadline) {
  std::unique_lock lk(q.mu);
  if (q.receiver_gone) return Offered::Closed;
  if (q.turns.empty() && q.has_room()) {
    q.frames.push_back(std::move(frame));
    q.cv.notify_all();
    return Offered::Queued;
  }
  if (q.over_budget(frame.size())) return Offered::Busy;
  std::uint64_t turn = q.next_turn++;
  q.turns.push_back(turn);
  q.waiting_bytes += frame.size();
  auto ready = [&] { return q.receiver_gone || (q.turns.front() == turn && q.has_room()); };
  bool admitted = true;
  if (deadline) admitted = q.cv.wait_until(lk, *deadline, ready);
  else q.cv.wait(lk, ready);
  q.turns.erase(std::find(q.turns.begin(), q.turns.end(), turn));
  q.waiting_bytes -= frame.size();
  // Whoever is next in line may go now, whether this caller went or gave up.
  q.cv.notify_all();
  if (q.receiver_gone) return Offered::Closed;
  if (!admitted) return Offered::TimedOut;
  q.frames.push_back(std::move(frame));
  return Offered::Queued;
}

}  // namespace

FrameSender::FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lk(queue_->mu);
  ++queue_->senders;
}
FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.queue_) {}
FrameSender& FrameSender::operator=(const FrameSender& other) {
  if (this == &other || queue_ == other.queue_) return *this;
  release();
  queue_ = other.queue_;
  std::lock_guard lk(queue_->mu);
  ++queue_->senders;
  return *this;
}
FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  std::lock_guard lk(queue_->mu);
  --queue_->senders;
  queue_->cv.notify_all();
}

bool FrameSender::try_send(std::string frame) const {
  std::lock_guard lk(queue_->mu);
  if (queue_->receiver_gone || !queue_->turns.empty() || !queue_->has_room()) return false;
  queue_->frames.push_back(std::move(frame));
  queue_->cv.notify_all();
  return true;
}

bool FrameSender::send(std::string frame) const { return offer(*queue_, std::move(frame), std::nullopt) == Offered::Queued; }

Offered FrameSender::send_until(std::string frame, std::chrono::steady_clock::time_point deadline) const {
  return offer(*queue_, std::move(frame), deadline);
}

std::size_t FrameSender::waiting() const {
  std::lock_guard lk(queue_->mu);
  return queue_->turns.size();
}

FrameReceiver::~FrameReceiver() {
  if (!queue_) return;
  std::lock_guard lk(queue_->mu);
  queue_->receiver_gone = true;
  queue_->frames.clear();
  queue_->cv.notify_all();
}

std::optional<std::string> FrameReceiver::take(std::unique_lock<std::mutex>&) {
  if (queue_->frames.empty()) return std::nullopt;
  std::string frame = std::move(queue_->frames.front());
  queue_->frames.pop_front();
  queue_->cv.notify_all();
  return frame;
}

std::optional<std::string> FrameReceiver::next() {
  std::unique_lock lk(queue_->mu);
  queue_->cv.wait(lk, [&] { return !queue_->frames.empty() || queue_->senders == 0; });
  return take(lk);
}

std::optional<std::string> FrameReceiver::next_until(std::chrono::steady_clock::time_point until, bool& timed_out) {
  std::unique_lock lk(queue_->mu);
  timed_out = !queue_->cv.wait_until(lk, until, [&] { return !queue_->frames.empty() || queue_->senders == 0; });
  return take(lk);
}

FrameChannel make_frame_channel(std::size_t capacity, std::size_t waiting_bytes) {
  auto queue = std::make_shared<FrameQueue>(capacity, waiting_bytes);
  return FrameChannel{FrameSender(queue), FrameReceiver(queue)};
}

void ReplySlot::deliver(Result<Json> outcome) {
  std::lock_guard lk(mu_);
  if (outcome_ || dropped_) return;
  outcome_ = std::move(outcome);
  cv_.notify_all();
}

void ReplySlot::drop() {
  std::lock_guard lk(mu_);
  dropped_ = true;
  cv_.notify_all();
}

std::optional<Result<Json>> ReplySlot::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return outcome_.has_value() || dropped_; });
  return std::move(outcome_);
}

Result<std::string> make_request_id() {
  auto bytes = VQ_TRY(random_bytes(16));
  return hex_encode(bytes);
}

std::string encode_kernel_json(const Json& value) {
  // std::map keeps members in byte order; ensure_ascii off keeps UTF-8 as it is.
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

namespace {

// The frame is the reader's own: its result is moved out rather than copied.
Result<Json> outcome_of(Json frame) {
  const Json* ok = terms::member(frame, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>() && terms::has(frame, "result")) return std::move(frame["result"]);
  std::string code = "command_failed";
  if (const Json* error = terms::member(frame, "error")) {
    const Json* c = terms::member(*error, "code");
    if (c && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      if (text.size() <= 64 && terms::ascii_word(text, "_")) code = text;
    }
  }
  return fail("Kernel: " + code);
}

}  // namespace

Result<Json> reply_outcome(const Json& frame) { return outcome_of(frame); }

namespace {

constexpr std::string_view kDisconnected = "Kernel disconnected; saved state retained";
constexpr std::string_view kNoResponse = "Kernel response unavailable; command was not retried";

void forget(PendingReplies& pending, const std::string& id) {
  auto lock = pending.lock();
  if (!lock.poisoned()) lock->erase(id);
}

}  // namespace

Result<Json> send_kernel_request(const KernelConnection& connection, const Json& command) {
  auto id = make_request_id();
  if (!id) return fail("Kernel request encoding failed");
  std::string frame;
  try {
    frame = encode_kernel_json(Json{{"id", *id}, {"payload", command}});
  } catch (const std::exception&) {
    return fail("Kernel request encoding failed");
  }
  if (frame.size() > kMaxKernelFrame) return fail("Kernel frame exceeds 8 MiB");
  frame.push_back('\n');

  auto deadline = SteadyClock::now() + connection.reply_wait;
  auto slot = std::make_shared<ReplySlot>();
  {
    auto lock = connection.pending->lock();
    if (lock.poisoned()) return fail("Kernel state unavailable");
    lock->emplace(*id, slot);
  }
  // A burst waits its turn for the writer; a kernel that stopped reading ends the writer, and
  // with it the wait, well before the deadline.
  if (connection.writer.send_until(std::move(frame), deadline) != Offered::Queued) {
    forget(*connection.pending, *id);
    return fail("Kernel writer is unavailable or busy; command was not queued");
  }
  // The reader clears `alive` before it fails what is pending, so a request that came in after
  // that would otherwise wait out its whole time for a reply nobody will deliver.
  if (!connection.wire->alive.load()) {
    forget(*connection.pending, *id);
    slot->deliver(fail(std::string(kDisconnected)));
  }
  auto outcome = slot->wait_until(deadline);
  if (!outcome) {
    forget(*connection.pending, *id);
    return fail(std::string(kNoResponse));
  }
  return std::move(*outcome);
}

Result<std::string> FrameReader::read_kernel_frame() {
  std::string kept;
  for (;;) {
    if (begin_ == end_) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) return fail(fmt::format("kernel output: {}", errno_text(errno)));
      if (n == 0) return fail("kernel output ended");
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_ + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    std::size_t chunk = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : end_ - begin_;
    if (kept.size() + chunk > kMaxKernelFrame) return fail("kernel frame too long");
    kept.append(start, chunk);
    if (lf) {
      begin_ += chunk + 1;
      return kept;
    }
    begin_ = end_;
  }
}

void KernelHealth::failed(std::string reason) {
  std::lock_guard lk(mu_);
  failure_ = std::move(reason);
}

void KernelHealth::started() {
  std::lock_guard lk(mu_);
  failure_.reset();
}

std::optional<std::string> KernelHealth::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

namespace {

enum class Written { Whole, Failed, Stalled };

// The input is non-blocking: a wait for room is a poll that gives up once nothing has got
// through for `stall`, so a kernel that stopped reading cannot hold the writer for ever.
Written write_watched(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  auto moved = SteadyClock::now();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      moved = SteadyClock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Written::Failed;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(moved + stall - SteadyClock::now()).count();
    if (left <= 0) return Written::Stalled;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000))) < 0 && errno != EINTR)
      return Written::Failed;
  }
  return Written::Whole;
}

// Frames that went into the kernel's input pipe and that it has not taken out yet, each with
// the time it went in. What is still in the pipe is what the pipe says it holds, so a frame that
// fits the pipe, and is never read, is seen as well as one that fills it.
class UnreadFrames {
 public:
  UnreadFrames(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {}

  void wrote(std::size_t bytes) {
    written_ += bytes;
    unread_.push_back({written_, SteadyClock::now() + stall_});
  }
  // When the oldest frame not yet taken must have been; none when every one was taken.
  std::optional<SteadyClock::time_point> deadline() {
    forget_taken();
    if (unread_.empty()) return std::nullopt;
    return unread_.front().due;
  }
  bool overdue() {
    auto due = deadline();
    return due && SteadyClock::now() >= *due;
  }

 private:
  struct Frame {
    std::uint64_t end;
    SteadyClock::time_point due;
  };
  void forget_taken() {
    if (unread_.empty()) return;
    int in_pipe = 0;
    // Where the pipe cannot say, only a write that gets nowhere tells of a stall.
    if (::ioctl(fd_, FIONREAD, &in_pipe) != 0 || in_pipe < 0) {
      unread_.clear();
      return;
    }
    std::uint64_t taken = written_ - static_cast<std::uint64_t>(in_pipe);
    while (!unread_.empty() && unread_.front().end <= taken) unread_.pop_front();
  }

  int fd_;
  std::chrono::milliseconds stall_;
  std::uint64_t written_ = 0;
  std::deque<Frame> unread_;
};

// Writes frames until the queue closes (Whole), a write fails, or the kernel stops reading.
Written drain_into(FrameReceiver& frames, int fd, std::chrono::milliseconds stall) {
  UnreadFrames unread(fd, stall);
  for (;;) {
    bool timed_out = false;
    auto due = unread.deadline();
    auto frame = due ? frames.next_until(*due, timed_out) : frames.next();
    if (unread.overdue()) return Written::Stalled;
    if (!frame) {
      if (timed_out) continue;
      return Written::Whole;
    }
    Written w = write_watched(fd, *frame, stall);
    if (w != Written::Whole) return w;
    unread.wrote(frame->size());
  }
}

}  // namespace

void kernel_stdin_writer_thread(FrameReceiver receiver, int stdin_fd, std::shared_ptr<KernelWire> wire,
                                std::chrono::milliseconds stall, std::shared_ptr<KernelHealth> health) {
  int flags = ::fcntl(stdin_fd, F_GETFL);
  if (flags >= 0) ::fcntl(stdin_fd, F_SETFL, flags | O_NONBLOCK);
  Written ended;
  {
    FrameReceiver owned = std::move(receiver);
    ended = drain_into(owned, stdin_fd, stall);
  }
  if (ended == Written::Stalled) {
    wire->stopped_reading.store(true);
    if (health) health->failed(std::string(kKernelStoppedReading));
  }
  wire->alive.store(false);
  ::close(stdin_fd);
}

std::string encode_native_reply(const Json& native_id, const Result<Json>& outcome, bool no_effect) {
  Json reply;
  if (outcome) {
    reply = Json{{"nativeReply", native_id}, {"ok", true}, {"result", *outcome}};
  } else {
    const Error& e = outcome.error();
    reply = Json{{"error", {{"code", e.code.empty() ? e.message : e.code}, {"noEffect", no_effect}}},
                 {"nativeReply", native_id},
                 {"ok", false}};
  }
  std::string text;
  try {
    text = encode_kernel_json(reply);
  } catch (const std::exception&) {
    text.assign(kMaxKernelFrame + 1, ' ');
  }
  if (text.size() > kMaxKernelFrame)
    text = encode_kernel_json(Json{{"error", {{"code", "native_output_limit"}}}, {"nativeReply", native_id}, {"ok", false}});
  text.push_back('\n');
  return text;
}

namespace {

class UnbuiltNativeTransport final : public NativeTransport {
 public:
  void serve_native_request(const Json& request, const FrameSender& writer) override {
    Json id = request.contains("nativeId") ? request["nativeId"] : Json();
    writer.send(encode_native_reply(id, fail(Error("not_built", "not_built")), true));
  }
  void close() override {}
};

}  // namespace

NativeTransportFactory unbuilt_native_transport() {
  return [](const fs::path&) -> Result<std::shared_ptr<NativeTransport>> {
    return std::shared_ptr<NativeTransport>(std::make_shared<UnbuiltNativeTransport>());
  };
}

void kernel_reader_thread(FrameSender writer, std::shared_ptr<NativeTransport> native,
                          std::shared_ptr<PendingReplies> pending, int stdout_fd, std::shared_ptr<KernelWire> wire) {
  {
    auto reader = std::make_unique<FrameReader>(stdout_fd);
    for (;;) {
      auto line = reader->read_kernel_frame();
      if (!line) break;
      auto frame = parse_json(*line);
      if (!frame || !frame->is_object()) break;
      if (frame->contains("nativeId")) {
        native->serve_native_request(*frame, writer);
        continue;
      }
      const Json* id = terms::member(*frame, "id");
      if (!id || !id->is_string()) break;
      std::shared_ptr<ReplySlot> slot;
      {
        auto lock = pending->lock();
        if (lock.poisoned()) continue;
        auto it = lock->find(id->get_ref<const std::string&>());
        if (it == lock->end()) continue;
        slot = std::move(it->second);
        lock->erase(it);
      }
      slot->deliver(outcome_of(std::move(*frame)));
    }
  }
  wire->alive.store(false);
  native->close();
  std::map<std::string, std::shared_ptr<ReplySlot>> waiting;
  {
    auto lock = pending->lock();
    if (!lock.poisoned()) waiting.swap(*lock);
  }
  for (auto& [_, slot] : waiting) slot->deliver(fail(std::string(kDisconnected)));
  ::close(stdout_fd);
}

}  // namespace velquin::agent_kernel
