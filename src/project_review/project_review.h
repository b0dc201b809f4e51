// The branch review flow: branches and a proposed base, the changes since the merge base, and a
// review worktree beside the project that carries its uncommitted work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace velquin::project_review {

// What one child process left behind: its exit code (-1 when it did not exit normally) and both
// outputs as raw bytes.
struct Captured {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `git -C folder args...`, feeding `input` to its standard input (the null device when
// absent); the error is the system's text for a failed start.
Result<Captured> capture_git(const fs::path& folder, const std::vector<std::string>& args,
                             const std::optional<std::string>& input = std::nullopt);

// git's standard output on exit code 0; else git's trimmed standard error (possibly empty).
Result<std::string> run_git_review(const fs::path& folder, const std::vector<std::string>& args);
Result<fs::path> review_toplevel(std::string_view path);
Result<std::string> verify_commit(const fs::path& toplevel, std::string_view revision);

// {branch, refs, base}
Result<Json> git_refs(std::string_view path);
// The proposed base among the refs for the current branch; none when nothing differs from it.
std::optional<std::string> choose_base(const std::vector<std::string>& refs, std::string_view branch);

inline constexpr std::size_t kReviewFileLimit = 500;
inline constexpr std::size_t kReviewDiffLimit = 819200;
inline constexpr std::uint64_t kReviewBytesLimit = 20971520;

// {repository, root, files, total}
Result<Json> compare_changes(std::string_view path, std::string_view base);
// Joins the -z numstat and name-status listings into ReviewFile objects, in numstat order.
std::vector<Json> review_files(std::string_view numstat, std::string_view name_status);
// {diff, binary, truncated}
Result<Json> compare_file_diff(std::string_view path, std::string_view base, std::string_view file);
// {base64}
Result<Json> compare_file_bytes(std::string_view path, std::string_view base, std::string_view file);

inline constexpr std::uint64_t kUntrackedLimit = 104857600;

// {path, branch}
Result<Json> create_review_worktree(std::string_view path);
std::string worktree_partial_error(const fs::path& worktree, std::string_view error);

}  // namespace velquin::project_review
