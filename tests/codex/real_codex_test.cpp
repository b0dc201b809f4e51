// The bridge against the real Codex CLI from npm (testing/codex-peer), its model provider set to
// the loopback model stand-in: a turn that streams, asks to run a command, runs it once approved,
// and one that calls the application's own tool through the MCP endpoint.
#include <unistd.h>

#include "codex/fixture.h"
#include "support/node_stand_in.h"

namespace velquin::codex {
namespace {

// Points at the link npm makes for the CLI's command, so the tests need an installed package and
// not only the sources.
fs::path peer_cli() { return fs::path(VELQUIN_SOURCE_DIR) / "testing" / "codex-peer" / "node_modules" / ".bin" / "codex"; }

// Runs the bridge against a real CLI process. SetUp writes a wrapper script and names it in the
// environment, so both the bridge and cli() start the CLI through the same script, with the same
// home and the same model provider. Tests then start threads and turns through the bridge and read
// the outcome from the events the fixture's shell has collected. A test whose turn calls a tool
// also needs answer_tool_requests() running, because the tool's result comes from the test itself.
class RealCodex : public CodexFixture {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does.
    // That is why TearDown checks joinable() before it joins.
    if (!fs::exists(peer_cli())) GTEST_SKIP() << "the Codex CLI is not installed: run scripts/deps.sh";
    ASSERT_TRUE(model_.running());
    fs::create_directories(dir_ / "codex-home");
    // The CLI as the program starts it, with its model provider on the loopback stand-in.
    std::string wrapper = fmt::format(
        "#!/bin/sh\nexec '{}' -c model_provider='\"loopback\"' "
        "-c 'model_providers.loopback={{name=\"loopback\",base_url=\"{}/v1\",wire_api=\"responses\"}}' "
        "-c 'model=\"test-model\"' \"$@\"\n",
        peer_cli().string(), model_.base());
    // The script has to be executable, hence owner_all. Its exec replaces the shell with the CLI,
    // so the process that was spawned is the CLI itself and signals and exit codes need no
    // forwarding. The closing "$@" puts the caller's arguments after the fixed -c options.
    ASSERT_TRUE(atomic_write_file(dir_ / "codex", wrapper, fs::perms::owner_all));
    // The CLI puts its sandbox helper in its home, and refuses to where the home is inside the
    // temporary folder: the test's home is, so the CLI gets a temporary folder of its own beside it.
    fs::create_directories(dir_ / "codex-tmp");
    // Held in a member because the overrides have to last through the test body; a local would end
    // with SetUp.
    env_peer_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"VELQUIN_CODEX_BINARY", (dir_ / "codex").string()},
        {"CODEX_HOME", (dir_ / "codex-home").string()},
        {"TMPDIR", (dir_ / "codex-tmp").string()}});
    state().settings.reply_timeout = std::chrono::milliseconds(60000);
  }
  void TearDown() override {
    // The flag has to be set before the join: the loop in answer_tool_requests() ends on nothing
    // else, so joining first would wait forever. The join itself is needed because destroying a
    // thread that is still joinable terminates the program.
    stop_answering_ = true;
    if (answering_.joinable()) answering_.join();
  }

  // Runs the CLI to completion with `input` on its standard input.
  int cli(const std::vector<std::string>& args, const std::string& input = "") {
    platform::SpawnSpec spec;
    spec.program = (dir_ / "codex").string();
    spec.args = args;
    // Standard input is a pipe that is closed right after `input` is written, even when it is
    // empty. A command that reads to the end of its input, such as the key login, would otherwise
    // wait for more while wait_child waits for it.
    spec.in = platform::Stdio::Pipe;
    // Discarded output cannot fill a pipe that nobody reads and so stall the child.
    spec.out = spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    // -1 marks a CLI that did not start, which the callers' comparison with 0 reports as a
    // failure.
    if (!child) return -1;
    (void)write_fully(child->stdin_fd, input);
    ::close(std::exchange(child->stdin_fd, -1));
    return platform::wait_child(*child);
  }

  // Plays the front end's side of the MCP endpoint: lists one tool and answers its calls.
  void answer_tool_requests() {
    answering_ = std::thread([this] {
      // Counts the requests already answered and outlives each polling round. events() gives the
      // whole list again, so starting from zero each time would answer old requests twice.
      std::size_t seen = 0;
      while (!stop_answering_) {
        auto requests = events("codex-mcp-request");
        for (; seen < requests.size(); ++seen) {
          const Json& r = requests[seen];
          // Anything other than "tools/list" gets the notes text, so this suits a turn whose other
          // requests are tool calls.
          Json result = r["method"] == "tools/list"
                            ? Json::parse(R"({"tools":[{"name":"notes_list","description":"Lists the user's notes.",
                                 "inputSchema":{"type":"object","properties":{}}}]})")
                            : Json::parse(R"({"content":[{"type":"text","text":"три заметки"}]})");
          (void)codex_mcp::codex_mcp_reply(state().mcp, r["requestId"].get<std::uint64_t>(), result, std::nullopt);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  // The turn's notifications until its "turn/completed".
  std::vector<Json> turn_events(const std::string& turn_id) {
    std::vector<Json> out;
    // The list is rebuilt on each attempt, since events() returns earlier notifications again and
    // appending would duplicate them. The wait ends once the last notification kept for this turn
    // is "turn/completed".
    eventually([&] {
      out.clear();
      for (const Json& e : events("codex-event")) {
        // Notifications name their turn in two places: some carry params.turnId, while those about
        // the turn itself carry params.turn.id. Both are compared, so events of another turn are
        // left out.
        const Json* t = json_at(e, {"params", "turnId"});
        const Json* done = json_at(e, {"params", "turn", "id"});
        if ((t && *t == turn_id) || (done && *done == turn_id)) out.push_back(e);
      }
      return !out.empty() && out.back()["method"] == "turn/completed";
    });
    // If the wait gives up, this holds whatever had arrived, possibly nothing. Callers therefore
    // check for an empty list before they use back().
    return out;
  }

  // Joins the streamed pieces in the order they arrived, which gives the full answer without
  // relying on a final message item.
  static std::string answer_text(const std::vector<Json>& events) {
    std::string text;
    for (const Json& e : events)
      if (e["method"] == "item/agentMessage/delta") text += e["params"]["delta"].get<std::string>();
    return text;
  }

  testing::NodeStandIn model_{"testing/fake-codex/model-api.mjs"};
  std::unique_ptr<testing::ScopedEnv> env_peer_;
  std::thread answering_;
  // Atomic because the test's thread writes it while the answering thread reads it.
  std::atomic<bool> stop_answering_{false};
};

TEST_F(RealCodex, StatusAndTheUsersServersAreReadFromTheCli) {
  // The CLI's home was created for this test and holds no sign-in yet, so the first status has to
  // be signed out. The login below writes to the same home, which is what the second status reads.
  auto signed_out = codex_login_status(state().settings);
  EXPECT_TRUE(signed_out.available);
  EXPECT_FALSE(signed_out.loggedIn);
  EXPECT_TRUE(signed_out.message.ends_with("Not logged in")) << signed_out.message;
  ASSERT_EQ(cli({"login", "--with-api-key"}, "sk-test-0123456789\n"), 0);
  auto signed_in = codex_login_status(state().settings);
  EXPECT_TRUE(signed_in.loggedIn) << signed_in.message;

  ASSERT_EQ(cli({"mcp", "add", "github", "--", "npx", "github-mcp"}), 0);
  ASSERT_EQ(cli({"mcp", "add", "docs", "--url", "http://127.0.0.1:9/mcp"}), 0);
  auto servers = codex_disable_user_mcp_servers(state().settings, dir_ / "codex");
  // Sorted so that the comparison does not depend on the order in which the servers are reported.
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::pair<std::string, std::string>>{{"docs", "streamable_http"}, {"github", "stdio"}}));
}

