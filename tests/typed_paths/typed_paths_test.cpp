// Paths typed where the host shows no dialog: what each check takes and refuses, and a new file
// that never replaces or follows what is already at its place.
#include <gtest/gtest.h>

#include <set>

#include "typed_paths/typed_paths.h"
#include "support/support.h"

namespace velquin {
namespace {

// A trailing slash, a symlink and a dot-dot step must all come back as one canonical path, so a
// folder has a single name however it was typed. The not-found texts quote the path as typed.
TEST(TypedPaths, AFolderMustBeAnAbsoluteExistingOne) {
  testing::TempDir dir;
  fs::create_directories(dir / "models");
  ASSERT_TRUE(atomic_write_file(dir / "file.txt", "x"));
  fs::create_directory_symlink(dir / "models", dir / "link");
  const std::string root = dir.path().string();
  struct Case {
    std::string typed;
    std::string answer;  // the resolved folder, or the error
  } cases[] = {
      {root + "/models", fs::canonical(dir / "models").string()},
      {root + "/models/", fs::canonical(dir / "models").string()},
      {root + "/link", fs::canonical(dir / "models").string()},
      {root + "/models/../models", fs::canonical(dir / "models").string()},
      {"models", "Укажите полный путь, от корня: например, /home/user/models."},
      {"~/models", "Укажите полный путь, от корня: например, /home/user/models."},
      {"", "Укажите полный путь, от корня: например, /home/user/models."},
      {root + "/missing", "Папка не найдена: " + root + "/missing"},
      {root + "/file.txt", "Папка не найдена: " + root + "/file.txt"},
      {root + "/models" + std::string(1, '\0') + "/etc", "В пути есть недопустимый символ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = typed_folder(c.typed);
    // One column serves both outcomes: a path taken by mistake is compared with an error text and
    // fails, and so does a refusal where a folder was due.
    EXPECT_EQ(got ? got->string() : got.error().message, c.answer);
  }
}

TEST(TypedPaths, ANewFileGoesIntoAnExistingFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "out");
  // Accepted paths are compared with the canonical folder, since the temporary folder may itself
  // lie behind a symlink, while the refusals repeat the typed root.
  const std::string root = dir.path().string(), out = fs::canonical(dir / "out").string();
  struct Case {
    std::string typed;
    std::string answer;
  } cases[] = {
      {root + "/out/report.zip", out + "/report.zip"},
      {root + "/out", out + "/report-default.zip"},
      {root + "/out/", out + "/report-default.zip"},
      {root + "/out/../out/a.zip", out + "/a.zip"},
      {"report.zip", "Укажите полный путь, от корня: например, /home/user/report-default.zip."},
      {root + "/missing/report.zip", "Папка не найдена: " + root + "/missing"},
      {root + "/missing/", "Папка не найдена: " + root + "/missing/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The default name is used only when the typed path is itself an existing folder: /out gives
    // out/report-default.zip, while /out/report.zip keeps its own name. With /missing/ the
    // trailing slash makes the whole text the folder, so the error keeps that slash.
    auto got = typed_new_file(c.typed, "report-default.zip");
    EXPECT_EQ(got ? got->string() : got.error().message, c.answer);
  }
}

TEST(TypedPaths, ANewFileNeverReplacesNorFollowsWhatIsThere) {
  testing::TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "new.zip", "PK new"));
  EXPECT_EQ(read_file(dir / "new.zip").value_or(""), "PK new");

  ASSERT_TRUE(atomic_write_file(dir / "kept.txt", "mine"));
  ASSERT_TRUE(atomic_write_file(dir / "target.txt", "elsewhere"));
  fs::create_symlink(dir / "target.txt", dir / "link.zip");
  // The link's target does not exist, so a check that follows links would call the place free and
  // then create nowhere.txt. The link itself must count as taken.
  fs::create_symlink(dir / "nowhere.txt", dir / "dangling.zip");
  for (std::string name : {"kept.txt", "link.zip", "dangling.zip", "new.zip"}) {
    SCOPED_TRACE(name);
    auto wrote = write_new_file(dir / name, "PK report");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().message, "Файл уже есть: " + (dir / name).string() + ". Укажите другое имя.");
  }
  EXPECT_EQ(read_file(dir / "kept.txt").value_or(""), "mine");
  EXPECT_EQ(read_file(dir / "target.txt").value_or(""), "elsewhere");
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
  EXPECT_EQ(read_file(dir / "new.zip").value_or(""), "PK new");
  // no temporary file is left behind
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"dangling.zip", "kept.txt", "link.zip", "new.zip", "target.txt"}));

  // A missing parent has to surface as the system's own error, number 2 on Linux for no such
  // entry, and not as a name already in use.
  auto missing = write_new_file(dir / "no-such-folder" / "a.zip", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace velquin
