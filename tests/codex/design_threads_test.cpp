#include "codex/fixture.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::codex {
namespace {

// A design thread through the Codex stand-in, with the design MCP server stand-in as the canvas.
class CodexDesignThreads : public CodexFixture {
 protected:
  // The two URL variables are cleared so that an address set in the developer's own environment
  // cannot replace the reserved port. dir_ belongs to the base class and therefore exists before
  // this list runs.
  CodexDesignThreads()
      : design_env_({{"VELQUIN_DESIGN_MCP_PORT", std::to_string(http_.number())},
                     {"VELQUIN_DESIGN_MCP_WS_PORT", std::to_string(ws_.number())},
                     {"VELQUIN_DESIGN_MCP_URL", std::nullopt},
                     {"VITE_VELQUIN_DESIGN_MCP_URL", std::nullopt},
                     {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                     {"VELQUIN_DESIGN_MCP_BINARY",
                      (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar").string()}}) {
    auto design = std::make_unique<local_mcp::DesignMcpState>();
    design->settings.start_pause = std::chrono::milliseconds(50);
    design->settings.start_attempts = 200;
    // The pointer has to be taken before the move: from then on the shell's states own the object,
    // and design_ only borrows it.
    design_ = design.get();
    shell_.states().manage(std::move(design));
    register_codex_commands(table_);
  }
  // This body runs before the base class is torn down, so shell_ still holds the design state that
  // design_ points to.
  ~CodexDesignThreads() override { shell::kill_held_child(design_->child); }

  // Runs one command and blocks until its answer arrives. Only the invocation is moved into the
  // dispatcher; the future stays in `pending`. The window named here is the one a started thread
  // belongs to. EXPECT is used because the ASSERT macros need a function that returns void.
  testing::Answer call(std::string name, Json args = Json::object(), std::string window = "main") {
    auto pending = testing::make_call(std::move(name), std::move(args), platform::Caller{true, std::move(window), true});
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    return pending.answer.get();
  }

  // Must stay above design_env_: members are initialised in declaration order, and design_env_
  // reads both port numbers.
  testing::ReservedPort http_, ws_;
  testing::ScopedEnv design_env_;
  local_mcp::DesignMcpState* design_ = nullptr;
  commands::CommandTable table_;
};

TEST_F(CodexDesignThreads, CanvasServerWithItsTokenAndTheUserServersSwitchedOff) {
  // One user server of each transport, plus one that has the canvas's own name. That last one must
  // not displace the canvas entry or switch it off.
  Json listing = Json::parse(R"([{"name": "github", "transport": {"type": "stdio"}},
    {"name": "docs", "transport": {"type": "streamable_http"}},
    {"name": "velquin-design-canvas", "transport": {"type": "stdio"}}])");
  scenario({{"mcpList", {{"stdout", dump_json(listing)}}}});
  // The server's token is the one its health answer publishes.
  fs::create_directories(dir_ / "home" / "Velquin" / "Design");
  // The health answer is JSON inside a JSON string, hence the escaped quotes. Its token "t" comes
  // back below as "Bearer t".
  ASSERT_TRUE(atomic_write_file(dir_ / "home" / "Velquin" / "Design" / "fake-sidecar.json",
                                R"({"FAKE_SIDECAR_HEALTH": "{\"ok\":true,\"token\":\"t\"}"})"));
  // The callback can only fail, so the launch succeeds only if it needs no path from it;
  // VELQUIN_DESIGN_MCP_BINARY names the program.
  auto launched = local_mcp::design_mcp_launch(*design_, [](std::string_view) -> Result<fs::path> { return fail("x"); });
  ASSERT_TRUE(launched) << launched.error().message;

  auto thread = call("codex_new_design_thread", {{"model", "gpt-design"}, {"cwd", "relative/as-given"}});
  ASSERT_TRUE(thread.ok) << thread.value;
  EXPECT_EQ(thread.value, "thread-1");
  auto started = received("thread/start");
  ASSERT_EQ(started.size(), 1u);
  std::string mcp_url = fmt::format("http://127.0.0.1:{}/mcp", http_.number());
  // The whole params object is compared, so a field too many fails as well. Switched-off servers
  // still carry a filler of their transport's kind: a command for the stdio "github", a url for
  // the HTTP "docs". The relative cwd goes through unchanged.
  Json expected = {
      {"sandbox", "read-only"},
      {"approvalPolicy", "never"},
      {"model", "gpt-design"},
      {"cwd", "relative/as-given"},
      {"config",
       {{"mcp_servers",
         {{"velquin-design-canvas",
           {{"url", mcp_url}, {"default_tools_approval_mode", "approve"}, {"http_headers", {{"Authorization", "Bearer t"}}}}},
          {"github", {{"command", "true"}, {"enabled", false}}},
          {"docs", {{"url", "http://127.0.0.1:9/off"}, {"enabled", false}}}}}}}};
  EXPECT_EQ(started[0]["params"], expected);
  auto lines = bridge_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "design thread: thread/start"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "design thread: Ok(\"thread-1\")"), lines.end());
}

TEST_F(CodexDesignThreads, StrangerOnTheDesignPortIsHandedToCodexOnlyOnceTheUserSaysYes) {
  // Someone else's server took the port first and publishes a token.
  fs::create_directories(dir_ / "other");
  platform::SpawnSpec spec;
  spec.program = (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar").string();
  spec.env_overrides = {{"PORT", std::to_string(http_.number())},
                        {"VELQUIN_DESIGN_MCP_ROOT", (dir_ / "other").string()},
                        {"FAKE_SIDECAR_HEALTH", R"({"ok":true,"token":"t"})"}};
  spec.in = platform::Stdio::Null;
  auto stranger = platform::spawn_process(spec);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "other" / "launch-env.json"); }));
  // The launch below must find the port already answering, otherwise it could start a server of
  // its own there.
  ASSERT_TRUE(eventually([&] { return local_mcp::design_mcp_status_payload(*design_).value()["running"] == true; }));

