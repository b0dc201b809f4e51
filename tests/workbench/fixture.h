// Helpers of the workbench tests: files, links and real git repositories in temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "support/support.h"
#include "workbench/workbench.h"

namespace velquin::workbench::test {

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs git in `dir` and returns its standard output; a failure fails the test.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  platform::SpawnSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir.string(), "-c", "user.email=dev@example.test", "-c", "user.name=Dev", "-c",
               "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // Distinct, increasing dates keep the history's order independent of the clock.
  static int tick = 0;
  std::string date = fmt::format("@{} +0000", 1700000000 + ++tick);
  spec.env_overrides = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  EXPECT_TRUE(child.has_value());
  if (!child) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  platform::close_child_pipes(*child);
  int status = platform::wait_child(*child);
  EXPECT_EQ(status, 0) << "git failed:" << [&] {
    std::string all;
    for (auto& a : args) all += " " + a;
    return all;
  }();
  return out;
}

// Makes the repository name commands of its own: an fsmonitor, hooks, and a filter and a diff
// driver on every file. Each leaves a file named after itself in `marks` when git runs it.
inline void arm_repository_commands(const fs::path& repo, const fs::path& marks) {
  fs::create_directories(marks);
  auto mark = [&](std::string_view what) { return fmt::format("touch '{}/{}'", marks.string(), what); };
  {
    std::ofstream cfg(repo / ".git" / "config", std::ios::app);
    cfg << "[core]\n\tfsmonitor = \"" << mark("fsmonitor") << "; false\"\n"
        << "[filter \"mark\"]\n\tclean = \"" << mark("clean") << "; cat\"\n\tsmudge = \"" << mark("smudge")
        << "; cat\"\n\trequired = true\n"
        << "[diff \"mark\"]\n\tcommand = \"" << mark("external-diff") << "; true\"\n\ttextconv = \""
        << mark("textconv") << "; cat\"\n";
  }
  write_file(repo / ".git" / "info" / "attributes", "* filter=mark diff=mark\n");
  for (std::string_view hook : {"post-checkout", "pre-commit", "post-commit", "reference-transaction", "post-index-change"}) {
    fs::path script = repo / ".git" / "hooks" / std::string(hook);
    write_file(script, "#!/bin/sh\n" + mark(hook) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
}

// The marks that commands left, cleared for the next check.
inline std::vector<std::string> take_marks(const fs::path& marks) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(marks)) names.push_back(e.path().filename().string());
  for (const auto& n : names) fs::remove(marks / n);
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary home (so nothing reads the user's git settings) with a repository in it.
class RepoTest : public ::testing::Test {
 protected:
  RepoTest()
      : env_({{"HOME", home_.path().string()},
              {"GIT_CONFIG_GLOBAL", (home_.path() / "gitconfig").string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}}) {
    repo_ = fs::canonical(work_.path()) / "repo";
    fs::create_directories(repo_);
  }

  void init_repo() { git(repo_, {"init", "--quiet"}); }
  void commit_all(const std::string& message = "c") {
    git(repo_, {"add", "-A"});
    git(repo_, {"commit", "--quiet", "--allow-empty", "-m", message});
  }
  std::string repo() const { return repo_.string(); }

  testing::TempDir home_;
  testing::TempDir work_;
  testing::ScopedEnv env_;
  fs::path repo_;
};

}  // namespace velquin::workbench::test
