/*
 * Runs the dictation worker, which takes commands one at a time and keeps at most one speech
 * session. dictation_session_loop passes each command to SessionLoop, whose start opens a session
 * in steps and whose stop releases it. Recognized text and the end of a session arrive through
 * handlers that share two flags with the worker. A session that ended by itself stays in current_
 * with running false until the next start, stop or shutdown releases it.
 */
#include "dictation/dictation.h"

namespace velquin::dictation {

namespace {

using platform::RecognitionStatus;

// What the session's handlers share with the worker: `running` is cleared by the Completed
// report; `quiet` silences the handlers once the worker itself is going away.
struct SessionFlags {
  std::atomic<bool> running{true};
  std::atomic<bool> quiet{false};
};

// The handlers hold their own reference to the flags, so a late report can still read them after
// the session is gone. They hold a plain reference to the shell, which must outlive them.
struct DictationSession {
  std::unique_ptr<platform::SpeechRecognizer> recognizer;
  std::shared_ptr<SessionFlags> flags;
};

void release_dictation_session(DictationSession& session) {
  // A session that has already completed is not stopped again, just closed.
  if (session.flags->running.load()) (void)session.recognizer->stop();
  session.recognizer->close();
  session.recognizer.reset();
}

// Tells two kinds of false apart: failure is set when the list could not be read and stays a
// success when no tag fits.
bool language_supported(platform::SpeechPlatform& speech, std::string_view language, Status& failure) {
  auto tags = speech.supported_languages();
  if (!tags) {
    failure = fail(tags.error());
    return false;
  }
  std::string wanted = to_lower_ascii(language);
  // Regions are ignored: "en-US" becomes "en", which also fits an installed "en-GB".
  std::string primary = wanted.substr(0, wanted.find('-'));
  for (const auto& tag : *tags) {
    std::string lower = to_lower_ascii(tag);
    if (lower.size() >= 2 && lower.starts_with(primary)) return true;
  }
  return false;
}

platform::RecognitionHandlers session_handlers(platform::Shell& shell, const std::shared_ptr<SessionFlags>& flags) {
  platform::RecognitionHandlers handlers;
  handlers.hypothesis = [&shell, flags](const std::string& text) {
    if (!flags->quiet) emit_dictation_event(shell, Json{{"type", "partial"}, {"text", text}});
  };
  handlers.result = [&shell, flags](RecognitionStatus status, const std::string& text) {
    if (flags->quiet || status != RecognitionStatus::Success || trim_unicode(text).empty()) return;
    emit_dictation_event(shell, Json{{"type", "final"}, {"text", text}});
  };
  handlers.completed = [&shell, flags](RecognitionStatus status) {
    // Cleared even when quiet, and before the events go out, so a start sent in answer to
    // "stopped" finds the session ended.
    flags->running.exchange(false);
    if (flags->quiet) return;
    if (auto code = recognition_status_error(status)) emit_dictation_error(shell, *code);
    emit_dictation_status(shell, "stopped");
  };
  return handlers;
}

// The steps of a start after "starting" and the device check; the session, or the error message.
Result<std::unique_ptr<DictationSession>> open_session(platform::Shell& shell, platform::SpeechPlatform& speech,
                                      const DictationSettings& settings, const std::string& language) {
  Status failure;
  if (!language_supported(speech, language, failure))
    return fail(failure ? std::string("language_pack_missing") : dictation_error_code(failure.error()));
  auto recognizer = speech.create_recognizer(language);
  if (!recognizer) return fail(dictation_error_code(recognizer.error()));
  // The running flag is true from here, before start is called, so a Completed report that comes
  // during start is not overwritten.
  auto session = std::make_unique<DictationSession>(std::move(*recognizer), std::make_shared<SessionFlags>());
  auto compiled = session->recognizer->compile();
  if (!compiled) return fail(dictation_error_code(compiled.error()));
  // Compiling can return normally and still carry a failing status, so both are checked.
  if (auto code = recognition_status_error(*compiled)) return fail(*code);
  session->recognizer->set_silence_timeout(settings.silence_timeout);
  if (auto started = session->recognizer->start(session_handlers(shell, session->flags)); !started)
    return fail(dictation_error_code(started.error()));
  return session;
}

class SessionLoop {
 public:
  SessionLoop(platform::Shell& shell, platform::SpeechPlatform& speech, DictationSettings settings)
      : shell_(shell), speech_(speech), settings_(settings) {}

