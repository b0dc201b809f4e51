/*
 * Turns page commands into messages for one worker thread and owns that thread's life.
 * dictation_send_command holds the sender's lock while it hands over a command or, for the first
 * one or after the worker has ended, gets a new worker from start_worker. Success means the
 * command was queued; results come later as events. On shutdown the channel is closed before the
 * thread is joined.
 */
#include <pthread.h>

#include <thread>

#include "dictation/dictation.h"

namespace velquin::dictation {

namespace {

// Starts a worker on a new channel (called under the sender's lock, after the last worker has
// ended); the sender, or the system's text when no thread can be made.
Result<CommandChannel::Sender> start_worker(platform::Shell& shell, DictationState& state) {
  // The join runs under the sender's lock, so the worker must not take that lock on its way out,
  // or both would wait forever. It can't be skipped: assigning to a joinable std::thread ends the
  // program.
  if (state.worker.joinable()) state.worker.join();
  auto [sender, receiver] = CommandChannel::open();
  try {
    state.worker = std::thread([&shell, speech = state.speech, settings = state.settings,
                                receiver = std::move(receiver)]() mutable {
      dictation_session_loop(shell, *speech, settings, std::move(receiver));
    });
    pthread_setname_np(state.worker.native_handle(), "velquin-dictation");
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  state.workers_started.fetch_add(1);
  return sender;
}

}  // namespace

DictationState::DictationState() : speech(platform::make_system_speech_platform()) {}

DictationState::~DictationState() {
  std::thread ending;
  {
    auto lock = sender.lock();
    lock->reset();  // even after a failed holder: the worker must see its channel close
    // Moved out so that the join runs without the lock. Joining before the reset would not end, as
    // the worker waits while a sender remains.
    ending = std::move(worker);
  }
  if (ending.joinable()) ending.join();
}

Status dictation_send_command(platform::Shell& shell, DictationState& state, DictationCommand command) {
  auto lock = state.sender.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  if (*lock) {
    auto returned = (*lock)->send(std::move(command));
    if (!returned) return {};
    command = std::move(*returned);  // the worker has ended: a new one takes the command
  }
  auto sender = VQ_TRY(start_worker(shell, state));
  if (sender.send(std::move(command))) return fail(std::string("Диктовка недоступна"));
  // Stored after a successful send; on failure the local sender goes instead, which closes the new
  // channel.
  lock->emplace(std::move(sender));
  return {};
}

Status dictation_start(platform::Shell& shell, DictationState& state, const std::optional<std::string>& device_id,
                       const std::optional<std::string>& language) {
  std::optional<std::string> device;
  // The trim just decides whether the id is blank: " mic " is passed on with its spaces, while the
  // language below is sent trimmed.
  if (device_id && !trim_unicode(*device_id).empty()) device = device_id;
  dictation_bridge_log(fmt::format("dictation_start, device: {}", quoted_device(device)), state.settings.log_rotate_above);
  StartCommand start{device, std::string(kDefaultLanguage)};
  if (language && !trim(*language).empty()) start.language = trim(*language);
  return dictation_send_command(shell, state, start);
}

void register_dictation_commands(commands::CommandTable& table) {
  table.on("dictation_devices", [](commands::Call& c) -> Result<Json> {
    VQ_TRY_STATUS(dictation_send_command(c.shell(), c.state<DictationState>(), DevicesCommand{}));
    return Json(nullptr);
  });
  table.on("dictation_start", [](commands::Call& c) -> Result<Json> {
    VQ_TRY_STATUS(dictation_start(c.shell(), c.state<DictationState>(), c.opt_text("deviceId"), c.opt_text("language")));
    return Json(nullptr);
  });
  table.on("dictation_stop", [](commands::Call& c) -> Result<Json> {
    VQ_TRY_STATUS(dictation_send_command(c.shell(), c.state<DictationState>(), StopCommand{}));
    return Json(nullptr);
  });
}

}  // namespace velquin::dictation
