// The dictation worker and its commands over a scripted speech platform: which events each
// command brings in each state, how failures are named, and the worker's restart.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/dictation.h"
#include "support/support.h"

namespace velquin::dictation {
namespace {

using platform::RecognitionStatus;

// What the scripted platform does, and what it saw.
struct ScriptData {
  // The defaults describe a machine where everything works: the default microphone is listed, a
  // Russian model is present and loading succeeds. A test changes just the value whose failure it
  // is about.
  Result<std::optional<std::string>> default_id = std::optional<std::string>("mic-1");
  Result<std::vector<platform::CaptureDevice>> devices = std::vector<platform::CaptureDevice>{{"mic-1", "USB Mic"}};
  std::vector<std::string> languages{"ru-RU"};
  Result<RecognitionStatus> compiled = RecognitionStatus::Success;
  Status start_result;
  // What the recognizer reports through its completed handler when it is stopped.
  RecognitionStatus stop_status = RecognitionStatus::Success;
  // The handlers of the latest successful start. Tests copy them and call them in place of a
  // speech engine.
  platform::RecognitionHandlers handlers;
  std::vector<std::string> languages_asked;
  int stops = 0, closes = 0, lookups = 0;
  std::chrono::milliseconds silence{0};
};
struct Script : ScriptData {
  // Guards the handlers, the counters and the list of languages, which the worker's thread writes.
  // It sits outside ScriptData because a mutex cannot be assigned, and reset works by assigning
  // that base. Reset does not take the lock, so it belongs between commands, when the worker has
  // nothing left to do.
  std::mutex mu;
  // Back to the defaults, as a new script.
  void reset() { static_cast<ScriptData&>(*this) = ScriptData{}; }
};

// A recognizer that never hears anything by itself: it answers from the script and counts the
// calls made to it. Speech is produced by a test calling the stored handlers.
class ScriptedRecognizer final : public platform::SpeechRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<RecognitionStatus> compile() override { return s_->compiled; }
  void set_silence_timeout(std::chrono::milliseconds t) override { s_->silence = t; }
  Status start(platform::RecognitionHandlers h) override {
    // A scripted failure returns before the handlers are stored, so a session that failed to start
    // can report nothing.
    if (!s_->start_result) return s_->start_result;
    std::lock_guard lk(s_->mu);
    s_->handlers = std::move(h);
    return {};
  }
  // Reports completion on the calling thread, before it returns. The handler is copied under the
  // lock and called after the lock is released, because it may lead back into close, which takes
  // the same mutex and would deadlock.
  Status stop() override {
    platform::RecognitionHandlers h;
    {
      std::lock_guard lk(s_->mu);
      ++s_->stops;
      h = s_->handlers;
    }
    if (h.completed) h.completed(s_->stop_status);
    return {};
  }
  void close() override {
    std::lock_guard lk(s_->mu);
    ++s_->closes;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedSpeech final : public platform::SpeechPlatform {
 public:
  explicit ScriptedSpeech(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::optional<std::string>> default_capture_id() override {
    std::lock_guard lk(s_->mu);
    // Counted so that a test can show that a plain start does not look the device up.
    ++s_->lookups;
    return s_->default_id;
  }
  Result<std::vector<platform::CaptureDevice>> capture_devices() override { return s_->devices; }
  Result<std::vector<std::string>> supported_languages() override { return s_->languages; }
  // Every call gives a new recognizer over the same script, so the counters add up over sessions.
  // The language is recorded exactly as the worker asked for it.
  Result<std::unique_ptr<platform::SpeechRecognizer>> create_recognizer(std::string_view language) override {
    std::lock_guard lk(s_->mu);
    s_->languages_asked.emplace_back(language);
    return std::unique_ptr<platform::SpeechRecognizer>(std::make_unique<ScriptedRecognizer>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

// Runs the real worker thread against the scripted platform and a shell that records events.
// Commands return as soon as they are handed over, so tests learn the outcome from the events,
// either by waiting for a count with wait_for or by draining the queue with settle.
class Dictation : public ::testing::Test {
 protected:
  Dictation() {
    state_.speech = std::make_shared<ScriptedSpeech>(script_);
    // An odd value that is unlikely to be a default, so finding it in the script proves that the
    // setting was passed on.
    state_.settings.silence_timeout = std::chrono::milliseconds(1234);
  }

  // The payloads of "dictation-event", checking each came again as "dictation://event".
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    auto events = shell_.events();
    // Each payload is sent twice in a row under two names. The loop picks out the first name and
    // checks that its twin follows directly with the same payload; the twin itself is then skipped
    // by the name test.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].first != "dictation-event") continue;
      if (i + 1 == events.size()) break;  // its second name is still on the way
      EXPECT_EQ(events[i + 1].first, "dictation://event");
      EXPECT_EQ(events[i + 1].second, events[i].second);
      out.push_back(events[i].second);
    }
    return out;
  }
  // Waits until `n` payloads have come (the worker answers on its own thread).
  std::vector<Json> wait_for(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the time runs out, whatever has come is returned and the caller's comparison fails, so a
    // stuck worker does not hang the test.
    while (payloads().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return payloads();
  }
  // Sends a Devices command and waits for its answer: every command before it has been handled.
  // The events since the last answer to a Devices command, without the new answer.
  std::vector<Json> settle() {
    auto is_devices = [](const Json& e) { return e.value("type", "") == "devices"; };
    auto all = payloads();
    auto last = std::find_if(all.rbegin(), all.rend(), is_devices);
    // The number of events up to and including the last devices answer, or 0 if there was none.
    // With devices, starting, listening the reverse search stops at the first entry, so this is 1;
    // the new answer lands at index 3 and the two events between them are returned.
    auto from = static_cast<long>(all.rend() - last);
    // This adds a device lookup of its own, which tests that count lookups must allow for.
    EXPECT_TRUE(dictation_send_command(shell_, state_, DevicesCommand{}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      all = payloads();
      auto answer = std::find_if(all.begin() + std::min(from, static_cast<long>(all.size())), all.end(), is_devices);
      if (answer != all.end()) return std::vector<Json>(all.begin() + from, answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no answer to the Devices command";
    return {};
  }
  // A true result means just that the command was taken. A microphone or model that fails shows up
  // later as events.
  Status start(std::optional<std::string> device = {}, std::optional<std::string> language = {}) {
    return dictation_start(shell_, state_, device, language);
  }
  Status stop() { return dictation_send_command(shell_, state_, StopCommand{}); }
  static Json status(const char* state) { return Json{{"type", "status"}, {"state", state}}; }
  static Json error(const std::string& message) { return Json{{"type", "error"}, {"message", message}}; }

  testing::TempDir home_;
  // Sends the bridge log into the temporary folder, away from the user's own data.
  testing::ScopedEnv env_{{"XDG_DATA_HOME", (home_ / "data").string()}};
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  testing::FakeShell shell_;
  // Declared last so that it is destroyed first: its worker ends while the shell, the script and
  // the environment it uses still exist.
  DictationState state_;
};

TEST_F(Dictation, AStartListensAndAStopEndsTheSession) {
  ASSERT_TRUE(start());
  EXPECT_EQ(settle(), (std::vector<Json>{status("starting"), status("listening")}));
  // No language was given, so the recognizer was asked for Russian.
  EXPECT_EQ(script_->languages_asked, std::vector<std::string>{"ru-RU"});
  EXPECT_EQ(script_->silence, std::chrono::milliseconds(1234));
  EXPECT_EQ(script_->lookups, 1);  // only the Devices command looked the device up

  // A start while listening changes nothing.
  ASSERT_TRUE(start());
  EXPECT_EQ(settle(), std::vector<Json>{});

  ASSERT_TRUE(stop());
  EXPECT_EQ(settle(), std::vector<Json>{status("stopped")});  // from the Completed report
  EXPECT_EQ(script_->stops, 1);
  EXPECT_EQ(script_->closes, 1);

  // A second stop finds no session and answers at once.
  ASSERT_TRUE(stop());
  EXPECT_EQ(settle(), std::vector<Json>{status("stopped")});
  // Five of the test's own and settle's commands or more went through, all handled by the one
  // worker.
  EXPECT_EQ(state_.workers_started.load(), 1);
}

TEST_F(Dictation, HypothesesAndResultsBecomePartialAndFinalEvents) {
  ASSERT_TRUE(start());
  settle();
  platform::RecognitionHandlers h;
  {
    // The worker stored the handlers on its own thread, so they are copied under the lock and
    // called after it is released.
    std::lock_guard lk(script_->mu);
    h = script_->handlers;
  }
  h.hypothesis("");
  h.hypothesis("hello");
  // Final results are filtered and partial ones are not: the empty hypothesis above gets through,
  // while a blank result and one without a success status are dropped. The test for blanks does
  // not trim what is sent on, so " hello world " keeps its spaces.
  h.result(RecognitionStatus::Success, "  ");
  h.result(RecognitionStatus::Unknown, "dropped");
  h.result(RecognitionStatus::Success, " hello world ");
  EXPECT_EQ(settle(), (std::vector<Json>{{{"type", "partial"}, {"text", ""}},
                                          {{"type", "partial"}, {"text", "hello"}},
                                          {{"type", "final"}, {"text", " hello world "}}}));

  // A session that completes by itself: an error status is named, silence is not.
  h.completed(RecognitionStatus::TimeoutExceeded);
  EXPECT_EQ(settle(), std::vector<Json>{status("stopped")});
  // After the end a new start runs, the old session closed without an event.
  ASSERT_TRUE(start());
  EXPECT_EQ(settle(), (std::vector<Json>{status("starting"), status("listening")}));
  EXPECT_EQ(script_->closes, 1);
  {
    // The new session has its own handlers. The copy from before still belongs to the session that
    // ended, so it has to be fetched again.
    std::lock_guard lk(script_->mu);
    h = script_->handlers;
  }
  h.completed(RecognitionStatus::MicrophoneUnavailable);
  // The error comes before "stopped", so a listener knows the reason by the time the session is
  // over.
  EXPECT_EQ(settle(), (std::vector<Json>{error("microphone_unavailable"), status("stopped")}));
  // A stop after the session completed still answers "stopped".
  ASSERT_TRUE(stop());
  EXPECT_EQ(settle(), std::vector<Json>{status("stopped")});
}

TEST_F(Dictation, FailedStartsAreNamed) {
  struct Case {
    const char* name;
    std::function<void(Script&)> arrange;
    std::string message;
  };
  // Access and privacy failures are told apart by the error's code, and their own message is not
  // passed on. A failure without such a code keeps its message after "audio_start_failed: ". One
  // compile status other than success lets the start go through, which the empty message marks.
  const Case cases[] = {
      {"no model for the language", [](Script& s) { s.languages = {"en-US"}; }, "language_pack_missing"},
      {"the model does not load", [](Script& s) { s.compiled = RecognitionStatus::GrammarCompilationFailure; },
       "recognizer_unavailable"},
      {"a status that passes", [](Script& s) { s.compiled = RecognitionStatus::TimeoutExceeded; }, ""},
      {"no right to the microphone",
       [](Script& s) { s.start_result = fail(Error(std::string(platform::kSpeechAccessDenied), "Access denied")); },
       "microphone_not_authorized"},
      {"speech input switched off",
       [](Script& s) { s.start_result = fail(Error(std::string(platform::kSpeechPrivacyDisabled), "off")); },
       "speech_privacy_disabled"},
      {"any other failure", [](Script& s) { s.start_result = fail(std::string("no capture device")); },
       "audio_start_failed: no capture device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's fault, which would otherwise hide the one under test.
    script_->reset();
    c.arrange(*script_);
    std::size_t before = payloads().size();
    ASSERT_TRUE(start());
    auto got = settle();
    if (c.message.empty()) {
      EXPECT_EQ(got, (std::vector<Json>{status("starting"), status("listening")}));
      // This case leaves a session listening, and a start during a session changes nothing, so the
      // next case would see no events without this stop.
      ASSERT_TRUE(stop());
      settle();
      continue;
    }
    // A failed start ends with "stopped" as well and leaves no session behind, so the next case
    // can start right away.
    EXPECT_EQ(got, (std::vector<Json>{status("starting"), error(c.message), status("stopped")})) << before;
  }
  // Every error went to the bridge log too.
  std::string log = read_file(home_ / "data" / "Velquin Desktop" / "logs" / "velquin-dictation-bridge.log").value();
  // Searching from the bracket that closes the line's prefix to the newline pins down the whole
  // message.
  EXPECT_NE(log.find("] error: language_pack_missing\n"), std::string::npos);
  EXPECT_NE(log.find("] error: audio_start_failed: no capture device\n"), std::string::npos);
}

TEST_F(Dictation, TheDeviceIsReportedAndARequestedDeviceChecked) {
  struct Case {
    const char* name;
    std::function<void(Script&)> arrange;
    Json devices;
  };
  // The label comes from the device list. A default device missing from that list is still
  // offered, under a generic label, while no default and a failed lookup both give an empty list.
  const Case cases[] = {
      {"listed", [](Script&) {}, Json::parse(R"([{"deviceId":"mic-1","label":"USB Mic"}])")},
      {"not listed", [](Script& s) { s.devices = std::vector<platform::CaptureDevice>{}; },
       Json::parse(R"([{"deviceId":"mic-1","label":"Микрофон по умолчанию"}])")},
      {"no device", [](Script& s) { s.default_id = std::optional<std::string>(); }, Json::array()},
      {"the lookup fails", [](Script& s) { s.default_id = fail(std::string("server gone")); }, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->reset();
    c.arrange(*script_);
    std::size_t before = payloads().size();
    ASSERT_TRUE(dictation_send_command(shell_, state_, DevicesCommand{}));
    // One command brings one answer, so the count before it plus one is enough to wait for and the
    // last payload is the new one.
    auto got = wait_for(before + 1);
    EXPECT_EQ(got.back(), (Json{{"type", "devices"}, {"devices", c.devices}}));
  }
  std::string log = read_file(home_ / "data" / "Velquin Desktop" / "logs" / "velquin-dictation-bridge.log").value();
  // The page sees the failed lookup as an empty list; the cause is found in the log alone.
  EXPECT_NE(log.find("] devices: server gone\n"), std::string::npos);

  struct Start {
    std::optional<std::string> device;
    bool fallback;
  };
  // The requested id is compared exactly, so another letter case or a leading space makes it a
  // different device. A blank id counts as no request. A device that does not match is no failure:
  // the session goes on to listen after the fallback notice.
  const Start starts[] = {{std::nullopt, false}, {"mic-1", false}, {"MIC-1", true}, {"  ", false}, {" mic-1", true}};
  for (const auto& s : starts) {
    SCOPED_TRACE(s.device.value_or("none"));
    script_->reset();
    ASSERT_TRUE(start(s.device));
    std::vector<Json> expected{status("starting")};
    if (s.fallback) expected.push_back(status("input_device_fallback"));
    expected.push_back(status("listening"));
    EXPECT_EQ(settle(), expected);
    ASSERT_TRUE(stop());
    // Waits until the stop has been handled, so that the reset and the next start do not run into
    // the old session.
    settle();
  }
  // Read again because the starts above have added lines since the first reading.
  log = read_file(home_ / "data" / "Velquin Desktop" / "logs" / "velquin-dictation-bridge.log").value();
  EXPECT_NE(log.find("] dictation_start, device: None\n"), std::string::npos);
  EXPECT_NE(log.find("] dictation_start, device: Some(\" mic-1\")\n"), std::string::npos);
}

TEST_F(Dictation, TheLanguageComesFromThePage) {
  script_->languages = {"en-US"};
  // The page asks for British English and just the American model is present. That is close enough
  // to start, and the recognizer is still asked for the language the page named.
  ASSERT_TRUE(start(std::nullopt, "en-GB"));
  EXPECT_EQ(settle(), (std::vector<Json>{status("starting"), status("listening")}));
  EXPECT_EQ(script_->languages_asked, std::vector<std::string>{"en-GB"});
}

TEST_F(Dictation, TheFirstCommandStartsTheWorkerAndALostOneIsReplaced) {
  // Creating the state starts no thread; the first command does.
  EXPECT_EQ(state_.workers_started.load(), 0);
  ASSERT_TRUE(stop());
  EXPECT_EQ(wait_for(1), std::vector<Json>{status("stopped")});
  EXPECT_EQ(state_.workers_started.load(), 1);

  // The worker's receiving end goes away: the next command starts a new worker and is handled.
  {
    auto lock = state_.sender.lock();
    auto [sender, receiver] = CommandChannel::open();
    // Puts in a sender whose receiver is destroyed at the end of this block, so the next send
    // finds nobody listening.
    lock->emplace(sender);
  }  // the receiver of that channel is already gone
  ASSERT_TRUE(stop());
  EXPECT_EQ(wait_for(2).back(), status("stopped"));
  EXPECT_EQ(state_.workers_started.load(), 2);

  // A poisoned lock is reported to the caller and is not repaired by starting another worker.
  state_.sender.poison();
  auto refused = stop();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "poisoned lock: another task failed inside");
}

// The worker reports through the shell: it has ended by the time its state is gone.
TEST_F(Dictation, TheWorkerHasEndedWhenItsStateGoes) {
  {
    // A state of its own, so that its destructor runs at the end of this block while the shell and
    // the script live on.
    DictationState state;
    state.speech = std::make_shared<ScriptedSpeech>(script_);
    ASSERT_TRUE(dictation_start(shell_, state, std::nullopt, std::nullopt));
    ASSERT_TRUE(dictation_send_command(shell_, state, StopCommand{}));
  }
  auto events = shell_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "dictation://event");  // no event half sent
  auto all = payloads();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), status("starting"));
  // Nothing waited for the stop, yet its answer is there: commands already queued are handled
  // before the worker ends.
  EXPECT_EQ(all.back(), status("stopped"));
}

TEST(DictationLog, QuotesTheDeviceAndRotates) {
  EXPECT_EQ(quoted_device(std::nullopt), "None");
  EXPECT_EQ(quoted_device("a\"b\\c\nd\x01"), "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");

  testing::TempDir home;
  testing::ScopedEnv env{{"XDG_DATA_HOME", home.path().string()}};
  fs::path log = home / "Velquin Desktop" / "logs" / "velquin-dictation-bridge.log";
  dictation_bridge_log("first", 64);
  // The size is checked before writing, not after. The file is still short here, so this long line
  // is added to it and takes it past the limit.
  dictation_bridge_log(std::string(80, 'x'), 64);
  dictation_bridge_log("third", 64);  // the log is past 64 bytes now: it moves aside first
  // The prefix varies, so the comparison begins at its closing bracket. As it runs to the end of
  // the file, it also proves that the new log holds this one line.
  EXPECT_EQ(read_file(log).value().substr(read_file(log).value().find(']')), "] third\n");
  std::string old = read_file(fs::path(log.native() + ".1")).value();
  EXPECT_NE(old.find("] first\n"), std::string::npos);
  EXPECT_TRUE(old.starts_with("["));
}

}  // namespace
}  // namespace velquin::dictation