  void on(const StopCommand&) {
    auto session = std::move(current_);
    if (!session) return emit_dictation_status(shell_, "stopped");
    // Read before the release: stopping may clear the flag through Completed, and a later read
    // would then send "stopped" twice.
    bool was_running = session->flags->running.load();
    release_dictation_session(*session);
    // A running session reports "stopped" itself, from its Completed report.
    if (!was_running) emit_dictation_status(shell_, "stopped");
  }

  void on(const DevicesCommand&) {
    Json list = Json::array();
    auto device = default_capture_device(speech_);
    // The page gets an empty list both for a failure and for a missing device; the failure is also
    // logged.
    if (!device) dictation_bridge_log(fmt::format("devices: {}", device.error().message), settings_.log_rotate_above);
    else if (*device) list.push_back(Json{{"deviceId", (*device)->id}, {"label", (*device)->label}});
    emit_dictation_event(shell_, Json{{"type", "devices"}, {"devices", list}});
  }

  void on(const StartCommand& start) {
    if (current_ && current_->flags->running.load()) return;
    if (current_) {
      release_dictation_session(*current_);
      current_.reset();
    }
    emit_dictation_status(shell_, "starting");
    if (start.device_id) {
      auto device = default_capture_device(speech_);
      // Just a notice: the requested id is not passed to open_session, so the session starts the
      // same way with or without it.
      if (!device || !*device || (*device)->id != *start.device_id) emit_dictation_status(shell_, "input_device_fallback");
    }
    auto session = open_session(shell_, speech_, settings_, start.language);
    if (!session) {
      emit_dictation_error(shell_, session.error().message);
      return emit_dictation_status(shell_, "stopped");
    }
    current_ = std::move(*session);
    emit_dictation_status(shell_, "listening");
  }

  // The channel has ended: the session goes without a word.
  void finish() {
    if (!current_) return;
    // Set before the release, because stopping may trigger Completed, which would otherwise send
    // events.
    current_->flags->quiet = true;
    release_dictation_session(*current_);
    current_.reset();
  }

 private:
  platform::Shell& shell_;
  platform::SpeechPlatform& speech_;
  DictationSettings settings_;
  std::unique_ptr<DictationSession> current_;
};

}  // namespace

Result<std::optional<platform::CaptureDevice>> default_capture_device(platform::SpeechPlatform& speech) {
  auto id = VQ_TRY(speech.default_capture_id());
  if (!id || id->empty()) return std::optional<platform::CaptureDevice>();
  auto devices = VQ_TRY(speech.capture_devices());
  for (const auto& device : devices)
    if (device.id == *id)
      return std::optional<platform::CaptureDevice>(
          platform::CaptureDevice{*id, device.label.empty() ? std::string(kDefaultDeviceLabel) : device.label});
  // A default id missing from the list still counts as a device, under the default label.
  return std::optional<platform::CaptureDevice>(platform::CaptureDevice{*id, std::string(kDefaultDeviceLabel)});
}

std::string dictation_error_code(const Error& error) {
  if (error.code == platform::kSpeechPrivacyDisabled) return "speech_privacy_disabled";
  if (error.code == platform::kSpeechAccessDenied) return "microphone_not_authorized";
  return "audio_start_failed: " + error.message;
}

std::optional<std::string> recognition_status_error(RecognitionStatus status) {
  // There is no default case, so a value not listed here also ends at "recognizer_unavailable".
  switch (status) {
    case RecognitionStatus::Success:
    case RecognitionStatus::UserCanceled:
    case RecognitionStatus::TimeoutExceeded:
    case RecognitionStatus::PauseLimitExceeded:
      return std::nullopt;
    case RecognitionStatus::TopicLanguageNotSupported:
    case RecognitionStatus::GrammarLanguageMismatch:
      return "language_pack_missing";
    case RecognitionStatus::AudioQualityFailure:
      return "audio_quality_failure";
    case RecognitionStatus::NetworkFailure:
      return "speech_network_failure";
    case RecognitionStatus::MicrophoneUnavailable:
      return "microphone_unavailable";
    case RecognitionStatus::GrammarCompilationFailure:
    case RecognitionStatus::Unknown:
      break;
  }
  return "recognizer_unavailable";
}

void dictation_session_loop(platform::Shell& shell, platform::SpeechPlatform& speech, DictationSettings settings,
                            CommandChannel::Receiver receiver) {
  // The loop object and its session belong to this thread alone, so they need no lock. The
  // receiver is destroyed on return, after finish, and from then on send gives commands back.
  SessionLoop loop(shell, speech, settings);
  while (auto command = receiver.receive()) std::visit([&](const auto& c) { loop.on(c); }, *command);
  loop.finish();
}

}  // namespace velquin::dictation
