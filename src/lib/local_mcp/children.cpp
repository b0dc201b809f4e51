/*
 * Looks after a child process kept in a slot: hold_child stores it, held_child_alive polls it, and
 * pump_output_to_log sends its output to a file from detached threads. Once the child has ended,
 * the poll empties the slot and leaves the reason in last_error.
 */
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

void append_to_log(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void log_pump(fs::path log, int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    append_to_log(log, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

// Codes with the top bit set read better in hex: -1 arrives as 0xffffffff, while 1 stays decimal.
std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

void pump_output_to_log(platform::ChildProcess& child, const fs::path& log) {
  // The swap to -1 gives each descriptor to its thread, which closes it.
  for (int* fd : {&child.stdout_fd, &child.stderr_fd})
    if (*fd >= 0) std::thread(log_pump, log, std::exchange(*fd, -1)).detach();
}

// Returns the pid only while the child runs. Exit code 0 clears last_error, since the text stays
// empty.
std::optional<int> held_child_alive(shell::ChildSlot& slot, Guarded<std::string>& last_error, std::string_view prefix) {
  std::string text;
  {
    auto lock = slot.lock();
    if (lock.poisoned() || !lock->has_value()) return std::nullopt;
    platform::ChildProcess& child = **lock;
    auto exited = platform::try_wait_child(child);
    if (exited && !exited->has_value()) return child.pid;
    if (!exited) text = exited.error().message;
    else if (**exited != 0) text = std::string(prefix) + exit_status_text(static_cast<std::uint32_t>(**exited));
    platform::close_child_pipes(child);
    lock->reset();
  }
  auto lock = last_error.lock();
  if (!lock.poisoned()) *lock = std::move(text);
  return std::nullopt;
}

Status hold_child(shell::ChildSlot& slot, const platform::ChildProcess& child) {
  auto lock = slot.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  *lock = child;
  return {};
}

}  // namespace velquin::local_mcp
