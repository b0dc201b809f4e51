#include "platform/linux/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace velquin::platform {

namespace {

// ---- the child's side: only system calls, on a stack of its own, in the parent's memory

// The kernel's own sigaction record, as rt_sigaction reads and writes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// What the child reads: plain arrays, prepared by the parent, so that the child runs no library
// code of ours between its start and the exec.
struct ExecArgs {
  char* const* candidates;
  char* const* argv;
  char* const* envp;
  int stdio[3];
  const char* cwd;  // null: ours
  int terminal;
  bool ends_with_app;
  pid_t parent;
  int error = 0;  // written by the child when it could not run the program
};

// Signals whose default the child must have whatever the parent set: the parent ignores some,
// and an ignored signal would stay ignored in the program.
__attribute__((no_sanitize_address, no_sanitize_undefined)) bool reset_to_default(int sig) {
  return sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGCHLD;
}

[[noreturn]] __attribute__((no_sanitize_address, no_sanitize_undefined)) void child_failed(ExecArgs& a, int err) {
  a.error = err;
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize_address, no_sanitize_undefined)) void put_on(ExecArgs& a, int from, int to) {
  if (from == to) {
    // The descriptor is already where it goes; only its close-on-exec must go.
    if (::syscall(SYS_fcntl, to, F_SETFD, 0) != 0) child_failed(a, errno);
  } else if (::syscall(SYS_dup3, from, to, 0) < 0) {
    child_failed(a, errno);
  }
}

