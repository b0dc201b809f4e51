/*
 * Tests the design MCP server's launch, status, token, approval and stop, with a fake sidecar
 * program as the server. What matters throughout is who started the server on the port. One
 * launched through design_ is trusted at once and its token is handed out. Any other is reported
 * as foreign, and its token is withheld until its listener has been approved. A launch-env.json in
 * the Design folder is the evidence that a launch took place.
 */
#include "lib/local_mcp/local_mcp_fixture.h"

namespace velquin::local_mcp {
namespace {

class DesignMcp : public LocalMcpFixture {
 protected:
  void SetUp() override {
    LocalMcpFixture::SetUp();
    // The binary setting starts out cleared, so a test that needs a program names the fake one
    // with its own ScopedEnv and the others run without.
    design_env_ = std::make_unique<testing::ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"VELQUIN_DESIGN_MCP_PORT", std::to_string(http_.number())},
            {"VELQUIN_DESIGN_MCP_WS_PORT", std::to_string(ws_.number())},
            {"VELQUIN_DESIGN_MCP_URL", std::nullopt},
            {"VELQUIN_DESIGN_MCP_ROOT", std::nullopt},
            {"VELQUIN_DESIGN_MCP_BINARY", std::nullopt},
            {"VELQUIN_DESIGN_EDITOR_DIR", (home_ / "editor").string()},
        });
    design_.settings = state_.settings;
  }
  void TearDown() override {
    shell::kill_held_child(design_.child);
    LocalMcpFixture::TearDown();
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", http_.number()); }
  Result<Json> launch() { return design_mcp_launch(design_, no_installer()); }
  Json design_status() { return design_mcp_status_payload(design_).value(); }

  // Gives the HTTP status alone. With nullopt the Authorization header is left out altogether,
  // which is not the same as sending an empty token. A server has to be answering, because value()
  // takes a reply for granted.
  int mcp_call_status(const std::optional<std::string>& token) {
    HttpRequest r;
    r.method = "POST";
    r.url = base() + "/mcp";
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    r.headers.push_back({"Content-Type", "application/json"});
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    return HttpClient().send(r).value().status;
  }

  testing::ReservedPort http_, ws_;
  std::unique_ptr<testing::ScopedEnv> design_env_;
  DesignMcpState design_;
};

TEST_F(DesignMcp, NothingRunningAndNoProgram) {
  Json s = design_status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["managed"], false);
  EXPECT_EQ(s["pid"], nullptr);
  EXPECT_EQ(s["commandInstalled"], false);
  // The program's name is reported even though it is not installed, so a user can be told what is
  // missing.
  EXPECT_EQ(s["command"], "velquin-design-mcp-http");
  EXPECT_EQ(s["health"], nullptr);
  EXPECT_EQ(s["lastError"], "");
  EXPECT_EQ(s["root"], (home_ / "Velquin" / "Design").string());
  EXPECT_EQ(s["url"], base());
  EXPECT_EQ(s["wsUrl"], fmt::format("ws://127.0.0.1:{}", ws_.number()));
  EXPECT_EQ(launch().error().message, "velquin-design-mcp-http не найден");
  EXPECT_FALSE(design_mcp_token(design_));
  // Stopping with nothing to stop is a success, and the repeat shows that the first call leaves
  // nothing behind that changes the answer.
  EXPECT_EQ(design_mcp_stop_process(design_).value(), true);
  EXPECT_EQ(design_mcp_stop_process(design_).value(), true);
}

