/*
 * Checks design_file_spec, which downloads a design file, stores it for a moment under the
 * velquin-design-spec temp folder and runs bun with an editor script on it, returning what was
 * printed. SetUp points the editor folder, the bun program and TMPDIR at places the test controls
 * and seeds two files. The stub bun answers with JSON telling what it was given, so arguments,
 * working folder and content can be compared. The other tests cover failing tools, the order of
 * checks, failed downloads and a shared folder that is really a link.
 */
#include <fstream>

#include "cloud_workspace/cloud_fixture.h"
#include "support/test_paths.h"

namespace velquin::cloud_workspace {
namespace {

class CloudDesignSpec : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    fs::create_directories(editor_ / "packages" / "cli" / "src");
    std::ofstream(editor_ / "packages" / "cli" / "src" / "index.ts") << "// the tool\n";
    // make_unique cannot deduce a type from a braced list, so the initializer_list is spelled out.
    // The VITE_ names are unset to keep values from the surrounding environment out.
    tools_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"VELQUIN_DESIGN_EDITOR_DIR", editor_.string()},
        {"VITE_VELQUIN_DESIGN_EDITOR_DIR", std::nullopt},
        {"BUN_BINARY", std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-bun/bun"},
        {"VITE_BUN_BINARY", std::nullopt},
        {"TMPDIR", tmp_.path().string()},
    });
    HttpRequest req;
    req.method = "POST";
    req.url = fake_->base() + "/__control/design-files";
    req.headers = {{"Content-Type", "application/json"}};
    // The first id mixes letters, a hyphen, an underscore and a digit, which the id check has to
    // accept; the second file has no content.
    req.body = Json::array({{{"id", "Lay-out_1"}, {"contentBase64", "ZmlnLWJ5dGVz"}}, {{"id", "blank"}}}).dump();
    ASSERT_TRUE(HttpClient().send(req));
  }

  Result<Json> spec(std::string id, std::optional<std::string> frame = {}, std::optional<std::string> assets = {}) {
    return design_file_spec(settings_, shell_.runtime(), jwt({{"tenant_key", "tk"}}), id, frame, assets);
  }
  fs::path spec_folder() const { return tmp_.path() / "velquin-design-spec"; }

  testing::TempDir tmp_;
  fs::path editor_ = home_.path() / "editor";
  // Declared after tmp_, so it is destroyed before it and the environment is restored while the
  // folder TMPDIR names still exists.
  std::unique_ptr<testing::ScopedEnv> tools_;
  testing::FakeShell shell_;
};

std::string failure(const Result<Json>& r) { return r ? "OK" : r.error().message; }

TEST_F(CloudDesignSpec, RunsTheToolOnTheDownloadedFile) {
  fs::create_directories(home_.path() / "out" / "assets");
  struct Case {
    // Blank values count as absent, yet a frame with text goes through with its outer blanks. An
    // assets folder also moves the tool's working folder to its parent: out/assets runs in out.
    std::optional<std::string> frame, assets;
    std::vector<std::string> tail;  // arguments after the file
    std::string cwd;                // empty: the test's own working folder
  } cases[] = {
      {{}, {}, {}, ""},
      {"  ", " ", {}, ""},
      {" Frame 1 ", {}, {"--frame", " Frame 1 "}, ""},
      {{}, (home_.path() / "out" / "assets").string(), {"--assets", (home_.path() / "out" / "assets").string()},
       (home_.path() / "out").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.value_or("<none>") + " " + c.assets.value_or("<none>"));
    auto got = spec("Lay-out_1", c.frame, c.assets);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->is_string());
    Json printed = Json::parse(got->get<std::string>());
    EXPECT_EQ(printed["command"], "spec");
    EXPECT_EQ(printed["script"], (editor_ / "packages/cli/src/index.ts").string());
    EXPECT_EQ(printed["content"], "ZmlnLWJ5dGVz");
    std::string file = printed["file"];
    EXPECT_TRUE(file.starts_with(spec_folder().string() + "/")) << file;
    EXPECT_TRUE(file.ends_with("/Lay-out_1.fig")) << file;
    EXPECT_FALSE(fs::exists(file));
    // The first three arguments end with the file path, so the optional ones start at index 3.
    std::vector<std::string> tail(printed["args"].begin() + 3, printed["args"].end());
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(printed["cwd"], c.cwd.empty() ? fs::current_path().string() : c.cwd);
    Json req = one_request();
    EXPECT_EQ(req["url"], "/api/design/files/Lay-out_1/content");
    EXPECT_EQ(req["headers"]["x-velquin-tenant"], "tk");
    EXPECT_EQ(req["headers"]["accept"], "*/*");
  }
  // Only the shared folder stays behind.
  EXPECT_TRUE(fs::is_directory(spec_folder()));
  EXPECT_TRUE(fs::is_empty(spec_folder()));
}

