/*
 * Connects the command table to the MCP client: handlers read and check a call's arguments, reach
 * the shared McpState, and turn the client's results into JSON or an error. Starting a child
 * server depends on a consent recorded earlier for the same launch, and the start, record and
 * query commands all build their digest through start_of and digest_of, so they agree on what was
 * allowed. Tool calls and cancellations also need a request context, and their failures carry a
 * structured error.
 */
#include "mcp/transport.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::mcp {

namespace {

Result<std::optional<McpBinding>> binding_arg(const commands::Call& call) {
  auto raw = call.opt_json("binding");
  // An absent and a null binding both succeed with an empty optional; only a binding that is
  // present but unreadable is an error.
  if (!raw || raw->is_null()) return std::optional<McpBinding>();
  auto binding = read_mcp_binding(*raw);
  if (!binding) return fail(invalid_args_text("binding", call.spec().name, binding.error().message));
  return std::optional<McpBinding>(std::move(*binding));
}

Result<McpRequestContext> context_arg(const commands::Call& call) {
  auto context = read_mcp_request_context(call.json("context"));
  if (!context) return fail(invalid_args_text("context", call.spec().name, context.error().message));
  return std::move(*context);
}

Result<Json> as_rejection(std::expected<Json, McpCommandError> outcome) {
  if (outcome) return std::move(*outcome);
  Error error(outcome.error().code, outcome.error().message);
  // The whole structured error travels in value, beside the plain code and message, so
  // as_rejection loses none of what mcp_command_error_json writes.
  error.value = mcp_command_error_json(outcome.error());
  return std::unexpected(std::move(error));
}

StdioStart start_of(const commands::Call& c) {
  // A missing id becomes empty text instead of an error, since the consent commands share this
  // reader and the launch digest does not cover the id.
  return StdioStart{c.opt_text("id").value_or(""), c.text("command"),      c.text_list("args"), c.opt_text_map("env"),
                    c.opt_text("cwd"),             c.opt_text("framing"), c.opt_u64("timeoutMs")};
}

std::string digest_of(const commands::Call& c, const StdioStart& start) {
  // Without secretEnv no variable counts as secret, so every environment value goes into the
  // digest. The same list must therefore come with the consent and with the start, or the digests
  // differ.
  return mcp_launch_digest(start, c.opt_text_list("secretEnv").value_or(std::vector<std::string>{}));
}

// A command runs only with the person's yes to exactly it.
Result<Json> start_server(commands::Call& c) {
  StdioStart start = start_of(c);
  auto& state = c.state<McpState>();
  // The digest is taken from the very StdioStart that is launched next, so what was checked is
  // what runs. It has to be computed before the move below empties start.
  if (!VQ_TRY(mcp_launch_consented(state.launch_consents, digest_of(c, start)))) return fail(std::string(kLaunchNotConsented));
  return mcp_start_stdio_server(state, std::move(start));
}

Result<Json> record_consent(commands::Call& c) {
  VQ_TRY_STATUS(mcp_record_launch_consent(c.state<McpState>().launch_consents, digest_of(c, start_of(c))));
  return Json(true);
}

Result<Json> consented(commands::Call& c) {
  return Json(VQ_TRY(mcp_launch_consented(c.state<McpState>().launch_consents, digest_of(c, start_of(c)))));
}

Result<Json> list_tools(commands::Call& c) {
  auto binding = VQ_TRY(binding_arg(c));
  auto tools = VQ_TRY(mcp_list_tools_checked(c.state<McpState>(), c.text("id"), binding));
  return Json(std::move(tools));
}

Result<Json> stop_server(commands::Call& c) {
  auto binding = VQ_TRY(binding_arg(c));
  VQ_TRY_STATUS(mcp_stop_server_checked(c.state<McpState>(), c.text("id"), binding));
  return Json(nullptr);
}

Result<Json> call_tool(commands::Call& c) {
  auto context = VQ_TRY(context_arg(c));
  // Arguments that were left out are passed on as JSON null, not as an empty object.
  Json arguments = c.opt_json("arguments").value_or(Json(nullptr));
  return as_rejection(mcp_call_tool_checked(c.state<McpState>(), c.text("id"), c.text("name"), std::move(arguments),
                                            context));
}

Result<Json> cancel_request(commands::Call& c) {
  auto context = VQ_TRY(context_arg(c));
  return as_rejection(mcp_cancel_operation(c.state<McpState>(), c.text("id"), context));
}

// A cancelled dialog answers null, never a path-like empty text.
Result<Json> choose_server_file(commands::Call& c) {
  platform::ChooserRequest request{platform::ChooserKind::OpenFile, "Выберите файл MCP-сервера", shell::home_dir(), {},
                                   c.caller().window_label};
  auto chosen = VQ_TRY(c.shell().choose_path(request));
  // Closing the dialog without a choice is a success with null; only a failing dialog takes the
  // error path above.
  if (!chosen) return Json(nullptr);
  return Json(lossy_utf8(chosen->native()));
}

}  // namespace

void register_mcp_commands(commands::CommandTable& table) {
  table.on("mcp_choose_server_file", choose_server_file);
  table.on("mcp_running_servers", [](commands::Call& call) -> Result<Json> {
    auto lock = call.state<McpState>().connections.lock();
    // A poisoned lock is reported as an error, so it cannot be mistaken for an empty list of
    // servers.
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    Json ids = Json::array();
    for (const auto& [id, conn] : *lock) ids.push_back(id);
    return ids;
  });
  table.on("mcp_start_server", start_server);
  table.on("mcp_launch_consent", record_consent);
  table.on("mcp_launch_consented", consented);
  table.on("mcp_start_http_server", [](commands::Call& c) -> Result<Json> {
    return mcp_start_http_connection(c.state<McpState>(), c.text("id"), c.text("url"), c.opt_text("bearer"),
                                     c.opt_u64("timeoutMs"));
  });
  table.on("mcp_list_tools", list_tools);
  table.on("mcp_stop_server", stop_server);
  table.on("mcp_call_tool", call_tool);
  table.on("mcp_cancel_request", cancel_request);
  register_mcp_oauth_commands(table);
}

}  // namespace velquin::mcp
