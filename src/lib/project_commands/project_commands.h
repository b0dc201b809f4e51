// The bodies of the front end's project review, search and edit commands, the test runner's
// commands, the shell-command permits and running an approved command in the isolation.
#pragma once

#include "agent_command_access/agent_command_access.h"
#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/commands/commands.h"

namespace velquin::project_commands {

void register_project_commands(commands::CommandTable& table);

inline constexpr std::size_t kRunCommandOutputLimit = 262144;

// Redeems the permit, then runs the command inside the isolation to its end or time limit:
// {command, exit_code, timed_out, seconds, output, outputBytes, outputLimit, outputTruncated,
// state, jobId: null, sandbox}. Refusals begin "command_not_started: ".
Result<Json> run_project_command(agent_command_access::AgentCommandAccessState& permits, const platform::Caller& caller,
                                 std::string_view folder, std::string_view command,
                                 std::optional<std::uint64_t> timeout_secs, const std::optional<std::string>& permit,
                                 const agent_command_sandbox::IsolationSettings& isolation = {});

}  // namespace velquin::project_commands
