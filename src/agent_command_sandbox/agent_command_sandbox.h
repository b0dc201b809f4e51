// Command isolation: every command an agent has the application run is wrapped so that it sees
// only the system folders and the project, writes only to the project (not its git hooks or
// configuration) and a private scratch folder, starts with a clean environment and an empty
// HOME, has its own process, network and IPC namespaces, and ends with all its descendants.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "agent_command_access/agent_command_access.h"
#include "base/base.h"
#include "platform/process/process.h"

namespace velquin::agent_command_sandbox {

inline constexpr std::string_view kBubblewrap = "linux-bubblewrap";
inline constexpr std::string_view kIsolationRefused =
    "изоляция команд на этой ОС ещё не поддерживается; команда не запущена";

struct IsolatedCommand {
  std::string backend;
  std::optional<std::uint16_t> loopback_port;
  fs::path scratch;
  fs::path project;
  // The wrapped command, ready to start. The sandbox dies with the thread that starts it, so
  // start it from one that lives until the command has ended.
  platform::SpawnSpec spawn;
};

struct IsolationSettings {
  std::string bwrap = "bwrap";
  // Where the private scratch folders are made; empty: the system's temporary folder.
  fs::path scratch_parent;
};

// Wraps a checked request; refuses with kIsolationRefused where the sandbox cannot be made. A
// loopback port is one the command may listen on inside its own network namespace.
Result<IsolatedCommand> prepare_command_isolation(const agent_command_access::CommandRequest& request,
                                                  std::optional<std::uint16_t> loopback_port,
                                                  const IsolationSettings& settings = {});
Json command_sandbox_profile(const IsolatedCommand& command);
Json command_process_scope(const IsolatedCommand& command);
// Removes the command's scratch folder with everything in it.
void discard_scratch(const IsolatedCommand& command);

struct IsolatedRun {
  std::optional<int> exit_code;  // none when the time limit ended it
  bool timed_out = false;
  double seconds = 0;
  std::string output;  // standard output and error as they arrived
  bool output_truncated = false;  // more arrived than the limit kept
  bool cancelled = false;         // the caller's flag ended it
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
