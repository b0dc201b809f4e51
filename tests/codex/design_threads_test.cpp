#include "codex/fixture.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::codex {
namespace {

// A design thread through the Codex stand-in, with the design MCP server stand-in as the canvas.
class CodexDesignThreads : public CodexFixture {
 protected:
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
    design_ = design.get();
    shell_.states().manage(std::move(design));
    register_codex_commands(table_);
  }
  ~CodexDesignThreads() override { shell::kill_held_child(design_->child); }

  testing::Answer call(std::string name, Json args = Json::object()) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    return pending.answer.get();
  }

  testing::ReservedPort http_, ws_;
  testing::ScopedEnv design_env_;
  local_mcp::DesignMcpState* design_ = nullptr;
  commands::CommandTable table_;
};

TEST_F(CodexDesignThreads, CanvasServerWithItsTokenAndTheUserServersSwitchedOff) {
  Json listing = Json::parse(R"([{"name": "github", "transport": {"type": "stdio"}},
    {"name": "docs", "transport": {"type": "streamable_http"}},
    {"name": "velquin-design-canvas", "transport": {"type": "stdio"}}])");
  scenario({{"mcpList", {{"stdout", dump_json(listing)}}}});
  // The server's token is the one its health answer publishes.
  fs::create_directories(dir_ / "home" / "Velquin" / "Design");
  ASSERT_TRUE(atomic_write_file(dir_ / "home" / "Velquin" / "Design" / "fake-sidecar.json",
                                R"({"FAKE_SIDECAR_HEALTH": "{\"ok\":true,\"token\":\"t\"}"})"));
  auto launched = local_mcp::design_mcp_launch(*design_, [](std::string_view) -> Result<fs::path> { return fail("x"); });
  ASSERT_TRUE(launched) << launched.error().message;

  auto thread = call("codex_new_design_thread", {{"model", "gpt-design"}, {"cwd", "relative/as-given"}});
  ASSERT_TRUE(thread.ok) << thread.value;
  EXPECT_EQ(thread.value, "thread-1");
  auto started = received("thread/start");
  ASSERT_EQ(started.size(), 1u);
  std::string mcp_url = fmt::format("http://127.0.0.1:{}/mcp", http_.number());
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
  ASSERT_TRUE(eventually([&] { return local_mcp::design_mcp_status_payload(*design_).value()["running"] == true; }));

  auto launched = local_mcp::design_mcp_launch(*design_, [](std::string_view) -> Result<fs::path> { return fail("x"); });
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_EQ((*launched)["trusted"], false);
  auto refused = call("codex_new_design_thread");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      fmt::format("Design MCP: на порту {} отвечает сервер, который запустило не приложение", http_.number())))
      << refused.value;
  EXPECT_TRUE(received("thread/start").empty()) << "Codex heard nothing of the stranger";

  ASSERT_TRUE(local_mcp::design_mcp_approve(*design_, (*launched)["listener"].get<std::string>()));
  ASSERT_TRUE(call("codex_new_design_thread").ok);
  auto started = received("thread/start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["params"]["config"]["mcp_servers"]["velquin-design-canvas"],
            (Json{{"url", fmt::format("http://127.0.0.1:{}/mcp", http_.number())},
                  {"default_tools_approval_mode", "approve"},
                  {"http_headers", {{"Authorization", "Bearer t"}}}}));
  platform::end_process_tree(*stranger);
}

TEST_F(CodexDesignThreads, WithoutItsServerTheThreadHasNoTokenAndAnswersWithoutIdAreRefused) {
  testing::ScopedEnv url{{"VELQUIN_DESIGN_MCP_URL", "http://127.0.0.1:7600/mcp/"}};
  scenario(Json::parse(R"({"appServer":{"replies":{"thread/start": [{"result": {"thread": {"id": "t-9"}}},
    {"result": {"thread": {}}}]}}})"));
  ASSERT_EQ(call("codex_new_design_thread").value, "t-9");
  Json params = received("thread/start")[0]["params"];
  EXPECT_EQ(params["config"]["mcp_servers"]["velquin-design-canvas"],
            (Json{{"url", "http://127.0.0.1:7600/mcp"}, {"default_tools_approval_mode", "approve"}}));
  EXPECT_FALSE(params.contains("model"));
  EXPECT_FALSE(params.contains("cwd"));
  auto refused = call("codex_new_design_thread", {{"model", ""}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Codex: ответ thread/start без id");
  auto lines = bridge_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "design thread: Err(\"Codex: ответ thread/start без id\")"), lines.end());
}

}  // namespace
}  // namespace velquin::codex
