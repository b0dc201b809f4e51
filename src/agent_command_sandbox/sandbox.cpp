#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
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

// System folders a build reads; nothing under /home, /root, /run, /var or /tmp of the host.
constexpr std::string_view kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt"};
// Files and folders of /etc that hold secrets or host credentials.
constexpr std::string_view kEtcSecretFiles[] = {"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-",
                                                "/etc/sudoers", "/etc/machine-id"};
constexpr std::string_view kEtcSecretFolders[] = {"/etc/ssh", "/etc/ssl/private", "/etc/sudoers.d", "/etc/NetworkManager",
                                                  "/etc/wireguard", "/etc/docker", "/etc/containers"};
// Inside the isolation HOME is an empty tmpfs of its own.
constexpr std::string_view kIsolatedHome = "/home/sandbox";
constexpr std::string_view kIsolatedPath = "/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin:/bin:/sbin";

void add(std::vector<std::string>& args, std::initializer_list<std::string_view> more) {
  for (auto a : more) args.emplace_back(a);
}

void add_system_folders(std::vector<std::string>& args) {
  for (std::string_view folder : kSystemFolders) {
    std::error_code ec;
    fs::path path{std::string(folder)};
    auto status = fs::symlink_status(path, ec);
    if (ec) continue;
    if (fs::is_symlink(status)) {
      fs::path target = fs::read_symlink(path, ec);
      if (!ec) add(args, {"--symlink", target.string(), folder});
    } else if (fs::is_directory(status)) {
      add(args, {"--ro-bind", folder, folder});
    }
  }
  add(args, {"--ro-bind", "/etc", "/etc"});
  for (std::string_view file : kEtcSecretFiles) {
    std::error_code ec;
    if (fs::exists(fs::path(std::string(file)), ec)) add(args, {"--ro-bind", "/dev/null", file});
  }
  for (std::string_view folder : kEtcSecretFolders) {
    std::error_code ec;
    if (fs::is_directory(fs::path(std::string(folder)), ec)) add(args, {"--tmpfs", folder, "--remount-ro", folder});
  }
}

// Hooks and configuration run code in the user's own later git commands, so the command may
// read them but not change them. A missing hooks folder is made first so that none can appear,
// and .git is bound onto itself so that, as a mount point, it cannot be renamed and replaced.
void protect_git_metadata(std::vector<std::string>& args, const fs::path& project) {
  std::error_code ec;
  fs::path git = project / ".git";
  if (!fs::is_directory(fs::symlink_status(git, ec))) return;
  fs::path hooks = git / "hooks", config = git / "config";
  if (!fs::exists(fs::symlink_status(hooks, ec))) fs::create_directory(hooks, ec);
  add(args, {"--bind", git.string(), git.string()});
  for (const fs::path& path : {hooks, config}) {
    auto status = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(status)) continue;
    add(args, {"--ro-bind", path.string(), path.string()});
  }
}

