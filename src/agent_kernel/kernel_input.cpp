#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "agent_kernel/agent_kernel.h"

namespace velquin::agent_kernel {

using Clock = std::chrono::steady_clock;

KernelInput::~KernelInput() {
  if (fd_ >= 0) ::close(fd_);
}

void KernelInput::entering(std::size_t size, std::shared_ptr<ReplySlot> slot) {
  std::lock_guard lk(mu_);
  // The kernel is gone already: nothing written now reaches it.
  if (final_) {
    if (slot) slot->not_delivered();
    return;
  }
  // Frames are written one after the other, each whole before the next comes in.
  unread_.push_back({written_ + size, std::move(slot), Clock::now()});
}

void KernelInput::wrote(std::size_t bytes) {
  std::lock_guard lk(mu_);
  written_ += bytes;
}

std::uint64_t KernelInput::taken_locked() const {
  // What is still in the pipe is what the pipe says it holds, so a frame that fits the pipe and is
  // never read is seen as well as one that fills it. Where the pipe cannot say, nothing counts as
  // taken but what was written before the last look.
  int in_pipe = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &in_pipe) != 0 || in_pipe < 0) return last_taken_;
  return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(in_pipe));
}

std::optional<Clock::time_point> KernelInput::settle_locked() {
  if (final_) return std::nullopt;
  last_taken_ = std::max(last_taken_, taken_locked());
  while (!unread_.empty() && unread_.front().end <= last_taken_) {
    if (auto& slot = unread_.front().slot) {
      slot->reached();
      if (!slot->done()) awaiting_.push_back(slot);
    }
    unread_.pop_front();
  }
  std::erase_if(awaiting_, [](const auto& slot) { return slot->done(); });
  if (unread_.empty()) return std::nullopt;
  return unread_.front().since;
}

std::optional<Clock::time_point> KernelInput::settle() {
  std::lock_guard lk(mu_);
  return settle_locked();
}

std::uint64_t KernelInput::taken() const {
  std::lock_guard lk(mu_);
  return last_taken_;
}

void KernelInput::hold() {
  std::lock_guard lk(mu_);
  for (const auto& e : unread_)
    if (e.slot) e.slot->hold();
  for (const auto& slot : awaiting_) slot->hold();
}

bool KernelInput::awaiting() const {
  std::lock_guard lk(mu_);
  return !awaiting_.empty();
}

bool KernelInput::reply_due_within(std::chrono::milliseconds window) const {
  std::lock_guard lk(mu_);
  auto soon = Clock::now() + window;
  return std::any_of(awaiting_.begin(), awaiting_.end(), [&](const auto& slot) { return !slot->done() && slot->deadline() <= soon; });
}

void KernelInput::await_settle() {
  std::lock_guard lk(mu_);
  for (const auto& e : unread_)
    if (e.slot) e.slot->await_settle();
}

void KernelInput::settle_final() {
  std::lock_guard lk(mu_);
  settle_locked();
  final_ = true;
  for (const auto& e : unread_)
    if (e.slot) e.slot->not_delivered();
  unread_.clear();
  awaiting_.clear();
}

namespace {

// What /proc tells of the kernel's work: its state and the CPU time of all its threads.
struct ProcessSample {
  bool found = false;
  char state = 0;
  unsigned long long ticks = 0;
};

ProcessSample sample_process(int pid) {
  ProcessSample sample;
  if (pid <= 0) return sample;
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return sample;
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return sample;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &sample.state,
                  &utime, &stime) != 3)
    return sample;
  sample.found = true;
  sample.ticks = utime + stime;
  return sample;
}

enum class Verdict { AtWork, Stalled };

// Tells a kernel at work from a stalled one while frames lie in its input (KernelWatch).
class Liveness {
 public:
  Liveness(const KernelWatch& watch, const KernelWire& wire, KernelInput& input)
      : watch_(watch), wire_(wire), input_(input), last_sign_(Clock::now()) {}

  std::chrono::milliseconds check_every() const {
    return std::max(watch_.stall / 10, std::chrono::milliseconds(1));
  }

  Verdict look() {
    auto now = Clock::now();
    auto oldest = input_.settle();
    if (!oldest) {
      last_sign_ = now;
      return Verdict::AtWork;
    }
    if (seen_signs()) {
      last_sign_ = now;
      // Input left unread this long while the kernel works: its loop is held up, and so are the
      // answers of what it took. Frames taken at once say nothing of the kind.
      if (now - *oldest >= check_every()) input_.hold();
    }
    auto quiet = now - std::max(last_sign_, *oldest);
    if (quiet >= watch_.stall || now - *oldest >= 12 * watch_.stall) return Verdict::Stalled;
    return Verdict::AtWork;
  }

