#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/shell/env/env.h"

namespace velquin::agent_command_sandbox {

namespace {

Result<fs::path> make_scratch(const IsolationSettings& settings) {
  std::error_code ec;
  fs::path parent = settings.scratch_parent.empty() ? fs::temp_directory_path(ec) : settings.scratch_parent;
  if (ec) return fail(std::string(kIsolationRefused));
  std::string pattern = (parent / "velquin-command-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string(kIsolationRefused));
  return fs::path(pattern);
}

std::vector<std::string> bwrap_args(const fs::path& project, const fs::path& scratch, const std::string& command) {
  std::string s = scratch.string(), p = project.string();
  return {"--die-with-parent", "--new-session", "--unshare-all", "--ro-bind", "/", "/", "--dev", "/dev",
          "--proc", "/proc", "--tmpfs", "/tmp", "--bind", s, s, "--bind", p, p, "--clearenv",
          "--setenv", "PATH", shell::apply_child_defaults(), "--setenv", "HOME", s, "--setenv", "TMPDIR", s,
          "--setenv", "LANG", "C.UTF-8", "--chdir", p, "--", "/bin/sh", "-c", command};
}

// bwrap is present on many systems where the kernel or a policy forbids the namespaces it needs.
bool sandbox_works(const std::string& bwrap) {
  platform::SpawnSpec probe = shell::hidden_command(bwrap);
  probe.args = {"--die-with-parent", "--unshare-all", "--ro-bind", "/", "/", "--", "/bin/true"};
  probe.in = probe.out = probe.err = platform::Stdio::Null;
  auto child = platform::spawn_process(probe);
  return child && platform::wait_child(*child) == 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<IsolatedCommand> prepare_command_isolation(const agent_command_access::CommandRequest& request,
                                                  std::optional<std::uint16_t> loopback_port,
                                                  const IsolationSettings& settings) {
  // A listener reachable from outside its network namespace is not built: refuse rather than
  // hand the command the host's network.
  if (loopback_port) return fail(std::string(kIsolationRefused));
  if (!sandbox_works(settings.bwrap)) return fail(std::string(kIsolationRefused));
  fs::path scratch = VQ_TRY(make_scratch(settings));
  IsolatedCommand isolated{std::string(kBubblewrap), loopback_port, scratch, fs::path(request.path), {}};
  isolated.spawn = shell::hidden_command(settings.bwrap);
  isolated.spawn.args = bwrap_args(isolated.project, scratch, request.command);
  isolated.spawn.in = platform::Stdio::Null;
  isolated.spawn.out = platform::Stdio::Pipe;
  isolated.spawn.err = platform::Stdio::Pipe;
  return isolated;
}

Json command_sandbox_profile(const IsolatedCommand& command) {
  return Json{{"version", 1},
              {"backend", command.backend},
              {"network", command.loopback_port ? "loopback-listener" : "disabled"},
              {"loopbackPort", command.loopback_port ? Json(*command.loopback_port) : Json(nullptr)},
              {"write_scope", "project-and-private-scratch"},
              {"environment", "clean"},
              {"descendant_cleanup", command.backend == kBubblewrap ? "pid-namespace" : "process-group"}};
}

Json command_process_scope(const IsolatedCommand& command) {
  return Json{{"version", 1}, {"scratch", command.scratch.string()}, {"project", command.project.string()}};
}

void discard_scratch(const IsolatedCommand& command) {
  std::error_code ec;
  fs::remove_all(command.scratch, ec);
}

Result<IsolatedRun> run_isolated(const IsolatedCommand& command, std::chrono::milliseconds timeout,
                                 std::size_t output_limit) {
  auto started = std::chrono::steady_clock::now();
  platform::ChildProcess child = VQ_TRY(platform::spawn_process(command.spawn));
  IsolatedRun run;
  auto deadline = started + timeout;
  char buf[65536];
  while (child.stdout_fd >= 0 || child.stderr_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (child.stdout_fd >= 0) fds[n++] = {child.stdout_fd, POLLIN, 0};
    if (child.stderr_fd >= 0) fds[n++] = {child.stderr_fd, POLLIN, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close_fd(fds[i].fd == child.stdout_fd ? child.stdout_fd : child.stderr_fd);
        continue;
      }
      std::size_t room = output_limit > run.output.size() ? output_limit - run.output.size() : 0;
      run.output.append(buf, std::min(room, static_cast<std::size_t>(r)));
    }
  }
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
  // The pipes can close long before the command ends, so the time limit still holds here.
  while (!run.timed_out) {
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      child.pid = -1;
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) run.timed_out = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (run.timed_out) shell::kill_process_tree(child);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

}  // namespace velquin::agent_command_sandbox
