/*
 * Runs real shell commands in a temporary project and checks the JSON answer or the refusal text
 * of run_project_command. The fixture's helpers first obtain a permit for the project, command and
 * timeout, then pass the same three values on with that permit. A command that ran is a successful
 * Result even if it failed, was stopped or hit a limit, and its state tells which. A command that
 * was kept from running is an error starting with command_not_started. Tests edit isolation_
 * before a run to change which tools and limits it finds.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/project_commands/project_commands.h"
#include "support/support.h"

namespace velquin::project_commands {
namespace {

// The label in the second field matters: the refusal test passes "settings" there with the other
// fields unchanged and is turned away.
const platform::Caller kMain{true, "main", true};

class RunCommand : public ::testing::Test {
 protected:
  // Relies on dir_ being declared before project_, since members are constructed in declaration
  // order. The canonical form resolves symlinks in the temporary path, and the scratch parent is
  // set from the same form, so scratch data lies beside the project and not in it.
  RunCommand() : project_(fs::canonical(dir_.path()) / "proj") {
    fs::create_directories(project_);
    isolation_.scratch_parent = fs::canonical(dir_.path());
  }

  // Takes a fresh permit on each call because a permit is good for one run only. A refused
  // authorization comes back as the error and nothing is run.
  Result<Json> run(const std::string& command, std::uint64_t timeout = 120) {
    auto permit = agent_command_access::authorize_command(permits_, project_.string(), command, timeout);
    if (!permit) return fail(permit.error());
    return run_project_command(permits_, kMain, project_.string(), command, timeout, *permit, isolation_);
  }

  Result<Json> run_with_id(const std::string& command, const std::string& id) {
    auto permit = agent_command_access::authorize_command(permits_, project_.string(), command, 120);
    if (!permit) return fail(permit.error());
    return run_project_command(permits_, kMain, project_.string(), command, 120, *permit, isolation_, &running_, id);
  }

  testing::TempDir dir_;
  // Shared between threads in the stop test: the test thread cancels by id while another thread is
  // inside run_project_command with the same object.
  RunningCommands running_;
  fs::path project_;
  agent_command_access::AgentCommandAccessState permits_;
  agent_command_sandbox::IsolationSettings isolation_;
};

TEST_F(RunCommand, RunsInTheIsolationAndAnswersTheResult) {
  // A non-zero exit is still an answered run, so the Result holds a value and the 4 shows up in
  // exit_code with the state "failed".
  auto ran = run("echo made > made.txt; echo \"home=$HOME\"; exit 4");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ((*ran)["exit_code"], 4);
  EXPECT_EQ((*ran)["timed_out"], false);
  EXPECT_EQ((*ran)["state"], "failed");
  EXPECT_EQ((*ran)["command"], "echo made > made.txt; echo \"home=$HOME\"; exit 4");
  EXPECT_NE((*ran)["output"].get<std::string>().find("home=/"), std::string::npos);
  EXPECT_TRUE((*ran)["seconds"].is_number());
  EXPECT_EQ((*ran)["sandbox"]["backend"], "linux-bubblewrap");
  // which bound held: the command as a whole, or each of its processes
  EXPECT_TRUE((*ran)["limits"] == "systemd-scope" || (*ran)["limits"] == "cgroup" || (*ran)["limits"] == "tree-watch")
      << (*ran)["limits"];
  EXPECT_EQ((*ran)["limitReason"], nullptr);
  EXPECT_TRUE(fs::exists(project_ / "made.txt"));
  // The command produces 300000 bytes, more than is kept. outputBytes therefore counts what was
  // kept, and cutting the output does not end the command or change its success.
  auto big = run("head -c 300000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ((*big)["outputBytes"], kRunCommandOutputLimit);
  EXPECT_EQ((*big)["outputTruncated"], true);
  EXPECT_EQ((*big)["state"], "succeeded");
}

// Without a service manager or a cgroup with a memory controller, the watch of the whole tree
// bounds the command, and the result says so and why it ended.
TEST_F(RunCommand, SaysWhenTheMemoryOfTheWholeCommandEndedIt) {
  fs::path cgroup = dir_.path() / "cgroup-without-memory";
  fs::create_directories(cgroup);
  ASSERT_TRUE(atomic_write_file(cgroup / "cgroup.controllers", "pids\n"));
  ASSERT_TRUE(atomic_write_file(cgroup / "cgroup.subtree_control", "pids\n"));
  isolation_.systemd_run = (dir_ / "no-systemd-run").string();
  isolation_.cgroup_parent = cgroup;
  // 64 << 20 is 67108864 bytes, the 64 МиБ named in the expected reason.
  isolation_.max_memory = std::size_t{64} << 20;
  // The 41943040 zero bytes (40 MiB) hold no newline, so tail has to keep them all as one
  // unfinished line, and the sleep keeps its input open. One pipeline stays under the 64 MiB bound
  // and two reach 80 MiB, so only a watch that adds up the processes can trip.
  std::string hold = "{ head -c 41943040 /dev/zero; sleep 29.81; } | tail | wc -c";
  auto ran = run(hold + " & " + hold + "; wait", 25);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ((*ran)["limits"], "tree-watch");
  EXPECT_EQ((*ran)["state"], "memory_limit") << ran->dump();
  EXPECT_EQ((*ran)["limitReason"], "остановлена по пределу памяти: процессы команды вместе заняли больше 64 МиБ");
  EXPECT_EQ((*ran)["exit_code"], nullptr);
  EXPECT_EQ((*ran)["timed_out"], false);
}

TEST_F(RunCommand, RefusesWithoutAPermitOrAnIsolation) {
  auto none = run_project_command(permits_, kMain, project_.string(), "true", 120, std::nullopt, isolation_);
  EXPECT_EQ(none.error().message,
            "command_not_started: команда не запущена: требуется отдельное подтверждение доступа к системной оболочке");
  // One permit is carried through the next three calls, and their order matters. The wrong caller
  // is refused without spending it, the run with no bwrap spends it although nothing starts, and
  // the last call finds it gone.
  auto permit = agent_command_access::authorize_command(permits_, project_.string(), "true", 120);
  auto other = run_project_command(permits_, platform::Caller{true, "settings", true}, project_.string(), "true", 120,
                                   *permit, isolation_);
  EXPECT_EQ(other.error().message, "command_not_started: Kernel is available only to the main local webview");
  isolation_.bwrap = (dir_ / "no-such-bwrap").string();
  auto no_bwrap = run_project_command(permits_, kMain, project_.string(), "true", 120, *permit, isolation_);
  EXPECT_EQ(no_bwrap.error().message,
            "command_not_started: изоляция команд на этой ОС ещё не поддерживается; команда не запущена");
  // The bwrap path is still wrong here, yet the answer is about the permit, which shows that the
  // permit is checked before the isolation.
  auto again = run_project_command(permits_, kMain, project_.string(), "true", 120, *permit, isolation_);
  EXPECT_EQ(again.error().message, "command_not_started: разрешение команды отсутствует или уже использовано");
}

TEST_F(RunCommand, AStopEndsTheRunningCommandAndItsChildren) {
  // The run blocks until its command ends, so it needs a thread of its own. The background sleep
  // gives the shell a child that must end with it.
  auto ran = std::async(std::launch::async, [&] { return run_with_id("touch started; sleep 600 & wait", "c1"); });
  while (!fs::exists(project_ / "started")) std::this_thread::yield();
  // Sent only once the file shows that the shell is running; an earlier cancel would be the stop
  // before the start, which answers with an error instead of a "cancelled" state.
  running_.cancel("c1");
  auto result = ran.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["state"], "cancelled");
  EXPECT_EQ((*result)["cancelled"], true);
  EXPECT_TRUE((*result)["exit_code"].is_null());
  // the id is free again once its command ended
  auto again = run_with_id("echo again", "c1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["state"], "succeeded");
}

TEST_F(RunCommand, AStopBeforeTheStartKeepsTheCommandFromRunning) {
  // No command has this id yet, so the stop has to be remembered until one arrives with it.
  running_.cancel("early");
  auto stopped = run_with_id("touch ran", "early");
  EXPECT_EQ(stopped.error().message, "command_not_started: команда остановлена до запуска");
  EXPECT_FALSE(fs::exists(project_ / "ran"));
  // The remembered stop was used up by the refusal above, so the same id now runs.
  auto later = run_with_id("touch ran", "early");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_TRUE(fs::exists(project_ / "ran"));
  // One character over the limit is enough to be refused before the start.
  auto bad = run_with_id("true", std::string(kCommandIdMax + 1, 'x'));
  EXPECT_EQ(bad.error().message, "command_not_started: некорректный идентификатор команды");
}

}  // namespace
}  // namespace velquin::project_commands
