/*
 * Runs real /bin/sh sessions through the terminal functions and checks their output, exits, sizes
 * and id rules. Text goes in with terminal_write and comes back as terminal-output and
 * terminal-exit events recorded by the fake shell, which the fixture searches by session id.
 * Events arrive while the test is running, so tests poll for the text or exit they need before
 * going on. Successful opens through the fixture are counted, and teardown expects exactly that
 * many exits.
 */
#include <signal.h>

#include <future>
#include <thread>

#include "workbench/fixture.h"

namespace velquin::workbench {
namespace {

using namespace std::chrono_literals;

class Terminal : public ::testing::Test {
 protected:
  // Fixed values keep the machine's own shell, prompt and home startup files out of the output.
  Terminal() : env_({{"SHELL", "/bin/sh"}, {"HOME", dir_.path().string()}, {"PS1", "$ "}}) {}
  // Sessions report through shell_, so they must be closed here, before the members are destroyed.
  ~Terminal() override {
    // Closing all waits for every output thread, so each session has reported its end once.
    terminal_close_all();
    EXPECT_EQ(exits(), opened_);
  }

  std::string root() const { return fs::canonical(dir_.path()).string(); }

  // Only a successful open is counted, because a refused one has no exit to report and would upset
  // the teardown check.
  Result<Json> open(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto r = terminal_open(shell_, id, root(), cols, rows);
    if (r) ++opened_;
    return r;
  }

  // Polls the recorded events; the limit only guards against a hang.
  bool wait_for(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last check, so a condition met during the final sleep is not reported as a timeout.
    return done();
  }

  // Joins the chunks in recorded order, since a text may be split between events. The result also
  // holds the terminal's echo of typed commands, so a marker must not appear literally in the
  // command that prints it.
  std::string output(const std::string& id) {
    std::string all;
    for (const auto& [name, payload] : shell_.events())
      if (name == "terminal-output" && payload["id"] == id) all += payload["data"].get<std::string>();
    return all;
  }

  // An empty id counts the exits of all sessions, as teardown needs.
  int exits(const std::string& id = "") {
    int n = 0;
    for (const auto& [name, payload] : shell_.events())
      if (name == "terminal-exit" && (id.empty() || payload["id"] == id)) ++n;
    return n;
  }

  bool output_has(const std::string& id, const std::string& text) {
    return wait_for([&] { return output(id).find(text) != std::string::npos; });
  }