TEST_F(RealCodex, ATurnAsksToRunACommandAndRunsItOnceApproved) {
  std::string project = (dir_ / "project").string();
  auto thread = codex_thread_start(shell_, state(), {.sandbox = "workspace-write", .approval_policy = "untrusted", .cwd = project});
  ASSERT_TRUE(thread) << thread.error().message;

  auto greeting = codex_turn_start(shell_, state(), {.thread_id = *thread, .text = "привет"});
  ASSERT_TRUE(greeting) << greeting.error().message;
  auto said = turn_events(*greeting);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back()["params"]["turn"]["status"], "completed");
  EXPECT_EQ(answer_text(said), "Ответ модели: привет");

  TurnOptions run{.thread_id = *thread, .text = "run: touch approved.txt", .sandbox = "workspace-write",
                  .approval_policy = "untrusted", .cwd = project};
  auto turn = codex_turn_start(shell_, state(), run);
  ASSERT_TRUE(turn) << turn.error().message;
  Json approval = wait_event("codex-approval");
  ASSERT_TRUE(approval.is_object()) << "no approval was asked";
  EXPECT_EQ(approval["method"], "item/commandExecution/requestApproval");
  EXPECT_EQ(approval["params"]["turnId"], *turn);
  // Checked while the approval is still open: the file must not exist before the reply, or the
  // command did not wait for it.
  EXPECT_FALSE(fs::exists(dir_ / "project" / "approved.txt"));
  ASSERT_TRUE(codex_approval_reply(state(), approval["id"], "accept"));
  // The first reply uses up the request, so a second one with the same id has to fail.
  EXPECT_FALSE(codex_approval_reply(state(), approval["id"], "accept"));

  auto ran = turn_events(*turn);
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back()["params"]["turn"]["status"], "completed");
  EXPECT_TRUE(fs::exists(dir_ / "project" / "approved.txt"));
  // The exit code in the answer shows that the command's result went back to the model, beyond the
  // file having been made.
  EXPECT_EQ(answer_text(ran), "Готово: Process exited with code 0");
}

TEST_F(RealCodex, ATurnCallsTheApplicationsToolThroughItsEndpoint) {
  // Started before the thread, because the CLI can ask for the tool list as soon as it connects to
  // the endpoint, and nothing else here would reply.
  answer_tool_requests();
  auto thread = codex_thread_start(shell_, state(), {.cwd = (dir_ / "project").string()});
  ASSERT_TRUE(thread) << thread.error().message;
  auto turn = codex_turn_start(shell_, state(), {.thread_id = *thread, .text = "tool: notes_list {}"});
  ASSERT_TRUE(turn) << turn.error().message;
  auto done = turn_events(*turn);
  ASSERT_FALSE(done.empty());
  // This text exists only in the reply from answer_tool_requests(), so finding it in the answer
  // proves the whole round trip: model, CLI, endpoint, test and back.
  EXPECT_EQ(answer_text(done), "Готово: три заметки");
  std::vector<std::string> methods;
  for (const Json& r : events("codex-mcp-request")) methods.push_back(r["method"]);
  EXPECT_NE(std::find(methods.begin(), methods.end(), "tools/call"), methods.end());
  for (const Json& r : events("codex-mcp-request")) {
    if (r["method"] == "tools/call") {
      EXPECT_EQ(r["params"]["name"], "notes_list");
    }
  }
}

}  // namespace
}  // namespace velquin::codex
