/*
 * Runs the shell plugin against a small shell script named gemini that stands in for the agent.
 * Commands go to the plugin through call, which waits for the reply, while the process's output
 * arrives separately as events on the fake shell, which output gathers and output_until polls. The
 * tests cover what may be spawned and from where, then the life of a process from spawn through
 * stdin_write to kill, and the defaults used when no home is given.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/local_mcp/local_mcp.h"
#include "support/support.h"

namespace velquin::local_mcp {
namespace {

// The shell plugin as the design editor's relay uses it, with a stand-in agent on a private PATH.
class AgentProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_.path());
    write_agent(bin_.path() / "gemini");
  }

  static void write_agent(const fs::path& path) {
    // The script reports its arguments on stderr and then echoes each line of stdin on stdout, so
    // it stays alive until its input ends or it is killed.
    ASSERT_TRUE(atomic_write_file(path, "#!/bin/sh\necho \"args:$*\" >&2\nwhile read -r line; do echo \"echo:$line\"; done\n"));
    fs::permissions(path, fs::perms::owner_all);
  }

  std::pair<bool, Json> call(std::string_view command, const Json& args) {
    std::promise<std::pair<bool, Json>> done;
    // The callback holds done by reference, which stays valid because this function does not
    // return before the answer has been set.
    bool handled = plugin_->handle(shell_, command, args, [&](bool ok, Json v) { done.set_value({ok, std::move(v)}); });
    EXPECT_TRUE(handled);
    return done.get_future().get();
  }

  Json spawn_args(std::string program, Json args, std::string path) {
    return {{"program", program},
            {"args", args},
            {"options", {{"env", {{"HOME", "/nonexistent"}, {"PATH", path}}}, {"cwd", bin_.path().string()}}},
            {"onEvent", "shell://process/relay-1"}};
  }

  // The output events so far, as text per kind.
  std::map<std::string, std::string> output() {
    std::map<std::string, std::string> out;
    for (const auto& [name, payload] : shell_.events()) {
      if (name != "shell://process/relay-1") continue;
      std::string kind = payload["event"];
      if (kind == "Terminated") out[kind] = payload["payload"].dump();
      else for (const Json& b : payload["payload"]) out[kind].push_back(static_cast<char>(b.get<int>()));
    }
    return out;
  }

  std::map<std::string, std::string> output_until(const std::function<bool(std::map<std::string, std::string>&)>& done) {
    // Up to 2000 rounds of 10 ms, about 20 seconds. After that the output so far is returned, so
    // the caller's checks fail with something to show.
    for (int i = 0; i < 2000; ++i) {
      auto out = output();
      if (done(out)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output();
  }

  testing::TempDir bin_;
  testing::FakeShell shell_;
  // Declared last and so destroyed first, before the shell it was given and the folder its agents
  // run from.
  std::unique_ptr<app_framework::Plugin> plugin_ = make_shell_plugin();
};

TEST_F(AgentProcesses, OnlyTheRelaysAgentsWithTheirArgumentsFromAbsoluteFolders) {
  std::string path = bin_.path().string();
  // An empty error means that only the refusal is checked, not its text.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {spawn_args("sh", Json::array({"-c", "id"}), path), "program not allowed on the configured shell scope: sh"},
      {spawn_args("gemini", Json::array({"--yolo"}), path), "program not allowed on the configured shell scope: gemini"},
      // The working folder holds a gemini; a relative PATH entry does not reach it.
      {spawn_args("gemini", Json::array({"--acp"}), "."), "gemini: No such file or directory (os error 2)"},
      {Json{{"program", "gemini"}, {"args", {"--acp"}}, {"onEvent", "elsewhere"}}, ""},
  };
  fs::path before = fs::current_path();
  // Changes the folder of the whole test process, so that "." really leads to a gemini. The loop
  // uses only EXPECT checks, which do not return early, so the old folder is restored below.
  fs::current_path(bin_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto [ok, value] = call("spawn", c.args);
    EXPECT_FALSE(ok);
    if (!c.error.empty()) {
      EXPECT_EQ(value, c.error);
    }
  }
  fs::current_path(before);
}

TEST_F(AgentProcesses, SpawnWriteAndKill) {
  auto [ok, pid] = call("spawn", spawn_args("gemini", Json::array({"--acp"}), "/nowhere:" + bin_.path().string()));
  ASSERT_TRUE(ok) << pid;
  ASSERT_TRUE(pid.is_number_integer());
  // The bytes are "hi" and a newline; the script's read needs the newline to complete the line.
  auto written = call("stdin_write", {{"pid", pid}, {"buffer", Json::array({104, 105, 10})}});
  EXPECT_TRUE(written.first) << written.second;
  // The two streams arrive as separate events in no fixed order, so this waits for both.
  auto out = output_until([](auto& o) { return o["Stdout"].find("echo:hi") != std::string::npos && !o["Stderr"].empty(); });
  EXPECT_EQ(out["Stdout"], "echo:hi\n");
  EXPECT_EQ(out["Stderr"], "args:--acp\n");
  EXPECT_TRUE(call("kill", {{"pid", pid}}).first);
  out = output_until([](auto& o) { return o.contains("Terminated"); });
  EXPECT_TRUE(out.contains("Terminated"));
  EXPECT_FALSE(testing::process_alive(pid.get<int>()));
  EXPECT_EQ(call("stdin_write", {{"pid", pid}, {"buffer", "x"}}).second, "process not found");
}

// The page cannot name the user's home folder: an agent spawned without one gets the user's and starts there.
TEST_F(AgentProcesses, AnAgentWithoutAHomeGetsTheUsersAndStartsThere) {
  // This script prints once and exits, so Terminated comes without a kill.
  ASSERT_TRUE(atomic_write_file(bin_.path() / "gemini", "#!/bin/sh\necho \"home:$HOME cwd:$(pwd)\"\n"));
  fs::permissions(bin_.path() / "gemini", fs::perms::owner_all);
  testing::TempDir home;
  testing::ScopedEnv env{{"HOME", home.path().string()}};
  Json args = spawn_args("gemini", Json::array({"--acp"}), bin_.path().string());
  // Replaces all the options, which removes both HOME and cwd from the request.
  args["options"] = {{"env", {{"PATH", bin_.path().string()}}}};
  auto [ok, pid] = call("spawn", args);
  ASSERT_TRUE(ok) << pid;
  auto out = output_until([](auto& o) { return o.contains("Terminated"); });
  std::string want = home.path().string();
  // HOME is expected as it was set, but pwd as the resolved path, since a temporary folder can lie
  // behind a symbolic link.
  EXPECT_EQ(out["Stdout"], "home:" + want + " cwd:" + fs::canonical(want).string() + "\n");
}

}  // namespace
}  // namespace velquin::local_mcp
