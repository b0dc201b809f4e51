/*
 * Carries commands to the helper process and brings the replies back to the callers that wait for
 * them. A request gets a random id and a reply slot filed under it, then its frame waits in a
 * bounded queue for the writer. The reader thread splits the output into lines, gives each reply
 * to the slot with its id and passes lines with a native id to the native transport. The slot has
 * to be filed before the frame is queued, or a quick reply would find nobody. When the output
 * ends, the slots still filed are told so, and each settles according to whether its frame was
 * taken.
 */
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

// Everything here is guarded by mu, and has_room and over_budget expect it to be held. Senders and
// the receiver sleep on the same condition variable, so changes use notify_all: waking a single
// thread could pick one that cannot go on.
class FrameQueue {
 public:
  FrameQueue(std::size_t capacity, std::size_t waiting_budget) : capacity_(capacity), waiting_budget_(waiting_budget) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedFrame> frames;
  // At zero the receiver stops waiting once the queue is drained.
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Callers waiting for room, by their turn, oldest first, and the bytes of their frames.
  std::deque<std::uint64_t> turns;
  // Goes up by one for each waiter, so a turn names one caller and can be found again to erase it.
  std::uint64_t next_turn = 0;
  std::size_t waiting_bytes = 0;

  bool has_room() const { return frames.size() < capacity_; }
  // The first waiter is let in whatever its size, or a frame above the budget could not wait at
  // all. With a budget of 100 and 80 bytes waiting, 20 more are accepted and 30 are refused.
  bool over_budget(std::size_t more) const { return !turns.empty() && waiting_bytes + more > waiting_budget_; }

 private:
  std::size_t capacity_;
  std::size_t waiting_budget_;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// The one way into the queue for a caller that may wait: in turn, until `deadline` when given.
Offered offer(FrameQueue& q, QueuedFrame frame, std::optional<SteadyClock::time_point> deadline) {
  std::unique_lock lk(q.mu);
  if (q.receiver_gone) return Offered::Closed;
  // Room alone is not enough: while others wait, a newcomer lines up behind them.
  if (q.turns.empty() && q.has_room()) {
    q.frames.push_back(std::move(frame));
    q.cv.notify_all();
    return Offered::Queued;
  }
  // Read once, so the amount added to waiting_bytes is the amount taken off again.
  const std::size_t size = frame.bytes.size();
  if (q.over_budget(size)) return Offered::Busy;
  std::uint64_t turn = q.next_turn++;
  q.turns.push_back(turn);
  q.waiting_bytes += size;
  // front() is valid here because this caller's own turn stays in the line until the wait is over.
  auto ready = [&] { return q.receiver_gone || (q.turns.front() == turn && q.has_room()); };
  bool admitted = true;
  if (deadline) admitted = q.cv.wait_until(lk, *deadline, ready);
  else q.cv.wait(lk, ready);
  q.turns.erase(std::find(q.turns.begin(), q.turns.end(), turn));
  q.waiting_bytes -= size;
  // Whoever is next in line may go now, whether this caller went or gave up.
  q.cv.notify_all();
  // Asked before the timeout, so a caller whose time ran out as the receiver left gets Closed,
  // which marks the command as not delivered.
  if (q.receiver_gone) return Offered::Closed;
  if (!admitted) return Offered::TimedOut;
  // The notification went out with the lock held, so whoever it wakes gets the lock after this
  // push and sees the frame.
  q.frames.push_back(std::move(frame));
  return Offered::Queued;
}

}  // namespace

FrameSender::FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lk(queue_->mu);
  ++queue_->senders;
}
// Goes through the counting constructor, so each copy is a sender of its own.
FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.queue_) {}
FrameSender& FrameSender::operator=(const FrameSender& other) {
  // Two senders of one queue leave the count as it is; only a change of queue gives up one place
  // and takes another.
  if (this == &other || queue_ == other.queue_) return *this;
  release();
  queue_ = other.queue_;
  std::lock_guard lk(queue_->mu);
  ++queue_->senders;
  return *this;
}
FrameSender::~FrameSender() { release(); }

