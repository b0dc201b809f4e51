/*
 * Checks who may ask about the kernel lab and what the answer is. The status call takes the shared
 * lab state and a caller, and reports the lab as disabled. The caller rule is also tested
 * directly, through a table that pairs each caller with an optional development address and the
 * expected error text.
 */
#include <gtest/gtest.h>

#include "agent_kernel_lab/agent_kernel_lab.h"

namespace velquin::agent_kernel_lab {
namespace {

const std::string kOwnPage = "velquin://localhost/index.html";

TEST(KernelLab, DisabledForTheMainViewRefusedToOthers) {
  AgentKernelLabState state;
  auto status = kernel_lab_status(state, platform::Caller{true, "main", true, kOwnPage});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(),
            R"({"enabled":false,"reason":"Requires a Unix debug build and VELQUIN_AGENT_KERNEL_EXPERIMENTAL=1","running":false})");
  // The caller stays acceptable, so the failure below can only come from the poisoned state.
  state.shut_down->poison();
  auto broken = kernel_lab_status(state, platform::Caller{true, "main", true, kOwnPage});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Kernel lab state unavailable");
}

TEST(KernelLab, AcceptsTheOwnPageAndTheDevelopmentServerOnly) {
  const std::string refused = "Kernel lab is available only to the main local webview";
  const std::string unknown = "Kernel lab: cannot identify caller";
  const std::optional<std::string> dev = "http://127.0.0.1:5173/";
  struct Case {
    const char* name;
    platform::Caller caller;
    std::optional<std::string> development_url;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"own page", {true, "main", true, kOwnPage}, std::nullopt, ""},
      {"browser host page", {true, "main", true, "http://127.0.0.1:41234/"}, std::nullopt, ""},
      {"no view", {false, "", false}, dev, unknown},
      {"no address", {true, "main", true}, dev, unknown},
      {"unreadable address", {true, "main", false, "http://[::1"}, dev, unknown},
      {"another window", {true, "browser-tab", true, kOwnPage}, std::nullopt, refused},
      {"a user name", {true, "main", true, "velquin://me@localhost/"}, std::nullopt, refused},
      {"development server", {true, "main", false, "http://127.0.0.1:5173/chat?x=1"}, dev, ""},
      {"development server, another port", {true, "main", false, "http://127.0.0.1:5174/"}, dev, refused},
      {"development server without one configured", {true, "main", false, "http://127.0.0.1:5173/"}, std::nullopt, refused},
      {"development origin on another host", {true, "main", false, "http://192.168.1.5:5173/"}, "http://192.168.1.5:5173/",
       refused},
      {"development server with a password", {true, "main", false, "http://u:p@127.0.0.1:5173/"}, dev, refused},
      {"a web page", {true, "main", false, "https://example.com/"}, dev, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = require_lab_caller(c.caller, c.development_url);
    // An accepted caller yields no text to compare, so an empty expectation stands for success.
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.expected);
    }
  }
}

}  // namespace
}  // namespace velquin::agent_kernel_lab
