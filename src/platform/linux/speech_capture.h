// Audio for the recognizer: 16 kHz mono 16-bit samples from the default capture device, through
// the PulseAudio protocol where a server answers (PipeWire speaks it too), else through ALSA.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/speech/speech.h"

namespace velquin::platform {

inline constexpr unsigned kSpeechSampleRate = 16000;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills the whole buffer, waiting for the device as long as it takes; an error ends the source.
  virtual Status read(std::span<std::int16_t> samples) = 0;
};

// The default capture device of the sound server; none when it has none.
Result<std::optional<std::string>> default_capture_id_now();
Result<std::vector<CaptureDevice>> capture_devices_now();
// Opens the default capture device for reading.
Result<std::unique_ptr<AudioSource>> open_default_capture();

}  // namespace velquin::platform