// Wakes the receiver, which may be waiting for the last sender to go. It leaves queue_ set, so it
// must be followed by a new queue or the end of the object.
void FrameSender::release() {
  std::lock_guard lk(queue_->mu);
  --queue_->senders;
  queue_->cv.notify_all();
}

// Does not wait and does not overtake: with callers in line it refuses even if there is room.
// There is no slot, so nobody is told if the frame is not written.
bool FrameSender::try_send(std::string frame) const {
  std::lock_guard lk(queue_->mu);
  if (queue_->receiver_gone || !queue_->turns.empty() || !queue_->has_room()) return false;
  queue_->frames.push_back({std::move(frame), nullptr});
  queue_->cv.notify_all();
  return true;
}

// Waits without a time limit. False means that the receiver is gone or the bytes already waiting
// leave no budget for this frame.
bool FrameSender::send(std::string frame) const {
  return offer(*queue_, {std::move(frame), nullptr}, std::nullopt) == Offered::Queued;
}

// The slot travels with its frame, so whoever ends up holding the frame can report what became of
// it.
Offered FrameSender::send_until(std::string frame, std::chrono::steady_clock::time_point deadline,
                                std::shared_ptr<ReplySlot> slot) const {
  return offer(*queue_, {std::move(frame), std::move(slot)}, deadline);
}

std::size_t FrameSender::waiting() const {
  std::lock_guard lk(queue_->mu);
  return queue_->turns.size();
}

// queue_ is null in a receiver that was moved from. The frames are swapped out under the lock and
// their slots told after it, so no slot is locked while the queue is; callers still in line wake
// and get Closed.
FrameReceiver::~FrameReceiver() {
  if (!queue_) return;
  std::deque<QueuedFrame> never_written;
  {
    std::lock_guard lk(queue_->mu);
    queue_->receiver_gone = true;
    never_written.swap(queue_->frames);
    queue_->cv.notify_all();
  }
  for (auto& frame : never_written)
    if (frame.slot) frame.slot->not_delivered();
}

// Frames left in the queue are handed out even after the last sender has gone. An empty result
// with timed_out false means the end of the queue; with true it means only that `until` has
// passed.
std::optional<QueuedFrame> FrameReceiver::next_frame(std::optional<std::chrono::steady_clock::time_point> until,
                                                      bool& timed_out) {
  std::unique_lock lk(queue_->mu);
  auto ready = [&] { return !queue_->frames.empty() || queue_->senders == 0; };
  timed_out = false;
  if (until) timed_out = !queue_->cv.wait_until(lk, *until, ready);
  else queue_->cv.wait(lk, ready);
  if (queue_->frames.empty()) return std::nullopt;
  QueuedFrame frame = std::move(queue_->frames.front());
  queue_->frames.pop_front();
  // A place is free now, so the caller at the head of the line may go.
  queue_->cv.notify_all();
  return frame;
}

std::optional<std::string> FrameReceiver::next() {
  bool timed_out = false;
  auto frame = next_frame(std::nullopt, timed_out);
  if (!frame) return std::nullopt;
  return std::move(frame->bytes);
}

// The sender made here counts as the first; the queue ends once it and its copies are gone.
FrameChannel make_frame_channel(std::size_t capacity, std::size_t waiting_bytes) {
  auto queue = std::make_shared<FrameQueue>(capacity, waiting_bytes);
  return FrameChannel{FrameSender(queue), FrameReceiver(queue)};
}

// The time in the queue counts against this deadline until reached() starts it anew.
ReplySlot::ReplySlot(std::chrono::milliseconds reply_wait, std::chrono::milliseconds settle_wait)
    : reply_wait_(reply_wait), settle_wait_(settle_wait), deadline_(Clock::now() + reply_wait) {}

