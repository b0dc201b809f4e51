#include <gtest/gtest.h>

#include "agent_kernel_lab/agent_kernel_lab.h"

namespace velquin::agent_kernel_lab {
namespace {

TEST(KernelLab, DisabledForTheMainViewRefusedToOthers) {
  AgentKernelLabState state;
  auto status = kernel_lab_status(state, platform::Caller{true, "main", true});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(),
            R"({"enabled":false,"reason":"Requires a Unix debug build and VELQUIN_AGENT_KERNEL_EXPERIMENTAL=1","running":false})");
  struct Case {
    platform::Caller caller;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{{false, "", false}, "Kernel lab: cannot identify caller"},
                                         {{true, "browser-tab", true}, "Kernel lab is available only to the main local webview"},
                                         {{true, "main", false}, "Kernel lab is available only to the main local webview"}}) {
    auto refused = kernel_lab_status(state, c.caller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.expected);
  }
  state.shut_down->poison();
  auto broken = kernel_lab_status(state, platform::Caller{true, "main", true});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Kernel lab state unavailable");
}

}  // namespace
}  // namespace velquin::agent_kernel_lab
