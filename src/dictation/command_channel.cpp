/*
 * Passes commands between threads through one mutex-guarded queue. Counting senders under the same
 * mutex lets the receiver tell an empty queue from a closed channel, and the receiver's flag lets
 * send hand a command back instead of losing it.
 */
#include "dictation/dictation.h"

namespace velquin::dictation {

CommandChannel::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lk(shared_->mu);
  ++shared_->senders;
}

// Senders have no move, so moving one copies it; the count stays right because each copy is
// counted in and out.
CommandChannel::Sender::Sender(const Sender& other) : Sender(other.shared_) {}

CommandChannel::Sender::~Sender() {
  std::lock_guard lk(shared_->mu);
  if (--shared_->senders == 0) shared_->ready.notify_all();
}

std::optional<DictationCommand> CommandChannel::Sender::send(DictationCommand command) const {
  std::lock_guard lk(shared_->mu);
  if (!shared_->receiver_alive) return command;
  shared_->queue.push_back(std::move(command));
  shared_->ready.notify_one();
  return std::nullopt;
}

CommandChannel::Receiver::~Receiver() {
  if (!shared_) return;  // moved from
  std::lock_guard lk(shared_->mu);
  shared_->receiver_alive = false;
  shared_->queue.clear();
}

std::optional<DictationCommand> CommandChannel::Receiver::receive() {
  std::unique_lock lk(shared_->mu);
  shared_->ready.wait(lk, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
  // Commands queued before the last sender left are still delivered first.
  if (shared_->queue.empty()) return std::nullopt;
  DictationCommand next = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return next;
}

std::pair<CommandChannel::Sender, CommandChannel::Receiver> CommandChannel::open() {
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

}  // namespace velquin::dictation
