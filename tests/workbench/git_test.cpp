/*
 * Runs the workbench's git functions against real repositories in temporary folders and compares
 * their values, JSON and error texts with exact expectations. A test arranges history and work
 * tree through the git helper, which fails the test when git itself fails, then calls the function
 * under test and often asks git or the disk what really changed. repo_ starts as an existing plain
 * folder, so init_repo has to come before commit_all, and calls made earlier get the no-repository
 * answers. The suite names are aliases of one fixture and differ only in how they group tests.
 */
#include "workbench/fixture.h"

namespace velquin::workbench {
namespace {

using test::git;
using test::RepoTest;
using test::slurp;
using test::write_file;

using GitRunner = RepoTest;

// run_git is checked only for success or failure, while run_git_with_input also carries a message:
// git's own error text when it printed one, otherwise a general sentence, which --quiet brings out
// here.
TEST_F(GitRunner, RunnersReportFailuresTheirOwnWay) {
  init_repo();
  // The comparison with repo() holds because the fixture builds repo_ from a canonical path and
  // git prints the top level with links resolved.
  EXPECT_EQ(run_git(repo_, {"rev-parse", "--show-toplevel"}).value(), repo() + "\n");
  EXPECT_EQ(run_git_trimmed(repo_, {"rev-parse", "--show-toplevel"}).value(), repo());
  EXPECT_FALSE(run_git(repo_, {"no-such-command"}));
  auto refused = run_git_with_input(repo_, {"rev-parse", "--verify", "nope"}, std::nullopt);
  EXPECT_EQ(refused.error().message, "fatal: Needed a single revision");
  EXPECT_EQ(run_git_with_input(repo_, {"rev-parse", "--verify", "--quiet", "nope"}, std::nullopt).error().message,
            "git завершился с ошибкой");
  // The id depends on the bytes hashed, so a match proves that "x" and its newline reached git's
  // standard input unchanged.
  EXPECT_EQ(run_git_with_input(repo_, {"hash-object", "--stdin"}, std::string("x\n")).value(),
            "587be6b4c3f93f93c489c0111bba5596147a26cb\n");
  // Non-UTF-8 output arrives with replacement characters.
  write_file(repo_ / "bad\xff.txt", "");
  // A lone 0xFF byte is not valid UTF-8 and comes back as the three bytes of U+FFFD. The NUL that
  // -z puts after a name stays in the output.
  EXPECT_EQ(run_git(repo_, {"ls-files", "--others", "-z"}).value(), std::string("bad\xEF\xBF\xBD.txt") + '\0');
}

TEST_F(GitRunner, WithoutGitNothingRunsAndTheStartFailureIsWorded) {
  init_repo();
  // The repository is made before PATH changes, because the helper also starts git by its bare
  // name.
  testing::ScopedEnv no_path({{"PATH", "/nonexistent"}});
  EXPECT_FALSE(run_git(repo_, {"status"}));
  EXPECT_FALSE(git_toplevel(repo_));
  EXPECT_EQ(run_git_with_input(repo_, {"status"}, std::nullopt).error().message,
            "git не запустился: " + error_to_string(ENOENT));
  // The same missing program is worded as advice to install git here, while the runner above
  // passes on the system's error text.
  EXPECT_EQ(workbench_git_init(work_.path().string()).error().message,
            "git не найден — установите его, чтобы видеть изменения");
}

TEST_F(GitRunner, RepositoryLookups) {
  init_repo();
  fs::create_directories(repo_ / "sub");
  // The lookup climbs from the subfolder to the top level. a.txt was never written, so the file
  // need not exist.
  EXPECT_EQ(require_git_repo((repo_ / "sub").string(), "a.txt").value(), repo_);
  EXPECT_EQ(require_git_repo("relative", " ").error().message, "неверный путь файла");
  // This folder is the parent of repo_. The search goes upwards only, so a repository further down
  // does not count.
  EXPECT_EQ(require_git_repo(work_.path().string(), "a.txt").error().message, "папка проекта не в git-репозитории");
}

// A repository whose own config names commands: no command of the app lets git run any of them.
TEST_F(GitRunner, NothingTheRepositoryNamesRuns) {
  init_repo();
  write_file(repo_ / "f.txt", "a\nb\n");
  write_file(repo_ / "g.txt", "g\n");
  commit_all();
  const fs::path marks = work_.path() / "marks";
  // Armed only after the commit, because the helper's own add and commit would run the filter and
  // the hooks and leave marks. From here on the test edits files directly and starts no git of its
  // own.
  test::arm_repository_commands(repo_, marks);
  write_file(repo_ / "f.txt", "a\nB\n");
  write_file(repo_ / "g.txt", "G\n");
  write_file(repo_ / "new.txt", "n\n");
  const std::string hunk = "@@ -1,2 +1,2 @@\n a\n-b\n+B\n";
  struct Case {
    std::string name;
    std::function<bool()> call;
  };
  // The order matters: a hunk or file must be staged before the next case can unstage it, and
  // f.txt must still differ from the commit when its turn comes.
  const Case cases[] = {
      {"status", [&] { return read_git_status(repo()).has_value(); }},
      {"log", [&] { return read_git_log(repo(), 5).has_value(); }},
      {"changes", [&] { return workbench_changes(repo()).has_value(); }},
      {"tracked diff", [&] { return workbench_file_diff(repo(), "f.txt").has_value(); }},
      {"untracked diff", [&] { return workbench_file_diff(repo(), "new.txt").has_value(); }},
      {"stage hunk", [&] { return workbench_apply_hunk(repo(), "f.txt", hunk, "stage").has_value(); }},
      {"unstage hunk", [&] { return workbench_apply_hunk(repo(), "f.txt", hunk, "unstage").has_value(); }},
      {"stage file", [&] { return workbench_stage_file(repo(), "f.txt", true).has_value(); }},
      {"unstage file", [&] { return workbench_stage_file(repo(), "f.txt", false).has_value(); }},
      {"revert file", [&] { return workbench_revert_file(repo(), "g.txt").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    // Taking the marks also clears them, so a stray mark is reported under the case that left it.
    EXPECT_EQ(test::take_marks(marks), std::vector<std::string>{});
  }
  // The file is back at its committed text, so the revert did real work and the missing marks do
  // not come from a call that did nothing.
  EXPECT_EQ(slurp(repo_ / "g.txt"), "g\n");
}

// A command run in the project can plant a repository of its own; the app's git then still
// looks only at the project, never at the folder the planted config names.
TEST_F(GitRunner, APlantedRepositoryCannotPointGitOutside) {
  const fs::path outside = work_.path() / "outside";
  const fs::path elsewhere = work_.path() / "elsewhere.git";
  // The repository flag is the answer expected from read_git_status once plant has run.
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool repository;
  } cases[] = {
      {"made in a plain folder, work tree outside",
       [&] {
         git(repo_, {"init", "--quiet"});
         git(repo_, {"config", "core.worktree", outside.string()});
       },
       true},
      {"a repository whose work tree was moved outside",
       [&] {
         git(repo_, {"init", "--quiet"});
         write_file(repo_ / "own.txt", "own\n");
         // The commit comes before core.worktree is set; afterwards the helper's add would work on
         // the outside folder instead.
         commit_all();
         git(repo_, {"config", "core.worktree", outside.string()});
       },
       true},
      {"a .git file naming a repository elsewhere",
       [&] {
         git(work_.path(), {"init", "--quiet", "--bare", elsewhere.string()});
         // git treats core.bare and core.worktree as contradictory, so bare is switched off before
         // the work tree is named.
         git(elsewhere, {"config", "core.bare", "false"});
         git(elsewhere, {"config", "core.worktree", outside.string()});
         write_file(repo_ / ".git", "gitdir: " + elsewhere.string() + "\n");
       },
       true},
      {"the project itself dressed as a bare repository",
       [&] {
         // The contents of a bare repository are moved straight into the project, which then holds
         // git's own files at its top and no .git entry. The expected answer is that this is no
         // repository.
         git(work_.path(), {"init", "--quiet", "--bare", (work_.path() / "bare").string()});
         for (const auto& e : fs::directory_iterator(work_.path() / "bare"))
           fs::rename(e.path(), repo_ / e.path().filename());
         git(repo_, {"config", "core.bare", "false"});
         git(repo_, {"config", "core.worktree", outside.string()});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three folders are cleared so that no case inherits the .git, config or index of the one
    // before. The victim file is written before plant runs, so it is there if git is led outside.
    fs::remove_all(repo_);
    fs::remove_all(outside);
    fs::remove_all(elsewhere);
    fs::create_directories(repo_);
    write_file(outside / "victim.txt", "the user's file\n");
    c.plant();
    Json status = read_git_status(repo()).value();
    EXPECT_EQ(status["repository"], c.repository) << status;
    if (c.repository) {
      // The root must be the project itself, not the work tree that the planted config names.
      EXPECT_EQ(status["root"], repo()) << status;
    }
    auto changes = workbench_changes(repo());
    // A failed call passes too, since it lists no file. The dump in the message is evaluated only
    // when the check fails, and changes holds a value then.
    EXPECT_EQ(changes ? changes->dump().find("victim") : std::string::npos, std::string::npos) << changes->dump();
    (void)workbench_revert_file(repo(), "victim.txt");
    // Whether the revert was refused or reported success does not matter; the outside file must
    // keep its text either way.
    EXPECT_EQ(slurp(outside / "victim.txt"), "the user's file\n");
  }
}

using GitStatus = RepoTest;

TEST_F(GitStatus, OutsideARepositoryAndFresh) {
  // Having no repository is an ordinary answer with a value. A relative or missing project path,
  // checked below, is an error.
  EXPECT_EQ(read_git_status(repo()).value(), (Json{{"repository", false}}));
  EXPECT_EQ(read_git_log(repo(), {}).value(), (Json{{"repository", false}, {"commits", Json::array()}}));
  EXPECT_EQ(read_git_status("rel").error().message, "путь к проекту должен быть абсолютным");
  EXPECT_EQ(read_git_log((repo_ / "missing").string(), {}).error().message, "папка проекта не найдена");

  init_repo();
  write_file(repo_ / "u1", "");
  write_file(repo_ / "dir/u2", "");
  Json fresh = read_git_status(repo()).value();
  // Before the first commit the branch is reported as an empty string. With no upstream, behind
  // and ahead are null rather than 0, so "not known" differs from "level".
  EXPECT_EQ(fresh, (Json{{"repository", true}, {"root", repo()}, {"branch", ""}, {"detached", false}, {"changed", 0},
                         {"untracked", 2}, {"behind", nullptr}, {"ahead", nullptr}, {"upstream", false},
                         {"remote", nullptr}}));
  EXPECT_EQ(read_git_log(repo(), {}).value(), (Json{{"repository", true}, {"root", repo()}, {"commits", Json::array()}}));
}

TEST_F(GitStatus, BranchCountsUpstreamAndRemote) {
  init_repo();
  write_file(repo_ / "a", "1");
  write_file(repo_ / "b", "1");
  commit_all("one");
  commit_all("two");
  commit_all("three");
  fs::path clone = work_.path() / "clone";
  git(work_.path(), {"clone", "--quiet", repo(), clone.string()});
  // Going back two of the three commits makes the clone 2 behind, and the local commit that
  // follows makes it 1 ahead.
  git(clone, {"reset", "--quiet", "--hard", "HEAD~2"});
  write_file(clone / "c", "1");
  git(clone, {"add", "c"});
  git(clone, {"commit", "--quiet", "-m", "local"});
  write_file(clone / "a", "2");
  write_file(clone / "n1", "");
  write_file(clone / "n2", "");
  git(clone, {"add", "n1"});
  // Joining an empty name adds a trailing slash, which the project path may carry. The changed
  // count of 2 is the edited a plus the staged n1; n2 alone is untracked.
  Json st = read_git_status((clone / "").string()).value();
  EXPECT_EQ(st["branch"], "main");
  EXPECT_EQ(st["behind"], 2);
  EXPECT_EQ(st["ahead"], 1);
  EXPECT_EQ(st["upstream"], true);
  EXPECT_EQ(st["changed"], 2);
  EXPECT_EQ(st["untracked"], 1);
  EXPECT_EQ(st["remote"], repo());

  git(repo_, {"checkout", "--quiet", "--detach", "HEAD~1"});
  Json detached = read_git_status(repo()).value();
  EXPECT_EQ(detached["detached"], true);
  // With no branch checked out, the branch field holds the short commit id instead.
  EXPECT_EQ(detached["branch"], trim(git(repo_, {"rev-parse", "--short", "HEAD"})));
}

TEST_F(GitStatus, LogListsNonMergeCommitsWithFiles) {
  init_repo();
  write_file(repo_ / "a.txt", "1");
  commit_all("first");
  git(repo_, {"checkout", "--quiet", "-b", "side"});
  write_file(repo_ / "b.txt", "1");
  commit_all("side work");
  git(repo_, {"checkout", "--quiet", "main"});
  fs::remove(repo_ / "a.txt");
  // The subject contains the control byte 0x1F, which must come back as part of the subject and
  // not split it.
  commit_all(std::string("subject with \x1f unit"));
  git(repo_, {"merge", "--quiet", "--no-ff", "-m", "merge", "side"});
  git(repo_, {"commit", "--quiet", "--allow-empty", "-m", "empty"});

  Json log = read_git_log((repo_ / "").string(), {}).value();
  std::vector<std::string> subjects;
  for (const auto& c : log["commits"]) subjects.push_back(c["subject"]);
  // The helper gives every git call a later date, so newest-first is a fixed order even across the
  // two branches. The merge commit is absent, but the side branch's commit is listed.
  EXPECT_EQ(subjects, (std::vector<std::string>{"empty", "subject with \x1f unit", "side work", "first"}));
  EXPECT_EQ(log["commits"][0]["files"], Json::array());
  // The extra pair of braces makes this an array holding one object; without it the value would be
  // the object itself.
  EXPECT_EQ(log["commits"][1]["files"], (Json{{{"status", "D"}, {"path", "a.txt"}}}));
  EXPECT_EQ(log["commits"][3]["sha"].get<std::string>().size(), 40u);
  EXPECT_EQ(log["commits"][3]["email"], "dev@example.test");
  // A limit of 0 still returns one commit, so the smallest effective limit is 1.
  EXPECT_EQ(read_git_log(repo(), 0).value()["commits"].size(), 1u);
  EXPECT_EQ(read_git_log(repo(), 2).value()["commits"].size(), 2u);

  // An entry needs a status, a tab and a path that is not blank. These three lack the tab, the
  // status and the path in turn, while a space inside a path is kept.
  EXPECT_FALSE(serialize_log_file_entry("M no-tab"));
  EXPECT_FALSE(serialize_log_file_entry(" \tpath"));
  EXPECT_FALSE(serialize_log_file_entry("M\t  "));
  EXPECT_EQ(serialize_log_file_entry("M\ta b").value(), (Json{{"status", "M"}, {"path", "a b"}}));
}

using GitChanges = RepoTest;

TEST_F(GitChanges, ListsChangedFilesWithCountsAndFlags) {
  EXPECT_EQ(workbench_changes(repo()).value(), (Json{{"repository", false}}));
  init_repo();
  write_file(repo_ / "mod.txt", "a\nb\n");
  write_file(repo_ / "gone.txt", "x\n");
  // The explicit length is needed because a plain literal would end at its first NUL.
  write_file(repo_ / "img.bin", std::string("\0\1", 2));
  commit_all();
  write_file(repo_ / "mod.txt", "a\nc\nd\n");
  git(repo_, {"add", "mod.txt"});
  // Staged once and then edited again, so both flags are true. Counts run from the commit to the
  // work tree: a, b became a, c, d, e, which is 3 additions and 1 deletion.
  write_file(repo_ / "mod.txt", "a\nc\nd\ne\n");
  fs::remove(repo_ / "gone.txt");
  write_file(repo_ / "img.bin", std::string("\0\2", 2));
  // The last line has no newline but still counts, which gives 2 additions.
  write_file(repo_ / "new/two.txt", "1\r\n2");
  write_file(repo_ / "new/empty.txt", "");
  std::string nul = std::string(100, 'a') + '\0';
  write_file(repo_ / "new/nul.dat", nul);
  write_file(repo_ / "tab\tname.txt", "t\n");
  // With -N the index records the name without its content, hence status A with staged false. git
  // quotes a tab in its plain listings, but the path expected below holds the real character.
  git(repo_, {"add", "-N", "tab\tname.txt"});
  fs::create_directories(repo_ / "sub");

  // Asked from a subfolder, the listing still covers the whole repository with paths from its top.
  // The empty sub folder adds nothing to the total of 7.
  Json changes = workbench_changes((repo_ / "sub").string()).value();
  EXPECT_EQ(changes["root"], repo());
  EXPECT_EQ(changes["total"], 7);
  std::map<std::string, Json> by_path;
  for (const auto& f : changes["files"]) by_path[f["path"]] = f;
  // A missing path ends only this lambda, so the other files are still checked. Whole objects are
  // compared, so an unexpected extra key fails as well.
  auto expect = [&](const std::string& path, Json want) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(by_path.contains(path));
    want["path"] = path;
    EXPECT_EQ(by_path[path], want);
  };
  expect("mod.txt", {{"status", "M"}, {"staged", true}, {"unstaged", true}, {"binary", false}, {"additions", 3}, {"deletions", 1}});
  expect("gone.txt", {{"status", "D"}, {"staged", false}, {"unstaged", true}, {"binary", false}, {"additions", 0}, {"deletions", 1}});
  expect("img.bin", {{"status", "M"}, {"staged", false}, {"unstaged", true}, {"binary", true}, {"additions", nullptr}, {"deletions", nullptr}});
  expect("new/two.txt", {{"status", "?"}, {"staged", false}, {"unstaged", true}, {"binary", false}, {"additions", 2}, {"deletions", 0}});
  expect("new/empty.txt", {{"status", "?"}, {"staged", false}, {"unstaged", true}, {"binary", false}, {"additions", 0}, {"deletions", 0}});
  // An untracked binary file has null additions but 0 deletions, unlike the tracked img.bin, where
  // both are null.
  expect("new/nul.dat", {{"status", "?"}, {"staged", false}, {"unstaged", true}, {"binary", true}, {"additions", nullptr}, {"deletions", 0}});
  expect("tab\tname.txt", {{"status", "A"}, {"staged", false}, {"unstaged", true}, {"binary", false}, {"additions", 1}, {"deletions", 0}});
}

TEST_F(GitChanges, WithoutCommitsCountsStagedAndWorkTreeTogether) {
  init_repo();
  write_file(repo_ / "f.txt", "1\n2\n");
  git(repo_, {"add", "f.txt"});
  write_file(repo_ / "f.txt", "1\n2\n3\n");
  Json changes = workbench_changes(repo()).value();
  // With no commit to compare against, the 2 staged lines and the 1 added later are summed.
  EXPECT_EQ(changes["files"][0]["additions"], 3);
  EXPECT_EQ(changes["files"][0]["status"], "A");
  Json diff = workbench_file_diff(repo(), "f.txt").value();
  EXPECT_EQ(diff["staged"], "");
  auto first = diff["diff"].get<std::string>().find("diff --git");
  // The search resumes one past the first header, so it proves that the text holds two diffs. The
  // staged field stays empty here although f.txt has staged content.
  EXPECT_NE(diff["diff"].get<std::string>().find("diff --git", first + 1), std::string::npos);
}

TEST_F(GitChanges, StopsListingAt500ButCountsAll) {
  init_repo();
  for (int i = 0; i < 503; ++i) write_file(repo_ / fmt::format("f{:03}", i), "");
  Json changes = workbench_changes(repo()).value();
  EXPECT_EQ(changes["files"].size(), 500u);
  // The file list ends at 500 entries while the total goes on to 503, so a reader can tell that
  // some were left out.
  EXPECT_EQ(changes["total"], 503);
}

TEST(StatusLetter, MapsTwoLetterCodes) {
  // The first character is the index state and the second the work tree state. Unmerged pairs such
  // as AA and DD become U, a staged letter wins over the second one (AM gives A), and T and C are
  // shown as M.
  struct Case {
    const char* code;
    char letter;
  } cases[] = {{"??", '?'}, {"UU", 'U'}, {"AA", 'U'}, {"DD", 'U'}, {"M ", 'M'}, {" M", 'M'}, {"AM", 'A'},
               {"MD", 'M'}, {" D", 'D'}, {"R ", 'R'}, {"T ", 'M'}, {"C ", 'M'}};
  for (const auto& c : cases) EXPECT_EQ(status_letter(c.code[0], c.code[1]), c.letter) << c.code;
}

TEST_F(GitChanges, FileDiffOfTrackedUntrackedAndPatternNames) {
  EXPECT_EQ(workbench_file_diff(repo(), "a").error().message, "папка проекта не в git-репозитории");
  init_repo();
  write_file(repo_ / "a.txt", "one\n");
  // Read as a pattern, this name matches a.txt but not itself, so a diff that treats it as one
  // would show the wrong file.
  write_file(repo_ / "[ab]*.txt", "pattern\n");
  write_file(repo_ / "same.txt", "same\n");
  commit_all();
  write_file(repo_ / "a.txt", "two\n");
  write_file(repo_ / "[ab]*.txt", "changed\n");
  git(repo_, {"add", "--", ":(literal)[ab]*.txt"});

  Json pattern = workbench_file_diff(repo(), "[ab]*.txt").value();
  std::string text = pattern["diff"];
  EXPECT_NE(text.find("+changed"), std::string::npos);
  EXPECT_EQ(text.find("two"), std::string::npos);
  // The whole change to this file is staged, so the staged part equals the full diff; for a.txt
  // below nothing is staged and it is empty.
  EXPECT_EQ(pattern["staged"], pattern["diff"]);

  Json plain = workbench_file_diff(repo(), "a.txt").value();
  EXPECT_EQ(plain["staged"], "");
  EXPECT_NE(plain["diff"].get<std::string>().find("@@ -1 +1 @@\n-one\n+two\n"), std::string::npos);

  // A name git does not know gives the same empty diff as an unchanged file, not an error.
  for (std::string unchanged : {"same.txt", "unknown.txt"})
    EXPECT_EQ(workbench_file_diff(repo(), unchanged).value(),
              (Json{{"binary", false}, {"diff", ""}, {"truncated", false}, {"staged", ""}}));

  write_file(repo_ / "new.txt", "x\r\ny");
  // The text for an untracked file is a header plus one "+" line for each line of the file. The
  // carriage return is dropped and the last line gains a newline.
  EXPECT_EQ(workbench_file_diff(repo(), "new.txt").value(),
            (Json{{"binary", false}, {"untracked", true}, {"diff", "@@ новый файл @@\n+x\n+y\n"}, {"truncated", false}}));
  write_file(repo_ / "new.bin", std::string("a\0b", 3));
  EXPECT_EQ(workbench_file_diff(repo(), "new.bin").value(), (Json{{"binary", true}, {"diff", ""}, {"truncated", false}}));
  EXPECT_EQ(workbench_file_diff(repo(), "../x").error().message, "неверный путь файла");
}

TEST_F(GitChanges, LargeDiffsAreCutOnCharacterBoundaries) {
  init_repo();
  // 819199 letters and a newline make exactly 819200 bytes, the largest size that is not cut; the
  // next file is one byte longer.
  write_file(repo_ / "exact.txt", std::string(819199, 'a') + "\n");
  EXPECT_EQ(workbench_file_diff(repo(), "exact.txt").value()["truncated"], false);
  write_file(repo_ / "over.txt", std::string(819200, 'a') + "\n");
  Json over = workbench_file_diff(repo(), "over.txt").value();
  EXPECT_EQ(over["truncated"], true);
  // The limit applies to the file's bytes, so the header, the plus sign and the closing newline
  // come on top of the 819200 kept.
  EXPECT_EQ(over["diff"].get<std::string>().size(), std::string("@@ новый файл @@\n+\n").size() + 819200);

  write_file(repo_ / "wide.txt", "");
  // Committing the empty file first makes the next diff one of a tracked file, where the limit
  // covers the whole diff text.
  commit_all();
  std::string wide;
  while (wide.size() < 900000) wide += "жжжжжжжжж\n";
  write_file(repo_ / "wide.txt", wide);
  git(repo_, {"add", "wide.txt"});
  Json cut = workbench_file_diff(repo(), "wide.txt").value();
  EXPECT_EQ(cut["truncated"], true);
  std::string d = cut["diff"];
  EXPECT_LE(d.size(), 819200u);
  // Each letter takes two bytes, so a cut at the limit may fall inside one. Dropping the partial
  // letter leaves the text slightly short, and a replacement character would show that a letter
  // had been split.
  EXPECT_GE(d.size(), 819198u);
  EXPECT_EQ(d.find("\xEF\xBF\xBD"), std::string::npos);
  // The change is fully staged, yet a truncated diff comes with an empty staged part.
  EXPECT_EQ(cut["staged"], "");
}

using GitStage = RepoTest;

TEST_F(GitStage, HunksStageUnstageAndRevert) {
  init_repo();
  write_file(repo_ / "f.txt", "a\nb\nc\n");
  commit_all();
  write_file(repo_ / "f.txt", "a\nB\nc\n");
  std::string diff = workbench_file_diff(repo(), "f.txt").value()["diff"];
  // workbench_apply_hunk takes the file name separately, so the diff's file headers are cut off
  // and only the hunk is passed.
  std::string hunk = diff.substr(diff.find("@@ -"));
  ASSERT_TRUE(workbench_apply_hunk(repo(), "f.txt", hunk, "stage"));
  EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), "f.txt\n");
  hunk.pop_back();  // the same hunk without its final newline gives the same patch
  ASSERT_TRUE(workbench_apply_hunk(repo(), "f.txt", hunk, "unstage"));
  EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), "");
  ASSERT_TRUE(workbench_apply_hunk(repo(), "f.txt", hunk, "revert"));
  EXPECT_EQ(slurp(repo_ / "f.txt"), "a\nb\nc\n");
  // The work tree no longer contains the line B, so the same hunk cannot be reverted twice. Only
  // the start of the message is fixed; the rest varies.
  auto again = workbench_apply_hunk(repo(), "f.txt", hunk, "revert");
  EXPECT_TRUE(again.error().message.starts_with("не удалось применить: ")) << again.error().message;
}

