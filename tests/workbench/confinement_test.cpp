/*
 * Checks how paths are kept inside a project folder, using real files and symbolic links in a
 * temporary directory. The fixture builds a project beside an outside folder, with links leading
 * both out of the project and back into it. The tests go from checking the root, through resolving
 * existing and new paths, to opening a resolved path after the folders on disk have changed. Two
 * further groups cover who may create folders and where the default projects folder is placed.
 */
#include <fcntl.h>

#include "filesystem/filesystem.h"
#include "workbench/fixture.h"
#include "workbench/internal.h"

namespace velquin::workbench {
namespace {

using test::write_file;

class Confinement : public ::testing::Test {
 protected:
  // The temporary path is made canonical first, because the resolvers return paths with links
  // followed; a temp directory that sits behind a link would otherwise make every comparison with
  // root_ fail.
  Confinement() {
    root_ = fs::canonical(dir_.path()) / "project";
    outside_ = fs::canonical(dir_.path()) / "outside";
    fs::create_directories(root_ / "src");
    fs::create_directories(outside_);
    write_file(root_ / "src" / "main.cpp", "int main() {}\n");
    write_file(outside_ / "secret.txt", "secret\n");
    fs::create_symlink(outside_, root_ / "out");
    fs::create_symlink(outside_ / "secret.txt", root_ / "secret-link");
    fs::create_symlink(root_ / "src", root_ / "src-link");
  }
  testing::TempDir dir_;
  fs::path root_, outside_;
};

// The absolute-path test comes before the lookup on disk: "relative/dir" does not exist either,
// but gets the first message. "C:/x" has no leading slash and so counts as relative. An existing
// file is reported just like a missing folder.
TEST_F(Confinement, ProjectRootMustBeAnAbsoluteExistingFolder) {
  struct Case {
    std::string folder;
    std::string expected;  // error text; empty: accepted
  } cases[] = {
      {"relative/dir", "путь к проекту должен быть абсолютным"},
      {"", "путь к проекту должен быть абсолютным"},
      {"C:/x", "путь к проекту должен быть абсолютным"},
      {(root_ / "src" / "main.cpp").string(), "папка проекта не найдена"},
      {(root_ / "missing").string(), "папка проекта не найдена"},
      {root_.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = check_project_root(c.folder);
    if (c.expected.empty()) EXPECT_EQ(got.value(), root_);
    else EXPECT_EQ(got.error().message, c.expected);
  }
  // A folder reached through a link comes back as the link's target.
  fs::create_symlink(root_, dir_.path() / "alias");
  EXPECT_EQ(check_project_root((dir_.path() / "alias").string()).value(), root_);
}

// Links are judged by where they end: src-link stays inside and comes back as src, while out and
// secret-link are refused. A ".." is refused even when the path would end inside, as in
// src/../src/main.cpp. A missing file gets the system's own error, so callers can tell it from an
// escape.
TEST_F(Confinement, RelativePathsStayInsideAfterLinksAreFollowed) {
  struct Case {
    std::string relative;
    std::string expected;  // resolved path below root, or "!" + error text
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./src//main.cpp", "src/main.cpp"},
      {"src-link/main.cpp", "src/main.cpp"},
      {"../outside/secret.txt", "!путь вне папки проекта"},
      {"src/../src/main.cpp", "!путь вне папки проекта"},
      {"/etc/passwd", "!путь вне папки проекта"},
      {"out/secret.txt", "!путь вне папки проекта"},
      {"secret-link", "!путь вне папки проекта"},
      {"out", "!путь вне папки проекта"},
      {"missing.txt", "!" + error_to_string(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = resolve_project_file(root_, c.relative);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.expected.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      // The root needs its own case, since root_ / "." keeps the dot as a component and would not
      // compare equal to root_.
      EXPECT_EQ(*got, c.expected == "." ? root_ : root_ / c.expected);
    }
  }
}

// This check takes no root and looks at the text alone, so the name of a file that no longer
// exists can pass. Unlike resolve_project_file, it refuses an empty path, and a blank one too.
TEST_F(Confinement, RelativePathTextCheck) {
  for (std::string ok : {"deleted.txt", "./a//b", "a/./b"}) EXPECT_TRUE(check_relative_path(ok)) << ok;
  for (std::string bad : {"", "   ", "/abs", "a/../b", ".."})
    EXPECT_EQ(check_relative_path(bad).error().message, "неверный путь файла") << bad;
}

// Resolving a new file has a side effect: the missing parent folders are made, but the file itself
// is left for the later open to create.
TEST_F(Confinement, NewFilesCreateTheirParentsInsideOnly) {
  auto deep = resolve_new_project_file(root_, "a/b/c.txt");
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(*deep, root_ / "a" / "b" / "c.txt");
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "c.txt"));

  EXPECT_EQ(resolve_new_project_file(root_, "bare.txt").value(), root_ / "bare.txt");
  EXPECT_EQ(resolve_new_project_file(root_, "").error().message, "не указано имя файла");
  EXPECT_EQ(resolve_new_project_file(root_, "./").error().message, "не указано имя файла");
  EXPECT_EQ(resolve_new_project_file(root_, "../x").error().message, "путь вне папки проекта");

  // Through a link that leads out: refused, and nothing is created on either side.
  EXPECT_EQ(resolve_new_project_file(root_, "out/new/x.txt").error().message, "путь вне папки проекта");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  // A name that is a link out, or a dangling link, is refused too.
  EXPECT_EQ(resolve_new_project_file(root_, "secret-link").error().message, "путь вне папки проекта");
  // The target does not exist, so a plain existence test, which follows links, would report the
  // name as free. Creating the file would then write to outside/not-yet.
  fs::create_symlink(outside_ / "not-yet", root_ / "dangling");
  EXPECT_EQ(resolve_new_project_file(root_, "dangling").error().message, "путь вне папки проекта");
  // A link inside the project to another place inside is followed.
  EXPECT_EQ(resolve_new_project_file(root_, "src-link/new.cpp").value(), root_ / "src" / "new.cpp");
}

// A resolved path describes the disk at one moment. The open must therefore check the location
// again, relative to the root, instead of relying on the earlier answer.
TEST_F(Confinement, ALinkSwappedInAfterResolvingIsNotFollowed) {
  auto resolved = resolve_new_project_file(root_, "sub/file.txt");
  ASSERT_TRUE(resolved);
  auto existing = resolve_project_file(root_, "src/main.cpp");
  ASSERT_TRUE(existing);
  // Another process replaces the checked folders by links out of the project.
  fs::remove_all(root_ / "sub");
  fs::create_symlink(outside_, root_ / "sub");
  fs::rename(root_ / "src", root_ / "src-old");
  fs::create_symlink(outside_, root_ / "src");
  // With a real main.cpp behind the swapped link, the read below would succeed if the link were
  // followed, so its refusal cannot be a mere missing-file error.
  write_file(outside_ / "main.cpp", "outside\n");

  auto write = detail::open_entry_in(root_, *resolved, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "путь вне папки проекта");
  EXPECT_FALSE(fs::exists(outside_ / "file.txt"));
  auto read = detail::open_entry_in(root_, *existing, O_RDONLY);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "путь вне папки проекта");

