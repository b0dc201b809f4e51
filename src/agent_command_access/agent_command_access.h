// One-time permits for shell commands and the command isolation agents' commands pass.
#pragma once

#include <map>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "one_time_permits/one_time_permits.h"
#include "platform/platform.h"

namespace velquin::agent_command_access {

struct CommandPermit {
  std::string path;
  std::string command;
  std::uint64_t timeout_secs = 0;
};

inline constexpr std::size_t kMaxPendingPermits = 64;

struct AgentCommandAccessState {
  explicit AgentCommandAccessState(one_time_permits::Clock clock = one_time_permits::steady_clock())
      : permits(kMaxPendingPermits, std::move(clock)) {}

  one_time_permits::PermitStore<CommandPermit> permits;
  // How long an issued permit can be redeemed.
  std::chrono::milliseconds permit_lifetime{90000};
};

}  // namespace velquin::agent_command_access

namespace velquin::agent_command_access {

// A shell-command request as permits are issued for it.
struct CommandRequest {
  std::string path;  // the canonical project folder
  std::string command;  // trimmed
  std::uint64_t timeout_secs = 120;
};

// Checks a request: an existing absolute folder that may be a project (not a file-system root,
// the home folder or a system folder), a command of 1 to 131072 bytes without NUL,
// a timeout of 5 to 900 seconds (120 when absent).
Result<CommandRequest> validate_command_request(std::string_view path, std::string_view command,
                                                std::optional<std::uint64_t> timeout_secs);

// Redeems a one-time permit for exactly this request; the permit is used up whatever follows.
Result<CommandRequest> consume_command_permit(AgentCommandAccessState& state, const std::optional<std::string>& permit,
                                              std::string_view path, std::string_view command,
                                              std::optional<std::uint64_t> timeout_secs);

// The same, with the shell's managed access state.
Result<CommandRequest> consume_command_permit(platform::Shell& shell, const std::optional<std::string>& permit,
                                              std::string_view path, std::string_view command,
                                              std::optional<std::uint64_t> timeout_secs);

// Issues a one-time permit (43 characters of URL-safe Base64) for a checked request.
Result<std::string> authorize_command(AgentCommandAccessState& state, std::string_view path, std::string_view command,
                                      std::optional<std::uint64_t> timeout_secs);
// The command: the caller must be the main window's own page.
Result<Json> project_authorize_command(AgentCommandAccessState& state, const platform::Caller& caller,
                                       std::string_view path, std::string_view command,
                                       std::optional<std::uint64_t> timeout_secs);

void register_command_access_commands(commands::CommandTable& table);

// The calling view must be the window "main" showing the application's own page.
// Fails with "Kernel caller unavailable" or "Kernel is available only to the main local webview".
Status require_main_local_webview(const platform::Caller& caller);

}  // namespace velquin::agent_command_access
