// Dictation from spoken audio, end to end: the worker, the system's recognizer (pocketsphinx with
// its English model) and a capture device that plays phrases spoken by espeak-ng.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dictation/dictation.h"
#include "dictation/spoken_audio.h"
#include "support/support.h"

namespace velquin::dictation {
namespace {

// Members are destroyed in reverse order, so state_ and shell_ go before env_ and dir_: the
// session state is gone before the environment and the folder it used.
class SpokenDictation : public ::testing::Test {
 protected:
  // Three seconds of silence end a session, which the ALSA test relies on to see stopped without
  // sending a stop command.
  SpokenDictation() { state_.settings.silence_timeout = std::chrono::seconds(3); }

  // Indices into this list count dictation events only, so comparing two of them compares their
  // order of arrival.
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell_.events())
      if (name == "dictation-event") out.push_back(payload);
    return out;
  }
  // Waits until an event matches; the index of the first that does, or -1.
  int wait_for(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = std::chrono::seconds(60),
               std::size_t from = 0) {
    // The deadline is checked after a scan, so a limit of zero still looks once at what has
    // already arrived; tests use that to show that an event did not come.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto all = payloads();
      for (std::size_t i = from; i < all.size(); ++i)
        if (match(all[i])) return static_cast<int>(i);
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static std::function<bool(const Json&)> is(std::string type, std::string field = "", std::string value = "") {
    // Captures by value because the strings are parameters and are gone when the predicate runs.
    // An empty field matches on the type alone, and an absent field reads as an empty string.
    return [=](const Json& e) { return e.value("type", "") == type && (field.empty() || e.value(field, "") == value); };
  }
  std::string finals() const {
    std::string text;
    for (const auto& e : payloads())
      if (e["type"] == "final") text += e["text"].get<std::string>() + " ";
    return text;
  }
  void start_listening(const char* language = "en-US") {
    ASSERT_TRUE(dictation_start(shell_, state_, std::nullopt, std::string(language)));
    ASSERT_GE(wait_for(is("status", "state", "listening")), 0) << dump();
  }
  std::string dump() const {
    std::string out;
    for (const auto& e : payloads()) out += e.dump() + "\n";
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_{{"XDG_DATA_HOME", (dir_ / "data").string()}, {"VELQUIN_SPEECH_MODELS", std::nullopt}};
  testing::FakeShell shell_;
  DictationState state_;
};

TEST_F(SpokenDictation, FindsTheSpokenWordsWithPartialResultsFirst) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.running());
  auto phrase = testing::speak(dir_.path(), "home", "i want to go home");
  ASSERT_TRUE(phrase) << phrase.error().message;
  start_listening();
  ASSERT_TRUE(pulse.play(phrase->wav));
  int final_at = wait_for(is("final"));
  ASSERT_GE(final_at, 0) << dump();
  // Searching again from the start finds the first partial, which must precede the first final.
  int partial_at = wait_for(is("partial"));
  EXPECT_GE(partial_at, 0);
  EXPECT_LT(partial_at, final_at) << dump();
  // Single words are looked for instead of the whole phrase, so a differing word elsewhere does
  // not fail the test.
  EXPECT_NE(finals().find("want"), std::string::npos) << dump();
  EXPECT_NE(finals().find("go"), std::string::npos) << dump();

  ASSERT_TRUE(dictation_send_command(shell_, state_, StopCommand{}));
  EXPECT_GE(wait_for(is("status", "state", "stopped")), 0) << dump();
}

