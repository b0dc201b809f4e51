/*
 * Runs real shell commands through tests_run and checks the events they leave in a fake shell. A
 * run is known by its panel id and run name; start() counts the accepted ones, and until_exit()
 * polls the recorded events until the run's tests-exit appears. The fixture's destructor stops
 * what is left and waits for as many ends as there were starts, so tests that expect success
 * should go through start(). The last test checks sendable_prefix on plain byte strings, with no
 * process involved.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "support/support.h"
#include "test_runner/test_runner.h"

namespace velquin::test_runner {
namespace {

class TestRunner : public ::testing::Test {
 protected:
  // Stopping comes first, since otherwise drain() would sit through the remaining sleep of a long
  // command.
  ~TestRunner() override { tests_stop_all(); drain(); }

  // Symbolic links are resolved so that the path equals what pwd prints in the child.
  std::string cwd() const { return fs::canonical(dir_.path()).string(); }

  // Events of one run of a panel, up to and with its end; another run of the panel may still be sending.
  std::vector<Json> until_exit(const std::string& id, const std::string& run) {
    // 4000 rounds of 5 ms allow at least 20 seconds. Each round filters a new copy of all events,
    // so the list is rebuilt from the start.
    for (int i = 0; i < 4000; ++i) {
      std::vector<Json> mine;
      for (const auto& [name, payload] : shell_.events()) {
        if (payload["id"] != id || payload["run"] != run) continue;
        mine.push_back(Json{{"event", name}, {"payload", payload}});
        if (name == "tests-exit") return mine;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no tests-exit for " << id << "/" << run;
    return {};
  }

  static std::string output_of(const std::vector<Json>& events) {
    std::string out;
    for (const auto& e : events)
      if (e["event"] == "tests-output") out += e["payload"]["data"].get<std::string>();
    return out;
  }

  // Needs a list that until_exit() filled: its last entry is then the tests-exit event. An empty
  // list has no back().
  static Json exit_of(const std::vector<Json>& events) { return events.back()["payload"]; }

  // Waits until every started run has reported its end, so no thread outlives the shell.
  void drain() {
    for (int i = 0; i < 4000; ++i) {
      std::size_t runs = 0, exits = 0;
      for (const auto& [name, payload] : shell_.events()) exits += name == "tests-exit";
      runs = started_;
      if (exits >= runs) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Result<Json> start(const std::string& id, const std::string& run, const std::string& command,
                     const TestRunnerSettings& settings = {}) {
    auto r = tests_run(shell_, id, run, cwd(), command, settings);
    // Only accepted runs are counted; a refused one would leave drain() waiting for an end that
    // isn't sent.
    if (r) ++started_;
    return r;
  }

  testing::TempDir dir_;
  testing::FakeShell shell_;
  std::size_t started_ = 0;
};

TEST_F(TestRunner, ChecksItsInputFirst) {
  struct Case {
    std::string id, run, cwd, command, error;
  };
  std::string ok = cwd();
  // The long values are one past what is accepted: the next test runs with an id of 120
  // characters, here 121 is refused. A blank id is an error, but for the run name only the empty
  // string is listed, and the next test uses three spaces as a valid name.
  const Case cases[] = {
      {"   ", "r", ok, "true", "нет id панели тестов"},
      {std::string(121, 'i'), "r", ok, "true", "нет id панели тестов"},
      {"p", "", ok, "true", "нет имени запуска"},
      {"p", std::string(81, 'r'), ok, "true", "нет имени запуска"},
      {"p", "r", ok, " \n\t", "команда тестов не задана"},
      {"p", "r", ok, "  " + std::string(4001, 'x') + " ", "команда слишком длинная"},
      {"p", "r", "relative", "true", "путь к проекту должен быть абсолютным"},
      {"p", "r", ok + "/missing", "true", "папка проекта не найдена"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tests_run(shell_, c.id, c.run, c.cwd, c.command).error().message, c.error) << c.error;
  // A refused call must leave no trace, not even an end event.
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(TestRunner, StreamsOutputThenTheEnd) {
  std::string id(120, 'p');
  // The three variables print as one word, "11dumb" for 1, 1 and dumb. The command also writes to
  // stderr, to show that both streams arrive as output.
  ASSERT_EQ(start(id, "   ", "  printf 'out\\n'; printf 'err\\n' >&2; echo \"$CI$NO_COLOR$TERM\"; pwd; exit 3  ").value(), true);
  auto events = until_exit(id, "   ");
  Json end = exit_of(events);
  EXPECT_EQ(end["code"], 3);
  EXPECT_EQ(end["stopped"], false);
  EXPECT_TRUE(end["ms"].is_number_unsigned());
  std::string out = output_of(events);
  // Each part is looked up by itself, so the order between stdout and stderr is left open.
  for (const std::string& part : std::vector<std::string>{"out\n", "err\n", "11dumb\n", cwd() + "\n"}) EXPECT_NE(out.find(part), std::string::npos) << part;
  EXPECT_EQ(events.back()["event"], "tests-exit");
  // Once the end is reported the panel has no run left to stop.
  EXPECT_FALSE(tests_stop(id));
}

TEST_F(TestRunner, ANewRunStopsThePanelsPreviousOne) {
  ASSERT_TRUE(start("panel", "first", "sleep 30"));
  ASSERT_TRUE(start("panel", "second", "echo second"));
  Json first = exit_of(until_exit("panel", "first"));
  EXPECT_EQ(first["stopped"], true);
  auto events = until_exit("panel", "second");
  EXPECT_EQ(exit_of(events)["stopped"], false);
  EXPECT_EQ(exit_of(events)["code"], 0);
}

TEST_F(TestRunner, StopEndsTheWholeTree) {
  fs::path marker = dir_.path() / "child.pid";
  // The single quotes leave $$ to the inner sh, so the file holds the pid of a grandchild, not of
  // the shell that was started. The outer wait keeps that shell alive meanwhile.
  ASSERT_TRUE(start("p", "r", "sh -c 'echo $$ > " + marker.string() + "; sleep 30' & wait"));
  int child = 0;
  for (int i = 0; i < 2000 && child == 0; ++i) {
    // The closing newline shows that the pid was written whole; without this check a half-written
    // number could be taken for it.
    if (auto text = read_file(marker); text && !text->empty() && text->back() == '\n') child = std::stoi(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tests_stop("p"));
  // Checked without waiting: tests_stop must return only after the tree has ended.
  EXPECT_FALSE(testing::process_alive(child));
  EXPECT_EQ(exit_of(until_exit("p", "r"))["stopped"], true);
  EXPECT_FALSE(tests_stop("p"));
}

// The shell has exited, but a job it left holds the output open: stop and the exit clean-up
// still end that job.
TEST_F(TestRunner, StopEndsWhatAnExitedShellLeftRunning) {
  struct Case {
    std::string how;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"tests_stop", [] { EXPECT_TRUE(tests_stop("left")); }},
      {"tests_stop_all", [] { tests_stop_all(); }},
  };
  TestRunnerSettings quick;
  quick.poll = std::chrono::milliseconds(1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].how);
    std::string run = fmt::format("r{}", i);
    // The background sleep inherits the output pipe and keeps it open after the shell exits. The
    // line printed gives the shell's pid, then the job's.
    ASSERT_TRUE(start("left", run, "sleep 1000 & echo $$ $!", quick));
    int shell = 0, job = 0;
    for (int n = 0; n < 2000 && job == 0; ++n) {
      std::string out;
      for (const auto& [name, payload] : shell_.events())
        if (name == "tests-output" && payload["run"] == run) out += payload["data"].get<std::string>();
      if (!out.empty() && out.back() == '\n') std::sscanf(out.c_str(), "%d %d", &shell, &job);
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(job, 0);
    for (int n = 0; n < 2000 && testing::process_alive(shell); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(testing::process_alive(shell));
    // Long enough for the waiter, polling every millisecond, to have seen the shell's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Proves the job outlived its shell, so that its end below can only come from the stop call.
    ASSERT_TRUE(testing::process_alive(job));
    cases[i].stop();
    EXPECT_FALSE(testing::process_alive(job));
    EXPECT_EQ(exit_of(until_exit("left", run))["stopped"], true);
  }
}

TEST_F(TestRunner, AFailedStartStillStopsThePreviousRun) {
  ASSERT_TRUE(start("p", "old", "sleep 30"));
  TestRunnerSettings broken;
  // The settings are valid except for the shell path, so the call passes the input checks and
  // fails at the launch. By then the panel's old run must already be stopped.
  broken.shell = (dir_.path() / "no-such-shell").string();
  auto refused = tests_run(shell_, "p", "new", cwd(), "true", broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("команда не запустилась: ")) << refused.error().message;
  EXPECT_EQ(exit_of(until_exit("p", "old"))["stopped"], true);
}

TEST_F(TestRunner, OutputIsWholeTextAndBounded) {
  // A two-byte character split across writes, then a lone invalid byte.
  ASSERT_TRUE(start("p", "utf", "printf '\\321'; sleep 0.05; printf '\\217\\n'; printf '\\377\\n'"));
  std::string out = output_of(until_exit("p", "utf"));
  // Octal 321 217 is the byte pair D1 8F, the letter я, which must arrive joined despite the pause
  // between the writes. Octal 377 is the byte FF, which is never valid UTF-8 and becomes the
  // replacement character EF BF BD.
  EXPECT_EQ(out, "я\n\xEF\xBF\xBD\n");
  TestRunnerSettings small;
  small.output_limit = 1000;
  ASSERT_TRUE(start("q", "big", "head -c 200000 /dev/zero | tr '\\0' a", small));
  out = output_of(until_exit("q", "big"));
  EXPECT_GE(out.size(), 1000u);
  // Of 200000 bytes produced, the output may pass the limit of 1000 by no more than 8192 bytes.
  EXPECT_LE(out.size(), 1000u + 8192u);
}

TEST(SendablePrefix, HoldsBackOnlyACutCharacter) {
  struct Case {
    std::string bytes;
    std::size_t sendable;
  };
  // D1 opens a two-byte character and E2 82 lacks its third byte, so both are held back. FF can't
  // start a character, "a" can't continue D1, and 80 can't follow E0; no later byte would mend
  // these, so they are sent. The literal "\xD1" "a" is split because the hex escape would
  // otherwise take in the a.
  const Case cases[] = {
      {"abc", 3}, {"a\xD1", 1}, {"\xE2\x82", 0}, {"a\xE2\x82\xAC", 4}, {"a\xFF", 2}, {"\xD1" "a", 2}, {"\xE0\x80", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(sendable_prefix(c.bytes), c.sendable) << c.bytes.size();
}

}  // namespace
}  // namespace velquin::test_runner
