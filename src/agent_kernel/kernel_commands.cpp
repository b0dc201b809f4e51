#include "agent_command_access/agent_command_access.h"
#include "agent_kernel/agent_kernel.h"

namespace velquin::agent_kernel {

namespace {

// What the host hears of an answered command (its `command_answered`): a Start that handed over its
// first step answers {run, work}, and the run it made is what the host is told of, as for any Start.
const Json& answered_value(const Json& command, const Json& reply) {
  if (!reply.is_object() || command.value("command", "") != "Start") return reply;
  auto run = reply.find("run");
  return run != reply.end() && run->is_object() ? *run : reply;
}

}  // namespace

Result<Json> agent_kernel_request(AgentKernelState& state, const platform::Caller& caller, Json payload,
                                  const WindowVisible& visible, Json* spent) {
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  // the text the size check measured is the one sent, not written out once more
  std::string text = VQ_TRY(checked_kernel_command_text(payload));
  if (payload["command"] == "Work") {
    payload["uiAvailable"] = visible ? visible(caller) : false;
    text = encode_kernel_json(payload);
  }
  if (state.host.command_forwarded) state.host.command_forwarded(payload);
  auto installation = VQ_TRY(resolve_kernel_installation(state.host));
  auto data = state.host.app_data_dir ? state.host.app_data_dir() : fail("no data folder");
  if (!data) return fail("Kernel data unavailable");
  fs::path private_dir = *data / "agent-kernel-v1";
  auto failed_starts = state.host.health ? state.host.health->failures() : 0;
  {
    auto lock = state.supervisor->lock();
    if (lock.poisoned()) return fail("Kernel supervisor unavailable");
    if (!lock->supervisor_started) {
      lock->supervisor_started = true;
      spawn_kernel_supervisor_thread(state.supervisor, installation, private_dir, state.host);
    }
  }
  KernelRequestContext context{installation, private_dir, std::move(payload), std::move(text), failed_starts};
  Result<Json> reply = fail("Kernel request worker stopped");
  try {
    reply = kernel_request_blocking_task(context, state.host, state.supervisor);
  } catch (const std::exception&) {
    return fail("Kernel request worker stopped");
  }
  if (reply && state.host.command_answered) state.host.command_answered(context.command, answered_value(context.command, *reply));
  if (spent) *spent = std::move(context.command);
  return reply;
}

Result<Json> kernel_status(const KernelHost& host, const platform::Caller& caller) {
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  auto found = resolve_kernel_installation(host);
  if (!found) return Json{{"available", false}, {"engine", kKernelEngine}, {"reason", found.error().message}};
  // Installed is not enough: a service that failed to start, or stopped taking commands, is not
  // available until a start succeeds again.
  if (auto failure = host.health ? host.health->failure() : std::nullopt)
    return Json{{"available", false}, {"engine", kKernelEngine}, {"reason", *failure}};
  return Json{{"available", true}, {"background", true}, {"engine", kKernelEngine}, {"protocolVersion", kKernelProtocolVersion}};
}

Result<Json> agent_kernel_request_of(commands::Call& c, Json payload) {
  auto& shell = c.shell();
  WindowVisible visible = [&shell](const platform::Caller& caller) {
    auto shown = shell.window_is_visible(caller.window_label);
    return shown && *shown;
  };
  Json spent;
  auto reply = agent_kernel_request(c.state<AgentKernelState>(), c.caller(), std::move(payload), visible, &spent);
  if (spent.is_structured()) shell.runtime().spawn([tree = std::move(spent)]() mutable { tree = Json(); });
  return reply;
}

void register_agent_kernel_commands(commands::CommandTable& table) {
  table.on("agent_kernel_request", [](commands::Call& c) -> Result<Json> { return agent_kernel_request_of(c, c.take_json("payload")); });
  table.on("agent_kernel_status", [](commands::Call& c) -> Result<Json> {
    return kernel_status(c.state<AgentKernelState>().host, c.caller());
  });
  table.on("agent_kernel_diagnostics", [](commands::Call& c) -> Result<Json> {
    return append_model_step_record(c.state<AgentKernelState>().step_log, c.caller(), c.json("record"));
  });
}

}  // namespace velquin::agent_kernel