// The first outcome stays; one that comes later is dropped.
void ReplySlot::deliver(Result<Json> outcome) {
  std::lock_guard lk(mu_);
  if (outcome_) return;
  outcome_ = std::move(outcome);
  cv_.notify_all();
}

// The reply time starts over here, so queueing does not eat into it: with a wait of 30 s, a frame
// taken after 20 s may be answered until second 50. If the connection has already ended no reply
// can come, and the slot fails at once.
void ReplySlot::reached() {
  std::lock_guard lk(mu_);
  if (reached_ || outcome_) return;
  reached_ = true;
  if (ended_) outcome_ = fail(std::string(kKernelDisconnected));
  else deadline_ = Clock::now() + reply_wait_;
  cv_.notify_all();
}

bool ReplySlot::was_reached() const {
  std::lock_guard lk(mu_);
  return reached_;
}

// Gives a further reply_wait_ from now; max keeps it from shortening a deadline that is already
// later.
void ReplySlot::hold() {
  std::lock_guard lk(mu_);
  if (outcome_ || ended_) return;
  deadline_ = std::max(deadline_, Clock::now() + reply_wait_);
  cv_.notify_all();
}

// Expects mu_ to be held, which the otherwise unused lock parameter stands for.
void ReplySlot::settle_soon(std::unique_lock<std::mutex>&) {
  deadline_ = std::max(deadline_, Clock::now() + settle_wait_);
  cv_.notify_all();
}

// A frame that was taken has lost its reply and fails now. One not yet taken gets settle_wait_ for
// reached() or not_delivered() to decide its fate; with a settle wait of zero, as for the
// handshake, it fails at once too.
void ReplySlot::connection_ended() {
  std::unique_lock lk(mu_);
  if (outcome_ || ended_) return;
  ended_ = true;
  if (reached_ || settle_wait_ <= std::chrono::milliseconds::zero()) {
    outcome_ = fail(std::string(kKernelDisconnected));
    cv_.notify_all();
    return;
  }
  settle_soon(lk);
}

// Gives the same respite as connection_ended without marking the connection as ended.
void ReplySlot::await_settle() {
  std::unique_lock lk(mu_);
  if (outcome_ || reached_) return;
  settle_soon(lk);
}

// Ignored once the frame was reached: the code set here makes the caller send the command again,
// and it could then run twice.
void ReplySlot::not_delivered() {
  std::lock_guard lk(mu_);
  if (outcome_ || reached_) return;
  outcome_ = fail(Error(std::string(kNotDeliveredCode), std::string(kKernelNotDelivered)));
  cv_.notify_all();
}

// Stays true after wait() has moved the outcome out, as an optional that was moved from still
// holds a value.
bool ReplySlot::done() const {
  std::lock_guard lk(mu_);
  return outcome_.has_value() || gave_up_;
}

ReplySlot::Clock::time_point ReplySlot::deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

// For one caller, once: the outcome is moved out. An empty result means the time ran out, and
// gave_up_ then lets done() tell others that nobody is listening.
std::optional<Result<Json>> ReplySlot::wait() {
  std::unique_lock lk(mu_);
  // The deadline moves while the slot waits; each wake looks at it again.
  while (!outcome_ && Clock::now() < deadline_) cv_.wait_until(lk, deadline_);
  if (!outcome_) gave_up_ = true;
  return std::move(outcome_);
}

Result<std::string> make_request_id() {
  auto bytes = VQ_TRY(random_bytes(16));
  return hex_encode(bytes);
}