 private:
  // Whether the kernel showed work since the last look. A loop blocked on a slow disk waits in
  // state D; one that computes runs (R) and its CPU time grows; one that reads or writes moves
  // its pipes. A kernel that sleeps with its input unread shows none of these: its timers may
  // take a tick of CPU now and then, which is not counted.
  bool seen_signs() {
    bool sign = false;
    auto sample = sample_process(watch_.pid);
    if (sample.found) {
      sign = sample.state == 'R' || sample.state == 'D' || (seen_ && sample.ticks >= ticks_ + 2);
      ticks_ = sample.ticks;
      seen_ = true;
    }
    std::uint64_t out = wire_.frames_out.load(), taken = input_.taken();
    sign = sign || out != frames_out_ || taken != taken_;
    frames_out_ = out;
    taken_ = taken;
    return sign;
  }

  KernelWatch watch_;
  const KernelWire& wire_;
  KernelInput& input_;
  Clock::time_point last_sign_;
  bool seen_ = false;
  unsigned long long ticks_ = 0;
  std::uint64_t frames_out_ = 0, taken_ = 0;
};

enum class Written { Whole, Failed, Stalled };

// The input is non-blocking: a wait for room is a poll that looks at the kernel between waits, so
// a stalled kernel cannot hold the writer for ever.
Written write_watched(KernelInput& input, std::string_view bytes, Liveness& liveness) {
  while (!bytes.empty()) {
    ssize_t n = ::write(input.fd(), bytes.data(), bytes.size());
    if (n > 0) {
      input.wrote(static_cast<std::size_t>(n));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Written::Failed;
    pollfd p{input.fd(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(liveness.check_every().count()));
    if (ready < 0 && errno != EINTR) return Written::Failed;
    if (ready == 0 && liveness.look() == Verdict::Stalled) return Written::Stalled;
  }
  return Written::Whole;
}

Written put(KernelInput& input, QueuedFrame frame, Liveness& liveness) {
  input.entering(frame.bytes.size(), std::move(frame.slot));
  return write_watched(input, frame.bytes, liveness);
}

// Writes frames until the queue closes (Whole), a write fails, or the kernel stalls.
Written drain_into(FrameReceiver& frames, KernelInput& input, Liveness& liveness) {
  const auto check = liveness.check_every();
  for (;;) {
    if (liveness.look() == Verdict::Stalled) return Written::Stalled;
    bool unread = input.settle().has_value();
    // A command the kernel took is near the end of its wait: whether the kernel's loop still
    // reads is seen from a frame that has to be read.
    if (!unread && input.reply_due_within(2 * check)) {
      Written w = put(input, {std::string(kLivenessProbe), nullptr}, liveness);
      if (w != Written::Whole) return w;
      continue;
    }
    bool timed_out = false;
    std::optional<Clock::time_point> until;
    if (unread || input.awaiting()) until = Clock::now() + check;
    auto frame = frames.next_frame(until, timed_out);
    if (!frame) {
      if (timed_out) continue;
      return Written::Whole;
    }
    Written w = put(input, std::move(*frame), liveness);
    if (w != Written::Whole) return w;
  }
}

}  // namespace

void kernel_stdin_writer_thread(FrameReceiver receiver, std::shared_ptr<KernelInput> input,
                                std::shared_ptr<KernelWire> wire, KernelWatch watch, std::shared_ptr<KernelHealth> health) {
  int flags = ::fcntl(input->fd(), F_GETFL);
  if (flags >= 0) ::fcntl(input->fd(), F_SETFL, flags | O_NONBLOCK);
  Written ended;
  {
    Liveness liveness(watch, *wire, *input);
    FrameReceiver owned = std::move(receiver);
    ended = drain_into(owned, *input, liveness);
  }
  if (ended == Written::Stalled) {
    // Whatever it did not take waits to learn whether it ever will, until the kernel is gone.
    input->await_settle();
    wire->stopped_reading.store(true);
    if (health) health->failed(std::string(kKernelStoppedReading));
  }
  wire->alive.store(false);
}

}  // namespace velquin::agent_kernel
