/*
 * Checks where the application keeps its files and the small text rules beside that: overrides
 * from the environment, path prefixes, the webview error log and the site's origin. Each test that
 * depends on the environment sets its variables with a `ScopedEnv`, where a missing value means
 * unset, and works in temporary folders where files are written. The folder functions read the
 * environment on each call, so a change within a test shows in the next lookup.
 */
#include <gtest/gtest.h>

#include "lib/shell/shell.h"
#include "support/support.h"

namespace velquin::shell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Folders, FollowHomeAndTheXdgFolders) {
  TempDir home;
  ScopedEnv env{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  EXPECT_EQ(home_dir(), home.path());
  EXPECT_EQ(app_data_dir(), home.path() / ".config" / "com.velquin.desktop");
  EXPECT_EQ(app_logs_dir(), home.path() / ".local" / "share" / "com.velquin.desktop" / "logs");
  EXPECT_EQ(local_mcp_log_path("draw"), app_logs_dir() / "velquin-draw-mcp.log");
  auto log = local_logs_dir("velquin-codex-bridge.log");
  EXPECT_EQ(log, home.path() / ".local" / "share" / "Velquin Desktop" / "logs" / "velquin-codex-bridge.log");
  // `local_logs_dir` creates the folder for its caller, unlike the purely naming functions.
  EXPECT_TRUE(fs::is_directory(log.parent_path()));
  EXPECT_FALSE(fs::exists(app_data_dir()));  // named, not created
}

TEST(Folders, XdgVariablesWinWhenAbsolute) {
  TempDir home, config, data;
  ScopedEnv env{{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", config.path().string()},
                {"XDG_DATA_HOME", data.path().string()}};
  EXPECT_EQ(app_data_dir(), config.path() / "com.velquin.desktop");
  EXPECT_EQ(app_logs_dir(), data.path() / "com.velquin.desktop" / "logs");
  // Overrides this one variable on top of the set above. A relative value is ignored, and since
  // HOME is still set the default below it is used.
  ScopedEnv relative{{"XDG_CONFIG_HOME", "relative/dir"}};
  EXPECT_EQ(app_data_dir(), home.path() / ".config" / "com.velquin.desktop");
}

TEST(Folders, WithoutAHomeEverythingIsRelativeToTheCurrentFolder) {
  ScopedEnv env{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  EXPECT_EQ(home_dir(), fs::path("."));
  // Without a home the logs do not go to ".local/share" under the current folder but to a folder
  // of their own.
  EXPECT_EQ(app_logs_dir(), fs::path(".") / ".quorvanta" / "logs");
  // An empty HOME counts the same as none.
  ScopedEnv empty{{"HOME", ""}};
  EXPECT_EQ(home_dir(), fs::path("."));
}

TEST(EnvVarOrVite, ReadsTheNameThenTheViteName) {
  // A value is returned as it was found, spaces included; blanks matter only in deciding whether
  // there is a value.
  struct Case {
    std::optional<std::string> plain, vite;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://a", "https://b", "https://a"},
      {std::nullopt, "  https://b  ", "  https://b  "},
      {"  ", "https://b", std::nullopt},  // a blank plain value stops the lookup
      {"", "https://b", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "\t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain.value_or("<unset>") + " / " + c.vite.value_or("<unset>"));
    ScopedEnv env{{"VELQUIN_TEST_URL", c.plain}, {"VITE_VELQUIN_TEST_URL", c.vite}};
    EXPECT_EQ(env_var_or_vite("VELQUIN_TEST_URL"), c.expected);
  }
}

TEST(StripVerbatimPrefix, RemovesOnlyTheExactPrefixes) {
  // The UNC form becomes a normal share path with its two leading backslashes. The match is
  // case-sensitive: with a small "unc" only the short prefix is removed, leaving a text that
  // starts with "unc".
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(\\?\C:\Users\a)", R"(C:\Users\a)"},
      {"/home/a/project", "/home/a/project"},
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(WebviewErrorLog, AppendsLinesAndStartsAfreshPastOneMebibyte) {
  TempDir home;
  ScopedEnv env{{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}};
  fs::path file = app_logs_dir() / "webview-errors.log";
  // Only the line feed is replaced, so that each entry stays on one line; the carriage return
  // before it is kept.
  ASSERT_TRUE(append_webview_error_log("first\r\nsecond"));
  auto text = read_file(file).value();
  EXPECT_TRUE(text.starts_with("unix:"));
  EXPECT_TRUE(text.ends_with(" v0.0.16 first\r \u23CE second\n")) << text;

  // exactly at the limit the entry is appended; one byte more and the file starts afresh
  std::string filler(1'048'576 - 1, 'x');
  // The filler is one byte short and the line feed completes it, so the file is exactly 1,048,576
  // bytes.
  ASSERT_TRUE(atomic_write_file(file, filler + "\n"));
  ASSERT_TRUE(append_webview_error_log(""));
  // The empty message still adds its stamp and line end, which takes the file past the limit for
  // the next call.
  EXPECT_GT(fs::file_size(file), 1'048'576u);
  ASSERT_TRUE(append_webview_error_log("after"));
  auto fresh = read_file(file).value();
  // Starting with the stamp shows that the filler is gone, not merely that a line was added.
  EXPECT_TRUE(fresh.starts_with("unix:") && fresh.ends_with(" v0.0.16 after\n")) << fresh.substr(0, 40);
}

TEST(WebviewErrorLog, CutsTheMessageBeforeReplacingLineFeeds) {
  std::string cyrillic;
  for (int i = 0; i < 10'000; ++i) cyrillic += "ж";
  auto entry = webview_error_entry(cyrillic);
  // The limit counts characters, not bytes: each letter here takes two bytes in UTF-8, so the
  // 8,000 left are 16,000 bytes.
  EXPECT_EQ(utf8_length(entry), 8'000u);
  std::string feeds(8'001, '\n');
  // Of 8,001 feeds 8,000 survive the cut, and each then grows to three characters, or five bytes:
  // 40,000 bytes in all. Cutting after the replacement would leave far less.
  EXPECT_EQ(webview_error_entry(feeds).size(), 8'000u * std::string(" \u23CE ").size());
  EXPECT_EQ(webview_error_entry(""), "");
}

TEST(DeploymentDescriptor, IsTheStandardEdition) {
  // Compares the written text, so an added or renamed key fails as well.
  EXPECT_EQ(dump_json(deployment_descriptor()), R"({"edition":"standard"})");
}

TEST(SiteOrigin, IsTheOverrideOrTheBuiltInSite) {
  struct Case {
    const char* name;
    std::optional<std::string> plain, vite;
    std::string origin;
  } cases[] = {
      {"no override", std::nullopt, std::nullopt, "https://velquin.app"},
      {"a test server's page", "http://127.0.0.1:5123/account?x=1", std::nullopt, "http://127.0.0.1:5123"},
      {"blanks, case and the default port", "  HTTPS://Site.Example:443/  ", std::nullopt, "https://site.example"},
      {"the build's form", std::nullopt, "http://localhost:8080", "http://localhost:8080"},
      {"another scheme", "file:///etc/passwd", std::nullopt, "https://velquin.app"},
      {"no address", "velquin", std::nullopt, "https://velquin.app"},
      // a blank plain name stops the lookup, as for every override
      {"blank", "   ", "http://localhost:8080", "https://velquin.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"VELQUIN_SITE_ORIGIN", c.plain}, {"VITE_VELQUIN_SITE_ORIGIN", c.vite}};
    EXPECT_EQ(site_origin(), c.origin);
  }
}

}  // namespace
}  // namespace velquin::shell