  // The same for the last name: a file replaced by a link out after resolving.
  write_file(root_ / "plain.txt", "x");
  auto plain = resolve_project_file(root_, "plain.txt").value();
  fs::remove(plain);
  fs::create_symlink(outside_ / "secret.txt", plain);
  // O_TRUNC would empty the link's target at the moment of opening, which is why the content of
  // secret.txt is compared afterwards.
  EXPECT_EQ(detail::open_entry_in(root_, plain, O_WRONLY | O_TRUNC).error().message, "путь вне папки проекта");
  EXPECT_EQ(test::slurp(outside_ / "secret.txt"), "secret\n");
}

TEST(FilesystemMakeDir, OnlyTheMainLocalWindowMakesCheckedFolders) {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  platform::Caller main{true, "main", true};
  EXPECT_EQ(filesystem::make_folder_checked({false, "", false}, (base / "a").string()).error().message,
            "не удалось проверить окно приложения");
  EXPECT_EQ(filesystem::make_folder_checked({true, "other", true}, (base / "a").string()).error().message,
            "создание папок доступно только в основном локальном окне приложения");
  // The path is wrong too, so this answer shows that the caller is judged before the path.
  EXPECT_EQ(filesystem::make_folder_checked({true, "main", false}, "relative").error().message,
            "создание папок доступно только в основном локальном окне приложения");
  EXPECT_FALSE(fs::exists(base / "a"));

  const std::string bad = "укажите абсолютный путь новой папки, без ~ и ..";
  // The last path is 4097 bytes with its slash, one over the limit. The one with a/../b is refused
  // although it would end inside base.
  for (std::string path : {std::string("/"), std::string("~/x"), std::string("rel/x"), (base / "a/../b").string(),
                           std::string(""), "/" + std::string(4096, 'x')})
    EXPECT_EQ(filesystem::make_folder_checked(main, path).error().message, bad) << path.substr(0, 40);
  // Exactly 4096 bytes passes the length test (and then fails on the name being too long).
  auto at_limit = filesystem::make_folder_checked(main, "/" + std::string(4095, 'x'));
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error().message, bad);

  auto made = filesystem::make_folder_checked(main, (base / "a" / "b").string());
  ASSERT_TRUE(made) << made.error().message;
  // The answer tells a new folder from an existing one: repeating the call succeeds with created
  // set to false.
  EXPECT_EQ(*made, (Json{{"created", true}, {"full", (base / "a" / "b").string()}}));
  EXPECT_EQ(filesystem::make_folder_checked(main, (base / "a" / "b").string()).value()["created"], false);

  test::write_file(base / "file", "x");
  // The link leads to a real folder, yet it is refused like a file: the last name itself must be a
  // folder, not a link to one.
  fs::create_symlink(base / "a", base / "link");
  for (auto name : {"file", "link"})
    EXPECT_EQ(filesystem::make_folder_checked(main, (base / name).string()).error().message,
              "по этому пути уже существует файл или символическая ссылка");
}

// The steps build on each other in one home folder, each adding a better candidate, so their order
// matters.
TEST(DocumentsFolder, PrefersDocumentsAndCreatesTheFolder) {
  testing::TempDir home;
  // Both variables are set so that the desktop settings of the machine running the test cannot
  // affect the result.
  testing::ScopedEnv env({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / ".config").string()}});
  EXPECT_EQ(default_projects_dir().value(), (home.path() / "Velquin").string());
  EXPECT_TRUE(fs::is_directory(home.path() / "Velquin"));
  fs::create_directories(home.path() / "Documents");
  EXPECT_EQ(default_projects_dir().value(), (home.path() / "Documents" / "Velquin").string());
  EXPECT_TRUE(fs::is_directory(home.path() / "Documents" / "Velquin"));
  // The desktop's own name for the documents folder wins once it exists.
  test::write_file(home.path() / ".config" / "user-dirs.dirs", "# dirs\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The settings file already names Dokumente, but that folder is missing, so Documents is still
  // chosen.
  EXPECT_EQ(default_projects_dir().value(), (home.path() / "Documents" / "Velquin").string());
  fs::create_directories(home.path() / "Dokumente");
  EXPECT_EQ(default_projects_dir().value(), (home.path() / "Dokumente" / "Velquin").string());
}

}  // namespace
}  // namespace velquin::workbench
