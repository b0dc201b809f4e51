#include "agent_command_access/agent_command_access.h"
#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/project_commands/project_commands.h"

namespace velquin::project_commands {

namespace {

std::string not_started(std::string_view why) { return "command_not_started: " + std::string(why); }

std::string final_state(const agent_command_sandbox::IsolatedRun& run) {
  if (run.timed_out) return "timed_out";
  return run.exit_code == 0 ? "succeeded" : "failed";
}

}  // namespace

Result<Json> run_project_command(agent_command_access::AgentCommandAccessState& permits, const platform::Caller& caller,
                                 std::string_view folder, std::string_view command,
                                 std::optional<std::uint64_t> timeout_secs, const std::optional<std::string>& permit,
                                 const agent_command_sandbox::IsolationSettings& isolation) {
  if (auto checked = agent_command_access::require_main_local_webview(caller); !checked)
    return fail(not_started(checked.error().message));
  auto request = agent_command_access::consume_command_permit(permits, permit, folder, command, timeout_secs);
  if (!request) return fail(not_started(request.error().message));
  auto isolated = agent_command_sandbox::prepare_command_isolation(*request, std::nullopt, isolation);
  if (!isolated) return fail(not_started(isolated.error().message));
  Json sandbox = agent_command_sandbox::command_sandbox_profile(*isolated);
  auto run = agent_command_sandbox::run_isolated(*isolated, std::chrono::seconds(request->timeout_secs),
                                                 kRunCommandOutputLimit);
  agent_command_sandbox::discard_scratch(*isolated);
  // The isolation was entered, so whether the command did anything cannot be said.
  if (!run) return fail("command_effect_unknown: " + run.error().message);
  return Json{{"command", request->command},
              {"exit_code", run->exit_code ? Json(*run->exit_code) : Json(nullptr)},
              {"timed_out", run->timed_out},
              {"seconds", run->seconds},
              {"output", lossy_utf8(run->output)},
              {"outputBytes", run->output.size()},
              {"outputLimit", kRunCommandOutputLimit},
              {"outputTruncated", run->output_truncated},
              {"state", final_state(*run)},
              {"jobId", nullptr},
              {"sandbox", sandbox}};
}

void register_run_command(commands::CommandTable& table) {
  table.on("project_run_command", [](commands::Call& c) {
    return run_project_command(c.state<agent_command_access::AgentCommandAccessState>(), c.caller(), c.text("path"),
                               c.text("command"), c.opt_u64("timeoutSecs"), c.opt_text("permit"));
  });
}

}  // namespace velquin::project_commands
