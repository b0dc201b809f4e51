// The app-server child: its command line, one start for many callers, the initialize handshake,
// requests and replies, its end and the next start.
#include <unistd.h>

#include "codex/fixture.h"
#include "version/version.h"

namespace velquin::codex {
namespace {

using Strings = std::vector<std::string>;

// Collects the value after each "-c", in command-line order: ["app-server", "-c", "a=1"] gives
// ["a=1"]. Comparing i + 1 with the size leaves out a trailing "-c" without a value and also holds
// for an empty argv, where size() - 1 would wrap round.
Strings overrides_of(const Json& start) {
  Strings out;
  const Json& argv = start["argv"];
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-c") out.push_back(argv[i + 1].get<std::string>());
  return out;
}

TEST_F(CodexFixture, StartsOnceWithTheUserServersSwitchedOffAndItsOwnEndpoint) {
  // Mixes entries that can be switched off with ones that get no override: names with blanks,
  // quotes or dots, an empty name, a name that is a number, and velquin, which is the name of the
  // app's own endpoint.
  Json listing = Json::parse(R"([
    {"name": "github", "transport": {"type": "stdio"}},
    {"name": "docs", "transport": {"type": "streamable_http"}},
    {"name": "velquin"},
    {"name": "two words"}, {"name": ""}, {"name": "a.b=c\"x"}, {"name": 5},
    {"name": "plain", "transport": {"type": 3}}])");
  scenario({{"mcpList", {{"stdout", dump_json(listing)}}}});
  ASSERT_TRUE(codex_ensure_started(shell_, state()));
  // The second call must find the running child and do nothing, which the single recorded start
  // below confirms.
  ASSERT_TRUE(codex_ensure_started(shell_, state()));

  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["argv"][0], "app-server");
  EXPECT_TRUE(started[0]["hasToken"]);
  Strings overrides = overrides_of(started[0]);
  ASSERT_EQ(overrides.size(), 4u);
  // The override also has to give a transport that fits the entry: a dummy command for stdio, a
  // dummy URL for streamable_http. A type that is not text, like the 3 of "plain", is treated as
  // stdio.
  EXPECT_EQ(overrides[0], R"(mcp_servers.github={command="true",enabled=false})");
  EXPECT_EQ(overrides[1], R"(mcp_servers.docs={url="http://127.0.0.1:9/off",enabled=false})");
  EXPECT_EQ(overrides[2], R"(mcp_servers.plain={command="true",enabled=false})");
  // Asking again returns the endpoint that is already up, so its URL must be the one the child was
  // given.
  auto endpoint = codex_mcp::codex_mcp_start_server(shell_, state().mcp);
  ASSERT_TRUE(endpoint);
  // The argument names the environment variable that holds the token instead of the token itself,
  // which would otherwise be readable on the command line.
  EXPECT_EQ(overrides[3], "mcp_servers.velquin={url=\"" + endpoint->url() +
                              "\",bearer_token_env_var=\"VELQUIN_MCP_TOKEN\",default_tools_approval_mode=\"approve\","
                              "startup_timeout_sec=30,tool_timeout_sec=1800}");

  auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The whole line is compared, so an added or renamed field fails here. The id is 1 because the
  // handshake is the first request of a fresh state.
  EXPECT_EQ(dump_json(init[0]),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"velquin-desktop","version":")" + std::string(kAppVersion) + R"("}}})");

  Strings lines = bridge_log();
  auto has = [&](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("ensure_started: spawning codex app-server"));
  EXPECT_TRUE(has("ensure_started: binary " + fake_codex().string()));
  // The log lists velquin too, although it got no switch-off override, so this line has four names
  // against three overrides.
  EXPECT_TRUE(has(R"(user MCP servers switched off for Velquin: [("github", "stdio"), ("docs", "streamable_http"), ("velquin", "stdio"), ("plain", "stdio")])"));
  EXPECT_TRUE(has(R"(ensure_started: initialize result = Ok({"userAgent":"fake-codex/0.0.0"}))"));
}

