// The workbench: project folder confinement, git, project files and terminal sessions, which the
// front end and the agents use to read and change a project folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"
#include "platform/process/process.h"

namespace velquin::workbench {

// ---------------------------------------------------------------------------------------------
// Confined I/O: project files by descriptor. A path is resolved inside the root first; each
// open then checks where the descriptor really points, so a link swapped in after resolving
// leads nowhere outside.

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens a folder of the root, walking from the root's descriptor without following a link.
Result<UniqueFd> open_dir_in(const fs::path& root, const fs::path& dir);
// Opens an entry of a resolved path inside the root. The last name is opened without following
// a link; a link is resolved, checked and opened by its target's own name.
Result<UniqueFd> open_entry_in(const fs::path& root, const fs::path& path, int flags, mode_t mode = 0644);
// Reads up to `limit` bytes from the current position.
Result<std::string> read_up_to(int fd, std::size_t limit);
// Gives the file at a resolved path inside the root the new bytes: written to a temporary file
// in the same folder and renamed over the name, so that a hard link is never written through.
// A link at the name is followed as open_entry_in does; the file keeps its permissions. Nothing
// inside ".git" is written.
Status replace_file_in(const fs::path& root, const fs::path& path, std::string_view bytes);
// The same for a file that must not exist yet: an entry at the name fails with EEXIST as code.
Status create_file_in(const fs::path& root, const fs::path& path, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Confinement. Each call looks at the file system afresh; errors are the texts the front end sees.

// The resolved path of an existing, absolute project folder.
Result<fs::path> check_project_root(std::string_view folder);
// The resolved path of an existing entry inside the root.
Result<fs::path> resolve_project_file(const fs::path& root, std::string_view relative);
// Where a new entry of the relative path goes inside the root; its parent folders exist after.
// Nothing inside ".git" is given out: files there tell git which commands to run.
Result<fs::path> resolve_new_project_file(const fs::path& root, std::string_view relative);
// Checks the text of a relative path only; nothing is looked up.
Status check_relative_path(std::string_view relative);
// The default projects folder (Documents/Velquin, else ~/Velquin), created.
Result<std::string> default_projects_dir();
// The display text of a system error: the description, then " (os error N)".
std::string error_to_string(int err);
std::string error_to_string(const std::error_code& ec);

// ---------------------------------------------------------------------------------------------
// Git runners. Every run is one `git` child with an argument vector and no shell.

// The one way the app starts git: `git -C folder`, with nothing the repository itself names run
// (fsmonitor, hooks, the filter drivers its own config defines, external diff and textconv),
// then `args`: global options first, then the subcommand.
platform::SpawnSpec git_command(const fs::path& folder, const std::vector<std::string>& args);

// Output on exit status 0, else nothing (standard error discarded).
std::optional<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args);
// The same, trimmed; the folder is passed as given.
std::optional<std::string> run_git_trimmed(const fs::path& folder, const std::vector<std::string>& args);
// Writes `input` (when given) to git's standard input; failures come back as text.
Result<std::string> run_git_with_input(const fs::path& folder, const std::vector<std::string>& args,
                                       const std::optional<std::string>& input);
std::optional<fs::path> git_toplevel(const fs::path& folder);
Result<fs::path> require_git_repo(std::string_view folder, std::string_view file);
// Literal pathspec of a file, so that wildcard characters match only themselves.
std::string literal_pathspec(std::string_view file);

// ---------------------------------------------------------------------------------------------
// Repository views and changes

Result<Json> read_git_status(std::string_view folder);
Result<Json> read_git_log(std::string_view folder, std::optional<std::uint64_t> limit);
std::optional<Json> serialize_log_file_entry(std::string_view line);
Result<Json> workbench_changes(std::string_view folder);
Result<Json> workbench_file_diff(std::string_view folder, std::string_view file);
char status_letter(char x, char y);
Result<Json> workbench_apply_hunk(std::string_view folder, std::string_view file, std::string_view hunk,
                                  std::string_view action);
Result<Json> workbench_stage_file(std::string_view folder, std::string_view file, bool staged);
Result<Json> workbench_revert_file(std::string_view folder, std::string_view file);
Result<Json> workbench_git_init(std::string_view folder);

// ---------------------------------------------------------------------------------------------
// Project files

bool looks_binary(std::string_view bytes);
Result<Json> workbench_read_file(std::string_view folder, std::string_view relative,
                                 std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> line_count);
Json read_line_window(std::string_view text, std::uint64_t start_line, std::uint64_t line_count);
std::optional<std::uint64_t> modified_millis(std::int64_t seconds, std::int64_t nanoseconds);
Result<Json> workbench_read_bytes(std::string_view folder, std::string_view relative);
Result<Json> workbench_list_dir(std::string_view folder, std::string_view relative);
Result<Json> workbench_make_dir(std::string_view folder, std::string_view relative);

Result<Json> workbench_write_file(std::string_view folder, std::string_view relative, std::string_view contents,
                                  const std::optional<std::string>& mode,
                                  const std::optional<std::string>& expected_sha256);
Result<Json> workbench_write_bytes(std::string_view folder, std::string_view relative, std::string_view base64);
// The syntax report of a text written to a ".json" file; nothing for other files.
std::optional<Json> check_json_syntax(std::string_view path, std::string_view contents);

// The small preview of an edit: removed lines then added lines of the one changed region.
// Null when even a preview without lines passes the size limit.
Json edit_preview_diff(std::string_view path, std::string_view old_text, std::string_view new_text, bool is_new);

// ---------------------------------------------------------------------------------------------
// Project folder commands

Result<Json> read_agents_md(std::string_view folder);
Result<Json> project_reveal(platform::Shell& shell, std::string_view folder);
Result<Json> open_project_file(platform::Shell& shell, std::string_view folder, std::string_view relative);
// The folder dialog for a project folder: the chosen folder as text, "" when cancelled.
Result<Json> project_choose_folder(platform::Shell& shell, const platform::Caller& caller,
                                   const std::optional<std::string>& title = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Terminal sessions on a pseudo-terminal; output goes out as `terminal-output` {id, data} and
// the end as `terminal-exit` {id}.

Result<Json> terminal_open(platform::Shell& shell, std::string_view id, std::string_view cwd, std::uint16_t cols,
                           std::uint16_t rows);
Result<Json> terminal_write(std::string_view id, std::string_view data);
Result<Json> terminal_resize(std::string_view id, std::uint16_t cols, std::uint16_t rows);
bool terminal_close(std::string_view id);
// Closes every terminal session.
void terminal_close_all();

// The shell program and arguments a new terminal starts.
struct TerminalShell {
  std::string program;
  std::vector<std::string> args;
};
TerminalShell choose_terminal_shell();

// Registers the workbench's commands.
void register_workbench_commands(commands::CommandTable& table);

}  // namespace velquin::workbench
