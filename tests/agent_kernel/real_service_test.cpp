// The core's kernel bridge against the program's own kernel service (agent-kernel/), laid out
// as the build lays it out: what the core checks and sends, the service accepts and keeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent_kernel/agent_kernel.h"
#include "support/support.h"

namespace velquin::agent_kernel {
namespace {

using namespace std::chrono_literals;

const Json kScope = {{"accountId", "acc"}, {"workspaceId", "ws"}};

Json start_command() {
  return Json{{"command", "Start"},
              {"scope", kScope},
              {"commandId", "3f0c8a2e-1b7d-4c55-9e21-7a4b6c1d2e3f"},
              {"chatId", "chat-1"},
              {"request",
               {{"text", "Сделай отчёт"},
                {"messages", Json::array()},
                {"tools", Json::array({{{"id", "read"}, {"name", "project_read_file"}, {"description", ""},
                                        {"parameters", Json::object()}}})},
                {"binding", {{"model", "m1"}, {"provider", "quorvanta"}}},
                {"assistantId", "assistant-1"},
                {"storageKey", "store-1"}}},
              {"config",
               {{"modelId", "m1"}, {"profile", {{"id", "general"}}}, {"allowedTools", {"read"}}, {"maxSteps", 20}}}};
}

class RealKernelService : public ::testing::Test {
 protected:
  RealKernelService() {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "res");
    std::ofstream(tmp_ / "bin/velquin-desktop") << "";
    fs::create_symlink(fs::path(VELQUIN_BINARY).parent_path() / "velquin-agent-node", tmp_ / "bin/velquin-agent-node");
    fs::create_directory_symlink(fs::path(VELQUIN_SOURCE_DIR) / "agent-kernel", tmp_ / "res/agent-kernel");
    host_.executable_path = [p = tmp_ / "bin/velquin-desktop"]() -> Result<fs::path> { return p; };
    host_.resource_dir = [p = tmp_ / "res"]() -> Result<fs::path> { return p; };
    host_.app_data_dir = [p = tmp_ / "data"]() -> Result<fs::path> { return p; };
    auto found = resolve_kernel_installation(host_);
    EXPECT_TRUE(found) << found.error().message;
    if (found) installation_ = *found;
  }
  Result<std::unique_ptr<KernelProcess>> start() {
    return start_kernel_service(installation_, tmp_ / "data/agent-kernel-v1", host_);
  }
  // What the bridge does with a command from the front end: check it, then send it.
  static Result<Json> send(const KernelProcess& kernel, const Json& command) {
    VQ_TRY_STATUS(validate_kernel_command(command));
    return send_kernel_request(kernel.connection(), command);
  }

  testing::TempDir dir_;
  fs::path tmp_ = dir_.path();
  KernelHost host_;
  KernelInstallation installation_;
};

TEST_F(RealKernelService, HandshakesAnswersAndKeepsARunAcrossARestart) {
  std::string run_id;
  {
    auto kernel = start();
    ASSERT_TRUE(kernel) << kernel.error().message;
    auto empty = send(**kernel, {{"command", "List"}, {"scope", kScope}});
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, Json::array());
    auto started = send(**kernel, start_command());
    ASSERT_TRUE(started) << started.error().message;
    auto listed = send(**kernel, {{"command", "List"}, {"scope", kScope}});
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    run_id = (*listed)[0].value("id", (*listed)[0].value("runId", ""));
    auto missing = send(**kernel, {{"command", "Snapshot"}, {"scope", kScope}, {"runId", "0123456789abcdef0123456789abcdef"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("Kernel: ", 0), 0u) << missing.error().message;
  }  // the stop sequence: shutdown frame, then the wait
  auto again = start();
  ASSERT_TRUE(again) << again.error().message;
  auto listed = send(**again, {{"command", "List"}, {"scope", kScope}});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)[0].value("id", (*listed)[0].value("runId", "")), run_id);
}

// A kernel that stops reading (here: stopped by a signal, as a hung one would be) is ended and
// replaced, and the new one finds the run the old one held, as after a crash. The command the
// stopped one never read goes to the new one.
TEST_F(RealKernelService, AStoppedKernelIsReplacedAndItsRunsRecovered) {
  AgentKernelState state;
  state.host = host_;
  // long enough that a loaded machine's slow kernel is not taken for a stopped one
  state.host.settings.write_stall = 3s;
  state.host.settings.supervisor_tick = 50ms;
  // A stopped kernel cannot leave when asked.
  state.host.settings.shutdown_wait = 1s;
  const platform::Caller main{true, "main", true};
  auto request = [&](Json payload) { return agent_kernel_request(state, main, std::move(payload), nullptr); };
  auto running_pid = [&] {
    auto lock = state.supervisor->lock();
    return lock->slot ? lock->slot->pid() : -1;
  };
  ASSERT_TRUE(request(start_command()));
  auto listed = request({{"command", "List"}, {"scope", kScope}});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  std::string run_id = (*listed)[0].value("id", "");
  int first = running_pid();
  ASSERT_GT(first, 0);

  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  auto again = request({{"command", "List"}, {"scope", kScope}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(running_pid(), first);
  EXPECT_EQ(::kill(first, 0), -1);  // ended and reaped
  ASSERT_EQ(again->size(), 1u) << again->dump();
  EXPECT_EQ((*again)[0].value("id", ""), run_id);
  shutdown_kernel_on_exit(state);
}

}  // namespace
}  // namespace velquin::agent_kernel