__attribute__((no_sanitize_address, no_sanitize_undefined)) int exec_child(void* arg) {
  ExecArgs& a = *static_cast<ExecArgs*>(arg);
  // No handler of the parent may run here: every signal is blocked (the spawning thread blocks
  // them all) until each handled one is back to its default.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
    if (reset_to_default(sig) || (old.handler != SIG_IGN && old.handler != SIG_DFL)) {
      KernelSigaction dfl{};
      dfl.handler = SIG_DFL;
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
  }
  if (a.terminal >= 0) {
    if (::syscall(SYS_setsid) < 0) child_failed(a, errno);
    if (::syscall(SYS_ioctl, a.terminal, TIOCSCTTY, 0) != 0) child_failed(a, errno);
  } else if (::syscall(SYS_setpgid, 0, 0) != 0) {
    child_failed(a, errno);
  }
  if (a.ends_with_app) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(a, errno);
    // The application may have ended before the signal was asked for.
    if (::syscall(SYS_getppid) != a.parent) child_failed(a, ESRCH);
  }
  for (int target = 0; target < 3; ++target) {
    int from = a.terminal >= 0 ? a.terminal : a.stdio[target];
    if (from == -1) continue;
    if (from == -2) {
      from = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (from < 0) child_failed(a, errno);
    }
    put_on(a, from, target);
  }
  if (a.cwd && ::syscall(SYS_chdir, a.cwd) != 0) child_failed(a, errno);
  // Only the three standard streams go to the program: a descriptor some library opened without
  // close-on-exec (the HTTP servers' accepted connections are) would otherwise live on in it.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  int err = ENOENT;
  bool denied = false;
  for (char* const* path = a.candidates; *path; ++path) {
    ::syscall(SYS_execve, *path, a.argv, a.envp);
    err = errno;
    if (err == EACCES) denied = true;
    if (err != ENOENT && err != ENOTDIR && err != EACCES && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
  }
  child_failed(a, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// ---- the parent's side

// Every child is started by this one thread, which lives as long as the process: the kernel sends
// a child's parent-death signal when the thread that started it ends, so a pool thread that
// started a server and then retired would take the server with it. The thread keeps every signal
// blocked, so a child starts with none delivered until it has set its own.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: children may be started until the process ends.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  Result<pid_t> start(const ChildPlan& plan) {
    std::packaged_task<Result<pid_t>()> task([&] { return clone_child(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // The child runs on this stack until its exec, while this thread waits for it.
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    stack_top_ = stack == MAP_FAILED ? nullptr : static_cast<char*>(stack) + kStack;
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

  Result<pid_t> clone_child(const ChildPlan& plan) {
    if (!stack_top_) return fail(Error(std::to_string(ENOMEM), errno_text(ENOMEM)));
    std::vector<char*> candidates = pointers(plan.candidates), argv = pointers(plan.argv), envp = pointers(plan.envp);
    ExecArgs args{candidates.data(), argv.data(), envp.data(), {plan.stdio[0], plan.stdio[1], plan.stdio[2]},
                  plan.cwd.empty() ? nullptr : plan.cwd.c_str(), plan.terminal, plan.ends_with_app, ::getpid()};
    // The parent's memory is shared and this thread is held until the child has run the program
    // or failed to, as posix_spawn does: no copy of the application's pages is made.
    pid_t pid = ::clone(exec_child, stack_top_, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) return fail(Error(std::to_string(errno), errno_text(errno)));
    if (args.error != 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(Error(std::to_string(args.error), errno_text(args.error)));
    }
    return pid;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  char* stack_top_ = nullptr;
};

// The watcher: a small shell child that outlives the application. It is told each group the
// application starts and each it reaped, and once its input ends (the application is gone, and
// with it the socket's other end) it ends every group it still holds, and with them whatever the
// children started there. A group stays ours while its leader is not reaped, so the number named
// cannot belong to anyone else.
constexpr const char* kWatcherScript =
    "trap '' HUP INT TERM QUIT PIPE\n"
    "g=' '\n"
    "while read -r op id; do\n"
    "  case \"$op$id\" in\n"
    "    +[0-9]*) g=\"$g$id \" ;;\n"
    "    -[0-9]*) case \"$g\" in *\" $id \"*) g=\"${g%%\" $id \"*} ${g#*\" $id \"}\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "for id in $g; do kill -s KILL -- \"-$id\" 2>/dev/null; done\n";

class GroupWatch {
 public:
  static GroupWatch& instance() {
    static GroupWatch* watch = new GroupWatch;
    return *watch;
  }

  void started(pid_t group) {
    std::lock_guard lk(mu_);
    groups_.insert(group);
    tell(fmt::format("+ {}\n", group));
  }

  void reaped(pid_t group) {
    std::lock_guard lk(mu_);
    if (groups_.erase(group) == 0) return;
    tell(fmt::format("- {}\n", group));
  }

 private:
  // A watcher that went away (someone ended it) is replaced and told every group again.
  void tell(const std::string& line) {
    if (fd_ >= 0 && write_line(line)) return;
    if (!restart()) return;
    for (pid_t g : groups_)
      if (!write_line(fmt::format("+ {}\n", g))) return;
  }

  bool write_line(const std::string& line) {
    // Lines are written under the lock, each whole. A watcher that is gone fails the send
    // without a SIGPIPE, which a process that does not ignore it would die of.
    ssize_t n;
    do n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
  }

  bool restart() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, WNOHANG);
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return false;
    ChildPlan plan;
    plan.candidates = {"/bin/sh"};
    plan.argv = {"sh", "-c", kWatcherScript};
    plan.stdio = {p[0], -2, -2};
    plan.ends_with_app = false;
    auto pid = Spawner::instance().start(plan);
    ::close(p[0]);
    if (!pid) {
      ::close(p[1]);
      log_warn("the watcher that ends children with the application could not start: {}", pid.error().message);
      return false;
    }
    pid_ = *pid;
    fd_ = p[1];
    return true;
  }

  std::mutex mu_;
  std::set<pid_t> groups_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    std::size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

Result<pid_t> start_child(const ChildPlan& plan) {
  pid_t pid = VQ_TRY(Spawner::instance().start(plan));
  if (plan.ends_with_app) GroupWatch::instance().started(pid);
  return pid;
}

void forget_child_group(pid_t pid) { GroupWatch::instance().reaped(pid); }

}  // namespace velquin::platform
