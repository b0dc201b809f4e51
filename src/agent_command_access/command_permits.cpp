#include <algorithm>
#include <chrono>

#include "agent_command_access/agent_command_access.h"

namespace velquin::agent_command_access {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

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
  std::string cmd = trimmed(command);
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

}  // namespace velquin::agent_command_access
