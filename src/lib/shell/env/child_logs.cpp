/*
 * Copies a child's output pipes into a log file on detached threads, one for each open pipe. The
 * threads share a counter of live streams with the LogPumps handle, which lets a caller wait for
 * the last output without joining them.
 */
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/shell/env/env.h"

namespace velquin::shell {

// Held through shared_ptr by the handle and the pumps, so a detached thread can still count itself
// out after the handle is gone.
struct LogPumps::Open {
  std::mutex mu;
  std::condition_variable ended;
  int streams = 0;
};

namespace {

void log_pump(fs::path log, int fd, std::shared_ptr<LogPumps::Open> open) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    append_to_file(log, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::lock_guard lock(open->mu);
  --open->streams;
  open->ended.notify_all();
}

}  // namespace

void append_to_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// With no streams open, for instance when the child had no pipes, this returns true at once.
bool LogPumps::drained_within(std::chrono::milliseconds limit) const {
  std::unique_lock lock(open_->mu);
  return open_->ended.wait_for(lock, limit, [&] { return open_->streams == 0; });
}

LogPumps pump_output_to_log(platform::ChildProcess& child, const fs::path& log) {
  auto open = std::make_shared<LogPumps::Open>();
  for (int* fd : {&child.stdout_fd, &child.stderr_fd}) {
    if (*fd < 0) continue;
    {
      std::lock_guard lock(open->mu);
      // Counted before the thread exists; otherwise drained_within could see zero while a pump was
      // still starting.
      ++open->streams;
    }
    // Ownership of the descriptor moves to the thread, which closes it; the -1 left in the child
    // stops later clean-up from closing the same number twice.
    std::thread(log_pump, log, std::exchange(*fd, -1), open).detach();
  }
  return LogPumps(std::move(open));
}

}  // namespace velquin::shell
