/*
 * Checks saving an export: the command asks for a place with a chooser, writes the contents there
 * and answers with the path. `on_choose` plays the user's choice, and `chooser_requests` tells
 * afterwards what was asked. The suggested name is cut to a bare file name separately, by
 * `export_file_name`.
 */
#include <sys/stat.h>

#include "lib/shell/desktop_fixture.h"

namespace velquin::shell {
namespace {

using ExportSave = DesktopFixture;

TEST_F(ExportSave, AsksWhereAndWritesThereForThisUserOnly) {
  fs::path target = home_ / "chosen" / "export.json";
  fs::create_directories(target.parent_path());
  // The chosen name differs from the suggested one, so the test tells whether the file follows the
  // choice or `fileName`.
  shell_.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(target); };
  EXPECT_EQ(ok("desktop_export_save", {{"fileName", "velquin-data-2026-12-15.json"}, {"contents", "{\"a\":1}"}}),
            Json(target.string()));
  EXPECT_EQ(read_file(target).value(), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto asked = shell_.chooser_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, platform::ChooserKind::SaveFile);
  EXPECT_EQ(asked[0].suggested_name, "velquin-data-2026-12-15.json");
  EXPECT_EQ(asked[0].owner, "main");
}

TEST_F(ExportSave, CancelledSavesNothingAndNoDesktopIsRefused) {
  // With no `on_choose` set the chooser gives no path, which is answered with null and not as an
  // error.
  EXPECT_EQ(ok("desktop_export_save", {{"fileName", "x.json"}, {"contents", "{}"}}), Json(nullptr));
  shell_.desktop = false;
  auto text = refused("desktop_export_save", {{"fileName", "x.json"}, {"contents", "{}"}});
  EXPECT_NE(text.find("needs the desktop window"), std::string::npos) << text;
}

TEST_F(ExportSave, AFailedWriteIsRefusedWithThePath) {
  // The parent folder is left out on purpose: saving does not create it, so the write fails.
  fs::path target = home_ / "missing-folder" / "export.json";
  shell_.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(target); };
  auto text = refused("desktop_export_save", {{"fileName", "x.json"}, {"contents", "{}"}});
  EXPECT_TRUE(text.starts_with("Не удалось сохранить файл " + target.string())) << text;
}

TEST(ExportFileName, OffersABareName) {
  // Only the last part of the path is kept. An empty text, ".." and a trailing slash leave no
  // usable name and get the default.
  struct Case {
    std::string requested, offered;
  } cases[] = {
      {"velquin-data-2026-12-15.json", "velquin-data-2026-12-15.json"},
      {"../../etc/passwd", "passwd"},
      {"/abs/x.json", "x.json"},
      {"", "velquin-data.json"},
      {"..", "velquin-data.json"},
      {"dir/", "velquin-data.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(export_file_name(c.requested), c.offered);
  }
}

}  // namespace
}  // namespace velquin::shell