TEST_F(GitStage, ANameWithALineBreakStaysOneName) {
  init_repo();
  // Written raw into a patch header, the second line of this name would direct the hunk to
  // other.txt, which has the same content and would accept it.
  const std::string odd = "odd\n+++ b/other.txt";
  write_file(repo_ / odd, "a\n");
  write_file(repo_ / "other.txt", "a\n");
  commit_all();
  write_file(repo_ / odd, "b\n");
  const std::string hunk = "@@ -1 +1 @@\n-a\n+b\n";
  ASSERT_TRUE(workbench_apply_hunk(repo(), odd, hunk, "stage"));
  EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only", "-z"}), odd + '\0');
}

TEST_F(GitStage, HunkAndActionChecks) {
  init_repo();
  // A well-formed hunk with section text, a no-newline marker and a spare blank line, so the
  // errors expected for it below concern only the action.
  const std::string good = "@@ -1,2 +1,2 @@ section\n a\n-b\n+c\n\\ No newline at end of file\n\n";
  // In turn: nothing at all, a header without its closing @@, a single @, two hunks at once, and a
  // line that starts with an unknown sign.
  for (std::string bad : {"", "@@ -1 +1\n+a\n", "@ -1 +1 @@\n", "@@ -1 +1 @@\n+a\n@@ -3 +3 @@\n", "@@ -1 +1 @@\n*a\n"})
    EXPECT_EQ(workbench_apply_hunk(repo(), "f.txt", bad, "stage").error().message, "неверный фрагмент изменений") << bad;
  // Actions match exactly; a capital letter or a trailing space is enough to be refused.
  for (std::string action : {"Stage", "stage ", "", "apply"})
    EXPECT_EQ(workbench_apply_hunk(repo(), "f.txt", good, action).error().message, "неизвестное действие") << action;
}

