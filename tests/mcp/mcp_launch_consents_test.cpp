/*
 * Checks that a local MCP server command runs only after a recorded consent to that very launch. A
 * launch is reduced to a digest, and the consent file holds digests instead of commands or
 * secrets. The first test compares digests directly; the second goes through the page's commands,
 * from refusal to consent to start, and then reads the file with new states as a restarted core
 * would.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "lib/commands/commands.h"
#include "mcp/mcp.h"
#include "support/support.h"

namespace velquin::mcp {
namespace {

using velquin::testing::ScopedEnv;
using velquin::testing::TempDir;

// Builds a launch of node with a fixed id. The id does not enter the digest, so launches made here
// compare by command, arguments, environment and folder alone.
StdioStart stdio_launch(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  std::optional<std::string> cwd = std::nullopt) {
  StdioStart s;
  s.id = "s";
  s.command = "node";
  s.args = std::move(args);
  if (!env.empty()) s.env = std::move(env);
  s.cwd = std::move(cwd);
  return s;
}

TEST(McpLaunchDigest, CoversWhatRunsAndLeavesOutOnlyTheSecretsThatChangeNothing) {
  const std::string base = mcp_launch_digest(stdio_launch({"a.js"}, {{"TOKEN", "one"}}), {"TOKEN"});
  EXPECT_EQ(base.size(), 64u);
  // Each case changes one thing from the base launch, and `same` says whether the old consent
  // would still cover it. Splitting "a.js" into "a" and ".js" must count as a change, so the
  // digest has to keep argument boundaries and not just the joined text.
  struct Case {
    std::string name;
    StdioStart start;
    std::vector<std::string> secret;
    bool same;
  } cases[] = {
      {"another secret value", stdio_launch({"a.js"}, {{"TOKEN", "two"}}), {"TOKEN"}, true},
      {"the id is not what runs", [] { auto s = stdio_launch({"a.js"}, {{"TOKEN", "x"}}); s.id = "other"; return s; }(), {"TOKEN"}, true},
      {"another argument", stdio_launch({"b.js"}, {{"TOKEN", "one"}}), {"TOKEN"}, false},
      {"arguments split otherwise", stdio_launch({"a", ".js"}, {{"TOKEN", "one"}}), {"TOKEN"}, false},
      {"a working folder", stdio_launch({"a.js"}, {{"TOKEN", "one"}}, "/srv"), {"TOKEN"}, false},
      {"a value not marked secret", stdio_launch({"a.js"}, {{"TOKEN", "two"}}), {}, false},
      {"one more variable", stdio_launch({"a.js"}, {{"TOKEN", "one"}, {"PATH", "/evil"}}), {"TOKEN"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp_launch_digest(c.start, c.secret) == base, c.same);
  }
  // A secret mark does not take out a variable that changes what runs.
  for (std::string name : {"PATH", "LD_PRELOAD", "NODE_OPTIONS", "PYTHONPATH", "npm_config_registry"}) {
    SCOPED_TRACE(name);
    // Both launches mark the variable as secret, yet the digests must differ: such variables
    // decide which code gets loaded, so hiding their values would let a consent cover another
    // program.
    EXPECT_NE(mcp_launch_digest(stdio_launch({"a.js"}, {{name, "/one"}}), {name}),
              mcp_launch_digest(stdio_launch({"a.js"}, {{name, "/two"}}), {name}));
  }
}

// Member order matters here. The temporary home comes first, the environment then points at it,
// and only afterwards does the constructor body create the state, so the consent file lands in the
// temporary folder. The destructor stops started servers while all members are still alive.
class McpLaunchConsentCommands : public ::testing::Test {
 protected:
  McpLaunchConsentCommands() {
    ::signal(SIGPIPE, SIG_IGN);
    shell_.states().manage(std::make_unique<McpState>());
    register_mcp_commands(table_);
  }
  ~McpLaunchConsentCommands() override { mcp_shutdown_all(shell_.states().get<McpState>()); }

  // Sends a command through the dispatcher as the page would and blocks until its answer arrives.
  // On failure, `value` holds the error.
  testing::Answer call(std::string name, Json args, platform::Caller caller = platform::Caller{true, "main", true}) {
    auto pending = testing::make_call(std::move(name), std::move(args), caller);
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    return pending.answer.get();
  }
  fs::path file() const { return home_ / "config" / "com.velquin.desktop" / "mcp-launch-consents.json"; }

  TempDir home_;
  ScopedEnv env_{{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}};
  testing::FakeShell shell_;
  commands::CommandTable table_;
  const std::string server_ = std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-mcp/stdio-server.mjs";
};

TEST_F(McpLaunchConsentCommands, RunsNoCommandWithoutTheRecordedYesToExactlyIt) {
  Json start = {{"id", "s"}, {"command", "node"}, {"args", {server_}}, {"env", {{"API_TOKEN", "secret-1"}}},
                {"secretEnv", {"API_TOKEN"}}};
  Json launch = start;
  // The consent commands take the launch without the server id, as consent is given to what runs
  // and not to a name.
  launch.erase("id");
  auto refused = call("mcp_start_server", start);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(kLaunchNotConsented));
  EXPECT_EQ(call("mcp_launch_consented", launch).value, false);

  ASSERT_TRUE(call("mcp_launch_consent", launch).ok);
  EXPECT_EQ(call("mcp_launch_consented", launch).value, true);
  auto stored = read_file(file());
  ASSERT_TRUE(stored) << "the yes outlives the page, in the core's own file";
  EXPECT_EQ(stored->find("secret-1"), std::string::npos);
  EXPECT_EQ(stored->find("stdio-server"), std::string::npos) << "only the digest is kept";

  // The secret's value may change; the command may not.
  start["env"]["API_TOKEN"] = "secret-2";
  auto started = call("mcp_start_server", start);
  ASSERT_TRUE(started.ok) << started.value;
  Json moved = start;
  moved["id"] = "t";
  // One added argument makes this a different launch, so the earlier consent does not carry over.
  moved["args"] = {server_, "--log-lines"};
  EXPECT_EQ(call("mcp_start_server", moved).value, std::string(kLaunchNotConsented));
  Json unmarked = moved;
  unmarked["args"] = {server_};
  // The arguments are the agreed ones again, but without the mark the secret's value enters the
  // digest, which then matches nothing recorded.
  unmarked.erase("secretEnv");
  EXPECT_EQ(call("mcp_start_server", unmarked).value, std::string(kLaunchNotConsented))
      << "a value counts unless the page says it is a secret";

  // A new core reads the kept yes; a file it cannot read as its own holds none.
  McpState fresh;
  // The same launch as agreed above, with yet another secret value, so its digest must equal the
  // stored one.
  StdioStart kept = stdio_launch({server_}, {{"API_TOKEN", "any"}});
  EXPECT_EQ(mcp_launch_consented(fresh.launch_consents, mcp_launch_digest(kept, {"API_TOKEN"})).value(), true);
  ASSERT_TRUE(atomic_write_file(file(), "not json"));
  McpState broken;
  // The unreadable file gives a plain no. value() would throw if it were reported as an error
  // instead.
  EXPECT_EQ(mcp_launch_consented(broken.launch_consents, mcp_launch_digest(kept, {"API_TOKEN"})).value(), false);
}

}  // namespace
}  // namespace velquin::mcp
