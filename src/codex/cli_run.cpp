/*
 * Runs the Codex CLI once and collects its output and exit code within one time limit. Both pipes
 * are read to their end first and the exit is awaited afterwards against the same deadline, so
 * time spent reading is taken from the wait. A nonzero exit code is still a result; only a failed
 * spawn or a missed deadline is an error.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "codex/internal.h"
#include "lib/shell/env/env.h"

namespace velquin::codex::detail {

namespace {

// An empty or non-numeric code makes std::stoi throw, and the error's own message is used instead.
std::string spawn_error_text(const Error& e) {
  try {
    return os_error(std::stoi(e.code));
  } catch (const std::exception&) {
    return e.message;
  }
}

// Reads both pipes until both end or the deadline passes; false on the deadline.
bool drain(platform::ChildProcess& child, CliRun& run, std::chrono::steady_clock::time_point deadline) {
  // Pointers to the child's own fields, so a pipe closed here reads as -1 there too and is not
  // closed a second time.
  int* fds[2] = {&child.stdout_fd, &child.stderr_fd};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[8192];
  while (child.stdout_fd >= 0 || child.stderr_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll ignores negative descriptors, so a pipe that has already ended can stay in the array.
    pollfd p[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(*fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the pipe ended and a negative value that it failed; either way it is closed and
      // set to -1 below.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      ::close(std::exchange(*fds[i], -1));
    }
  }
  return true;
}

// The exit status once the child ends before the deadline; none when it is still running then.
std::optional<int> wait_until(platform::ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto status = platform::try_wait_child(child);
    if (!status) return -1;
    if (*status) return **status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Result<CliRun> run_cli(const fs::path& binary, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  platform::SpawnSpec spec = shell::hidden_command_os(binary);
  spec.args = args;
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) return fail(spawn_error_text(child.error()));
  CliRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> code;
  // Reading comes before waiting: a child with more output than a pipe holds would block on its
  // write and never exit.
  if (drain(*child, run, deadline)) code = wait_until(*child, deadline);
  platform::close_child_pipes(*child);
  if (!code) {
    // It, or a child it left holding the pipes, still runs: end the whole tree.
    shell::kill_process_tree(*child);
    return fail(fmt::format("нет ответа за {} мс", limit.count()));
  }
  run.code = *code;
  return run;
}

}  // namespace velquin::codex::detail
