/*
 * Issues and redeems one-time permits that tie a shell command to its folder and time limit.
 * authorize_command checks the request and stores the checked form under a random token;
 * consume_command_permit takes that token out, checks the new request in the same way and compares
 * the two. Both sides must go through validate_command_request, since the comparison relies on
 * both being normalised alike.
 */
#include <algorithm>

#include "agent_command_access/agent_command_access.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::agent_command_access {

namespace {

using one_time_permits::Refusal;

// A token never issued and one already used share the closing text, so the answer doesn't tell
// them apart.
std::string refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::unavailable: return "разрешение команды недоступно";
    case Refusal::full: return "слишком много ожидающих разрешений команд";
    case Refusal::taken: break;  // a fresh token is drawn instead
    case Refusal::missing: break;
    case Refusal::expired: return "разрешение команды истекло: подтвердите команду снова";
  }
  return "разрешение команды отсутствует или уже использовано";
}

}  // namespace

Result<CommandRequest> validate_command_request(std::string_view path, std::string_view command,
                                                std::optional<std::uint64_t> timeout_secs) {
  fs::path folder{std::string(path)};
  if (!folder.is_absolute()) return fail("путь к проекту должен быть абсолютным");
  std::error_code ec;
  // Resolves links and ".." parts, so two spellings of one folder compare equal later, and the
  // folder check below judges the real target.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return fail("папка проекта не найдена");
  // The home folder or a system folder would hand the command everything in it, keys included.
  VQ_TRY_STATUS(shell::check_project_folder(canonical));
  // Trimmed before the size test, so a command of blanks alone counts as empty. The limit is in
  // bytes: Cyrillic letters in UTF-8 take two each.
  std::string cmd = trim_unicode(command);
  if (cmd.empty() || cmd.size() > 131072 || cmd.find('\0') != std::string::npos)
    return fail("пустая или слишком длинная команда");
  // A time limit out of range is moved to the nearest bound, not refused: 2 becomes 5, 5000
  // becomes 900, and none becomes 120.
  return CommandRequest{canonical.string(), cmd, std::clamp<std::uint64_t>(timeout_secs.value_or(120), 5, 900)};
}

Result<CommandRequest> consume_command_permit(AgentCommandAccessState& state, const std::optional<std::string>& permit,
                                              std::string_view path, std::string_view command,
                                              std::optional<std::uint64_t> timeout_secs) {
  if (!permit || permit->empty())
    return fail("команда не запущена: требуется отдельное подтверждение доступа к системной оболочке");
  // Redeeming comes before the request is checked, so a call that fails below has still spent its
  // permit and needs a new confirmation.
  auto redeemed = state.permits.redeem(*permit);
  if (!redeemed) return fail(refusal_text(redeemed.error()));
  const CommandPermit& stored = *redeemed;
  CommandRequest checked = VQ_TRY(validate_command_request(path, command, timeout_secs));
  // Compares normalised values: a permit issued for 1000 seconds matches a request for 900, as
  // both were stored or checked as 900.
  if (checked.timeout_secs != stored.timeout_secs || fs::path(checked.path) != fs::path(stored.path) ||
      checked.command != stored.command)
    return fail("команда или папка изменились: подтвердите команду снова");
  return CommandRequest{stored.path, stored.command, stored.timeout_secs};
}

Result<std::string> authorize_command(AgentCommandAccessState& state, std::string_view path, std::string_view command,
                                      std::optional<std::uint64_t> timeout_secs) {
  CommandRequest checked = VQ_TRY(validate_command_request(path, command, timeout_secs));
  CommandPermit request{checked.path, checked.command, checked.timeout_secs};
  // Only a token already in use leads to another draw; a full store, or any other refusal, ends
  // the loop with an error.
  while (true) {
    std::string permit = base64url_encode(VQ_TRY(random_bytes(32)));
    auto issued = state.permits.issue(permit, request, state.permit_lifetime);
    if (issued) return permit;
    if (issued.error() != Refusal::taken) return fail(refusal_text(issued.error()));
  }
}

Result<Json> project_authorize_command(AgentCommandAccessState& state, const platform::Caller& caller,
                                       std::string_view path, std::string_view command,
                                       std::optional<std::uint64_t> timeout_secs) {
  // The caller is checked first, so a refused one never takes up a place among the pending
  // permits.
  VQ_TRY_STATUS(require_main_local_webview(caller));
  return Json(VQ_TRY(authorize_command(state, path, command, timeout_secs)));
}

void register_command_access_commands(commands::CommandTable& table) {
  table.on("project_authorize_command", [](commands::Call& c) {
    return project_authorize_command(c.state<AgentCommandAccessState>(), c.caller(), c.text("path"), c.text("command"),
                                     c.opt_u64("timeoutSecs"));
  });
}

}  // namespace velquin::agent_command_access
