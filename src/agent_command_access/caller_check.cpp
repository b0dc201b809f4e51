/*
 * Checks that a call comes from the main window's own page, and redeems command permits for
 * callers that hold only the shell by fetching the managed state from it.
 */
#include "agent_command_access/agent_command_access.h"

namespace velquin::agent_command_access {

Status require_main_local_webview(const platform::Caller& caller) {
  // Tested first, so that an unidentified caller gets its own message.
  if (!caller.known) return fail("Kernel caller unavailable");
  if (caller.window_label != "main" || !caller.local_page) return fail("Kernel is available only to the main local webview");
  return {};
}

Result<CommandRequest> consume_command_permit(platform::Shell& shell, const std::optional<std::string>& permit,
                                              std::string_view path, std::string_view command,
                                              std::optional<std::uint64_t> timeout_secs) {
  return consume_command_permit(shell.states().get<AgentCommandAccessState>(), permit, path, command, timeout_secs);
}

}  // namespace velquin::agent_command_access
