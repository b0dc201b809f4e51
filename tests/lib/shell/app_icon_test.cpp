#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "lib/shell/fake_window.h"

namespace velquin::shell {
namespace {

using testing::WindowShell;

class AppIcon : public ::testing::Test {
 protected:
  AppIcon()
      : env_({{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}}) {}

  void write_saved(std::string_view text) {
    fs::create_directories(dock_icon_path().parent_path());
    std::ofstream(dock_icon_path(), std::ios::binary) << text;
  }
  std::optional<std::string> saved() {
    auto r = read_file(dock_icon_path());
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }
  testing::Answer call(Json args) {
    auto pending = testing::make_call("set_dock_icon", std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, app::command_table(), std::move(pending.invocation)));
    return pending.answer.get();
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  WindowShell shell_;
};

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

TEST_F(AppIcon, TheEmbeddedImagesAre1024SquareRgba) {
  for (std::string_view variant : {"orb", "quorvanta"}) {
    SCOPED_TRACE(variant);
    auto png = base64_decode(icon_png_base64(variant));
    ASSERT_TRUE(png);
    auto image = platform::decode_png(*png);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 1024);
    EXPECT_EQ(image->height, 1024);
    EXPECT_EQ(image->rgba.size(), 1024u * 1024u * 4u);
    EXPECT_EQ(image->rgba[3], 0);  // the corners are transparent
  }
  EXPECT_FALSE(platform::decode_png("not a png"));
}

TEST_F(AppIcon, SetDockIconAppliesToEveryWindowAndKeepsTheChoice) {
  auto& main = shell_.window("main");
  auto& editor = shell_.window("design-editor");
  auto answer = call({{"icon", " orb\n"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "orb");
  EXPECT_EQ(saved(), "orb");
  ASSERT_TRUE(main.icon && editor.icon);
  EXPECT_EQ(main.icon->width, 1024);

  main.icon.reset();
  answer = call({{"icon", "Orb"}});
  EXPECT_EQ(answer.value, "default");
  EXPECT_EQ(saved(), "default");
  EXPECT_FALSE(main.icon);  // without a default icon of the application, the windows stay as they are
}

TEST_F(AppIcon, NothingIsKeptWhenAWindowRefusesTheIcon) {
  write_saved("quorvanta");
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
  EXPECT_EQ(answer.value, "Not a directory");
  EXPECT_TRUE(main.icon);
}

TEST_F(AppIcon, StartUpAppliesOnlyAKeptImageVariant) {
  struct Case {
    std::optional<std::string> file;
    bool applied;
  } cases[] = {{"quorvanta\n", true}, {"orb", true}, {"default", false}, {"something", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    std::error_code ec;
    fs::remove(dock_icon_path(), ec);
    if (c.file) write_saved(*c.file);
    auto& w = shell_.window("main");
    w.icon.reset();
    apply_saved_app_icon(shell_);
    EXPECT_EQ(w.icon.has_value(), c.applied);
  }
  shell_.window("main").failing = "set_icon";
  write_saved("orb");
  apply_saved_app_icon(shell_);  // silent
}

}  // namespace
}  // namespace velquin::shell