// Throws for text that is not valid UTF-8, which is why callers encode inside a try block.
std::string encode_kernel_json(const Json& value) {
  // std::map keeps members in byte order; ensure_ascii off keeps UTF-8 as it is.
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

namespace {

// The frame is the reader's own: its result is moved out rather than copied.
Result<Json> outcome_of(Json frame) {
  // A reply succeeds only with `ok` true and a result present; one that says ok without a result
  // is a failure with the default code.
  const Json* ok = terms::member(frame, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>() && terms::has(frame, "result")) return std::move(frame["result"]);
  std::string code = "command_failed";
  if (const Json* error = terms::member(frame, "error")) {
    const Json* c = terms::member(*error, "code");
    if (c && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      // The code becomes part of the error message, so only a short word is taken over; anything
      // else leaves "command_failed".
      if (text.size() <= 64 && terms::ascii_word(text, "_")) code = text;
    }
  }
  return fail("Kernel: " + code);
}

}  // namespace

Result<Json> reply_outcome(const Json& frame) { return outcome_of(frame); }

namespace {


// An id that is no longer filed is no error: the reader takes a slot out before it delivers to it.
void forget(PendingReplies& pending, const std::string& id) {
  auto lock = pending.lock();
  if (!lock.poisoned()) lock->erase(id);
}

}  // namespace

Result<Json> send_kernel_request(const KernelConnection& connection, const Json& command) {
  std::string text;
  try {
    text = encode_kernel_json(command);
  } catch (const std::exception&) {
    return fail("Kernel request encoding failed");
  }
  return send_kernel_request(connection, std::string_view(text));
}

// command_text goes into the frame unparsed, so it must be one complete JSON value without a line
// break, as a line is a frame.
Result<Json> send_kernel_request(const KernelConnection& connection, std::string_view command_text) {
  auto id = make_request_id();
  if (!id) return fail("Kernel request encoding failed");
  // Written around the command's own text rather than built as a tree holding a copy of it: the
  // same bytes, members in byte order, as the id is hex.
  constexpr std::string_view kHead = R"({"id":")", kMiddle = R"(","payload":)";
  std::string frame;
  // The 2 is for the closing brace and the line feed. With an id of 32 digits the frame is 52
  // bytes longer than the command: 7 + 32 + 12 + 1.
  frame.reserve(kHead.size() + id->size() + kMiddle.size() + command_text.size() + 2);
  frame.append(kHead).append(*id).append(kMiddle).append(command_text).push_back('}');
  // Measured without the line feed, the way read_kernel_frame measures a line.
  if (frame.size() > kMaxKernelFrame) return fail("Kernel frame exceeds 8 MiB");
  frame.push_back('\n');

  auto slot = std::make_shared<ReplySlot>(connection.reply_wait, connection.settle_wait);
  {
    auto lock = connection.pending->lock();
    if (lock.poisoned()) return fail("Kernel state unavailable");
    lock->emplace(*id, slot);
  }
  // A burst waits its turn for the writer; a stalled kernel ends the writer, and with it the wait.
  constexpr std::string_view kNotQueued = "Kernel writer is unavailable or busy; command was not queued";
  // Only Closed carries the code that lets the caller try a new process. After TimedOut or Busy
  // the process is still there but overloaded, and sending again would add to that.
  switch (connection.writer.send_until(std::move(frame), SteadyClock::now() + connection.reply_wait, slot)) {
    case Offered::Queued: break;
    case Offered::Closed:
      forget(*connection.pending, *id);
      return fail(Error(std::string(kNotDeliveredCode), std::string(kNotQueued)));
    case Offered::TimedOut:
    case Offered::Busy:
      forget(*connection.pending, *id);
      return fail(std::string(kNotQueued));
  }
  // The reader marks the output ended before it tells what is pending, so a request that came in
  // after that would otherwise wait out its whole time for a reply nobody will deliver.
  if (connection.wire->output_ended.load()) slot->connection_ended();
  auto outcome = slot->wait();
  // After a timeout the slot is still filed; without it a late reply finds no id and is dropped.
  forget(*connection.pending, *id);
  if (!outcome) return fail(std::string(kKernelNoResponse));
  return std::move(*outcome);
}

// Returns one line without its line feed and keeps the bytes behind it for the next call. If a
// read brings "ab", a line feed and "cd", this call gives "ab" and the next goes on from "cd".
// Text without a line feed at the end of the output is not returned.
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
    // Tested before the append, so an endless line cannot grow the text past the limit.
    if (kept.size() + chunk > kMaxKernelFrame) return fail("kernel frame too long");
    kept.append(start, chunk);
    if (lf) {
      begin_ += chunk + 1;
      return kept;
    }
    begin_ = end_;
  }
}

