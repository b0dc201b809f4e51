// Dictation and the response-notification commands. Dictation runs on one worker thread,
// "velquin-dictation": the commands only hand it a command, and everything it then learns (the
// device, its state, recognized text, failures) reaches the page as "dictation-event" events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"
#include "platform/speech/speech.h"

namespace velquin::dictation {

// The language a session listens for when the page names none.
inline constexpr std::string_view kDefaultLanguage = "ru-RU";
inline constexpr std::string_view kDefaultDeviceLabel = "Микрофон по умолчанию";

struct DevicesCommand {};
struct StartCommand {
  std::optional<std::string> device_id;
  std::string language{kDefaultLanguage};
};
struct StopCommand {};
using DictationCommand = std::variant<DevicesCommand, StartCommand, StopCommand>;

// The worker's command channel: first in, first out, any number of senders and one receiver.
// The receiver sees the end once no sender is left; a sender sees it once the receiver is gone.
class CommandChannel {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<DictationCommand> queue;
    int senders = 0;
    bool receiver_alive = true;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // The command back when the receiver is gone.
    std::optional<DictationCommand> send(DictationCommand command) const;

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) = default;
    ~Receiver();
    // Waits for the next command; none once no sender is left.
    std::optional<DictationCommand> receive();

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> open();
};

struct DictationSettings {
  // A session that hears no speech for this long ends by itself.
  std::chrono::milliseconds silence_timeout{std::chrono::minutes(10)};
  // The bridge log moves aside to ".1" past this size.
  std::uintmax_t log_rotate_above = 2 * 1024 * 1024;
};

struct DictationState {
  DictationState();
  // Closes the channel and waits for the worker: it reports through the shell, which may go next.
  ~DictationState();
  DictationState(const DictationState&) = delete;
  DictationState& operator=(const DictationState&) = delete;
  std::shared_ptr<platform::SpeechPlatform> speech;
  DictationSettings settings;
  // The sending end of the worker's channel; empty until the first command starts the worker.
  Guarded<std::optional<CommandChannel::Sender>> sender;
  // The worker on that channel; only touched under `sender`'s lock.
  std::thread worker;
  // Bumped by every worker that starts; tests read it to see a restart.
  std::atomic<int> workers_started{0};
};

// ---------------------------------------------------------------------------------------------
// Events and the bridge log

// Sent as "dictation-event" and then as "dictation://event", with the same payload.
void emit_dictation_event(platform::Shell& shell, const Json& payload);
void emit_dictation_status(platform::Shell& shell, std::string_view state);
// Also writes "error: <message>" to the bridge log.
void emit_dictation_error(platform::Shell& shell, std::string_view message);
// One line "[<unix seconds>] <entry>" in velquin-dictation-bridge.log; failures are silent.
void dictation_bridge_log(std::string_view entry, std::uintmax_t rotate_above = DictationSettings{}.log_rotate_above);
// "None", or "Some(\"<id>\")" with quotes, backslashes and control characters escaped.
std::string quoted_device(const std::optional<std::string>& device_id);

// ---------------------------------------------------------------------------------------------
// The worker

// The default device with its label, none when there is none, or the platform's error.
Result<std::optional<platform::CaptureDevice>> default_capture_device(platform::SpeechPlatform& speech);
// The error event's message for a platform failure.
std::string dictation_error_code(const Error& error);
// The error of a compilation or session status; none for the statuses that end without one.
std::optional<std::string> recognition_status_error(platform::RecognitionStatus status);
// Takes commands until the channel ends; at most one session at a time.
void dictation_session_loop(platform::Shell& shell, platform::SpeechPlatform& speech, DictationSettings settings,
                            CommandChannel::Receiver receiver);

// ---------------------------------------------------------------------------------------------
// Commands

// Hands the command to the worker, starting one when there is none or it has ended.
Status dictation_send_command(platform::Shell& shell, DictationState& state, DictationCommand command);
// Blank device ids count as none; writes the bridge log entry, then sends Start.
Status dictation_start(platform::Shell& shell, DictationState& state, const std::optional<std::string>& device_id,
                       const std::optional<std::string>& language);

void register_dictation_commands(commands::CommandTable& table);
// The response-notification commands. On Linux the page shows those notifications through the
// shell's notification plugin, so the commands only tell it so.
void register_response_notification_commands(commands::CommandTable& table);

}  // namespace velquin::dictation
