/*
 * Starts child processes, waits for them and ends them together with whatever they have started.
 * Both spawn methods turn a SpawnSpec into a ChildPlan, pass it to start_child and then close the
 * parent's copies of the child's ends. A ChildProcess carries the pid until the child is reaped;
 * after that the pid is -1, so later calls cannot hit a reused number. Work on a whole tree rests
 * on snapshots of /proc, which are taken again on each round because processes fork and end in
 * between.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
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
#include "platform/linux/child_start.h"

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
    // Entries such as "self" leave end on a letter and are skipped; only names that are wholly a
    // positive number are processes.
    if (!end || *end != '\0' || pid <= 0) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    // A process can end between the directory read and this open, so an unreadable stat is skipped
    // and is no error.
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
  // One snapshot serves the whole search. Rows come in no useful order: with 102 (parent 101)
  // listed before 101 (parent 100) and root 100, the first pass adds 101 and the second 102, hence
  // the loop until nothing grows.
  auto procs = list_processes();
  std::set<int> tree = {root};
  // A process whose parent has died gets a new parent and can no longer be traced to root. Seeding
  // with the pids found earlier keeps it, and its own children, in the tree.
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
  // Members that moved to another process group are missed by the group signal above, so each pid
  // is signalled on its own too.
  for (int pid : pids) ::kill(pid, sig);
}

// Where the child's stream comes from: a new pipe (the parent keeps the other end), /dev/null, or ours.
Status stdio_for(Stdio mode, int target, int& parent_end, int& child_end) {
  switch (mode) {
    case Stdio::Inherit: child_end = -1; return {};
    case Stdio::Null: child_end = -2; return {};
    case Stdio::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
      child_end = target == 0 ? p[0] : p[1];
      parent_end = target == 0 ? p[1] : p[0];
      return {};
    }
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
    // The prefix includes "=", so overriding PATH leaves PATHEXT alone. The old entry is dropped
    // first, as the same name twice in an environment has no dependable meaning.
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


}  // namespace

Result<ChildProcess> spawn_process(const SpawnSpec& spec) {
  ChildPlan plan;
  plan.candidates = program_candidates(spec.program);
  plan.argv = argument_strings(spec);
  plan.envp = environment_strings(spec);
  plan.cwd = spec.cwd.value_or("");
  plan.ends_with_app = !spec.outlives_app;
  ChildProcess child;
  Status st = stdio_for(spec.in, 0, child.stdin_fd, plan.stdio[0]);
  if (st) st = stdio_for(spec.out, 1, child.stdout_fd, plan.stdio[1]);
  if (st) st = stdio_for(spec.err, 2, child.stderr_fd, plan.stdio[2]);
  auto started = st ? start_child(plan) : Result<pid_t>(std::unexpected(st.error()));
  // The child's ends are the child's now.
  for (int end : plan.stdio)
    if (end >= 0) ::close(end);
  // A failed pipe and a failed start both arrive here. The child's ends are already closed, so
  // only the parent's ends remain to be released.
  if (!started) {
    close_child_pipes(child);
    const Error& e = started.error();
    return fail(Error(e.code, fmt::format("{}: {}", spec.program, e.message)));
  }
  child.pid = *started;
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
  if (r > 0) forget_child_group(r);
  child.pid = -1;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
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
  // An empty optional means still running; the pid stays set, so the caller can ask again.
  if (r == 0) return std::optional<int>();
  forget_child_group(r);
  child.pid = -1;
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>(-1);
}

bool child_has_ended(const ChildProcess& child) {
  if (child.pid <= 0) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so wait_child can still collect its status. When nothing
  // has ended the call also returns 0, and si_pid keeps the zero it was given above.
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

constexpr auto kKillWait = std::chrono::seconds(2);

// Asks with SIGTERM, waits up to grace, then repeats SIGKILL for at most kKillWait. The root is
// reaped last: until then its pid stays taken, even as a zombie, so signals to it and its group
// cannot reach a stranger. With a grace of zero the killing starts at once.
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
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  int master = -1, terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, &ws) != 0) return fail(os_error(errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ChildPlan plan;
  plan.candidates = {spec.program};
  plan.argv = argument_strings(spec);
  plan.envp = environment_strings(spec);
  plan.cwd = spec.cwd.value_or("");
  plan.terminal = terminal;
  auto started = start_child(plan);
  ::close(terminal);
  if (!started) {
    ::close(master);
    // The error code is the system's number as text; it is turned back into a number for os_error.
    return fail(fmt::format("{}: {}", spec.program, os_error(std::atoi(started.error().code.c_str()))));
  }
  return TerminalChild{ChildProcess{*started, -1, -1, -1}, master};
}

std::optional<bool> listener_in_tree(int pid, std::uint16_t port) {
  auto listeners = loopback_listener_sockets(port);
  if (listeners.empty()) return std::nullopt;
  std::set<std::string> own;
  for (int member : tree_of(pid, {}))
    for (auto& inode : socket_inodes_of(member)) own.insert(std::move(inode));
  // True only if the tree holds every listener on the port: with sockets A and B and only A in the
  // tree, the answer is false. No listener at all was answered with nullopt above.
  return std::all_of(listeners.begin(), listeners.end(), [&](const std::string& inode) { return own.contains(inode); });
}

}  // namespace velquin::platform
