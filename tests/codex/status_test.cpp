// The CLI's sign-in status: which run says signed in, which text is shown, and a CLI that is
// missing, cannot start or never ends.
#include "codex/fixture.h"

namespace velquin::codex {
namespace {

// Being signed in takes both an exit code of 0 and fitting words. "Logged in" with code 1 is not
// enough, and neither is code 0 with no output. The message is trimmed, and it comes from standard
// error when standard output is empty.
TEST_F(CodexFixture, LoginStatusReadsTheExitCodeAndTheWords) {
  struct Case {
    const char* name;
    Json login;
    bool logged_in;
    std::string message;
  } cases[] = {
      {"signed in", {{"stdout", "  Logged in using ChatGPT\n"}, {"code", 0}}, true, "Logged in using ChatGPT"},
      {"an API key", {{"stdout", "API key configured - sk-***42\n"}, {"code", 0}}, true, "API key configured - sk-***42"},
      {"lower-case words", {{"stdout", "Not logged in\n"}, {"code", 1}}, false, "Not logged in"},
      {"the words but a failure", {{"stdout", "Logged in\n"}, {"code", 1}}, false, "Logged in"},
      {"the words on stderr", {{"stderr", "Logged in\n"}, {"code", 0}}, true, "Logged in"},
      {"only a hint on stderr", {{"stderr", "  run codex login  \n"}, {"code", 1}}, false, "run codex login"},
      {"nothing at all", {{"code", 0}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fake CLI's script before each run, so one case does not see another's output.
    scenario({{"login", c.login}});
    auto status = codex_login_status(state().settings);
    EXPECT_EQ(codex_status_payload(status),
              Json({{"available", true}, {"loggedIn", c.logged_in}, {"message", c.message}, {"binary", fake_codex().string()}}));
  }
  // The log keeps both streams separately, trimmed, whichever of them became the message.
  auto lines = bridge_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(login status: success=false stdout="Not logged in" stderr="")"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "binary: " + fake_codex().string()), lines.end());
}

// A CLI that is found but fails to start counts as available and not signed in; only one that
// cannot be found is unavailable.
TEST_F(CodexFixture, LoginStatusOfACliThatIsMissingBrokenOrStuck) {
  ASSERT_TRUE(atomic_write_file(dir_ / "not-a-program", "just text\n"));
  {
    // Limited to this block, so the next one uses the fixture's fake CLI again.
    testing::ScopedEnv broken({{"VELQUIN_CODEX_BINARY", (dir_ / "not-a-program").string()}});
    auto status = codex_login_status(state().settings);
    EXPECT_TRUE(status.available);
    EXPECT_FALSE(status.loggedIn);
    EXPECT_TRUE(status.message.starts_with("Codex CLI найден (" + (dir_ / "not-a-program").string() + "), но не запускается: "))
        << status.message;
  }
  {
    // The fake CLI hangs, so this limit of 300 ms is what ends the call; it has to be set before
    // the status is read.
    state().settings.cli_timeout = std::chrono::milliseconds(300);
    scenario(Json::parse(R"({"login":{"hang":true}})"));
    auto status = codex_login_status(state().settings);
    EXPECT_FALSE(status.loggedIn);
    EXPECT_TRUE(status.message.starts_with("Codex CLI найден (")) << status.message;
  }
  // Both ways to the CLI are closed: the variable is unset and PATH holds just the test's home
  // folder. The payload then has a null binary instead of a path.
  testing::ScopedEnv nowhere({{"VELQUIN_CODEX_BINARY", std::nullopt}, {"PATH", (dir_ / "home").string()}});
  EXPECT_EQ(codex_status_payload(codex_login_status(state().settings)),
            Json({{"available", false}, {"loggedIn", false}, {"message", kCodexNotFound}, {"binary", nullptr}}));
}

}  // namespace
}  // namespace velquin::codex
