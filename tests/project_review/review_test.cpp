/*
 * Runs the branch comparison and the review worktree against real Git repositories. The comparison
 * tests begin with branch_off(), which leaves a feature branch checked out beside main, then
 * commit changes and read them back as a file list, a diff or bytes. The worktree tests leave
 * staged, unstaged and untracked work in the source and check that it arrives in the new tree.
 * Choosing a base, joining listings and wording the partial failure are checked on plain values
 * instead.
 */
#include <sys/stat.h>

#include "project_review/project_review.h"
#include "workbench/fixture.h"

namespace velquin::project_review {
namespace {

using workbench::test::git;
using workbench::test::RepoTest;
using workbench::test::slurp;
using workbench::test::write_file;

class Review : public RepoTest {
 protected:
  // main with one commit, then a feature branch checked out.
  void branch_off() {
    // The order matters: the base commit has to exist before the branch leaves main, since it
    // becomes the merge base of the comparisons.
    init_repo();
    write_file(repo_ / "keep.txt", "base\n");
    // The length is given because the text starts with a NUL, at which a plain C string would end.
    // That NUL also makes Git treat the file as binary.
    write_file(repo_ / "gone.bin", std::string("\0\1old", 5));
    commit_all("base");
    git(repo_, {"checkout", "--quiet", "-b", "feature"});
  }
};

TEST_F(Review, ChoosesTheBase) {
  struct Case {
    std::vector<std::string> refs;
    std::string branch;
    std::optional<std::string> base;
  };
  // The current branch is not offered as its own base, so a lone main has none. On a detached HEAD
  // main wins over dev, although dev is listed first.
  const Case cases[] = {
      {{"main", "origin/main"}, "main", "origin/main"},
      {{"main", "master"}, "main", "master"},
      {{"main", "feature"}, "main", "feature"},
      {{"main"}, "main", std::nullopt},
      {{}, "HEAD", std::nullopt},
      {{"dev", "main"}, "HEAD", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_base(c.refs, c.branch), c.base) << c.branch;
}

TEST_F(Review, RefsOfARepository) {
  EXPECT_EQ(git_refs("rel").error().message, "путь к проекту должен быть абсолютным");
  // The folder is not a repository until init_repo() below, so Git's own message must come
  // through.
  auto outside = git_refs(repo());
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message.find("not a git repository"), std::string::npos);
  init_repo();
  // Before the first commit the branch already has a name, but no ref exists to list or compare
  // with.
  EXPECT_EQ(git_refs(repo()).value(), (Json{{"branch", "main"}, {"refs", Json::array()}, {"base", nullptr}}));
  commit_all();
  git(repo_, {"branch", "feature"});
  // origin/HEAD only points at another branch, so the list expected below leaves it out.
  git(repo_, {"update-ref", "refs/remotes/origin/HEAD", "HEAD"});
  git(repo_, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  Json refs = git_refs(repo()).value();
  EXPECT_EQ(refs["refs"], (Json{"feature", "main", "origin/main"}));
  EXPECT_EQ(refs["base"], "origin/main");
  git(repo_, {"checkout", "--quiet", "--detach"});
  // The trailing "/." shows that a path not in its plainest form is accepted too.
  EXPECT_EQ(git_refs((repo_ / ".").string()).value()["branch"], "HEAD");
}

TEST_F(Review, VerifyCommitRefusesWhatIsNoCommit) {
  init_repo();
  commit_all();
  EXPECT_EQ(verify_commit(repo_, "HEAD").value().size(), 40u);
  EXPECT_FALSE(verify_commit(repo_, "nope"));
  // This names an object that exists, but a tree and not a commit.
  EXPECT_FALSE(verify_commit(repo_, "HEAD^{tree}"));
  // A name that looks like an option must not be taken as one by Git.
  EXPECT_FALSE(verify_commit(repo_, "--help"));
  // A failing git that writes nothing gives an empty error text.
  EXPECT_EQ(run_git_review(repo_, {"rev-parse", "--verify", "--quiet", "nope"}).error().message, "");
}

TEST_F(Review, JoinsTheListings) {
  using namespace std::string_literals;
  // Records end in NUL and their fields are split by tabs, with "-" as the counts of a binary
  // file. Only the first two tabs split, so "weird\tname" stays whole, and the last piece, which
  // is no record, is dropped. The literal is broken before "1" because "\01" would be read as one
  // octal character.
  std::string numstat = "3\t1\ta.txt\0-\t-\timg.png\0"s + "1\t0\tweird\tname\0"s + "x\ty\n"s;
  std::string names = "A\0a.txt\0D\0img.png\0"s;
  auto files = review_files(numstat, names);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (Json{{"path", "a.txt"}, {"status", "A"}, {"additions", 3}, {"deletions", 1}, {"binary", false}}));
  EXPECT_EQ(files[1], (Json{{"path", "img.png"}, {"status", "D"}, {"additions", nullptr}, {"deletions", nullptr}, {"binary", true}}));
  EXPECT_EQ(files[2]["path"], "weird\tname");
  // The file is missing from the status listing, and then counts as modified.
  EXPECT_EQ(files[2]["status"], "M");
}

TEST_F(Review, ComparesAtTheMergeBase) {
  branch_off();
  write_file(repo_ / "keep.txt", "base\nfeature\n");
  // A name made of pattern characters, to show below that paths are taken literally.
  write_file(repo_ / "*star?.txt", "lit\n");
  fs::remove(repo_ / "gone.bin");
  commit_all("feature");
  // A change on main after the branch left it must not show.
  git(repo_, {"checkout", "--quiet", "main"});
  write_file(repo_ / "later.txt", "main only\n");
  commit_all("later");
  git(repo_, {"checkout", "--quiet", "feature"});

  Json changes = compare_changes(repo(), "main").value();
  // One file changed, one added and one deleted on feature; later.txt would make it four if main's
  // tip were compared instead of the merge base.
  EXPECT_EQ(changes["total"], 3);
  EXPECT_EQ(changes["root"], repo());
  std::set<std::string> paths;
  for (const auto& f : changes["files"]) paths.insert(f["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"*star?.txt", "gone.bin", "keep.txt"}));

  Json diff = compare_file_diff(repo(), "main", "*star?.txt").value();
  EXPECT_NE(diff["diff"].get<std::string>().find("+lit"), std::string::npos);
  EXPECT_EQ(diff["binary"], false);
  EXPECT_EQ(compare_file_diff(repo(), "main", "gone.bin").value()["binary"], true);
  // As a pattern this would match keep.txt and others; as a literal name it matches nothing, which
  // gives an empty diff and no error.
  EXPECT_EQ(compare_file_diff(repo(), "main", "*.txt").value()["diff"], "");
  EXPECT_NE(compare_changes(repo(), "nope").error().message.find("fatal"), std::string::npos);

  // A deleted file comes from the merge base; an unknown one is not found.
  EXPECT_EQ(compare_file_bytes(repo(), "main", "gone.bin").value()["base64"], base64_encode(std::string("\0\1old", 5)));
  // A file that still exists comes from the feature side, with the line added there.
  EXPECT_EQ(compare_file_bytes(repo(), "main", "keep.txt").value()["base64"], base64_encode(std::string("base\nfeature\n")));
  EXPECT_EQ(compare_file_bytes(repo(), "main", "none").error().message, "Изображение не найдено в сравнении веток.");
}

TEST_F(Review, ManyChangesAreCounted) {
  branch_off();
  // One file more than the list holds: the total counts all 501 while the list stops at 500.
  for (int i = 0; i < 501; ++i) write_file(repo_ / fmt::format("f{:03}.txt", i), "x\n");
  commit_all("many");
  Json changes = compare_changes(repo(), "main").value();
  EXPECT_EQ(changes["total"], 501);
  EXPECT_EQ(changes["files"].size(), 500u);
}

TEST_F(Review, LongDiffsAreCutOnACharacterBoundary) {
  branch_off();
  // Lines of "я" make a diff much longer than the limit.
  std::string line(200, 'x');
  // "я" takes two bytes in UTF-8, so a line is 2 + 200 + 1 = 203 bytes and the cut may fall inside
  // a character.
  std::string body;
  while (body.size() < kReviewDiffLimit + 1000) body += "я" + line + "\n";
  write_file(repo_ / "big.txt", body);
  commit_all("big");
  Json diff = compare_file_diff(repo(), "main", "big.txt").value();
  EXPECT_EQ(diff["truncated"], true);
  std::string text = diff["diff"];
  EXPECT_LE(text.size(), kReviewDiffLimit);
  // A UTF-8 character has at most four bytes, so dropping a split one costs no more than three.
  EXPECT_GE(text.size(), kReviewDiffLimit - 3);
  // Repairing the text changes nothing, so no broken character is left at the cut.
  EXPECT_EQ(lossy_utf8(text), text);
}

TEST_F(Review, FileBytesAboveTheLimitAreRefused) {
  branch_off();
  write_file(repo_ / "exact.bin", std::string(kReviewBytesLimit, 'a'));
  // The limit itself is still allowed; a single byte more is refused.
  write_file(repo_ / "over.bin", std::string(kReviewBytesLimit + 1, 'a'));
  commit_all("big");
  EXPECT_TRUE(compare_file_bytes(repo(), "main", "exact.bin"));
  EXPECT_EQ(compare_file_bytes(repo(), "main", "over.bin").error().message, "Изображение превышает 20 МБ.");
}

TEST_F(Review, WorktreeCarriesTheUncommittedWork) {
  init_repo();
  write_file(repo_ / ".gitignore", "*.log\n");
  write_file(repo_ / "app" / "both.txt", "one\n");
  commit_all();
  // From here both.txt has three versions: "one" committed, "staged" in the index and "unstaged"
  // on disk. The new tree must carry the last two separately.
  write_file(repo_ / "app" / "both.txt", "staged\n");
  git(repo_, {"add", "app/both.txt"});
  write_file(repo_ / "app" / "both.txt", "unstaged\n");
  write_file(repo_ / "app" / "new" / "deep.txt", "new\n");
  write_file(repo_ / "ro.txt", "read only\n");
  ::chmod((repo_ / "ro.txt").c_str(), 0444);
  write_file(repo_ / "skip.log", "ignored\n");

  // Called on a subfolder: the worktree covers the whole repository, but the path returned points
  // at the same subfolder inside it.
  Json made = create_review_worktree((repo_ / "app").string()).value();
  std::string branch = made["branch"];
  ASSERT_TRUE(branch.starts_with("codex/chat-"));
  // "codex/chat-" is 11 characters long; the rest is the stamp that also ends the new folder's
  // name.
  std::string stamp = branch.substr(11);
  fs::path tree = repo_.parent_path() / ("repo-chat-" + stamp);
  EXPECT_EQ(made["path"], (tree / "app").string());
  EXPECT_EQ(slurp(tree / "app" / "both.txt"), "unstaged\n");
  // The leading colon asks Git for the version in the index, not the one on disk.
  EXPECT_EQ(git(tree, {"show", ":app/both.txt"}), "staged\n");
  EXPECT_EQ(slurp(tree / "app" / "new" / "deep.txt"), "new\n");
  EXPECT_EQ(fs::status(tree / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(fs::exists(tree / "skip.log"));
  // The source project is only read.
  EXPECT_EQ(slurp(repo_ / "app" / "both.txt"), "unstaged\n");
  EXPECT_EQ(git(repo_, {"show", ":app/both.txt"}), "staged\n");
}

TEST_F(Review, WorktreeKeepsTheBytesOfFilesThatAreNotUtf8) {
  init_repo();
  // A lone 0xE9 byte is not valid UTF-8, so passing the content through a text repair on the way
  // would alter it.
  write_file(repo_ / "latin1.txt", "caf\xe9\n");
  write_file(repo_ / "staged.txt", "na\xefve\n");
  write_file(repo_ / "blob.bin", std::string("\0\xff\xfe", 3));
  commit_all();
  write_file(repo_ / "staged.txt", "na\xefve \xe0 la carte\n");
  git(repo_, {"add", "staged.txt"});
  const std::string latin1 = "caf\xe9 cr\xe8me\n", binary("\0\xff\xfe\x80\x01", 5);
  write_file(repo_ / "latin1.txt", latin1);
  write_file(repo_ / "blob.bin", binary);

  fs::path tree = create_review_worktree(repo()).value()["path"].get<std::string>();
  EXPECT_EQ(slurp(tree / "latin1.txt"), latin1);
  EXPECT_EQ(slurp(tree / "blob.bin"), binary);
  // The staged version travels separately from the files on disk, so its bytes are checked in the
  // new tree's index.
  EXPECT_EQ(git(tree, {"show", ":staged.txt"}), "na\xefve \xe0 la carte\n");
}

TEST_F(Review, NothingTheRepositoryNamesRuns) {
  branch_off();
  write_file(repo_ / "keep.txt", "base\nfeature\n");
  commit_all("feature");
  const fs::path marks = work_.path() / "marks";
  // Arming follows the last commit made here, so the calls under test are what runs against the
  // armed repository. The edits after it give the worktree both a changed and a new file to carry.
  workbench::test::arm_repository_commands(repo_, marks);
  write_file(repo_ / "keep.txt", "base\nfeature\nwork\n");
  write_file(repo_ / "new.txt", "new\n");
  struct Case {
    std::string name;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"refs", [&] { return git_refs(repo()).has_value(); }},
      {"compare", [&] { return compare_changes(repo(), "main").has_value(); }},
      {"compare diff", [&] { return compare_file_diff(repo(), "main", "keep.txt").has_value(); }},
      {"compare bytes", [&] { return compare_file_bytes(repo(), "main", "keep.txt").has_value(); }},
      {"worktree", [&] { return create_review_worktree(repo()).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success is required as well, since a call that gave up early would leave no marks and prove
    // nothing.
    EXPECT_TRUE(c.call());
    EXPECT_EQ(workbench::test::take_marks(marks), std::vector<std::string>{});
  }
}

TEST_F(Review, WorktreeRefusalsCreateNothing) {
  init_repo();
  EXPECT_FALSE(create_review_worktree(repo()));  // no commit yet
  commit_all();
  fs::create_symlink("/etc/hostname", repo_ / "link");
  EXPECT_EQ(create_review_worktree(repo()).error().message, "Новые символические ссылки нельзя перенести автоматически.");
  // The link has to go, or its refusal would come again and the size would not be reached.
  fs::remove(repo_ / "link");
  // Each file alone is within the limit; only their sum goes over it, so the sizes must be added
  // up.
  write_file(repo_ / "a.bin", std::string(kUntrackedLimit / 2, 'a'));
  write_file(repo_ / "b.bin", std::string(kUntrackedLimit / 2 + 1, 'b'));
  EXPECT_EQ(create_review_worktree(repo()).error().message, "Новые файлы превышают 100 МБ. Сначала сохраните их в Git.");
  std::size_t siblings = 0;
  // Counts whatever lies beside the repository. With the branch check below, this shows that a
  // refusal leaves neither a folder nor a branch behind.
  for (const auto& e : fs::directory_iterator(repo_.parent_path())) siblings += e.path().filename() != "repo";
  EXPECT_EQ(siblings, 0u);
  EXPECT_EQ(git(repo_, {"branch", "--list", "codex/*"}), "");
}

TEST(ReviewPartial, MessageNamesTheFolder) {
  EXPECT_EQ(worktree_partial_error("/x/shop-chat-1", "bad patch"),
            "Рабочее дерево создано в /x/shop-chat-1, но копирование не завершено: bad patch. Исходный проект сохранён.");
}

}  // namespace
}  // namespace velquin::project_review