std::vector<std::string> bwrap_args(const fs::path& project, const fs::path& scratch, const std::string& command) {
  std::string s = scratch.string(), p = project.string();
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-all", "--cap-drop", "ALL"};
  add_system_folders(args);
  add(args, {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", kIsolatedHome});
  add(args, {"--bind", s, s, "--bind", p, p});
  protect_git_metadata(args, project);
  add(args, {"--clearenv", "--setenv", "PATH", kIsolatedPath, "--setenv", "HOME", kIsolatedHome, "--setenv", "TMPDIR", s,
             "--setenv", "LANG", "C.UTF-8", "--chdir", p, "--", "/bin/sh", "-c", command});
  return args;
}

// bwrap is present on many systems where the kernel or a policy forbids the namespaces it needs.
bool probe_sandbox(const std::string& bwrap) {
  platform::SpawnSpec probe = shell::hidden_command(bwrap);
  probe.args = {"--die-with-parent", "--unshare-all"};
  add_system_folders(probe.args);
  add(probe.args, {"--", "/bin/true"});
  probe.env = std::vector<std::pair<std::string, std::string>>{};
  probe.in = probe.out = probe.err = platform::Stdio::Null;
  auto child = platform::spawn_process(probe);
  return child && platform::wait_child(*child) == 0;
}

// Whether namespaces can be made does not change while the process runs, so a probe that
// worked is not repeated for each command; one that failed is, since the failure may be passing.
bool sandbox_works(const std::string& bwrap) {
  static Guarded<std::set<std::string>> working;
  {
    auto known = working.lock();
    if (!known.poisoned() && known->contains(bwrap)) return true;
  }
  if (!probe_sandbox(bwrap)) return false;
  auto known = working.lock();
  if (!known.poisoned()) known->insert(bwrap);
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits up to `limit` for the child to end: on its pidfd, which wakes at the exit itself; where
// the kernel has none, in short sleeps.
void wait_for_end(int pidfd, std::chrono::milliseconds limit) {
  if (pidfd < 0) {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(10)));
    return;
  }
  pollfd fd{pidfd, POLLIN, 0};
  (void)::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
}

}  // namespace

Result<IsolatedCommand> prepare_command_isolation(const agent_command_access::CommandRequest& request,
                                                  std::optional<std::uint16_t> loopback_port,
                                                  const IsolationSettings& settings) {
  // The whole file system would be handed over writable.
  if (fs::path(request.path).relative_path().empty()) return fail(std::string(kIsolationRefused));
  if (!sandbox_works(settings.bwrap)) return fail(std::string(kIsolationRefused));
  fs::path scratch = VQ_TRY(make_scratch(settings));
  IsolatedCommand isolated{std::string(kBubblewrap), loopback_port, scratch, fs::path(request.path), {}};
  isolated.spawn = shell::hidden_command(settings.bwrap);
  // bwrap itself gets no more of this process's environment than the command does.
  isolated.spawn.env = std::vector<std::pair<std::string, std::string>>{};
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
                                 std::size_t output_limit, const std::atomic<bool>* cancel) {
  auto started = std::chrono::steady_clock::now();
  platform::ChildProcess child = VQ_TRY(platform::spawn_process(command.spawn));
  IsolatedRun run;
  auto deadline = started + timeout;
  auto stopped = [&] {
    if (cancel && cancel->load()) run.cancelled = true;
    else if (std::chrono::steady_clock::now() >= deadline) run.timed_out = true;
    return run.cancelled || run.timed_out;
  };
  // A stop is noticed within this wait even while the command prints nothing.
  const std::int64_t wait_ms = cancel ? 100 : 1000;
  char buf[65536];
  while ((child.stdout_fd >= 0 || child.stderr_fd >= 0) && !stopped()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2];
    int n = 0;
    if (child.stdout_fd >= 0) fds[n++] = {child.stdout_fd, POLLIN, 0};
    if (child.stderr_fd >= 0) fds[n++] = {child.stderr_fd, POLLIN, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait_ms)));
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
      if (static_cast<std::size_t>(r) > room) run.output_truncated = true;
      run.output.append(buf, std::min(room, static_cast<std::size_t>(r)));
    }
  }
  close_fd(child.stdout_fd);
  close_fd(child.stderr_fd);
  // The pipes can close long before the command ends, so the time limit and the stop still hold here.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  while (!run.timed_out && !run.cancelled) {
    auto ended = platform::try_wait_child(child);
    if (!ended) break;
    if (*ended) {
      run.exit_code = **ended;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!stopped()) wait_for_end(pidfd, std::clamp<std::chrono::milliseconds>(left, {}, std::chrono::milliseconds(wait_ms)));
  }
  close_fd(pidfd);
  if (run.timed_out || run.cancelled) shell::kill_process_tree(child);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

}  // namespace velquin::agent_command_sandbox