TEST_F(GitStage, FilesAreNamedLiterallyAndNeverAsOptions) {
  init_repo();
  write_file(repo_ / "keep.txt", "k\n");
  commit_all();
  // A name taken as a pattern would also stage this change.
  write_file(repo_ / "keep.txt", "changed\n");
  for (std::string name : {"*.txt", "-rf", "--output=x"}) {
    SCOPED_TRACE(name);
    write_file(repo_ / name, "new\n");
    ASSERT_TRUE(workbench_stage_file(repo(), name, true));
    EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), name + "\n");
    ASSERT_TRUE(workbench_stage_file(repo(), name, false));
    EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), "");
    // After unstaging, the file is untracked again, so reverting it means deleting it.
    ASSERT_TRUE(workbench_revert_file(repo(), name));
    EXPECT_FALSE(fs::exists(repo_ / name));
    EXPECT_EQ(slurp(repo_ / "keep.txt"), "changed\n");
  }
  // Taken as an option, --output=x would have made git write its output to a file named x.
  EXPECT_FALSE(fs::exists(repo_ / "x"));
}

TEST_F(GitStage, UnstageWithoutCommitsKeepsTheFile) {
  init_repo();
  write_file(repo_ / "a.txt", "a\n");
  ASSERT_TRUE(workbench_stage_file(repo(), "a.txt", true));
  // There is no commit to reset the index to, so unstaging has to drop the entry from the index
  // and leave the file on disk.
  ASSERT_TRUE(workbench_stage_file(repo(), "a.txt", false));
  EXPECT_EQ(git(repo_, {"ls-files"}), "");
  EXPECT_TRUE(fs::exists(repo_ / "a.txt"));
}

