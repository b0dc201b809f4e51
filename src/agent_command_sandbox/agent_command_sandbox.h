// Command isolation: every command an agent has the application run is wrapped so that it sees
// only the system folders and the project, writes only to the project (not its git hooks,
// configuration or repository links, and no new repository) and a private scratch folder, starts
// with a clean environment and an empty HOME, has its own process, network and IPC namespaces,
// bounded processes, memory and scratch space, and ends with all its descendants.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_command_access/agent_command_access.h"
#include "base/base.h"
#include "platform/process/process.h"

namespace velquin::agent_command_sandbox {

inline constexpr std::string_view kBubblewrap = "linux-bubblewrap";
inline constexpr std::string_view kIsolationRefused =
    "изоляция команд на этой ОС ещё не поддерживается; команда не запущена";

// What the isolation left in the project's git metadata while it runs; undone when it ends.
struct GitGuard;

struct IsolatedCommand {
  std::string backend;
  std::optional<std::uint16_t> loopback_port;
  fs::path scratch;
  fs::path project;
  // The wrapped command, ready to start. The sandbox dies with the thread that starts it, so
  // start it from one that lives until the command has ended.
  platform::SpawnSpec spawn;
  // How its processes and memory are bounded: "systemd-scope" (a cgroup of the user's service
  // manager), "cgroup" (a cgroup of our own) or "tree-watch" (processes and memory per process set
  // inside the isolation, and the memory of the whole tree watched from outside).
  std::string limits;
  std::shared_ptr<GitGuard> git;
  fs::path cgroup;  // the cgroup of our own, when "cgroup"
  // The memory the tree's processes and its in-memory folders may hold together, when
  // "tree-watch", and how often it is looked at.
  std::size_t tree_memory_bound = 0;
  std::chrono::milliseconds tree_watch_interval{250};
  // The folders that are memory inside the isolation (/tmp, /dev/shm, HOME, the scratch folder),
  // each a tmpfs of this size.
  std::vector<fs::path> memory_folders = {};
  std::size_t memory_folder_bytes = 0;
};

struct IsolationSettings {
  std::string bwrap = "bwrap";
  std::string systemd_run = "systemd-run";
  // Where the private scratch folders are made; empty: the system's temporary folder.
  fs::path scratch_parent;
  // Processes the command may have at once, the memory it may use (where no cgroup is to be had,
  // each process and the whole tree as watched), and the size of each of its in-memory folders
  // (/tmp, the scratch folder, HOME).
  std::size_t max_processes = 512;
  std::size_t max_memory = std::size_t{3} << 30;
  std::size_t scratch_bytes = std::size_t{512} << 20;
  // How often the memory of a command's whole tree is summed where no cgroup bounds it.
  std::chrono::milliseconds tree_watch_interval{250};
  // How long a service manager that did not answer is taken as absent before it is asked again.
  std::chrono::milliseconds scope_retry = std::chrono::minutes(1);
  // The cgroup v2 folder whose child cgroup bounds a command where no service manager answers;
  // empty: the cgroup this process runs in. Used only where memory and pids can be bounded there.
  fs::path cgroup_parent;
};

// Wraps a checked request; refuses with kIsolationRefused where the sandbox cannot be made. A
// loopback port is one the command may listen on inside its own network namespace.
Result<IsolatedCommand> prepare_command_isolation(const agent_command_access::CommandRequest& request,
                                                  std::optional<std::uint16_t> loopback_port,
                                                  const IsolationSettings& settings = {});
Json command_sandbox_profile(const IsolatedCommand& command);
Json command_process_scope(const IsolatedCommand& command);
// After the command: removes its scratch folder with everything in it, the mount point that kept
// a `.git` from being made where the project had none, and a `.git/commondir` the command planted.
void end_isolation(const IsolatedCommand& command);

struct IsolatedRun {
  std::optional<int> exit_code;  // none when the time limit ended it
  bool timed_out = false;
  double seconds = 0;
  std::string output;  // standard output and error as they arrived
  bool output_truncated = false;  // more arrived than the limit kept
  bool cancelled = false;         // the caller's flag ended it
  bool memory_exceeded = false;   // its processes together held more than the bound
  std::string limit_reason;       // why a bound ended it; empty when none did
};

// Where only the tree watch bounds a started command's memory as a whole: sums what its processes
// hold, at most once an interval, for the loop that waits on it. Watches nothing for other commands.
class TreeMemoryWatch {
 public:
  TreeMemoryWatch(const IsolatedCommand& command, int pid);
  // Whether the tree held more than the bound when last summed; sums again once that is due.
  bool exceeded();
  // How long a wait may last before the next sum is due.
  std::chrono::milliseconds until_due() const;
  // The reason a command ended for it is given in its result.
  std::string reason() const;

 private:
  using Devices = std::set<std::pair<unsigned, unsigned>>;
  std::uint64_t tree_memory();
  std::uint64_t folder_memory(Devices& devices) const;

  int pid_;
  std::size_t bound_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point due_;
  bool exceeded_ = false;
  std::vector<fs::path> folders_;
  std::size_t folder_bytes_;
  // A process inside the isolation's own mounts, through which its folders are seen; 0 until found.
  int inside_ = 0;
  // What the folders held at the last sum.
  std::uint64_t folders_held_ = 0;
};

// Runs a prepared command to its end, its time limit or the raising of `cancel`; then its whole
// tree is ended. Output past `output_limit` bytes is read and dropped.
Result<IsolatedRun> run_isolated(const IsolatedCommand& command, std::chrono::milliseconds timeout,
                                 std::size_t output_limit, const std::atomic<bool>* cancel = nullptr);

// Whether a server inside the isolation that `isolation_pid` (the started bwrap) runs answers
// GET `target` at 127.0.0.1:`port` of the isolation's own network with a 2xx or 3xx status.
// Only a process of the isolation can listen there, so an answer also shows whose port it is.
bool isolated_server_answers(int isolation_pid, std::uint16_t port, std::string_view target,
                             std::chrono::milliseconds budget);

}  // namespace velquin::agent_command_sandbox
