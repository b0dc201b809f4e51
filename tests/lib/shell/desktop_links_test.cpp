/*
 * Checks which links and folders the desktop commands hand to the system opener. Each request goes
 * through the fixture's command table, and the fake shell records what would have been opened, so
 * a test compares both the answer and that record. Links from notes are judged by scheme after
 * trimming, while external links must match a fixed list exactly as written. The folder commands
 * create their folder first and open it only if that worked.
 */
#include "lib/shell/desktop_fixture.h"

namespace velquin::shell {
namespace {

using Links = DesktopFixture;

// The scheme is matched without regard to case, but the link is opened with its spelling unchanged
// apart from the trimmed ends. " https:/example.com" is refused because one slash is missing.
TEST_F(Links, NoteLinksOpenOnlyWebAndMailTrimmed) {
  struct Case {
    std::string input;
    std::optional<std::string> opened;  // none: refused
  } cases[] = {
      {"  HTTPS://Example.com/A?b=C  ", "HTTPS://Example.com/A?b=C"},
      {"http://example.com", "http://example.com"},
      {"MAILTO:someone@example.com", "MAILTO:someone@example.com"},
      {"\u00A0\u3000https://example.com/\u2003\t\n", "https://example.com/"},
      {"ftp://example.com/file", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"velquin-desktop://auth/callback", std::nullopt},
      {" https:/example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The record grows across cases, so each one is compared with the count taken just before its
    // call.
    auto before = shell_.opened_urls().size();
    auto a = call("desktop_link_open", {{"url", c.input}});
    if (c.opened) {
      ASSERT_TRUE(a.ok) << a.value;
      EXPECT_EQ(a.value, Json(true));
      ASSERT_EQ(shell_.opened_urls().size(), before + 1);
      EXPECT_EQ(shell_.opened_urls().back(), *c.opened);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, Json("Only web and mail links open from notes"));
      EXPECT_EQ(shell_.opened_urls().size(), before);
    }
  }
}

TEST_F(Links, ExternalLinksFollowTheAllowList) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://velquin.app", true},
      {"https://velquin.app/", true},
      {"https://velquin.app/docs/start?x=1", true},
      {"https://www.velquin.app/pricing", true},
      {"x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=com.velquin.desktop", true},
      {"https://www.velquin.app", false},
      {"HTTPS://velquin.app/", false},
      {"https://Velquin.app/", false},
      {" https://velquin.app", false},
      {"https://velquin.app ", false},
      {"http://velquin.app/", false},
      {"https://velquin.app.example.com/", false},
      {"https://velquin.apple.com/", false},
      {"https://velquin.app@example.com/", false},
      {"https://example.com/https://velquin.app/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = shell_.opened_urls().size();
    auto a = call("desktop_external_open", {{"url", c.url}});
    EXPECT_EQ(a.ok, c.allowed) << a.value;
    if (c.allowed) {
      ASSERT_EQ(shell_.opened_urls().size(), before + 1);
      EXPECT_EQ(shell_.opened_urls().back(), c.url);
    } else {
      EXPECT_EQ(a.value, Json("External URL is not allowed"));
      EXPECT_EQ(shell_.opened_urls().size(), before);
    }
  }
}

// Both addresses pass their checks, so the rejection comes from the opener, whose text reaches the
// caller unchanged.
TEST_F(Links, AFailedOpenRejectsWithTheHandlersText) {
  shell_.open_url_failure = "the default browser could not be started: No such file or directory";
  EXPECT_EQ(refused("desktop_link_open", {{"url", "https://example.com"}}), *shell_.open_url_failure);
  EXPECT_EQ(refused("desktop_external_open", {{"url", "https://velquin.app"}}), *shell_.open_url_failure);
}

// The logs live under the data home and the data folder under the config home. Neither exists at
// the start, so the commands must make them, and each answers with the path it opened.
TEST_F(Links, FoldersAreCreatedOpenedAndAnswered) {
  fs::path logs = home_ / "data" / "com.velquin.desktop" / "logs";
  fs::path data = home_ / "config" / "com.velquin.desktop";
  EXPECT_EQ(ok("desktop_logs_open"), Json(logs.string()));
  EXPECT_EQ(ok("desktop_data_folder_open"), Json(data.string()));
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(shell_.opened_urls(), (std::vector<std::string>{logs.string(), data.string()}));
  // Opening again, with the folders there, is the same.
  EXPECT_EQ(ok("desktop_logs_open"), Json(logs.string()));
}

TEST_F(Links, AFolderThatCannotBeCreatedIsNotOpened) {
  std::ofstream(home_ / "blocker") << "a file where the data folder should go";
  // Replaces the fixture's folders for this test. Both homes are now a regular file, so no folder
  // can be created below them and the opener must not be reached.
  testing::ScopedEnv env{{"XDG_DATA_HOME", (home_ / "blocker").string()},
                         {"XDG_CONFIG_HOME", (home_ / "blocker").string()}};
  EXPECT_FALSE(refused("desktop_logs_open").empty());
  EXPECT_FALSE(refused("desktop_data_folder_open").empty());
  EXPECT_TRUE(shell_.opened_urls().empty());
}

// With neither variable set the result is a relative path under the current folder. Once HOME is
// known, the data folder moves to .config below it.
TEST(DesktopDataDir, FallsBackUnderTheHomeFolderWithoutAnyFolderKnown) {
  testing::ScopedEnv env{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  EXPECT_EQ(desktop_data_dir(), fs::path(".") / ".quorvanta" / "app-data");
  // Adds HOME on top of the outer scope, which still keeps XDG_CONFIG_HOME unset.
  testing::ScopedEnv home{{"HOME", "/home/someone"}};
  EXPECT_EQ(desktop_data_dir(), fs::path("/home/someone/.config/com.velquin.desktop"));
}

}  // namespace
}  // namespace velquin::shell