TEST_F(CodexFixture, ConcurrentFirstStartsMakeOneAppServer) {
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (codex_ensure_started(shell_, state())) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(received("initialize").size(), 1u);
}

TEST_F(CodexFixture, AListingThatHangsOrIsNoArrayDisablesNothing) {
  for (Json plan : {Json::parse(R"({"mcpList":{"hang":true}})"), Json::parse(R"({"mcpList":{"stdout":"{\"name\":\"x\"}"}})")}) {
    SCOPED_TRACE(dump_json(plan));
    // Only the hanging listing gets a short limit: a loaded machine may take longer to start one.
    state().settings.cli_timeout = plan["mcpList"].contains("hang") ? std::chrono::milliseconds(500) : std::chrono::seconds(20);
    scenario(plan);
    ASSERT_TRUE(codex_ensure_started(shell_, state()));
    // Each turn adds a start to the record, so the last one belongs to the current plan.
    EXPECT_EQ(overrides_of(starts().back()).size(), 1u);  // only its own endpoint
    // Without this stop the second turn would find the child still running and never read its own
    // listing.
    ASSERT_TRUE(codex_stop_app_server(state()));
  }
  // A listing that overruns its time counts as one that could not run, which logs nothing.
  Strings lines = bridge_log();
  // The one line comes from the listing that is an object instead of an array: it ran, but gave no
  // servers.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "user MCP servers switched off for Velquin: []"), 1);
}

TEST_F(CodexFixture, TheCliIsFoundByItsSettingElseOnTheSearchPath) {
  fs::create_directories(dir_ / "bin");
  ASSERT_TRUE(atomic_write_file(dir_ / "bin" / "codex", "#!/bin/sh\nexit 0\n", fs::perms::owner_all));
  testing::ScopedEnv path({{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}});
  for (std::optional<std::string> setting : {std::optional<std::string>((dir_ / "project").string()),
                                             std::optional<std::string>((dir_ / "missing").string()),
                                             std::optional<std::string>("")}) {
    // Lives for one turn only, so after the loop the fixture's own setting is back and the next
    // check finds the fake again, ahead of the search path.
    testing::ScopedEnv named({{"VELQUIN_CODEX_BINARY", setting}});
    EXPECT_EQ(resolve_codex_binary(), dir_ / "bin" / "codex");
  }
  EXPECT_EQ(resolve_codex_binary(), fake_codex());
  // Every place that could offer a program is closed off: no setting, a search path without codex,
  // and a different HOME, so that a copy installed on the test machine cannot be found.
  testing::ScopedEnv nowhere({{"VELQUIN_CODEX_BINARY", std::nullopt}, {"PATH", (dir_ / "project").string()}, {"HOME", (dir_ / "project").string()}});
  auto start = codex_ensure_started(shell_, state());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, kCodexNotFound);
}