TEST_F(GitStage, RevertRestoresRemovesOrDeletes) {
  init_repo();
  write_file(repo_ / "tracked.txt", "committed\n");
  commit_all();
  fs::remove(repo_ / "tracked.txt");
  ASSERT_TRUE(workbench_revert_file(repo(), "tracked.txt"));
  EXPECT_EQ(slurp(repo_ / "tracked.txt"), "committed\n");

  write_file(repo_ / "added.txt", "a\n");
  git(repo_, {"add", "added.txt"});
  // The file is in the index but in no commit, so there is nothing to restore and it goes from
  // both the index and the disk.
  ASSERT_TRUE(workbench_revert_file(repo(), "added.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "added.txt"));
  EXPECT_EQ(git(repo_, {"ls-files", "added.txt"}), "");

  write_file(repo_ / "dir/loose.txt", "x");
  EXPECT_EQ(workbench_revert_file(repo(), "dir").error().message, "это папка, а не файл");
  ASSERT_TRUE(workbench_revert_file(repo(), "dir/loose.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "dir/loose.txt"));
  EXPECT_EQ(workbench_revert_file(repo(), "missing.txt").error().message, error_to_string(ENOENT));

  // An untracked link goes, never the tracked file it points to.
  fs::create_symlink(repo_ / "tracked.txt", repo_ / "link.txt");
  ASSERT_TRUE(workbench_revert_file(repo(), "link.txt"));
  EXPECT_FALSE(fs::is_symlink(repo_ / "link.txt"));
  EXPECT_EQ(slurp(repo_ / "tracked.txt"), "committed\n");
  // A link that leads out of the repository is refused.
  write_file(work_.path() / "outside.txt", "o");
  fs::create_symlink(work_.path() / "outside.txt", repo_ / "out.txt");
  EXPECT_EQ(workbench_revert_file(repo(), "out.txt").error().message, "путь вне папки проекта");
  EXPECT_TRUE(fs::exists(work_.path() / "outside.txt"));
}

using GitInit = RepoTest;

TEST_F(GitInit, InitCommitsOnlyWithAnEmail) {
  write_file(repo_ / "a.txt", "a\n");
  // No email is configured in the temporary home, so the repository is created but nothing is
  // committed. The second call finds it and leaves it as it is.
  EXPECT_EQ(workbench_git_init(repo()).value(), (Json{{"committed", false}, {"initialized", true}}));
  EXPECT_EQ(workbench_git_init(repo()).value(), (Json{{"committed", false}, {"initialized", false}}));
  fs::create_directories(repo_ / "inner");
  // A folder inside an existing repository counts as initialized already, so no nested repository
  // is made.
  EXPECT_EQ(workbench_git_init((repo_ / "inner").string()).value()["initialized"], false);

  // GIT_CONFIG_GLOBAL points at this file, so the email takes effect from here on. The relative
  // hooksPath leads to the hooks folder inside the project.
  write_file(home_.path() / "gitconfig", "[user]\n\temail = me@example.test\n\tname = Me\n[core]\n\thooksPath = hooks\n");
  fs::path other = work_.path() / "other";
  write_file(other / "b.txt", "b\n");
  // This hook would refuse the commit if it ran, so committed being true below shows that it was
  // bypassed. It is made executable because git skips hooks that are not.
  write_file(other / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(other / "hooks" / "pre-commit", fs::perms::owner_all);
  EXPECT_EQ(workbench_git_init(other.string()).value(), (Json{{"committed", true}, {"initialized", true}}));
  EXPECT_EQ(git(other, {"log", "--format=%s"}), "Начальное состояние проекта\n");

  const std::string home_text = "это вся домашняя папка — выберите для проекта отдельную папку";
  // The fixture sets HOME to this folder, so it counts as the user's whole home; the file system
  // root is refused with the same text.
  EXPECT_EQ(workbench_git_init(home_.path().string()).error().message, home_text);
  EXPECT_EQ(workbench_git_init("/").error().message, home_text);
}

}  // namespace
}  // namespace velquin::workbench
