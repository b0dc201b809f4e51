/*
 * Exercises path resolution, search, text truncation and exact-text editing against real files in
 * a temporary project folder. Most tests build a small tree under the fixture's root, call one of
 * the functions by absolute root plus relative path, then compare the JSON or the error text, and
 * after edits the bytes on disk. Files placed beside the root or in a second temporary folder
 * stand for what a call must not reach. Expected messages are compared word for word, so rewording
 * one in the implementation breaks tests here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "project_text/project_text.h"
#include "workbench/fixture.h"

namespace velquin::project_text {
namespace {

using workbench::test::slurp;
using workbench::test::write_file;

class ProjectText : public ::testing::Test {
 protected:
  // The temporary path is made canonical first because resolved paths come back with links
  // followed; a linked temp folder would otherwise make equal paths compare unequal.
  ProjectText() : root_(fs::canonical(dir_.path()) / "proj") { fs::create_directories(root_); }
  std::string root() const { return root_.string(); }

  // Must stay declared above root_, whose initializer reads it: members are built in declaration
  // order.
  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(ProjectText, FolderAndPathChecks) {
  write_file(root_ / "src" / "a.rs", "x");
  write_file(dir_.path() / "secret.txt", "s");
  // One link leads out of the project and the other stays inside, so the cases below show that the
  // target decides, not the mere presence of a link.
  fs::create_symlink(dir_.path() / "secret.txt", root_ / "out");
  fs::create_symlink(root_ / "src" / "a.rs", root_ / "in");
  EXPECT_EQ(require_project_folder("proj").error().message, "путь к проекту должен быть абсолютным");
  EXPECT_EQ(require_project_folder(root() + "/none").error().message, "папка проекта не найдена");
  EXPECT_EQ(require_project_folder(root() + "/src/a.rs").error().message, "папка проекта не найдена");
  EXPECT_EQ(require_project_folder(root() + "/src/..").value(), root_);

  struct Case {
    std::string relative;
    std::optional<fs::path> resolved;
    std::string error;
  };
  // "src/../src/a.rs" would land inside the project and is still refused, while a "." step is
  // accepted. The empty path means the root itself.
  const Case cases[] = {
      {"src/./a.rs", root_ / "src" / "a.rs", ""},
      {"", root_, ""},
      {"in", root_ / "src" / "a.rs", ""},
      {"src/../src/a.rs", std::nullopt, "путь вне папки проекта"},
      {"/etc/passwd", std::nullopt, "путь вне папки проекта"},
      {"out", std::nullopt, "путь вне папки проекта"},
      {"src/missing/b.txt", std::nullopt, "файл не найден: src/missing/b.txt"},
  };
  for (const auto& c : cases) {
    auto got = resolve_inside_project(root_, c.relative);
    if (c.resolved)
      EXPECT_EQ(got.value(), *c.resolved) << c.relative;
    else
      EXPECT_EQ(got.error().message, c.error) << c.relative;
  }
}

TEST_F(ProjectText, SearchFindsLinesAndNames) {
  write_file(root_ / "src" / "lib" / "a.rs", "fn Main() {}\r\nlet x = MAIN;\nnothing\nmain");
  write_file(root_ / "notes" / "main.txt", "other words\n");
  // The bytes are not valid UTF-8, so although they contain "main" the file is reported by name
  // only.
  write_file(root_ / "bin" / "main.dat", std::string("\xFF\xFEmain", 6));
  // Leading tabs go before the cut to 200 characters: 4 for "main" plus 196 of the 296 "y".
  // Cutting first would leave only 186.
  write_file(root_ / "long.txt", std::string(10, '\t') + "main" + std::string(296, 'y') + "\n");
  // Its name matches too, yet no hit is expected: a file this large is left out entirely.
  write_file(root_ / "huge" / "main.txt", std::string(3 * 1024 * 1024, 'm'));
  for (std::string skip : {"node_modules", ".git", "target", "dist", "__pycache__"})
    write_file(root_ / skip / "main.js", "main\n");
  write_file(root_ / "Build" / "x.txt", "main\n");
  // Following this link would list the lines of a.rs a second time under "linked/".
  fs::create_symlink(root_ / "src", root_ / "linked");

  Json found = search_project_files(root(), "MAIN", std::nullopt).value();
  EXPECT_EQ(found["query"], "MAIN");
  EXPECT_EQ(found["limited"], false);
  // A multiset ignores the order of the walk but still catches a hit reported twice. Name hits
  // carry a null line, which dumps as "null".
  std::multiset<std::string> hits;
  for (const auto& m : found["matches"]) hits.insert(m["path"].get<std::string>() + ":" + m["line"].dump() + ":" + m["text"].get<std::string>());
  std::multiset<std::string> expected = {
      "src/lib/a.rs:1:fn Main() {}", "src/lib/a.rs:2:let x = MAIN;", "src/lib/a.rs:4:main",
      "notes/main.txt:null:(имя файла)", "bin/main.dat:null:(имя файла)",
      "long.txt:1:main" + std::string(196, 'y'), "Build/x.txt:1:main",
  };
  EXPECT_EQ(hits, expected);

  // The subfolder is trimmed before use, and the paths found stay relative to the project root,
  // not to the subfolder.
  Json sub = search_project_files(root(), "main", std::string(" src ")).value();
  ASSERT_EQ(sub["matches"].size(), 3u);
  EXPECT_EQ(sub["matches"][0]["path"], "src/lib/a.rs");
  EXPECT_EQ(search_project_files(root(), "  ", std::nullopt).error().message, "пустой запрос");
  EXPECT_EQ(search_project_files(root(), "x", std::string("../")).error().message, "путь вне папки проекта");
  EXPECT_EQ(search_project_files(root(), "x", std::string("nope")).error().message, "файл не найден: nope");
  EXPECT_EQ(search_project_files("rel", "x", std::nullopt).error().message, "путь к проекту должен быть абсолютным");
  // A query with spaces around a letter is searched with its spaces.
  EXPECT_EQ(search_project_files(root(), " x ", std::nullopt).value()["matches"].size(), 1u);
}

TEST_F(ProjectText, SearchStopsAtItsLimits) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "hit\n";
  write_file(root_ / "a.txt", many);
  Json full = search_project_files(root(), "hit", std::nullopt).value();
  EXPECT_EQ(full["matches"].size(), 200u);
  EXPECT_EQ(full["limited"], true);

  // With a.txt there are 31 files to visit. Ending on the file bound leaves "limited" false,
  // unlike the cap of 200 matches above, and the count is checked as a range so the test doesn't
  // depend on visiting order.
  for (int i = 0; i < 30; ++i) write_file(root_ / "files" / fmt::format("{}.txt", i), "needle\n");
  SearchLimits few;
  few.files = 10;
  Json stopped = search_project_files(root(), "needle", std::nullopt, few).value();
  EXPECT_EQ(stopped["limited"], false);
  EXPECT_LE(stopped["matches"].size(), 11u);
  EXPECT_GE(stopped["matches"].size(), 1u);
}

TEST(Truncate, CutsByCharacters) {
  // Each of these letters takes two bytes in UTF-8, so a cut at 3 bytes would split the second
  // one.
  EXPECT_EQ(truncate_chars("привет", 3).text, "при");
  EXPECT_TRUE(truncate_chars("привет", 3).cut);
  EXPECT_FALSE(truncate_chars("при", 3).cut);
}

TEST_F(ProjectText, EditReplacesExactlyOnceOrEverywhere) {
  write_file(root_ / "a.txt", "one two two\n  indented\naaa\n");
  struct Case {
    std::string old_text;
    bool all;
    std::string error;
  };
  // The third fragment fails on whitespace alone: after "indented\n" the file continues with "a",
  // not a space.
  const Case refusals[] = {
      {"", false, "не указан текст, который нужно заменить"},
      {"two", false, "текст встречается в ./a.txt 2 раз(а). Возьмите фрагмент длиннее, чтобы он был единственным, или замените все вхождения."},
      {"indented\n ", false, "текст не найден в ./a.txt. Прочитайте файл заново и скопируйте фрагмент точно, с пробелами и отступами."},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(edit_project_file_text(root(), "./a.txt", c.old_text, "X", c.all).error().message, c.error) << c.old_text;
  EXPECT_EQ(slurp(root_ / "a.txt"), "one two two\n  indented\naaa\n");

  // "aa" fits "aaa" at offsets 0 and 1, but overlapping places count once, so the edit is accepted
  // and leaves "ba".
  Json once = edit_project_file_text(root(), "./a.txt", "aa", "b", false).value();
  EXPECT_EQ(once["replaced"], 1);
  EXPECT_EQ(once["path"], "./a.txt");
  EXPECT_EQ(once["full"], (root_ / "a.txt").string());
  EXPECT_TRUE(once.contains("change"));
  EXPECT_FALSE(once.contains("syntax"));
  Json all = edit_project_file_text(root(), "a.txt", "two", "2", true).value();
  EXPECT_EQ(all["replaced"], 2);
  EXPECT_EQ(slurp(root_ / "a.txt"), "one 2 2\n  indented\nba\n");
}

TEST_F(ProjectText, EditRefusesWhatItCannotEdit) {
  write_file(root_ / "bad.txt", "ok \xFF ok");
  write_file(root_ / "c.json", "{\"a\": 1}");
  // Replacing all occurrences keeps the repeated "ok" from being the reason for refusal.
  EXPECT_EQ(edit_project_file_text(root(), "bad.txt", "ok", "x", true).error().message, "файл не текстовый");
  // One byte over 32 * 1024; the size in the message is rounded up to 33. Exactly 32768 bytes pass
  // below.
  EXPECT_EQ(edit_project_file_text(root(), "c.json", "1", std::string(32769, 'x'), false).error().message,
            "Слишком большое содержимое за один вызов (33 КБ, лимит 32 КБ). Запиши файл частями: первый вызов "
            "mode=\"overwrite\", следующие — mode=\"append\".");
  EXPECT_TRUE(edit_project_file_text(root(), "c.json", "1", std::string(32768, '1'), false));
  // Broken syntax is reported in the result and does not refuse the edit.
  Json broken = edit_project_file_text(root(), "c.json", "}", "", false).value();
  EXPECT_EQ(broken["syntax"]["ok"], false);
  EXPECT_EQ(broken["syntax"]["kind"], "json");
  // One byte over 2 MiB. "a" also repeats here, so the expected message shows that size is checked
  // before occurrences are counted.
  write_file(root_ / "big.txt", std::string(2097153, 'a'));
  EXPECT_EQ(edit_project_file_text(root(), "big.txt", "a", "b", false).error().message, "файл слишком большой для правки");
}

TEST_F(ProjectText, EditRefusesFoldersAndGitAndReplacesHardLinks) {
  fs::create_directories(root_ / "src");
  for (std::string folder : {"src", "", "."})
    EXPECT_EQ(edit_project_file_text(root(), folder, "a", "b", false).error().message, "файл не текстовый") << folder;

  write_file(root_ / ".git" / "config", "[core]\n");
  EXPECT_EQ(edit_project_file_text(root(), ".git/config", "[core]", "[x]", false).error().message,
            "файлы внутри .git изменять нельзя");
  EXPECT_EQ(slurp(root_ / ".git" / "config"), "[core]\n");

  testing::TempDir outside;
  write_file(outside.path() / "secret.txt", "token=1\n");
  // A hard link has no target to check, so the edit has to put a new file under the name; writing
  // in place would change the outside file as well.
  fs::create_hard_link(outside.path() / "secret.txt", root_ / "linked.txt");
  ASSERT_TRUE(edit_project_file_text(root(), "linked.txt", "1", "2", false));
  EXPECT_EQ(slurp(root_ / "linked.txt"), "token=2\n");
  EXPECT_EQ(slurp(outside.path() / "secret.txt"), "token=1\n");
}

// Another process keeps swapping a project file for a link out of the project. Neither the
// search nor the edit ever reads or writes through that link.
TEST_F(ProjectText, ALinkSwappedInDuringTheCallIsNeverFollowed) {
  testing::TempDir outside;
  const fs::path secret = outside.path() / "secret.txt";
  write_file(secret, "needle from outside\n");
  write_file(root_ / "f.txt", "plain\n");
  std::atomic<bool> stop{false};
  // Each replacement is prepared under a temporary name and renamed over f.txt, so the name
  // switches between link and plain file without going missing. The error_code overloads keep a
  // failed step from throwing out of the thread, which would end the process.
  std::thread swapper([&] {
    while (!stop) {
      std::error_code ec;
      fs::create_symlink(secret, root_ / "link.tmp", ec);
      fs::rename(root_ / "link.tmp", root_ / "f.txt", ec);
      write_file(root_ / "file.tmp", "plain\n");
      fs::rename(root_ / "file.tmp", root_ / "f.txt", ec);
    }
  });
  // Only the outside file contains "needle", so a successful edit or a match means the link was
  // followed. Results are counted instead of asserted in the loop: an early return would destroy a
  // joinable thread and terminate the process.
  int leaked = 0;
  for (int i = 0; i < 2000; ++i) {
    auto edited = edit_project_file_text(root(), "f.txt", "needle", "EDITED", false);
    leaked += edited.has_value();
    if (i % 10 == 0) {
      auto found = search_project_files(root(), "needle", std::nullopt);
      leaked += found && !found->at("matches").empty();
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(slurp(secret), "needle from outside\n");
}

}  // namespace
}  // namespace velquin::project_text