  auto launched = local_mcp::design_mcp_launch(*design_, [](std::string_view) -> Result<fs::path> { return fail("x"); });
  ASSERT_TRUE(launched) << launched.error().message;
  // The launch itself succeeds with a stranger on the port; the refusal comes only when a thread
  // would hand the address to Codex.
  EXPECT_EQ((*launched)["trusted"], false);
  auto refused = call("codex_new_design_thread");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      fmt::format("Design MCP: на порту {} отвечает сервер, который запустило не приложение", http_.number())))
      << refused.value;
  EXPECT_TRUE(received("thread/start").empty()) << "Codex heard nothing of the stranger";

  // The approval names the listener that the launch reported, not just the port.
  ASSERT_TRUE(local_mcp::design_mcp_approve(*design_, (*launched)["listener"].get<std::string>()));
  ASSERT_TRUE(call("codex_new_design_thread").ok);
  auto started = received("thread/start");
  // One start in total: the refused call left none behind, neither then nor after the approval.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["params"]["config"]["mcp_servers"]["velquin-design-canvas"],
            (Json{{"url", fmt::format("http://127.0.0.1:{}/mcp", http_.number())},
                  {"default_tools_approval_mode", "approve"},
                  {"http_headers", {{"Authorization", "Bearer t"}}}}));
  platform::end_process_tree(*stranger);
}

TEST_F(CodexDesignThreads, WithoutItsServerTheThreadHasNoTokenAndAnswersWithoutIdAreRefused) {
  // Overrides the cleared variable for this test alone. The slash at the end is there to be
  // dropped: the config below has ".../mcp".
  testing::ScopedEnv url{{"VELQUIN_DESIGN_MCP_URL", "http://127.0.0.1:7600/mcp/"}};
  // The two replies are used in turn: the first start gets an id, the second a thread without one.
  scenario(Json::parse(R"({"appServer":{"replies":{"thread/start": [{"result": {"thread": {"id": "t-9"}}},
    {"result": {"thread": {}}}]}}})"));
  ASSERT_EQ(call("codex_new_design_thread").value, "t-9");
  Json params = received("thread/start")[0]["params"];
  EXPECT_EQ(params["config"]["mcp_servers"]["velquin-design-canvas"],
            (Json{{"url", "http://127.0.0.1:7600/mcp"}, {"default_tools_approval_mode", "approve"}}));
  // Arguments that were not given are left out of the params, not sent as null.
  EXPECT_FALSE(params.contains("model"));
  EXPECT_FALSE(params.contains("cwd"));
  auto refused = call("codex_new_design_thread", {{"model", ""}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Codex: ответ thread/start без id");
  auto lines = bridge_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "design thread: Err(\"Codex: ответ thread/start без id\")"), lines.end());
}

