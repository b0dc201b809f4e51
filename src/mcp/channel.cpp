/*
 * Hands an outcome from ReplySender to ReplyReceiver through a shared ChannelCore, whose mutex
 * guards one value slot and the count of live senders. Senders fill the slot and signal cv; the
 * receiver empties it, or learns that no sender is left. Detached threads are started here too.
 */
#include <pthread.h>

#include <thread>

#include "mcp/transport.h"

namespace velquin::mcp {

ReplySender::ReplySender(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mu);
  ++core_->senders;
}

ReplySender::~ReplySender() {
  {
    std::lock_guard lock(core_->mu);
    --core_->senders;
  }
  core_->cv.notify_all();
}

void ReplySender::send(Result<Json> outcome) {
  {
    std::lock_guard lock(core_->mu);
    // An outcome not yet taken stays; a later one is dropped.
    if (core_->value) return;
    core_->value = std::move(outcome);
  }
  core_->cv.notify_all();
}

Received ReplyReceiver::wait_for(std::chrono::milliseconds limit, Result<Json>& out) {
  std::unique_lock lock(core_->mu);
  core_->cv.wait_for(lock, limit, [&] { return core_->value.has_value() || core_->senders == 0; });
  // The value is checked before the sender count, so an outcome sent just before the last sender
  // went is still delivered, not reported as Closed.
  if (core_->value) {
    out = std::move(*core_->value);
    core_->value.reset();
    return Received::Value;
  }
  return core_->senders == 0 ? Received::Closed : Received::Timeout;
}

std::optional<Received> ReplyReceiver::poll(Result<Json>& out) {
  std::lock_guard lock(core_->mu);
  if (core_->value) {
    out = std::move(*core_->value);
    core_->value.reset();
    return Received::Value;
  }
  if (core_->senders == 0) return Received::Closed;
  return std::nullopt;
}

Status start_named_thread(const char* name, std::function<void()> body) {
  try {
    // The name is captured as a bare pointer, so its characters must stay valid until the new
    // thread has read them.
    std::thread worker([name, body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    });
    worker.detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace velquin::mcp
