/*
 * Runs one approved shell command in isolation and lets the page stop it by id.
 * run_project_command checks the caller, redeems the permit, registers the id, prepares the
 * isolation, runs the command and reports the outcome as JSON. RunningCommands is shared with the
 * cancel command: a mutex guards its map and queue, while an atomic flag carries the stop to the
 * run. The error prefix tells the caller whether the command certainly did not run or may have had
 * an effect.
 */
#include <algorithm>

#include "agent_command_access/agent_command_access.h"
#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/project_commands/project_commands.h"

namespace velquin::project_commands {

namespace {

std::string not_started(std::string_view why) { return "command_not_started: " + std::string(why); }

// The tests are ordered by priority, so a cancelled run that also timed out is "cancelled". A
// missing exit code is not equal to 0 and gives "failed".
std::string final_state(const agent_command_sandbox::IsolatedRun& run) {
  if (run.cancelled) return "cancelled";
  if (run.timed_out) return "timed_out";
  if (run.memory_exceeded) return "memory_limit";
  return run.exit_code == 0 ? "succeeded" : "failed";
}

}  // namespace

Result<RunningCommands::Flag> RunningCommands::start(const std::string& id) {
  if (id.empty() || id.size() > kCommandIdMax) return fail(not_started("некорректный идентификатор команды"));
  std::lock_guard lock(mutex_);
  // An early stop is used up by the start it refuses, so a later start with the same id is not
  // blocked by it.
  if (auto early = std::find(early_.begin(), early_.end(), id); early != early_.end()) {
    early_.erase(early);
    return fail(not_started("команда остановлена до запуска"));
  }
  if (running_.contains(id)) return fail(not_started("команда с этим идентификатором уже выполняется"));
  // The map and the caller share ownership, so the flag outlives the map entry that finish erases.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running_.emplace(id, flag);
  return flag;
}

void RunningCommands::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

void RunningCommands::cancel(const std::string& id) {
  if (id.empty() || id.size() > kCommandIdMax) return;
  std::lock_guard lock(mutex_);
  if (auto found = running_.find(id); found != running_.end()) {
    // This only raises the flag; the entry stays until the run ends and finish removes it.
    found->second->store(true);
    return;
  }
  if (std::find(early_.begin(), early_.end(), id) != early_.end()) return;
  // Use a fresh id for each run: a stop that arrives after finish is also kept here and turns down
  // the next start with that id.
  early_.push_back(id);
  // The 65th waiting stop pushes out the oldest, which keeps the queue bounded.
  if (early_.size() > kEarlyStopsKept) early_.pop_front();
}

Result<Json> run_project_command(agent_command_access::AgentCommandAccessState& permits, const platform::Caller& caller,
                                 std::string_view folder, std::string_view command,
                                 std::optional<std::uint64_t> timeout_secs, const std::optional<std::string>& permit,
                                 const agent_command_sandbox::IsolationSettings& isolation, RunningCommands* running,
                                 const std::optional<std::string>& command_id) {
  if (auto checked = agent_command_access::require_main_local_webview(caller); !checked)
    return fail(not_started(checked.error().message));
  // From here on the redeemed request, not the raw arguments, supplies the command and its time
  // limit.
  auto request = agent_command_access::consume_command_permit(permits, permit, folder, command, timeout_secs);
  if (!request) return fail(not_started(request.error().message));
  RunningCommands::Flag stop;
  // A refused start returns before the guard below exists, so a duplicate id cannot remove the
  // entry of the run that already holds it.
  if (running && command_id) stop = VQ_TRY(running->start(*command_id));
  // Frees the id on every way out after registration, including a failed preparation. Without a
  // registered flag its pointer is null and it does nothing.
  struct Finish {
    RunningCommands* running;
    const std::optional<std::string>& id;
    ~Finish() {
      if (running && id) running->finish(*id);
    }
  } finish{stop ? running : nullptr, command_id};
  auto isolated = agent_command_sandbox::prepare_command_isolation(*request, std::nullopt, isolation);
  if (!isolated) return fail(not_started(isolated.error().message));
  Json sandbox = agent_command_sandbox::command_sandbox_profile(*isolated);
  // With no command id the flag pointer is null, and the run cannot be cancelled from the page.
  auto run = agent_command_sandbox::run_isolated(*isolated, std::chrono::seconds(request->timeout_secs),
                                                 kRunCommandOutputLimit, stop.get());
  // Comes before the result is tested, so the isolation is ended after a failed run too.
  agent_command_sandbox::end_isolation(*isolated);
  // The isolation was entered, so whether the command did anything cannot be said.
  if (!run) return fail("command_effect_unknown: " + run.error().message);
  // "outputBytes" counts the raw captured bytes, which can differ from the length of "output"
  // after its conversion to UTF-8.
  return Json{{"command", request->command},
              {"exit_code", run->exit_code ? Json(*run->exit_code) : Json(nullptr)},
              {"timed_out", run->timed_out},
              {"cancelled", run->cancelled},
              {"seconds", run->seconds},
              {"output", lossy_utf8(run->output)},
              {"outputBytes", run->output.size()},
              {"outputLimit", kRunCommandOutputLimit},
              {"outputTruncated", run->output_truncated},
              {"state", final_state(*run)},
              {"limitReason", run->limit_reason.empty() ? Json(nullptr) : Json(run->limit_reason)},
              {"jobId", nullptr},
              {"sandbox", sandbox},
              // how memory and processes were bounded: the command as a whole, or each process
              {"limits", isolated->limits}};
}

void register_run_command(commands::CommandTable& table) {
  table.on("project_run_command", [](commands::Call& c) {
    return run_project_command(c.state<agent_command_access::AgentCommandAccessState>(), c.caller(), c.text("path"),
                               c.text("command"), c.opt_u64("timeoutSecs"), c.opt_text("permit"), {},
                               &c.state<RunningCommands>(), c.opt_text("commandId"));
  });
  // The reply is null whether or not a run was found; the stop itself shows in the result of the
  // run command.
  table.on("project_cancel_command", [](commands::Call& c) -> Result<Json> {
    if (auto checked = agent_command_access::require_main_local_webview(c.caller()); !checked)
      return fail(checked.error().message);
    c.state<RunningCommands>().cancel(c.text("commandId"));
    return Json(nullptr);
  });
}

}  // namespace velquin::project_commands
