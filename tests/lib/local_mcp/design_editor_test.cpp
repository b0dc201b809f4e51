/*
 * Tests the launch of the Design editor, which brings up the design MCP server, starts the
 * editor's dev server with that server's token, and shows the page in an application window. The
 * shell is a fake that records windows, loads and titles, and a fake bun takes the place of the
 * dev server. What the dev server was started with is read back from dev-env.json in its folder,
 * so a changed or unchanged pid there tells a restart from a reuse. The fixture points ports,
 * programs and folders at its own through environment variables.
 */
#include "lib/local_mcp/local_mcp_fixture.h"
#include "platform/app_windows/app_windows.h"
#include "url/url.h"

namespace velquin::local_mcp {
namespace {

// The fake shell with windows made at run time: it records them and their loads.
class WindowShell : public testing::FakeShell, public platform::AppWindows {
 public:
  // "main" exists from the start without being made. Other labels exist once window_create has
  // stored them and are not dropped again, not even after a Destroyed event.
  bool has_window(std::string_view label) override { return label == "main" || made.contains(std::string(label)); }
  Status window_create(platform::WindowSpec spec) override {
    // The whole spec is kept, with its on_event callback, so a test can play the window system and
    // send events itself.
    made[spec.label] = spec;
    return {};
  }
  Status window_load_page(std::string_view label, const std::string& page) override {
    loads.emplace_back(label, page);
    return {};
  }
  Status window_set_title(std::string_view, const std::string& title) override {
    titles.push_back(title);
    return {};
  }
  std::map<std::string, platform::WindowSpec> made;
  std::vector<std::pair<std::string, std::string>> loads;
  std::vector<std::string> titles;
};

// Each test gets its own ports and editor folder. The two states keep the children they start, and
// TearDown ends them through these states.
class DesignEditor : public LocalMcpFixture {
 protected:
  void SetUp() override {
    // The steps below build on the fixture's home_ and state_, so the base set-up comes first.
    LocalMcpFixture::SetUp();
    fs::create_directories(editor_dir());
    // Held by pointer so that it can be made here, once ports and folders are known, and still
    // last for the whole test. The nullopt entries keep a developer's own settings out of the run.
    editor_env_ = std::make_unique<testing::ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
            {"VELQUIN_DESIGN_EDITOR_DIR", editor_dir().string()},
            {"VELQUIN_DESIGN_EDITOR_URL", editor_url()},
            {"VITE_VELQUIN_DESIGN_EDITOR_URL", std::nullopt},
            {"BUN_BINARY", (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-bun/bun").string()},
            {"FAKE_BUN_DEV", std::nullopt},
            {"VELQUIN_DESIGN_MCP_PORT", std::to_string(mcp_http_.number())},
            {"VELQUIN_DESIGN_MCP_WS_PORT", std::to_string(mcp_ws_.number())},
            {"VELQUIN_DESIGN_MCP_BINARY", (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar").string()},
            {"VELQUIN_DESIGN_MCP_URL", std::nullopt},
        });
    mcp_.settings = state_.settings;
    editor_.settings.ready_pause = editor_.settings.starting_pause = editor_.settings.free_pause =
        std::chrono::milliseconds(50);
    // At one pause a round, 400 rounds of 50 ms come to 20 seconds, which leaves a slow machine
    // time to start the server.
    editor_.settings.ready_rounds = 400;
    host_.install = no_installer();
    host_.lend_credentials = [this](const std::string& token) { lent_.push_back(token); };
    // The credentials are default-constructed and both upstreams are loopback URLs, so the test
    // needs neither an account nor a network.
    host_.start_proxy = [this] {
      return start_state_proxy(editor_, [] { return design_proxy::DesignProxyCredentials{}; }, "http://127.0.0.1:9",
                               "http://127.0.0.1:9/api/id");
    };
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT has ended the test body early, so the children do
    // not outlive a failed test.
    shell::kill_held_child(editor_.child);
    shell::kill_held_child(mcp_.child);
    LocalMcpFixture::TearDown();
  }

  fs::path editor_dir() const { return home_ / "editor"; }
  std::string editor_url() const { return fmt::format("http://127.0.0.1:{}/design/editor/", editor_port_.number()); }
  Result<Json> open(Json payload = Json::object()) {
    return design_editor_launch(shell_, editor_, mcp_, payload, host_);
  }
  // Read anew on each call, so it shows the latest start. It may be called only after an editor
  // has been started in this folder, because value() needs the file to be there.
  Json dev_env() { return parse_json(read_file(editor_dir() / "dev-env.json").value()).value(); }

  testing::ReservedPort editor_port_, mcp_http_, mcp_ws_;
  std::unique_ptr<testing::ScopedEnv> editor_env_;
  WindowShell shell_;
  DesignMcpState mcp_;
  DesignEditorState editor_;
  DesignEditorHost host_;
  std::vector<std::string> lent_;
};

TEST(DesignEditorPage, PayloadBecomesQueryAndFragment) {
  testing::ScopedEnv env{{"VELQUIN_DESIGN_EDITOR_URL", std::nullopt}, {"VITE_VELQUIN_DESIGN_EDITOR_URL", std::nullopt}};
  const std::string base = "http://127.0.0.1:1420/design/editor/";
  // The defaults of the three storage switches. They close the query in each case but the last,
  // which turns all three the other way.
  const std::string tail = "local_storage_only=true&design_sync=false&upload_on_reconnect=false";
  // test=1 appears when there is neither a file nor a demo. A blank fileId counts as none, while "
  // a b " keeps its outer blanks and becomes file=+a+b+. A demo moves to the demo path and drops
  // f1. For the user name, a name that is not text (5) gives way to displayName, and with neither
  // the part of the e-mail before the @ is used: me@host gives me. An empty name is still a name
  // and stays empty.
  struct Case {
    Json payload;
    // The auth token and the AI provider go behind the #, a part browsers do not send to the
    // server. A blank apiKey is left out, and t&k is escaped to t%26k.
    std::string url;
  } cases[] = {
      {Json::object(), base + "?source=velquin-desktop&test=1&" + tail},
      {{{"demo", true}, {"fileId", "f1"}}, base + "demo?source=velquin-desktop&" + tail},
      {{{"fileId", "   "}}, base + "?source=velquin-desktop&test=1&" + tail},
      {{{"fileId", " a b "}}, base + "?source=velquin-desktop&file=+a+b+&" + tail},
      {{{"user", {{"name", 5}, {"displayName", "ab cd"}, {"email", "x@y.z"}}}},
       base + "?source=velquin-desktop&test=1&user_name=ab+cd&user_email=x%40y.z&" + tail},
      {{{"user", {{"email", "me@host"}}}}, base + "?source=velquin-desktop&test=1&user_name=me&user_email=me%40host&" + tail},
      {{{"user", {{"name", ""}, {"email", "me@host"}}}},
       base + "?source=velquin-desktop&test=1&user_name=&user_email=me%40host&" + tail},
      {{{"ai", {{"provider", "openai"}, {"apiKey", "   "}}}}, base + "?source=velquin-desktop&test=1&" + tail + "#ai_provider=openai"},
      {{{"authToken", "t&k"}, {"localStorageOnly", false}, {"designSyncEnabled", true}, {"uploadOnReconnect", true}},
       base + "?source=velquin-desktop&test=1&local_storage_only=false&design_sync=true&upload_on_reconnect=true#_xt=t%26k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto read = commands::read_record(commands::records::DesignEditorPayload, c.payload);
    ASSERT_TRUE(read);
    EXPECT_EQ(design_editor_page_url(*read).value(), c.url);
  }
  // The setting is trimmed and gets a closing slash, without which "demo" would run into the last
  // path part as "eddemo". This guard lies over the one at the top, which cleared the variable.
  testing::ScopedEnv moved{{"VELQUIN_DESIGN_EDITOR_URL", " http://127.0.0.1:3000/ed "}};
  EXPECT_EQ(design_editor_url(), "http://127.0.0.1:3000/ed/");
  EXPECT_TRUE(design_editor_page_url(Json{{"demo", true}}).value().starts_with("http://127.0.0.1:3000/ed/demo?"));
  // Without a scheme the setting makes no usable page address, and the caller gets an error in
  // place of a URL.
  testing::ScopedEnv relative{{"VELQUIN_DESIGN_EDITOR_URL", "127.0.0.1:1420/design/editor/"}};
  EXPECT_FALSE(design_editor_page_url(Json::object()));
}

TEST_F(DesignEditor, AvailabilityNamesWhatIsMissing) {
  EXPECT_EQ(design_editor_available(editor_), (Json{{"available", true}}));
  {
    testing::ScopedEnv no_bun{{"BUN_BINARY", (home_ / "none").string()}, {"PATH", (home_ / "empty").string()}};
    EXPECT_EQ(design_editor_available(editor_), (Json{{"available", false}, {"reason", "bun-missing"}}));
    // The guard for bun is still in force here, so both things are missing and the answer is
    // editor-missing: the folder is reported ahead of bun.
    testing::ScopedEnv no_dir{{"VELQUIN_DESIGN_EDITOR_DIR", (home_ / "none").string()}};
    EXPECT_EQ(design_editor_available(editor_), (Json{{"available", false}, {"reason", "editor-missing"}}));
    auto refused = open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("Не найдена папка Design editor: {}. Задайте VELQUIN_DESIGN_EDITOR_DIR.", (home_ / "none").string()));
  }
}

TEST_F(DesignEditor, OpensTheWindowOnItsOwnDevServerAndReusesBoth) {
  auto first = open(Json{{"fileId", "f1"}, {"title", "  "}, {"authToken", "acc"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (Json{{"opened", true}, {"window", true}, {"reused", false}}));
  EXPECT_EQ(lent_, std::vector<std::string>{"acc"});
  ASSERT_TRUE(shell_.made.contains("design-editor"));
  const auto& w = shell_.made["design-editor"];
  EXPECT_EQ(w.title, "Velquin Design");
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 620);
  std::string page = w.page;
  ASSERT_TRUE(page.starts_with("index.html?designEditor="));
  // The editor's address travels as one form-encoded value inside the application page's query,
  // and parse_form undoes that encoding.
  std::string shown = url::parse_form(page.substr(page.find('?') + 1)).at(0).second;
  EXPECT_EQ(shown, design_editor_page_url(Json{{"fileId", "f1"}, {"authToken", "acc"}}).value());
  // An origin is scheme, host and port only, so the path of the editor URL must not appear.
  EXPECT_EQ(w.frame_origins, std::vector<std::string>{fmt::format("http://127.0.0.1:{}", editor_port_.number())});

  Json env = dev_env();
  EXPECT_EQ(env["args"], Json::array({"run", "dev", "--host", "127.0.0.1"}));
  EXPECT_EQ(env["cwd"], editor_dir().string());
  EXPECT_EQ(env["VITE_DESIGN_BASE_PATH"], "/design/editor/");
  // A process gets its environment at its start, so the token can reach the editor only if the MCP
  // server is up before it.
  auto token = design_mcp_token(mcp_);
  ASSERT_TRUE(token) << "the design MCP server was started first";
  EXPECT_EQ(env["VELQUIN_DESIGN_DEV_TOKEN"], *token);
  std::string target = env["VITE_API_PROXY_TARGET"];
  EXPECT_EQ(env["VITE_ID_PROXY_TARGET"], target + "/api/id");
  int pid = env["pid"];

  // The second open finds its own server (the identity comes back through the editor's /api
  // forwarding) and brings the window forward.
  auto second = open(Json{{"fileId", "f2"}, {"title", "Макет"}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["reused"], true);
  EXPECT_EQ(dev_env()["pid"], pid);
  // The first open passed its page inside the window spec. Only the second, on an existing window,
  // goes through window_load_page, hence exactly one load.
  ASSERT_EQ(shell_.loads.size(), 1u);
  // The "=" of file=f2 reads %3D because the whole editor URL is encoded as a value.
  EXPECT_NE(shell_.loads[0].second.find("file%3Df2"), std::string::npos);
  EXPECT_EQ(shell_.titles, std::vector<std::string>{"Макет"});

  // Closing the window announces it once and leaves the server running.
  w.on_event(platform::WindowEvent{"design-editor", platform::WindowEventKind::CloseRequested});
  w.on_event(platform::WindowEvent{"design-editor", platform::WindowEventKind::Destroyed});
  auto events = shell_.events();
  // Both the request to close and the destruction reach the callback, yet one event may go out.
  EXPECT_EQ(std::count(events.begin(), events.end(), std::pair<std::string, Json>{"design-editor-closed", nullptr}), 1);
  EXPECT_TRUE(design_editor_child_alive(editor_));
}

TEST_F(DesignEditor, StrangerOnTheDesignPortGivesTheEditorNoTokenUntilTheUserSaysYes) {
  auto stranger = start_stranger(mcp_http_.number(), "VELQUIN_DESIGN_MCP_ROOT", home_ / "other",
                                 R"({"ok":true,"token":"theirs"})");
  // The open itself succeeds with a stranger on the port; only the token is withheld.
  ASSERT_TRUE(open());
  EXPECT_FALSE(dev_env().contains("VELQUIN_DESIGN_DEV_TOKEN")) << dev_env().dump();
  EXPECT_FALSE(fs::exists(home_ / "Velquin" / "Design" / "launch-env.json")) << "no server of ours was started";

  Json status = design_mcp_status_payload(mcp_).value();
  EXPECT_EQ(status["foreignServer"]["pid"], stranger.pid);
  // The approval names the listener taken from the status just read, so it covers that server and
  // not whatever may hold the port later.
  ASSERT_TRUE(design_mcp_approve(mcp_, status["listener"].get<std::string>()));
  // The next open restarts our editor with the token it may now have.
  ASSERT_TRUE(open());
  EXPECT_EQ(dev_env()["VELQUIN_DESIGN_DEV_TOKEN"], "theirs");
}

TEST_F(DesignEditor, EditorThatIsNotOursIsRefused) {
  platform::SpawnSpec spec;
  spec.program = (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-bun/bun").string();
  spec.args = {"run", "dev"};
  spec.cwd = (home_ / "elsewhere").string();
  // The folder must exist before the spawn, which could not enter it otherwise. It differs from
  // editor_dir(), so this process leaves no dev-env.json where the test looks for one.
  fs::create_directories(*spec.cwd);
  spec.in = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child);
  outside_.push_back(*child);
  // Waits until the outside server answers, at most 400 tries. An open() made earlier would find
  // the port free and start its own editor in place of refusing.
  for (int i = 0; i < 400 && !http_url_answers(editor_url(), std::chrono::milliseconds(500)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("Редактор Design уже запущен вне приложения, поэтому не сможет сохранять файлы через ваш вход в "
                        "Velquin ID. Закройте его (порт {}) и откройте файл снова.",
                        editor_port_.number()));
  // The refusal comes before anything visible: no window was made and no dev server was started in
  // the editor folder.
  EXPECT_TRUE(shell_.made.empty());
  EXPECT_FALSE(fs::exists(editor_dir() / "dev-env.json"));
}

TEST_F(DesignEditor, ServerThatNeverAnswersFailsWithItsLog) {
  testing::ScopedEnv silent{{"FAKE_BUN_DEV", "silent"}};
  // Three rounds in place of 400, since this server stays silent and each round would be waited
  // out.
  editor_.settings.ready_rounds = 3;
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, fmt::format("Design editor запущен, но {} не ответил вовремя. Подробности: {}",
                                                editor_url(), design_editor_log_path().string()));
  // Being recorded also lets TearDown end it.
  EXPECT_TRUE(design_editor_child_alive(editor_)) << "the process stays running and recorded";
}

}  // namespace
}  // namespace velquin::local_mcp