// The count only goes up, also when a later start succeeds, so two readings that differ prove a
// failure in between.
void KernelHealth::failed(std::string reason) {
  std::lock_guard lk(mu_);
  failure_ = std::move(reason);
  ++failures_;
}

std::uint64_t KernelHealth::failures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

// Clears the reason but leaves the count alone.
void KernelHealth::started() {
  std::lock_guard lk(mu_);
  failure_.reset();
}

std::optional<std::string> KernelHealth::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

// Gives one line for the process. An error without a code is named by its message, and no_effect
// passes on whether the request left nothing changed.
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
    // Text of this length stands for a failed encoding, so that case takes the branch for replies
    // that are too long.
    text.assign(kMaxKernelFrame + 1, ' ');
  }
  if (text.size() > kMaxKernelFrame)
    text = encode_kernel_json(Json{{"error", {{"code", "native_output_limit"}}}, {"nativeReply", native_id}, {"ok", false}});
  text.push_back('\n');
  return text;
}

namespace {

// Answers every native request with the error not_built, and with no_effect true because nothing
// was tried. A request without an id gets null in its place.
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

// Runs until the output ends or a line is not what it expects: invalid JSON, not an object, or
// without a string id. Such a line ends the connection, and exited() then has the process
// replaced.
void kernel_reader_thread(FrameSender writer, std::shared_ptr<NativeTransport> native,
                          std::shared_ptr<PendingReplies> pending, int stdout_fd, std::shared_ptr<KernelWire> wire) {
  {
    auto reader = std::make_unique<FrameReader>(stdout_fd);
    for (;;) {
      auto line = reader->read_kernel_frame();
      if (!line) break;
      wire->frames_out.fetch_add(1);
      auto frame = parse_json(*line);
      if (!frame || !frame->is_object()) break;
      if (frame->contains("nativeId")) {
        // Runs on this thread, so the next line is not read until it returns.
        native->serve_native_request(*frame, writer);
        continue;
      }
      const Json* id = terms::member(*frame, "id");
      if (!id || !id->is_string()) break;
      std::shared_ptr<ReplySlot> slot;
      {
        auto lock = pending->lock();
        // Reading goes on even though nobody can be found, so the process does not block on a full
        // pipe.
        if (lock.poisoned()) continue;
        auto it = lock->find(id->get_ref<const std::string&>());
        // The caller gave up and removed its id, so the reply has no taker.
        if (it == lock->end()) continue;
        // Taken out under the lock and answered after it, so the map is free while the slot is
        // locked.
        slot = std::move(it->second);
        lock->erase(it);
      }
      slot->deliver(outcome_of(std::move(*frame)));
    }
  }
  // Set before the map is emptied. A request files its slot first and reads this flag later, so
  // either the swap below finds the slot or the request sees the flag; in the other order one
  // could fall between.
  wire->output_ended.store(true);
  wire->alive.store(false);
  native->close();
  std::map<std::string, std::shared_ptr<ReplySlot>> waiting;
  {
    // Swapped out whole, so the slots are told without holding the lock on the map.
    auto lock = pending->lock();
    if (!lock.poisoned()) waiting.swap(*lock);
  }
  // What the kernel took gets no answer now; what it did not take is settled once it is gone.
  for (auto& [_, slot] : waiting) slot->connection_ended();
  ::close(stdout_fd);
}

}  // namespace velquin::agent_kernel