TEST_F(CodexFixture, RepliesMeetTheirRequestsWhateverTheOrder) {
  // In the scripted replies ${id} stands for the id of the request being answered. "none" holds
  // back the normal reply, so that the raw or sent line after it is the only answer.
  scenario(Json::parse(R"({"appServer":{"replies":{
    "slow": {"delayMs": 400, "result": "slow"},
    "fast": {"result": "fast"},
    "nothing": {"result": null},
    "bare": {"none": true, "then": [{"raw": "{\"id\": ${id}}"}]},
    "null error": {"none": true, "then": [{"raw": "{\"id\": ${id}, \"error\": null, \"result\": 1}"}]},
    "rpc error": {"error": {"message": "no", "code": -1}},
    "text id": {"none": true, "then": [{"send": {"id": "${params.textId}", "result": 1}}]}
  }}})"));
  ASSERT_TRUE(codex_ensure_started(shell_, state()));
  Result<Json> slow, fast;
  // Both requests have to be open at once. With "slow" held back for 400 ms, "fast" can be
  // answered first, and each thread must still get its own result.
  std::thread a([&] { slow = codex_rpc_request(state(), "slow", {}); });
  std::thread b([&] { fast = codex_rpc_request(state(), "fast", {}); });
  a.join(), b.join();
  EXPECT_EQ(*slow, "slow");
  EXPECT_EQ(*fast, "fast");
  EXPECT_EQ(*codex_rpc_request(state(), "nothing", {}), nullptr);
  // A reply with neither result nor error counts as a success with null.
  EXPECT_EQ(*codex_rpc_request(state(), "bare", {}), nullptr);
  // The presence of the error field decides, not its value: this reply also has a result of 1 and
  // still fails, with the null written out as the message.
  EXPECT_EQ(codex_rpc_request(state(), "null error", {}).error().message, "null");
  EXPECT_EQ(codex_rpc_request(state(), "rpc error", {}).error().message, R"({"code":-1,"message":"no"})");

  state().settings.reply_timeout = std::chrono::milliseconds(300);
  // The counter holds the last id given out, so one more is the id of the next request. The script
  // then sends that number back as text, for example "9" instead of 9, which must not match.
  std::uint64_t next = state().next_request_id.load() + 1;
  auto text_id = codex_rpc_request(state(), "text id", {{"textId", std::to_string(next)}});
  EXPECT_EQ(text_id.error().message, "Codex app-server: таймаут ответа");
  // the short bound is only for the reply that never comes: a loaded machine may take longer than it to answer
  state().settings.reply_timeout = std::chrono::seconds(30);
  EXPECT_EQ(codex_rpc_request(state(), "fast", {}).value_or("timed out"), "fast");
}

TEST_F(CodexFixture, ALateReplyIsDroppedAndATimeoutCarriesTheStderrTail) {
  // 25 numbered lines followed by three blank ones show two rules at once: how many lines the tail
  // keeps, and that blank lines neither appear in it nor push others out.
  Json lines = Json::array();
  for (int i = 1; i <= 25; ++i) lines.push_back({{"stderr", fmt::format("line {}", i)}});
  for (int i = 0; i < 3; ++i) lines.push_back({{"stderr", "   "}});
  scenario({{"appServer", {{"onStart", lines}, {"replies", {{"late", {{"delayMs", 600}, {"result", "late"}}}}}}}});
  ASSERT_TRUE(codex_ensure_started(shell_, state()));
  // The child's stderr arrives on its own schedule, so the test waits for the last numbered line
  // before it compares the whole tail.
  ASSERT_TRUE(eventually([&] { return codex_error_with_stderr_tail(state(), "m").ends_with("line 25"); }));
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += fmt::format("\nline {}", i);
  EXPECT_EQ(codex_error_with_stderr_tail(state(), "m"), "m" + tail);

  state().settings.reply_timeout = std::chrono::milliseconds(100);
  auto late = codex_rpc_request(state(), "late", {});
  EXPECT_EQ(late.error().message, "Codex app-server: таймаут ответа" + tail);
  // The time-out comes after 100 ms and the reply after 600 ms. The entry for the request must be
  // gone from the table, or each time-out would leave one behind and the late reply would still
  // find a match.
  ASSERT_TRUE(eventually([&] {
    auto p = state().pending_replies.lock();
    return p->empty();
  }));
}

