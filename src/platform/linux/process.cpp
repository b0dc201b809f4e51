#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/listeners/listeners.h"
#include "platform/process/process.h"

extern char** environ;

namespace velquin::platform {

namespace {

struct ProcInfo {
  int pid;
  int ppid;
  int pgid;
  char state;
};

// Every process of the machine with its parent and group, from /proc/<pid>/stat.
std::vector<ProcInfo> list_processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold blanks and parentheses: parse after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    char state = 0;
    int ppid = 0, pgid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgid) != 3) continue;
    out.push_back({static_cast<int>(pid), ppid, pgid, state});
  }
  ::closedir(d);
  return out;
}

// The child, its descendants and the members of its process group that still run.
std::set<int> tree_of(int root, const std::set<int>& known) {
  auto procs = list_processes();
  std::set<int> tree = {root};
  for (int k : known) tree.insert(k);
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& p : procs) {
      if ((tree.contains(p.ppid) || p.pgid == root) && !tree.contains(p.pid)) {
        tree.insert(p.pid);
        grew = true;
      }
    }
  }
  std::set<int> alive;
  for (const auto& p : procs)
    if (tree.contains(p.pid) && p.state != 'Z' && p.state != 'X') alive.insert(p.pid);
  return alive;
}

void signal_all(int root, const std::set<int>& pids, int sig) {
  ::kill(-root, sig);
  for (int pid : pids) ::kill(pid, sig);
}

Status add_stdio(posix_spawn_file_actions_t& fa, Stdio mode, int target, int& parent_end, int pipe_fds[2]) {
  switch (mode) {
    case Stdio::Inherit: return {};
    case Stdio::Null:
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::Pipe:
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
      if (target == 0) {
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
        parent_end = pipe_fds[1];
      } else {
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], target);
        parent_end = pipe_fds[0];
      }
      return {};
  }
  return {};
}

std::vector<std::string> environment_strings(const SpawnSpec& spec) {
  std::vector<std::string> env_strings;
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) env_strings.push_back(k + "=" + v);
  } else {
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  }
  for (const auto& [k, v] : spec.env_overrides) {
    std::string prefix = k + "=";
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(prefix); });
    env_strings.push_back(prefix + v);
  }
  return env_strings;
}

std::vector<std::string> argument_strings(const SpawnSpec& spec) {
  std::vector<std::string> argv_strings = {spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  return argv_strings;
}

// The strings must outlive the pointers.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnSpec& spec) {
  std::vector<std::string> env_strings = environment_strings(spec);
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<std::string> argv_strings = argument_strings(spec);
  std::vector<char*> argv = pointers_to(argv_strings);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that the whole tree can be ended; default signal handling and an
  // empty mask, since this process blocks and ignores signals the child must not inherit.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  ChildProcess child;
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  auto close_pair = [](int p[2]) {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
  };
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  };
  Status st = add_stdio(fa, spec.in, 0, child.stdin_fd, in_p);
  if (st) st = add_stdio(fa, spec.out, 1, child.stdout_fd, out_p);
  if (st) st = add_stdio(fa, spec.err, 2, child.stderr_fd, err_p);
  if (!st) {
    close_pair(in_p), close_pair(out_p), close_pair(err_p);
    cleanup();
    return std::unexpected(st.error());
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  // Only the three standard streams go to the child. A descriptor some library opened without
  // close-on-exec (the HTTP servers' accepted connections are) would otherwise live on in it: a
  // connection the server has closed would stay open, its peer waiting for an answer for good.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pid_t pid = 0;
  int rc = spec.program.find('/') != std::string::npos
               ? ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  cleanup();
  // The child's ends are the child's now.
  if (in_p[0] >= 0) ::close(in_p[0]);
  if (out_p[1] >= 0) ::close(out_p[1]);
  if (err_p[1] >= 0) ::close(err_p[1]);
  if (rc != 0) {
    close_child_pipes(child);
    return fail(Error(std::to_string(rc), fmt::format("{}: {}", spec.program, errno_text(rc))));
  }
  child.pid = pid;
  return child;
}

void close_child_pipes(ChildProcess& child) {
  for (int* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int wait_child(ChildProcess& child) {
  if (child.pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  child.pid = -1;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<std::optional<int>> try_wait_child(ChildProcess& child) {
  if (child.pid <= 0) return fail("no child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_text(errno));
  if (r == 0) return std::optional<int>();
  child.pid = -1;
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>(-1);
}

bool child_has_ended(const ChildProcess& child) {
  if (child.pid <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

constexpr auto kKillWait = std::chrono::seconds(2);

void end_process_tree(ChildProcess& child, std::chrono::milliseconds grace) {
  if (child.pid <= 0) return;
  int root = child.pid;
  std::set<int> known = tree_of(root, {});
  signal_all(root, known, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    known = tree_of(root, known);
    if (known.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is left, including what forked during the grace, is killed outright. A killed
  // process can take a while to go on a busy machine: the tree counts as ended only once it has.
  auto kill_deadline = std::chrono::steady_clock::now() + kKillWait;
  while (true) {
    known = tree_of(root, known);
    if (known.empty() || std::chrono::steady_clock::now() >= kill_deadline) break;
    signal_all(root, known, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(root, SIGKILL);
  wait_child(child);
}

// Errors carry the system's number, as the terminal's front end shows them.
Result<TerminalChild> spawn_in_terminal(const SpawnSpec& spec, TerminalSize size) {
  if (spec.program.find('/') == std::string::npos) return fail(fmt::format("{}: not a path", spec.program));
  std::vector<std::string> env_strings = environment_strings(spec);
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<std::string> argv_strings = argument_strings(spec);
  std::vector<char*> argv = pointers_to(argv_strings);
  std::string dir = spec.cwd.value_or(".");
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(os_error(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
    // As for spawn_process: nothing past the standard streams outlives the exec (the report
    // pipe stays open until then).
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (::chdir(dir.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    _exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do got = ::read(report[0], &err, sizeof err);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  TerminalChild child{ChildProcess{pid, -1, -1, -1}, master};
  if (got == sizeof err) {
    ::close(master);
    wait_child(child.process);
    return fail(fmt::format("{}: {}", spec.program, os_error(err)));
  }
  return child;
}

std::optional<bool> listener_in_tree(int pid, std::uint16_t port) {
  auto listeners = loopback_listener_sockets(port);
  if (listeners.empty()) return std::nullopt;
  std::set<std::string> own;
  for (int member : tree_of(pid, {}))
    for (auto& inode : socket_inodes_of(member)) own.insert(std::move(inode));
  return std::all_of(listeners.begin(), listeners.end(), [&](const std::string& inode) { return own.contains(inode); });
}

}  // namespace velquin::platform
