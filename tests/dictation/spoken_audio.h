// Speech for the recognizer tests: phrases spoken by espeak-ng, and the capture devices they are
// played through (a private PulseAudio server whose default source is the monitor of a null
// sink, or ALSA's file-backed device).
#pragma once

#include <optional>
#include <string>

#include "base/base.h"
#include "platform/process/process.h"
#include "support/support.h"

namespace velquin::testing {

// Speaks `text` into 16 kHz mono 16-bit audio with half a second of silence before and
// `trailing_s` after: a WAV file (for a player) and the same samples raw (for ALSA).
struct SpokenPhrase {
  fs::path wav;
  fs::path raw;
  double seconds = 0;  // the length of the whole file
};
Result<SpokenPhrase> speak(const fs::path& dir, std::string_view name, std::string_view text, double trailing_s = 0.8);

// A PulseAudio server of this test alone, on a socket in a temporary folder; PULSE_SERVER and
// the folders it reads point at it while it lives.
class PulseServer {
 public:
  // `with_source`: a null sink whose monitor is the default source; without it, no source at all.
  explicit PulseServer(bool with_source = true);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  bool running() const { return running_; }
  // Plays the file into the sink, at the pace of real time; returns once the player has started.
  Status play(const fs::path& wav);
  // Waits for the player to finish.
  void wait_played();

 private:
  TempDir dir_;
  std::optional<ScopedEnv> env_;
  platform::ChildProcess server_;
  std::optional<platform::ChildProcess> player_;
  bool running_ = false;
};

}  // namespace velquin::testing