TEST_F(DesignMcp, LaunchedServersOwnTokenOpensItsMcpEndpoint) {
  testing::ScopedEnv bin{{"VELQUIN_DESIGN_MCP_BINARY",
                          (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar").string()}};
  auto s = launch();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["running"], true);
  EXPECT_EQ((*s)["managed"], true);
  EXPECT_EQ((*s)["foreign"], false);
  EXPECT_EQ((*s)["trusted"], true);
  EXPECT_EQ((*s)["lastError"], "");
  auto token = design_mcp_token(design_);
  ASSERT_TRUE(token) << "the token the server made and published";
  // The status is dumped whole, so the token would be found in any field, the health reply
  // included.
  EXPECT_EQ(s->dump().find(*token), std::string::npos) << "no status carries the token";
  EXPECT_EQ(mcp_call_status(*token), 200);
  EXPECT_EQ(mcp_call_status(std::nullopt), 401);
  Json env = parse_json(read_file(home_ / "Velquin" / "Design" / "launch-env.json").value()).value();
  EXPECT_EQ(env["PORT"], std::to_string(http_.number()));
  EXPECT_EQ(env["WS_PORT"], std::to_string(ws_.number()));
  EXPECT_EQ(env["VELQUIN_DESIGN_MCP_ROOT"], (home_ / "Velquin" / "Design").string());
  EXPECT_EQ(env["VELQUIN_DESIGN_MCP_CORS_ORIGIN"], "velquin://localhost,http://velquin.localhost,https://velquin.localhost");
  EXPECT_FALSE(env.contains("VELQUIN_DRAW_MCP_PORT")) << "the design server gets the allow-listed environment only";
  EXPECT_FALSE(env.contains("VELQUIN_DESIGN_MCP_TOKEN")) << "the server makes its own token";
  // A second start reuses the server.
  EXPECT_EQ(launch().value()["pid"], (*s)["pid"]);

  // The server ends itself with the code from the query, and 3 comes back in lastError below. The
  // result of the request is dropped because the server may be gone before it replies.
  HttpRequest crash;
  crash.url = base() + "/__exit?code=3";
  (void)HttpClient().send(crash);
  // The exit takes a moment to be seen. 400 rounds of 25 ms allow about 10 seconds before the
  // checks below run regardless.
  for (int i = 0; i < 400 && design_mcp_child_alive(design_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  Json after = design_status();
  EXPECT_EQ(after["managed"], false);
  EXPECT_EQ(after["lastError"], "Design MCP stopped: exit code: 3");
  EXPECT_FALSE(design_mcp_token(design_)) << "nothing answers, so there is no token";
}

TEST_F(DesignMcp, ServerNotStartedByUsGivesItsTokenOnlyOnceTheUserSaysYesToIt) {
  // A reply counts as a running server only with a good status and a JSON body: the 500 reply and
  // the plain text "ok" do not, even though the former carries a token. A token that is not text,
  // such as 7, is treated as none, also after approval.
  struct Case {
    std::string health;
    std::optional<std::string> status_code;
    bool running;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"token":"t"})", std::nullopt, true, "t"},
      {R"({"token":"t5","ok":false})", "500", false, "t5"},
      {R"({"token":7})", std::nullopt, true, std::nullopt},
      {R"({"ok":true})", std::nullopt, true, std::nullopt},
      {"ok", std::nullopt, false, std::nullopt},
  };
  // The program is made available on purpose. launch() could start it, so the missing
  // launch-env.json further down shows that it left the port to the server already there.
  testing::ScopedEnv bin{{"VELQUIN_DESIGN_MCP_BINARY",
                          (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    std::vector<std::pair<std::string, std::string>> more;
    if (c.status_code) more.emplace_back("FAKE_SIDECAR_HEALTH_STATUS", *c.status_code);
    auto stranger = start_stranger(http_.number(), "VELQUIN_DESIGN_MCP_ROOT", home_ / "other", c.health, more);

    Json s = design_status();
    EXPECT_EQ(s["running"], c.running);
    EXPECT_EQ(s["managed"], false);
    EXPECT_EQ(s["foreign"], c.running);
    EXPECT_EQ(s["trusted"], false);
    EXPECT_FALSE(design_mcp_token(design_)) << "a stranger's token is not taken";
    if (c.running) {
      EXPECT_EQ(s["foreignReason"], "not-started-here");
      EXPECT_EQ(s["foreignServer"]["port"], http_.number());
      EXPECT_EQ(s["foreignServer"]["pid"], stranger.pid);
      auto refused = design_mcp_check_owner(design_);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message,
                fmt::format("Design MCP: на порту {} отвечает сервер, который запустило не приложение ({}). Приложение "
                            "не передаёт ему ни токен, ни инструменты, пока вы не подтвердите этот сервер в настройках "
                            "(раздел «Разработчик») или не закроете его.",
                            http_.number(), s["foreignServer"]["program"].get<std::string>()));
      auto used = launch();
      // A launch onto a foreign server succeeds and returns its status, but neither manages nor
      // trusts it.
      ASSERT_TRUE(used) << used.error().message;
      EXPECT_EQ((*used)["managed"], false);
      EXPECT_EQ((*used)["trusted"], false);
      EXPECT_FALSE(fs::exists(home_ / "Velquin" / "Design" / "launch-env.json")) << "nothing was launched";

      auto approved = design_mcp_approve(design_, s["listener"].get<std::string>());
      ASSERT_TRUE(approved) << approved.error().message;
      EXPECT_EQ((*approved)["trusted"], true);
      EXPECT_TRUE(design_mcp_check_owner(design_));
      // Same server and same call as before; only the approval has changed the answer.
      EXPECT_EQ(design_mcp_token(design_), c.token);
      // With the URL setting naming the MCP endpoint, the token is still asked of /health.
      testing::ScopedEnv url{{"VELQUIN_DESIGN_MCP_URL", base() + "/mcp"}};
      EXPECT_EQ(design_mcp_token(design_), c.token);
    } else {
      // listener is a string even when nothing counts as running, since get would throw on null.
      EXPECT_FALSE(design_mcp_approve(design_, s["listener"].get<std::string>())) << "nothing to say yes to";
    }
    // The next case needs the port again, so this stranger is ended within the round and taken off
    // the fixture's list.
    platform::end_process_tree(outside_.back());
    outside_.pop_back();
    fs::remove_all(home_ / "other");
  }
}

TEST_F(DesignMcp, UrlSettingIsReportedAsGiven) {
  // url repeats the setting as given, while mcpUrl drops a closing slash and then adds /mcp. A
  // setting that already ends in /mcp therefore yields /mcp/mcp. A blank setting counts as none
  // and falls back to the configured port.
  struct Case {
    std::string setting, url, mcp_url;
  } cases[] = {{base() + "/", base() + "/", base() + "/mcp"}, {base() + "/mcp", base() + "/mcp", base() + "/mcp/mcp"},
               {"   ", base(), base() + "/mcp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    testing::ScopedEnv env{{"VELQUIN_DESIGN_MCP_URL", c.setting}};
    Json s = design_status();
    EXPECT_EQ(s["url"], c.url);
    EXPECT_EQ(s["mcpUrl"], c.mcp_url);
  }
}

}  // namespace
}  // namespace velquin::local_mcp
