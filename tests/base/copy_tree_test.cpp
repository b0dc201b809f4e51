/*
 * Builds small folder trees in a temporary folder, copies them with copy_tree and compares the
 * outcome as a map from relative path to content. The tests cover what is copied and what is left
 * out, what happens to files already in the target, and a source that does not exist.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/base.h"
#include "support/support.h"

namespace velquin {
namespace {

// Every file under `root` by its relative path, with its bytes; links are listed as such.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory follows them and would list a link to a folder
    // as a folder. The slash added to real folders tells them from empty files, which have the
    // same empty content.
    if (it->is_symlink()) out[rel] = "<link>";
    else if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = read_file(it->path()).value();
  }
  return out;
}

TEST(CopyTree, CopiesFilesAndFoldersButNoLinksNorSkippedNames) {
  testing::TempDir dir;
  fs::path src = dir / "src";
  fs::create_directories(src / "a" / "b");
  fs::create_directories(src / "__MACOSX");
  fs::create_directories(src / "a" / "__MACOSX");
  ASSERT_TRUE(atomic_write_file(src / "top.txt", "top"));
  ASSERT_TRUE(atomic_write_file(src / "a" / "b" / "deep.txt", "deep"));
  ASSERT_TRUE(atomic_write_file(src / "a" / ".velquin-source.json", "{}"));
  ASSERT_TRUE(atomic_write_file(src / "__MACOSX" / "junk", "x"));
  ASSERT_TRUE(atomic_write_file(dir / "secret", "outside"));
  fs::create_symlink(dir / "secret", src / "file-link");
  // This link leads back to the folder that holds `src`, so a copy that followed it would come
  // round to itself again.
  fs::create_directory_symlink(dir.path(), src / "a" / "folder-link");

  struct Case {
    const char* name;
    std::vector<std::string_view> skip;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"nothing skipped",
       {},
       {{"top.txt", "top"}, {"a/", ""}, {"a/b/", ""}, {"a/b/deep.txt", "deep"}, {"a/.velquin-source.json", "{}"},
        {"__MACOSX/", ""}, {"__MACOSX/junk", "x"}, {"a/__MACOSX/", ""}}},
      {"names skipped at any depth",
       {"__MACOSX", ".velquin-source.json"},
       {{"top.txt", "top"}, {"a/", ""}, {"a/b/", ""}, {"a/b/deep.txt", "deep"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these folders exists yet, so the copy has to make the whole path; the case's name
    // keeps the two results apart.
    fs::path target = dir / c.name / "made" / "on the way";
    ASSERT_TRUE(copy_tree(src, target, c.skip));
    EXPECT_EQ(listing(target), c.expected);
  }
}

TEST(CopyTree, ReplacesFilesOfTheSameNameAndKeepsOthers) {
  testing::TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "dst");
  ASSERT_TRUE(atomic_write_file(dir / "src" / "same.txt", "new"));
  ASSERT_TRUE(atomic_write_file(dir / "dst" / "same.txt", "old"));
  ASSERT_TRUE(atomic_write_file(dir / "dst" / "other.txt", "kept"));
  ASSERT_TRUE(copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(listing(dir / "dst"), (std::map<std::string, std::string>{{"same.txt", "new"}, {"other.txt", "kept"}}));
}

TEST(CopyTree, ReportsAMissingSource) {
  testing::TempDir dir;
  auto done = copy_tree(dir / "missing", dir / "dst");
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().message.empty());
}

}  // namespace
}  // namespace velquin