  // Must precede env_, whose initialiser reads this path for HOME.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeShell shell_;
  int opened_ = 0;
};

TEST_F(Terminal, RunsAShellInTheProjectFolder) {
  ASSERT_TRUE(open("t1"));
  ASSERT_TRUE(terminal_write("t1", "echo \"dir=$(pwd) term=$TERM/$COLORTERM\"\n"));
  EXPECT_TRUE(output_has("t1", "dir=" + root() + " term=xterm-256color/truecolor"));
  ASSERT_TRUE(terminal_write("t1", "exit\n"));
  EXPECT_TRUE(wait_for([&] { return exits("t1") == 1; }));
  // Once the shell has exited, a write is an error, while resize succeeds with false and close
  // returns false.
  EXPECT_EQ(terminal_write("t1", "x").error().message, "терминал закрыт");
  EXPECT_EQ(terminal_resize("t1", 80, 24).value(), false);
  EXPECT_FALSE(terminal_close("t1"));
}

TEST_F(Terminal, SizesAreRaisedToTheMinimum) {
  ASSERT_TRUE(open("size", 0, 0));
  ASSERT_TRUE(terminal_write("size", "stty size\n"));
  // stty prints rows first: 0 by 0 was raised to 10 columns and 2 rows.
  EXPECT_TRUE(output_has("size", "2 10"));
  ASSERT_EQ(terminal_resize("size", 120, 40).value(), true);
  ASSERT_TRUE(terminal_write("size", "stty size\n"));
  EXPECT_TRUE(output_has("size", "40 120"));
  ASSERT_EQ(terminal_resize("size", 5, 1).value(), true);
  ASSERT_TRUE(terminal_write("size", "stty size\n"));
  // "2 10" is already in the output from the first size, so the search starts at "40 120" to find
  // only the later answer.
  EXPECT_TRUE(wait_for([&] { return output("size").find("2 10", output("size").find("40 120")) != std::string::npos; }));
}

TEST_F(Terminal, SplitCharactersArriveWholeAndBadBytesReplaced) {
  ASSERT_TRUE(open("utf"));
  // The two bytes of "ж" are written by separate commands, so they reach separate reads.
  ASSERT_TRUE(terminal_write("utf", "printf 'A\\320'; sleep 0.2; printf '\\266B\\n'; printf 'C\\377D\\n'\n"));
  // Waiting for the last printf ensures the earlier text has arrived too. The literal is split
  // because a D right after \xBD would be read as another hex digit.
  EXPECT_TRUE(output_has("utf", "C\xEF\xBF\xBD" "D"));
  EXPECT_NE(output("utf").find("A\xD0\xB6" "B"), std::string::npos);
  // Had the first half of the character been sent alone, some chunk would hold a replacement
  // character after the A.
  for (const auto& [name, payload] : shell_.events()) {
    if (name == "terminal-output") {
      EXPECT_EQ(payload["data"].get<std::string>().find("A\xEF\xBF\xBD"), std::string::npos);
    }
  }
}

TEST_F(Terminal, IdsAreCheckedAndReopeningReplacesTheSession) {
  EXPECT_EQ(open("   ").error().message, "terminal id is required");
  EXPECT_EQ(open(std::string(121, 'x')).error().message, "terminal id is required");
  // 120 characters is the longest id accepted; 121 and blank ids are refused above.
  ASSERT_TRUE(open(std::string(120, 'x')));
  // The leading space is kept as part of the id, so "lead" names no session.
  ASSERT_TRUE(open(" lead"));
  EXPECT_TRUE(terminal_write(" lead", "true\n"));
  EXPECT_EQ(terminal_write("lead", "true\n").error().message, "терминал закрыт");
  EXPECT_EQ(terminal_open(shell_, "bad", "relative", 80, 24).error().message, "путь к проекту должен быть абсолютным");

  ASSERT_TRUE(open("a"));
  ASSERT_TRUE(open("a"));
  // The one exit belongs to the replaced session; the new one under the same id must still answer.
  EXPECT_TRUE(wait_for([&] { return exits("a") == 1; }));
  ASSERT_TRUE(terminal_write("a", "echo second-alive\n"));
  EXPECT_TRUE(output_has("a", "second-alive"));
  EXPECT_TRUE(terminal_close("a"));
  EXPECT_TRUE(wait_for([&] { return exits("a") == 2; }));
}

TEST_F(Terminal, ClosingEndsTheShellAndWhatItStarted) {
  ASSERT_TRUE(open("jobs"));
  // The split quotes make the echoed command read b""g=, so "bg=" can only come from the shell's
  // own output.
  ASSERT_TRUE(terminal_write("jobs", "sleep 300 & echo \"b\"\"g=$!\"\n"));
  ASSERT_TRUE(output_has("jobs", "bg="));
  std::string out = output("jobs");
  auto at = out.find("bg=") + 3;
  int bg = std::stoi(out.substr(at));
  ASSERT_TRUE(testing::process_alive(bg));
  EXPECT_TRUE(terminal_close("jobs"));
  EXPECT_TRUE(wait_for([&] { return exits("jobs") == 1; }));
  EXPECT_TRUE(wait_for([&] { return !testing::process_alive(bg); }));
}

// A paste larger than the terminal holds, to a shell that is not reading: the write answers at
// once, other terminal calls go on, and the whole paste arrives once the shell reads again.
TEST_F(Terminal, ALargePasteNeverBlocksTheCaller) {
  ASSERT_TRUE(open("paste"));
  // The shell sits in wait until the background sleep ends, so it reads no input meanwhile. The
  // arithmetic keeps "done-2" out of the typed text.
  ASSERT_TRUE(terminal_write("paste", "stty -echo; sleep 1000 & echo \"b\"\"g=$!\"; wait; echo \"d\"\"one-$((1+1))\"\n"));
  ASSERT_TRUE(output_has("paste", "bg="));
  std::string out = output("paste");
  int bg = std::stoi(out.substr(out.find("bg=") + 3));
  // Filler is shell comments of 100 bytes each, 10486 lines to pass 1 MiB, so only the command
  // appended last prints anything.
  std::string paste;
  while (paste.size() < 1024 * 1024) paste += "# " + std::string(97, 'x') + "\n";
  paste += "echo \"p\"\"asted-$((2+1))\"\n";
  // Written from another thread, so a blocked write fails the check after 20 seconds instead of
  // hanging here.
  auto written = std::async(std::launch::async, [&] { return terminal_write("paste", paste).has_value(); });
  bool answered = written.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(answered);
  // get() would wait for a write that has not returned, so it is called only once the result is
  // ready.
  if (answered) {
    EXPECT_TRUE(written.get());
    EXPECT_EQ(terminal_resize("paste", 100, 30).value(), true);
  }
  ::kill(bg, SIGKILL);
  // Killing the sleep ends the wait, and the shell goes on to read the paste; "pasted-3" then
  // proves that its end arrived.
  EXPECT_TRUE(output_has("paste", "done-2"));
  EXPECT_TRUE(output_has("paste", "pasted-3"));
}

TEST_F(Terminal, AShellThatCannotStartIsReported) {
  // Overrides the fixture's SHELL for this test only.
  testing::ScopedEnv missing({{"SHELL", "/nonexistent/shell"}});
  auto r = terminal_open(shell_, "none", root(), 80, 24);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/shell"), std::string::npos);
  // A failed start leaves no session behind under that id.
  EXPECT_EQ(terminal_write("none", "x").error().message, "терминал закрыт");
}

}  // namespace
}  // namespace velquin::workbench
