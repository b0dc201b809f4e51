/*
 * Checks how the application icon is chosen, decoded, installed into the icon theme, applied to
 * windows and remembered between runs. The command tests send set_dock_icon through the real
 * command table to a fake shell, then look at the icon each fake window received and at the saved
 * text file. The order they pin down is windows first, file second: a refusing window leaves the
 * file alone, while a failed write leaves the new icon showing. Start-up goes the other way, from
 * the saved text to the window.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/app.h"
#include "lib/shell/fake_window.h"
#include "app_framework/app_framework.h"

namespace velquin::shell {
namespace {

using testing::WindowShell;

class AppIcon : public ::testing::Test {
 protected:
  // env_ is built from home_, so home_ must stay declared before it. XDG_DATA_HOME is not set
  // here; the test that needs it sets its own.
  AppIcon()
      : env_({{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}}) {}

  void write_saved(std::string_view text) {
    fs::create_directories(dock_icon_path().parent_path());
    std::ofstream(dock_icon_path(), std::ios::binary) << text;
  }
  // An unreadable or missing file gives nullopt, which keeps "nothing saved" apart from an empty
  // saved text.
  std::optional<std::string> saved() {
    auto r = read_file(dock_icon_path());
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }
  // Blocks on the answer after checking that the dispatcher knew the command.
  testing::Answer call(Json args) {
    auto pending = testing::make_call("set_dock_icon", std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, app::command_table(), std::move(pending.invocation)));
    return pending.answer.get();
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  WindowShell shell_;
};

// Trimming covers Unicode spaces such as U+00A0 and U+3000 as well as ASCII ones, but only at the
// ends: "or b" keeps its inner space and falls to "default". The whole word must match, so
// "orbital" is not taken for "orb".
TEST_F(AppIcon, TheVariantIsChosenFromTheTrimmedTextCaseSensitively) {
  struct Case {
    std::string_view in, variant;
  } cases[] = {
      {"orb", "orb"}, {"  orb\n", "orb"}, {"\u00A0orb\u3000", "orb"}, {"quorvanta", "quorvanta"}, {"quorvanta\r\n", "quorvanta"},
      {"Orb", "default"}, {"", "default"}, {"default", "default"}, {"or b", "default"}, {"orbital", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(choose_icon_variant(c.in), c.variant);
  }
}

TEST_F(AppIcon, TheEmbeddedImagesAreSquareRgbaAtTheirSizes) {
  std::vector<std::pair<std::string, int>> cases = {{"orb", 1024}, {"quorvanta", 1024}};
  for (int size : theme_icon_sizes()) cases.emplace_back(fmt::format("hicolor/{}", size), size);
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    auto image = platform::decode_png(icon_png(name));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
    // Four bytes per pixel without row padding: a 1024 image holds 1024 * 1024 * 4 = 4194304
    // bytes.
    EXPECT_EQ(image->rgba.size(), std::size_t(size) * std::size_t(size) * 4u);
    // Pixels start at the first corner in R, G, B, A order, so index 3 is that pixel's alpha.
    EXPECT_EQ(image->rgba[3], 0);  // the corners are transparent
  }
  // An unknown name gives empty bytes, not an error. "default" is a choice without an image under
  // its own name.
  EXPECT_TRUE(icon_png("default").empty());
  EXPECT_TRUE(icon_png("hicolor/1000").empty());
  EXPECT_FALSE(platform::decode_png("not a png"));
}

TEST_F(AppIcon, ThemeIconsAreInstalledOnceAndRepairedWhenChanged) {
  fs::path icons = home_ / "data" / "icons";
  // Follows the icon theme layout: size 48 gives hicolor/48x48/apps/com.velquin.desktop.png.
  auto file = [&](int size) {
    return icons / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / "com.velquin.desktop.png";
  };
  ASSERT_TRUE(install_theme_icons(icons, "com.velquin.desktop"));
  for (int size : theme_icon_sizes()) {
    SCOPED_TRACE(size);
    auto held = read_file(file(size));
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, icon_png(fmt::format("hicolor/{}", size)));
  }

  // An unchanged file is not written again (its inode stays); a changed one is put right.
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Two sizes are followed through the second install: 48 is left as it was and 64 is overwritten
  // with other bytes, so one call shows both the skip and the repair.
  auto kept = inode(file(48));
  std::ofstream(file(64), std::ios::binary | std::ios::trunc) << "spoilt";
  ASSERT_TRUE(install_theme_icons(icons, "com.velquin.desktop"));
  EXPECT_EQ(inode(file(48)), kept);
  EXPECT_EQ(read_file(file(64)).value_or(""), icon_png("hicolor/64"));

  // A folder in the way is a clear error, not a silent success.
  fs::remove(file(16));
  // The regular file had to be removed first, since a directory cannot be created over it.
  fs::create_directories(file(16));
  auto blocked = install_theme_icons(icons, "com.velquin.desktop");
  EXPECT_FALSE(blocked);
}

TEST_F(AppIcon, StartUpInstallsTheThemeIconsOnlyWhereThereAreWindows) {
  // Supplies the application identifier through its context; start-up uses it as the icon's file
  // name.
  struct NamedShell : WindowShell {
    NamedShell() { ctx.identifier = "com.velquin.desktop"; }
    const app_framework::AppContext& context() const override { return ctx; }
    app_framework::AppContext ctx;
  };
  testing::ScopedEnv data({{"XDG_DATA_HOME", (home_ / "data").string()}});
  EXPECT_EQ(user_icons_dir(), home_ / "data" / "icons");
  fs::path icon = home_ / "data" / "icons" / "hicolor" / "48x48" / "apps" / "com.velquin.desktop.png";
  NamedShell shell;
  install_app_icons(shell);
  // No window exists yet, so the first call must write nothing. Opening "main" is the one thing
  // that changes before the second call.
  EXPECT_FALSE(fs::exists(icon));
  shell.window("main");
  install_app_icons(shell);
  EXPECT_TRUE(fs::exists(icon));
  // An empty identifier would leave the icon without a name, so the install refuses it.
  EXPECT_FALSE(install_theme_icons(home_ / "data" / "icons", ""));
}

// The answer and the saved text are the chosen variant, not the raw argument: " orb\n" is kept as
// "orb", and "Orb" as "default".
TEST_F(AppIcon, SetDockIconAppliesToEveryWindowAndKeepsTheChoice) {
  auto& main = shell_.window("main");
  auto& editor = shell_.window("design-editor");
  auto answer = call({{"icon", " orb\n"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "orb");
  EXPECT_EQ(saved(), "orb");
  ASSERT_TRUE(main.icon && editor.icon);
  EXPECT_EQ(main.icon->width, 1024);

  // Cleared so that the later check proves the second call set an icon itself, rather than finding
  // the first one still there.
  main.icon.reset();
  answer = call({{"icon", "Orb"}});
  EXPECT_EQ(answer.value, "default");
  EXPECT_EQ(saved(), "default");
  ASSERT_TRUE(main.icon);  // the application's own icon
  EXPECT_EQ(main.icon->width, 1024);
}

TEST_F(AppIcon, NothingIsKeptWhenAWindowRefusesTheIcon) {
  write_saved("quorvanta");
  // The fake window rejects this one operation and the command passes its text on. The earlier
  // saved choice must survive, which holds only while the file is written after the windows
  // accept.
  shell_.window("main").failing = "set_icon";
  auto answer = call({{"icon", "orb"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "refused: set_icon");
  EXPECT_EQ(saved(), "quorvanta");
}

TEST_F(AppIcon, AFailedWriteIsTheSystemsTextAndTheIconStaysForThisRun) {
  // The data folder is a file, so nothing can be written inside it.
  fs::create_directories(app_data_dir().parent_path());
  std::ofstream(app_data_dir()) << "x";
  auto& main = shell_.window("main");
  auto answer = call({{"icon", "quorvanta"}});
  EXPECT_FALSE(answer.ok);
  // This is the system's message for a path that has a regular file where a folder should be.
  EXPECT_EQ(answer.value, "Not a directory");
  EXPECT_TRUE(main.icon);
}

// Saved text passes through the same trimming and choice as the command's argument. "default", an
// unknown word and a missing file all end with the orb pixels.
TEST_F(AppIcon, StartUpAppliesTheKeptVariantOrTheOwnIcon) {
  auto pixels = [](std::string_view name) { return platform::decode_png(icon_png(name)).value().rgba; };
  struct Case {
    std::optional<std::string> file;
    std::string image;
  } cases[] = {{"quorvanta\n", "quorvanta"}, {"orb", "orb"}, {"default", "orb"}, {"something", "orb"},
               {std::nullopt, "orb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    std::error_code ec;
    fs::remove(dock_icon_path(), ec);
    if (c.file) write_saved(*c.file);
    auto& w = shell_.window("main");
    // The same window serves each case, so its icon is cleared to keep one case from passing on
    // the last one's result.
    w.icon.reset();
    apply_saved_app_icon(shell_);
    ASSERT_TRUE(w.icon);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of pixel bytes.
    EXPECT_TRUE(w.icon->rgba == pixels(c.image));
  }
  shell_.window("main").failing = "set_icon";
  write_saved("orb");
  // At start-up a refusing window is not an error for the caller; returning normally is what is
  // tested.
  apply_saved_app_icon(shell_);  // silent
}

}  // namespace
}  // namespace velquin::shell