// The main window's page starts a chat's thread and the design editor's page a design thread:
// each hears its own thread, neither the other's; what names no thread reaches both.
TEST_F(CodexDesignThreads, EachThreadIsHeardOnlyInTheWindowThatStartedIt) {
  // The reply builds the thread id from the requested model, so model "main" gives "t-main" and
  // each thread can be told apart.
  scenario(Json::parse(R"({"appServer":{"replies":{"thread/start":{"result":{"thread":{"id":"t-${params.model}"}}}}}})"));
  ASSERT_EQ(call("codex_new_thread", {{"model", "main"}}).value, "t-main");
  ASSERT_EQ(call("codex_new_design_thread", {{"model", "design"}}, "design-editor").value, "t-design");
  std::uint64_t instance = (*state().child.lock())->instance;
  // True when exactly one event was added since `before` and it is the unchanged message. There is
  // no waiting, as codex_handle_line delivers before it returns.
  auto heard = [&](std::string_view window, std::size_t before, const Json& message) {
    auto all = shell_.events_to(window);
    return all.size() == before + 1 && all.back() == std::pair<std::string, Json>("codex-event", message);
  };
  // A thread may be named by threadId, thread.id or conversationId. A threadId that is not a
  // string, such as 7, counts as naming none.
  struct Case {
    const char* line;
    bool main, design;
  } cases[] = {
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t-main","turnId":"u","delta":"a"}})", true, false},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"t-design","turnId":"u","delta":"b"}})", false, true},
      {R"({"method":"thread/started","params":{"thread":{"id":"t-design"}}})", false, true},
      {R"({"method":"thread/started","params":{"thread":{"id":"t-main"}}})", true, false},
      {R"({"method":"codex/event/task_started","params":{"conversationId":"t-design"}})", false, true},
      {R"({"id":5,"method":"tool/requestUserInput","params":{"threadId":"t-design","turnId":"u","questions":[]}})", false, true},
      // a thread the application did not start: the main window is the whole application
      {R"({"method":"turn/started","params":{"threadId":"t-elsewhere"}})", true, false},
      // the app-server's own news names no thread
      {R"({"method":"account/rateLimits/updated","params":{"rateLimits":{}}})", true, true},
      {R"({"method":"remoteControl/status/changed","params":{"threadId":7}})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::size_t main = shell_.events_to("main").size(), design = shell_.events_to("design-editor").size();
    codex_handle_line(shell_, state(), instance, c.line);
    EXPECT_EQ(heard("main", main, Json::parse(c.line)), c.main);
    EXPECT_EQ(heard("design-editor", design, Json::parse(c.line)), c.design);
  }

  // Once the design window has closed its thread is heard nowhere, even by the next design window.
  codex_window_closed(state(), "design-editor");
  ASSERT_EQ(call("codex_new_design_thread", {{"model", "again"}}, "design-editor").value, "t-again");
  std::size_t main = shell_.events_to("main").size(), design = shell_.events_to("design-editor").size();
  // Unlike "t-elsewhere" above, a thread whose window has closed does not fall back to the main
  // window.
  codex_handle_line(shell_, state(), instance, R"({"method":"turn/started","params":{"threadId":"t-design"}})");
  EXPECT_EQ(shell_.events_to("main").size(), main);
  EXPECT_EQ(shell_.events_to("design-editor").size(), design);
  Json again = Json::parse(R"({"method":"turn/started","params":{"threadId":"t-again"}})");
  codex_handle_line(shell_, state(), instance, dump_json(again));
  // The count taken before the silent line still serves, since that line added nothing.
  EXPECT_TRUE(heard("design-editor", design, again));

  // The app-server's end is every window's news.
  ASSERT_TRUE(codex_stop_app_server(state()));
  // The exit is reported after the stop on another thread's time, so each window is polled for it.
  for (std::string_view window : {"main", "design-editor"})
    EXPECT_TRUE(eventually([&] {
      auto all = shell_.events_to(window);
      return !all.empty() && all.back().second.value("method", "") == "process/exited";
    })) << window;
}

}  // namespace
}  // namespace velquin::codex
