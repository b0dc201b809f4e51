// The application's folders, environment overrides and child processes: what nearly every
// subsystem uses, without the command system.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/process/process.h"

namespace velquin::shell {

inline constexpr std::string_view kAppIdentifier = "com.velquin.desktop";
inline constexpr std::string_view kLaunchEntryName = "Velquin Desktop";

// ---------------------------------------------------------------------------------------------
// Folders and environment overrides

// HOME when set and not empty, else ".".
fs::path home_dir();
// $XDG_CONFIG_HOME (or ~/.config) / com.velquin.desktop; not created.
fs::path app_data_dir();
// $XDG_DATA_HOME (or ~/.local/share) / com.velquin.desktop / logs; ~/.quorvanta/logs when no
// home folder is known. Not created.
fs::path app_logs_dir();
// $XDG_DATA_HOME (or ~/.local/share) / Velquin Desktop / logs / `file`; the folder is created.
fs::path local_logs_dir(std::string_view file);
// The log file of one local MCP service: app_logs_dir / velquin-{id}-mcp.log.
fs::path local_mcp_log_path(std::string_view service_id);
// Drops the extended-length prefix of a path ("\\?\", "\\?\UNC\").
std::string strip_verbatim_prefix(std::string_view path);
// The application's installed resources: VELQUIN_RESOURCE_DIR, else the running executable's
// folder; none when neither is known.
std::optional<fs::path> app_resource_dir();
// NAME, else VITE_NAME; a value that is blank after trimming counts as unset (and stops the
// lookup when NAME itself is set). The value is returned untrimmed.
std::optional<std::string> env_var_or_vite(std::string_view name);
// VELQUIN_DESIGN_EDITOR_URL trimmed, else http://127.0.0.1:1420/design/editor/; always ending in "/".
std::string design_editor_url();

// ---------------------------------------------------------------------------------------------
// Folders that are never a project

inline constexpr std::string_view kProjectFolderRefused =
    "эту папку нельзя сделать папкой проекта: это корень диска, домашняя папка или системная папка";

// A folder of the system (/etc, /usr, /proc … with their subfolders) or one that only holds the
// folders of others (/home, /tmp, /opt … themselves).
bool is_system_folder(const fs::path& folder);
// The home folder (HOME as given, or what it resolves to) or a folder above it.
bool holds_home_folder(const fs::path& folder);
// What agents may be handed as their project: an absolute folder that is not a file-system root,
// the home folder or one above it, or a system folder. The path is taken as it is: pass the
// canonical one. Fails with kProjectFolderRefused.
Status check_project_folder(const fs::path& folder);

// ---------------------------------------------------------------------------------------------
// Child processes

// The executables of the application's private Node.js: app_data_dir / node / current / bin
// (it may not exist).
fs::path app_node_current_dir();
// Folders of the usual per-user tool installers, in search order.
std::vector<fs::path> well_known_tool_dirs();
// Folders of the Node.js version managers, in search order (nvm: the highest version).
std::vector<fs::path> node_manager_dirs();

// Splits and joins search-path text (":"-separated). Joining fails on an entry holding ":".
std::vector<std::string> split_search_path(std::string_view text);
std::optional<std::string> join_search_path(const std::vector<std::string>& entries);

// Widens the process's own PATH once at start-up: the private Node folder, the old PATH, the
// version managers and the tool folders; existing folders only, each once.
void augment_process_path();
// The PATH a child gets: the process PATH, led by the private Node folder when it exists.
std::string apply_child_defaults();

// The candidates for one path (here: the path itself; names carry no extension list).
std::vector<fs::path> find_in_path_with_pathext(const fs::path& path);
// A program name or path → the executable file found through PATH, or none.
std::optional<fs::path> augmented_path(std::string_view name);
// As augmented_path, then the private Node folder, the managers' and the tool folders.
std::optional<fs::path> resolve_executable(std::string_view name);

// A prepared, not yet started child: program resolved, PATH set; the caller adds the rest.
platform::SpawnSpec hidden_command(std::string_view program);
platform::SpawnSpec hidden_command_with_path(fs::path program);
platform::SpawnSpec hidden_command_os(const fs::path& program);
// Replaces the child's environment by the allow-listed variables plus PATH.
void child_env_allowlist(platform::SpawnSpec& command);
// The names child_env_allowlist copies, in order.
const std::vector<std::string>& child_env_names();

// Ends a child and all its descendants and reaps it; never fails.
void kill_process_tree(platform::ChildProcess& child);

// "exit code: N", the code in hexadecimal with "0x" when its top bit is set.
std::string exit_status_text(std::uint32_t code);
// Asks without waiting whether the child has ended: none while it runs. An ended child is reaped
// and its pipes closed, and the text to record is "" for exit code 0, `prefix` followed by its
// exit text for any other code, or the system's error text when the query failed.
std::optional<std::string> ended_child_text(platform::ChildProcess& child, std::string_view prefix);

// A lock-guarded slot holding at most one child that this process started.
using ChildSlot = Guarded<std::optional<platform::ChildProcess>>;
// Takes the child out of the slot and ends its tree, all under the lock. False when the slot
// was empty or its lock poisoned (the child then keeps running).
bool kill_held_child(ChildSlot& slot);
// Puts a started child in the slot; a child held before is let go without being stopped.
Status hold_child(ChildSlot& slot, const platform::ChildProcess& child);
// The held child's process id while it runs. An ended child leaves the slot and its text
// (ended_child_text) goes to `last_error`; a poisoned `last_error` drops it. A poisoned slot
// answers none and changes nothing. The two locks are never held together.
std::optional<int> held_child_alive(ChildSlot& slot, Guarded<std::string>& last_error, std::string_view prefix);

// ---------------------------------------------------------------------------------------------
// Child logs

// Appends the bytes, creating the file and its missing folders; failures are ignored.
void append_to_file(const fs::path& path, std::string_view bytes);

// The threads that copy a child's output streams into its log.
class LogPumps {
 public:
  struct Open;
  explicit LogPumps(std::shared_ptr<Open> open) : open_(std::move(open)) {}
  // Waits until every stream has ended, at most `limit`; whether they all did.
  bool drained_within(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<Open> open_;
};
// Copies the child's standard output and standard error (the pipes it still holds, which it
// gives up) to the log, one thread each: pieces of at most 4096 bytes appended as they come,
// never truncating, write failures ignored, until the stream ends.
LogPumps pump_output_to_log(platform::ChildProcess& child, const fs::path& log);

}  // namespace velquin::shell