TEST_F(CloudDesignSpec, ToolFailures) {
  // The frame names in this test steer the stub. Of its error output the message quotes six lines,
  // 5 to 10.
  EXPECT_EQ(failure(spec("Lay-out_1", "fail")),
            "Design: макет не прочитан: line 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  EXPECT_EQ(failure(spec("Lay-out_1", "quiet-fail")), "Design: макет не прочитан: ");
  auto binary = spec("Lay-out_1", "binary");
  ASSERT_TRUE(binary);
  // A byte that is not UTF-8 becomes U+FFFD instead of failing the call, and the trailing newline
  // stays.
  EXPECT_EQ(*binary, "ok\xEF\xBF\xBD\n");
  EXPECT_TRUE(fs::is_empty(spec_folder()));

  // The script exists but was written without execute permission, so it passes the lookup and
  // fails only at launch.
  testing::ScopedEnv not_runnable({{"BUN_BINARY", (editor_ / "packages/cli/src/index.ts").string()}});
  auto refused = spec("Lay-out_1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Design: не удалось запустить bun: ")) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(spec_folder()));
}

TEST_F(CloudDesignSpec, ChecksBeforeTheNetworkInOrder) {
  struct Case {
    std::string id;
    // Whether an editor folder and a bun can be found. "a.b" has neither and still reports the id,
    // and "ok" without both reports the editor, so the order is id, editor, bun.
    bool editor, bun;
    std::string error;
  } cases[] = {
      {"", true, true, "Design: неверный id файла"},
      {"a.b", false, false, "Design: неверный id файла"},
      {"a/b", true, true, "Design: неверный id файла"},
      {"a b", true, true, "Design: неверный id файла"},
      {"макет", true, true, "Design: неверный id файла"},
      {"ok", false, false, "Читать макеты Design можно только там, где установлен редактор Design (velquin-core)."},
      {"ok", true, false, "Не найден bun — он нужен, чтобы прочитать макет."},
  };
  bool bun_installed = fs::exists("/usr/local/bin/bun") || fs::exists("/opt/homebrew/bin/bun");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.bun && c.editor && bun_installed) continue;  // the machine's own bun would be found
    testing::ScopedEnv env({{"VELQUIN_DESIGN_EDITOR_DIR", c.editor ? editor_.string() : (home_.path() / "none").string()},
                            {"BUN_BINARY", c.bun ? std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-bun/bun" : ""},
                            {"PATH", (home_.path() / "empty-bin").string()}});
    EXPECT_EQ(failure(spec(c.id)), c.error);
  }
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(CloudDesignSpec, DownloadFailures) {
  EXPECT_EQ(failure(spec("missing")),
            "Design: макет не скачался (404). Он сохранён на velquin.app? Файлы, которые хранятся только в редакторе, так не "
            "прочитать.");
  canned("/api/design/files/blank/content", {{"status", 200}, {"body", ""}});
  EXPECT_EQ(failure(spec("blank")), "Design: в файле пока ничего нет.");
  CloudSettings quick = settings_;
  quick.spec_download_timeout = std::chrono::milliseconds(300);
  fake_->control({{"stall", {"/api/design/files/slow"}}});
  auto slow = design_file_spec(quick, shell_.runtime(), "t", "slow", std::nullopt, std::nullopt);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message.starts_with("Design: макет не скачался: ")) << slow.error().message;
  // The shared folder is made only after content has arrived, so three failed downloads leave no
  // trace of it.
  EXPECT_FALSE(fs::exists(spec_folder()));
}

TEST_F(CloudDesignSpec, SharedFolderOfAnotherKindIsRefused) {
  // A link planted where the shared folder goes must not redirect the write.
  fs::create_directories(home_.path() / "elsewhere");
  // The link's target exists, so a write through it would succeed if the folder were not examined
  // first.
  fs::create_directory_symlink(home_.path() / "elsewhere", spec_folder());
  auto got = spec("Lay-out_1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
}

}  // namespace
}  // namespace velquin::cloud_workspace
