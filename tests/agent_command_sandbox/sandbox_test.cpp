#include <gtest/gtest.h>

#include "agent_command_sandbox/agent_command_sandbox.h"
#include "support/support.h"

namespace velquin::agent_command_sandbox {
namespace {

using agent_command_access::CommandRequest;

TEST(SandboxProfile, DescribesTheIsolation) {
  IsolatedCommand plain{"linux-bubblewrap", std::nullopt, "/tmp/s", "/p", {}};
  Json profile = command_sandbox_profile(plain);
  EXPECT_EQ(profile, (Json{{"version", 1},
                           {"backend", "linux-bubblewrap"},
                           {"network", "disabled"},
                           {"loopbackPort", nullptr},
                           {"write_scope", "project-and-private-scratch"},
                           {"environment", "clean"},
                           {"descendant_cleanup", "pid-namespace"}}));
  IsolatedCommand listener{"linux-Bubblewrap", 3000, "/tmp/s", "/p", {}};
  profile = command_sandbox_profile(listener);
  EXPECT_EQ(profile["network"], "loopback-listener");
  EXPECT_EQ(profile["loopbackPort"], 3000);
  EXPECT_EQ(profile["descendant_cleanup"], "process-group");
  EXPECT_EQ(command_process_scope(plain), (Json{{"version", 1}, {"scratch", "/tmp/s"}, {"project", "/p"}}));
}

class Sandbox : public ::testing::Test {
 protected:
  Sandbox() : project_(fs::canonical(dir_.path()) / "proj"), outside_(fs::canonical(dir_.path()) / "outside") {
    fs::create_directories(project_);
    fs::create_directories(outside_);
    settings_.scratch_parent = fs::canonical(dir_.path());
  }

  Result<IsolatedRun> run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto isolated = prepare_command_isolation(CommandRequest{project_.string(), command, 120}, std::nullopt, settings_);
    if (!isolated) return fail(isolated.error());
    scratch_ = isolated->scratch;
    auto ran = run_isolated(*isolated, timeout, 1 << 20);
    discard_scratch(*isolated);
    return ran;
  }

  void SetUp() override {
    auto probe = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, std::nullopt, settings_);
    ASSERT_TRUE(probe) << "bubblewrap cannot create namespaces on this machine: " << probe.error().message;
    discard_scratch(*probe);
  }

  testing::TempDir dir_;
  fs::path project_, outside_, scratch_;
  IsolationSettings settings_;
};

TEST_F(Sandbox, WritesOnlyToTheProjectAndScratch) {
  testing::ScopedEnv secret({{"VELQUIN_SECRET_FOR_TEST", "leak"}});
  auto ran = run("echo in > in.txt && echo tmp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"; echo \"[$VELQUIN_SECRET_FOR_TEST]\"; "
                 "echo out > " + (outside_ / "x").string() + "; echo ro > /usr/.velquin-probe; exit 7");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 7);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_NE(ran->output.find("tmp\n[]\n"), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("Read-only file system"), std::string::npos) << ran->output;
  EXPECT_TRUE(fs::exists(project_ / "in.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  EXPECT_FALSE(fs::exists(scratch_));
}

TEST_F(Sandbox, HasNoNetwork) {
  auto ran = run("cat /proc/net/dev | grep -c ':' ");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->output, "1\n") << "only the loopback device is expected";
}

// Processes anywhere on the machine whose command line holds `token`.
int processes_with(const std::string& token) {
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto cmdline = read_file(e.path() / "cmdline");
    if (cmdline && cmdline->find(token) != std::string::npos) ++found;
  }
  return found;
}

TEST_F(Sandbox, TimeLimitEndsEveryDescendant) {
  auto ran = run("(sleep 31.25) & exec >/dev/null 2>&1; sleep 31.5", std::chrono::milliseconds(300));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  EXPECT_FALSE(ran->exit_code);
  EXPECT_LT(ran->seconds, 20.0);
  EXPECT_EQ(processes_with(std::string("31.25")), 0);
  EXPECT_EQ(processes_with(std::string("31.5") + '\0'), 0);
}

TEST_F(Sandbox, ListenerPortsAreRefused) {
  auto refused = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, 3000, settings_);
  EXPECT_EQ(refused.error().message, std::string(kIsolationRefused));
}

}  // namespace
}  // namespace velquin::agent_command_sandbox
