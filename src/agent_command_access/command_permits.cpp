#include <algorithm>
#include <chrono>

#include "agent_command_access/agent_command_access.h"
#include "lib/shell/shell.h"

namespace velquin::agent_command_access {

namespace {

void prune_expired_permits(std::map<std::string, CommandPermit>& permits, std::int64_t now) {
  std::erase_if(permits, [now](const auto& kv) { return kv.second.expires_ms <= now; });
}

}  // namespace

std::int64_t permit_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Result<CommandRequest> validate_command_request(std::string_view path, std::string_view command,
                                                std::optional<std::uint64_t> timeout_secs) {
  fs::path folder{std::string(path)};
  if (!folder.is_absolute()) return fail("путь к проекту должен быть абсолютным");
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return fail("папка проекта не найдена");
  std::string cmd = shell::trim_unicode(command);
  if (cmd.empty() || cmd.size() > 131072 || cmd.find('\0') != std::string::npos)
    return fail("пустая или слишком длинная команда");
  return CommandRequest{canonical.string(), cmd, std::clamp<std::uint64_t>(timeout_secs.value_or(120), 5, 900)};
}

Result<CommandRequest> consume_command_permit(AgentCommandAccessState& state, const std::optional<std::string>& permit,
                                              std::string_view path, std::string_view command,
                                              std::optional<std::uint64_t> timeout_secs) {
  if (!permit || permit->empty())
    return fail("команда не запущена: требуется отдельное подтверждение доступа к системной оболочке");
  std::int64_t now = permit_clock_ms();
  auto lock = state.permits.lock();
  if (lock.poisoned()) return fail("разрешение команды недоступно");
  auto node = lock->extract(*permit);
  if (node.empty()) return fail("разрешение команды отсутствует или уже использовано");
  prune_expired_permits(*lock, now);
  const CommandPermit& stored = node.mapped();
  if (stored.expires_ms <= now) return fail("разрешение команды истекло: подтвердите команду снова");
  CommandRequest checked = VQ_TRY(validate_command_request(path, command, timeout_secs));
  if (checked.timeout_secs != stored.timeout_secs || fs::path(checked.path) != fs::path(stored.path) ||
      checked.command != stored.command)
    return fail("команда или папка изменились: подтвердите команду снова");
  return CommandRequest{stored.path, stored.command, stored.timeout_secs};
}

Result<std::string> authorize_command(AgentCommandAccessState& state, std::string_view path, std::string_view command,
                                      std::optional<std::uint64_t> timeout_secs) {
  CommandRequest checked = VQ_TRY(validate_command_request(path, command, timeout_secs));
  std::int64_t now = permit_clock_ms();
  auto lock = state.permits.lock();
  if (lock.poisoned()) return fail("разрешение команды недоступно");
  prune_expired_permits(*lock, now);
  if (lock->size() >= kMaxPendingPermits) return fail("слишком много ожидающих разрешений команд");
  std::string permit;
  do {
    auto bytes = VQ_TRY(random_bytes(32));
    permit = base64url_encode(bytes);
  } while (lock->contains(permit));
  (*lock)[permit] = CommandPermit{checked.path, checked.command, checked.timeout_secs, now + state.permit_lifetime.count()};
  return permit;
}

Result<Json> project_authorize_command(AgentCommandAccessState& state, const platform::Caller& caller,
                                       std::string_view path, std::string_view command,
                                       std::optional<std::uint64_t> timeout_secs) {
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
