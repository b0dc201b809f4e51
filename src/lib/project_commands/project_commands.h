// The bodies of the front end's project review, search and edit commands, the test runner's
// commands, the shell-command permits and running an approved command in the isolation.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "agent_command_access/agent_command_access.h"
#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/commands/commands.h"

namespace velquin::project_commands {

void register_project_commands(commands::CommandTable& table);

inline constexpr std::size_t kRunCommandOutputLimit = 262144;

// Commands running for the page, under the id the page gave each, so that a stopped agent run can
// end the command it waits on. Managed state, one per process.
class RunningCommands {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // The flag the command's run watches; an error when the id is in use or was stopped already.
  Result<Flag> start(const std::string& id);
  void finish(const std::string& id);
  // Stops the command running under `id`; one that has not started yet will not start.
  void cancel(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, Flag, std::less<>> running_;
  // Stops that came before their command: the newest few are kept.
  std::deque<std::string> early_;
};

inline constexpr std::size_t kCommandIdMax = 128;
inline constexpr std::size_t kEarlyStopsKept = 64;

// Redeems the permit, then runs the command inside the isolation to its end or time limit:
// {command, exit_code, timed_out, seconds, output, outputBytes, outputLimit, outputTruncated,
// state, jobId: null, sandbox}. Refusals begin "command_not_started: ". Given a command id, the
// run is registered under it and `running.cancel(id)` ends it with the state "cancelled".
Result<Json> run_project_command(agent_command_access::AgentCommandAccessState& permits, const platform::Caller& caller,
                                 std::string_view folder, std::string_view command,
                                 std::optional<std::uint64_t> timeout_secs, const std::optional<std::string>& permit,
                                 const agent_command_sandbox::IsolationSettings& isolation = {},
                                 RunningCommands* running = nullptr, const std::optional<std::string>& command_id = {});

}  // namespace velquin::project_commands
