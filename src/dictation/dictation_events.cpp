/*
 * Sends dictation events to the page and appends to the bridge log. Status and error messages both
 * go out through emit_dictation_event, and an error is logged first.
 */
#include <fcntl.h>
#include <unistd.h>

#include "dictation/dictation.h"
#include "lib/shell/env/env.h"

namespace velquin::dictation {

void emit_dictation_event(platform::Shell& shell, const Json& payload) {
  shell.emit("dictation-event", payload);
  shell.emit("dictation://event", payload);
}

void emit_dictation_status(platform::Shell& shell, std::string_view state) {
  emit_dictation_event(shell, Json{{"type", "status"}, {"state", state}});
}

void emit_dictation_error(platform::Shell& shell, std::string_view message) {
  dictation_bridge_log(fmt::format("error: {}", message));
  emit_dictation_event(shell, Json{{"type", "error"}, {"message", message}});
}

void dictation_bridge_log(std::string_view entry, std::uintmax_t rotate_above) {
  fs::path path = shell::local_logs_dir("velquin-dictation-bridge.log");
  // A log that would only ever grow is moved aside once, as the other logs are.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size is checked before the write, so the file can stay above the limit until the next
  // call. A missing file sets ec and skips the move, an older ".1" is replaced, and after a failed
  // move the entry goes into the old file.
  if (!ec && size > rotate_above) fs::rename(path, fs::path(path.native() + ".1"), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)write_fully(fd, fmt::format("[{}] {}\n", std::max<std::int64_t>(unix_seconds(), 0), entry));
  ::close(fd);
}

std::string quoted_device(const std::optional<std::string>& device_id) {
  if (!device_id) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *device_id) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

}  // namespace velquin::dictation