TEST_F(CodexFixture, AnInitializeThatFailsKeepsTheProcessAndTheNextStartSkipsTheHandshake) {
  // The handshake is never answered, so this is how long the first start waits before it fails.
  state().settings.reply_timeout = std::chrono::milliseconds(3000);
  scenario(Json::parse(R"({"appServer":{"onStart":[{"stderr":"booting"}],"replies":{"initialize":{"none":true}}}})"));
  auto started = codex_ensure_started(shell_, state());
  ASSERT_FALSE(started);
  // The tail comes once with the time-out and once more with the failed start.
  EXPECT_EQ(started.error().message,
            "Codex app-server не ответил на initialize: Codex app-server: таймаут ответа\nbooting\nbooting");
  // The child was kept after the failed handshake, so this call finds it running and succeeds at
  // once.
  EXPECT_TRUE(codex_ensure_started(shell_, state()));
  // The stand-in answers nothing, so nothing says when it has read the handshake: on a loaded
  // machine the time-out can come first. A second handshake would have timed the start out.
  ASSERT_TRUE(eventually([&] { return !received("initialize").empty(); }));
  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(CodexFixture, AnExitMidRequestFailsItsWaitersAndTheNextCallStartsAgain) {
  scenario(Json::parse(R"({"appServer":{"replies":{"thread/start":{"result":{"thread":{"id":"T"}}},"hold":{"none":true},"crash":{"none":true,"then":[{"stderr":"panic: boom"},{"sleepMs":50},{"exit":1}]},
    "question":{"result":{},"then":[
      {"send":{"id":70,"method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U","questions":[{"id":"q"}]}}},
      {"send":{"id":71,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}}}]}}}})"));
  // Starts the child, and gives it the thread "T" that the scripted question and approval refer
  // to.
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  ASSERT_TRUE(codex_rpc_request(state(), "question", {}));
  // The question is sent before the approval, and the output is read in order. Once the approval
  // event is seen, the question is already stored, and the next line needs no wait of its own.
  ASSERT_TRUE(eventually([&] { return events("codex-approval").size() == 1; }));
  EXPECT_EQ(state().pending_questions.lock()->size(), 1u);

  Result<Json> waiting[3];
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&waiting, i, this] { waiting[i] = codex_rpc_request(state(), "hold", {}); });
  // Both "hold" requests must be registered before the crash is asked for. One that came later
  // could miss the exit and fail with a different text.
  ASSERT_TRUE(eventually([&] { return state().pending_replies.lock()->size() == 2; }));
  waiters.emplace_back([&waiting, this] { waiting[2] = codex_rpc_request(state(), "crash", {}); });
  for (auto& t : waiters) t.join();
  // All three waiters get the same text, made of the exit code and the stderr tail. The script
  // pauses for 50 ms between the panic line and the exit.
  std::string exited = "Codex app-server остановлен (код выхода 1)\npanic: boom";
  for (auto& w : waiting) EXPECT_EQ(w.error().message, exited);
  // The waiters may be released before the exit event is published, so having joined them is not
  // enough to read it.
  ASSERT_TRUE(eventually([&] { return events("codex-event").back().value("method", "") == "process/exited"; }));
  EXPECT_EQ(events("codex-event").back(), Json({{"method", "process/exited"}, {"params", {{"message", exited}, {"code", 1}}}}));
  EXPECT_TRUE(state().pending_questions.lock()->empty());
  EXPECT_TRUE(state().pending_approvals.lock()->empty());
  // The approval with id 71 went away with the process that asked for it, so answering it now must
  // fail instead of reaching a later child.
  EXPECT_EQ(codex_approval_reply(state(), 71, "accept").error().message, "Codex больше не ожидает это подтверждение");

  std::uint64_t before = state().next_request_id.load();
  auto thread = codex_thread_start(shell_, state(), {});
  ASSERT_TRUE(thread) << thread.error().message;
  EXPECT_EQ(starts().size(), 2u);
  auto init = received("initialize");
  ASSERT_EQ(init.size(), 2u);
  // The id counter runs on across restarts: the new handshake takes the next number instead of 1,
  // so a request to the new child never shares an id with one sent to the old.
  EXPECT_EQ(init[1]["id"], before + 1);
}