TEST_F(SpokenDictation, AStopMidPhraseEndsTheSessionWithWhatWasHeard) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.running());
  auto phrase = testing::speak(dir_.path(), "long",
                               "the weather is nice today and i want to go home before the rain starts again tonight");
  ASSERT_TRUE(phrase) << phrase.error().message;
  start_listening();
  ASSERT_TRUE(pulse.play(phrase->wav));
  // A partial result shows that speech has been heard before the stop is sent.
  ASSERT_GE(wait_for(is("partial")), 0) << dump();
  ASSERT_TRUE(dictation_send_command(shell_, state_, StopCommand{}));
  int stopped = wait_for(is("status", "state", "stopped"), std::chrono::seconds(10));
  ASSERT_GE(stopped, 0) << dump();
  // Lets the rest of the phrase play out, so that late results would have had the chance to
  // arrive.
  pulse.wait_played();
  // The phrase went on after the stop; nothing of it arrives once "stopped" has.
  ASSERT_TRUE(dictation_send_command(shell_, state_, DevicesCommand{}));
  int devices = wait_for(is("devices"));
  ASSERT_GT(devices, stopped);
  // The devices answer closes the window: with stopped at 7 and devices at 8 the loop has nothing
  // to report, with devices at 10 it reports events 8 and 9.
  for (int i = stopped + 1; i < devices; ++i) ADD_FAILURE() << "after the stop: " << payloads()[i].dump();
  // What was heard before the stop is not lost: it came as a final result.
  int final_at = wait_for(is("final"), std::chrono::seconds(1));
  EXPECT_GE(final_at, 0) << dump();
  EXPECT_LT(final_at, stopped);
}

TEST_F(SpokenDictation, TheSoundServersDeviceOrNone) {
  {
    // The braces end this server and its environment before the second server sets its own.
    testing::PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ASSERT_TRUE(dictation_send_command(shell_, state_, DevicesCommand{}));
    int at = wait_for(is("devices"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(payloads()[at]["devices"],
              Json::parse(R"([{"deviceId":"speaker.monitor","label":"Monitor of Test-Speaker"}])"));
  }
  testing::PulseServer silent(false);
  ASSERT_TRUE(silent.running());
  // The first server's devices event is still in the list, so the search starts behind it; from 0
  // it would find the old answer.
  std::size_t before = payloads().size();
  ASSERT_TRUE(dictation_send_command(shell_, state_, DevicesCommand{}));
  int none = wait_for(is("devices"), std::chrono::seconds(60), before);
  ASSERT_GE(none, 0);
  EXPECT_EQ(payloads()[none]["devices"], Json::array());

  ASSERT_TRUE(dictation_start(shell_, state_, std::nullopt, std::string("en-US")));
  int error = wait_for(is("error"));
  ASSERT_GE(error, 0) << dump();
  EXPECT_TRUE(payloads()[error]["message"].get<std::string>().starts_with("audio_start_failed: ")) << dump();
  EXPECT_GE(wait_for(is("status", "state", "stopped")), error);
}

TEST_F(SpokenDictation, ALanguageWithoutAModelIsMissing) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.running());
  ASSERT_TRUE(dictation_start(shell_, state_, std::nullopt, std::string("ru-RU")));
  EXPECT_GE(wait_for(is("error", "message", "language_pack_missing")), 0) << dump();
  EXPECT_GE(wait_for(is("status", "state", "stopped")), 0);
  // Checked after stopped has arrived, so a single look is enough to tell that listening was not
  // announced.
  EXPECT_EQ(wait_for(is("status", "state", "listening"), std::chrono::seconds(0)), -1);
}

// Without a sound server the recognizer reads ALSA's default device, here a file-backed one: the
// file's audio arrives faster than real time, then silence, which ends the session by itself.
TEST_F(SpokenDictation, ReadsAFileBackedAlsaDevice) {
  auto phrase = testing::speak(dir_.path(), "alsa", "i want to go home");
  ASSERT_TRUE(phrase) << phrase.error().message;
  fs::path home = dir_ / "home";
  fs::create_directories(home);
  // ALSA reads .asoundrc from HOME. Its file plugin takes captured samples from infile and drops
  // played ones into /dev/null; the format is raw, so the file must be the one without a WAV
  // header.
  std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                    << "  infile \"" << phrase->raw.string() << "\"\n  format \"raw\"\n}\n";
  // No socket exists at this path, so a connection to a sound server fails and ALSA is left.
  testing::ScopedEnv env{{"HOME", home.string()}, {"PULSE_SERVER", "unix:" + (dir_ / "no-server").string()}};

  start_listening();
  EXPECT_GE(wait_for(is("status", "state", "stopped")), 0) << dump();  // the silence ended it
  EXPECT_EQ(wait_for(is("error"), std::chrono::seconds(0)), -1) << dump();
  EXPECT_NE(finals().find("want"), std::string::npos) << dump();
  EXPECT_LT(wait_for(is("partial")), wait_for(is("final")));
}

}  // namespace
}  // namespace velquin::dictation
