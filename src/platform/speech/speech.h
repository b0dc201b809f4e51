// Speech: the capture devices of the sound server and a continuous dictation recognizer that
// reports hypotheses while the user speaks and a result at the end of each phrase.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace velquin::platform {

// Error::code of a failure the user can act on; any other failure carries no code.
inline constexpr std::string_view kSpeechAccessDenied = "access_denied";      // no right to the microphone
inline constexpr std::string_view kSpeechPrivacyDisabled = "privacy_disabled";  // speech input switched off

// How a compilation, a result or a session ended.
enum class RecognitionStatus {
  Success = 0,
  TopicLanguageNotSupported = 1,
  GrammarLanguageMismatch = 2,
  GrammarCompilationFailure = 3,
  AudioQualityFailure = 4,
  UserCanceled = 5,
  Unknown = 6,
  TimeoutExceeded = 7,
  PauseLimitExceeded = 8,
  NetworkFailure = 9,
  MicrophoneUnavailable = 10,
};

struct CaptureDevice {
  std::string id;
  std::string label;
};

// What a running session reports, from a thread of its own. The handlers may run while the
// caller is in stop(); a Completed report is the session's last.
struct RecognitionHandlers {
  std::function<void(const std::string& text)> hypothesis;
  std::function<void(RecognitionStatus status, const std::string& text)> result;
  std::function<void(RecognitionStatus status)> completed;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // Loads what the language needs; a status other than Success names what is missing.
  virtual Result<RecognitionStatus> compile() = 0;
  // Speech-free time after which a session completes with TimeoutExceeded.
  virtual void set_silence_timeout(std::chrono::milliseconds timeout) = 0;
  // Starts listening on the default capture device.
  virtual Status start(RecognitionHandlers handlers) = 0;
  // Ends the session: the phrase being spoken is finished as a result, then Completed arrives.
  // Returns once the session has ended.
  virtual Status stop() = 0;
  virtual void close() = 0;
};

class SpeechPlatform {
 public:
  virtual ~SpeechPlatform() = default;
  // The id of the default capture device; none when there is no device.
  virtual Result<std::optional<std::string>> default_capture_id() = 0;
  // Every capture device the sound server knows, in its order.
  virtual Result<std::vector<CaptureDevice>> capture_devices() = 0;
  // Language tags ("en-US") with a recognition model installed.
  virtual Result<std::vector<std::string>> supported_languages() = 0;
  virtual Result<std::unique_ptr<SpeechRecognizer>> create_recognizer(std::string_view language) = 0;
};

// The recognizer of this system: pocketsphinx with its installed models, audio from PulseAudio
// (or PipeWire's server of the same protocol) where one answers, else ALSA's default device.
// Its libraries are mapped on first use.
std::shared_ptr<SpeechPlatform> make_system_speech_platform();

}  // namespace velquin::platform