TEST_F(CodexFixture, StopEndsTheChildAndItsReaderReportsWithoutACode) {
  EXPECT_TRUE(codex_stop_app_server(state()));  // nothing runs: nothing to do
  // With nothing running the request fails at once. The check after it makes sure that the failure
  // leaves no waiter behind in the table.
  auto interrupt = codex_turn_interrupt(state(), "T", "U");
  EXPECT_EQ(interrupt.error().message, kNotRunning);
  EXPECT_TRUE(state().pending_replies.lock()->empty());
  EXPECT_EQ(codex_approval_reply(state(), 1, "accept").error().message, "Codex больше не ожидает это подтверждение");

  ASSERT_TRUE(codex_ensure_started(shell_, state()));
  // Read before the stop, because the child's entry is what holds the pid and it is cleared when
  // the child ends.
  int pid = (*state().child.lock())->process.pid;
  ASSERT_TRUE(codex_stop_app_server(state()));
  // The stop returns only after the process has gone, so this needs no wait.
  EXPECT_FALSE(testing::process_alive(pid));
  Json exited = wait_event("codex-event");
  // A wanted stop is reported with a null code and no code in the text, unlike the crash above
  // with its code of 1.
  EXPECT_EQ(exited, Json({{"method", "process/exited"}, {"params", {{"message", "Codex app-server остановлен"}, {"code", nullptr}}}}));
  EXPECT_EQ(codex_write_line(state(), Json::object()).error().message, kNotRunning);
}

// A stopped app-server's reader that ends after the next one started must leave the new one's
// child, replies, questions and approvals alone: here an old reader (instance 999) reaches the end
// of its output while the current app-server runs.
TEST_F(CodexFixture, AStoppedAppServersReaderNeverTouchesTheNextOne) {
  ASSERT_TRUE(codex_ensure_started(shell_, state()));
  std::uint64_t current = (*state().child.lock())->instance;
  constexpr std::uint64_t kOld = 999;
  auto old_reply = std::make_shared<std::promise<Result<Json>>>();
  auto old_outcome = old_reply->get_future();
  auto new_reply = std::make_shared<std::promise<Result<Json>>>();
  auto new_outcome = new_reply->get_future();
  // Each table gets one entry of the old instance and one of the current, so the test can see both
  // that the old ones are cleaned up and that the others stay.
  state().pending_replies.lock()->emplace(500, PendingReply{kOld, old_reply, "", ""});
  state().pending_replies.lock()->emplace(501, PendingReply{current, new_reply, "", ""});
  state().pending_questions.lock()->emplace("1", PendingQuestion{kOld, {}});
  state().pending_questions.lock()->emplace("2", PendingQuestion{current, {}});
  state().pending_approvals.lock()->emplace("3", PendingApproval{kOld, nullptr, nullptr, ""});
  state().pending_approvals.lock()->emplace("4", PendingApproval{current, nullptr, nullptr, ""});

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The old reader even gets a reply whose id matches a waiter of the current instance. The id
  // alone must not be enough to deliver it.
  std::string said = R"({"id":501,"result":"not yours"})" "\n";
  // The write end is closed straight after this. The reader would otherwise wait for more output
  // and never return, as the loop runs on the test's own thread.
  ASSERT_EQ(write_fully(pipe_fds[1], said), 0);
  ::close(pipe_fds[1]);
  std::promise<void> stderr_end;
  // Reports the end of stderr in advance, since no real stderr belongs to this reader and it could
  // otherwise be left waiting for one.
  stderr_end.set_value();
  codex_app_server_reader_loop(shell_, state(), pipe_fds[0], kOld, stderr_end.get_future().share());

  EXPECT_EQ(old_outcome.get().error().message, "Codex app-server остановлен");
  // A wait of zero only looks: the time-out status means that nobody has answered this promise,
  // neither with the stray reply nor with an error.
  EXPECT_EQ(new_outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ((*state().child.lock())->instance, current);
  EXPECT_EQ(state().pending_replies.lock()->count(501), 1u);
  EXPECT_EQ(state().pending_questions.lock()->count("2"), 1u);
  EXPECT_EQ(state().pending_questions.lock()->size(), 1u);
  EXPECT_EQ(state().pending_approvals.lock()->count("4"), 1u);
  EXPECT_EQ(state().pending_approvals.lock()->size(), 1u);
  // Removes the planted entry 501, which no child will ever answer, before the real request below.
  state().pending_replies.lock()->clear();
  EXPECT_TRUE(codex_turn_interrupt(state(), "T", "U"));  // the running one still answers
}

}  // namespace
}  // namespace velquin::codex
