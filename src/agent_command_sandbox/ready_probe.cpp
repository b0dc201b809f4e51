/*
 * Checks whether a server inside a command's isolation answers HTTP on loopback. The parent finds
 * the isolation's inner process through /proc, opens its network and user namespaces and forks.
 * The child joins them, sends one GET and reports back only through its exit code, where 0 means a
 * 2xx or 3xx status. The parent polls for that code until the budget runs out and itself stays in
 * its own namespaces.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent_command_sandbox/agent_command_sandbox.h"

namespace velquin::agent_command_sandbox {

namespace {

// bwrap forks the isolation's first process, which lives in the new namespaces.
std::optional<int> isolated_child(int isolation_pid) {
  std::string id = std::to_string(isolation_pid);
  auto children = read_file(fs::path("/proc") / id / "task" / id / "children");
  if (!children) return std::nullopt;
  int pid = 0;
  // Only the first pid counts: "4321 4400 " stops at the blank and gives 4321, and an empty list
  // leaves 0, refused below.
  for (char c : *children) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

bool same_namespace(int fd, const char* own) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(own, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Runs in the forked child: only system calls, no allocation.
[[noreturn]] void probe_inside(int user_fd, int net_fd, std::uint16_t port, const std::string& request, int seconds) {
  ::alarm(static_cast<unsigned>(seconds));
  // The user namespace comes first, since joining it grants the capabilities that joining the
  // network namespace needs.
  if (user_fd >= 0 && ::setns(user_fd, CLONE_NEWUSER) != 0) ::_exit(2);
  if (::setns(net_fd, CLONE_NEWNET) != 0) ::_exit(3);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t w = ::write(s, request.data() + sent, request.size() - sent);
    if (w <= 0) ::_exit(5);
    sent += static_cast<std::size_t>(w);
  }
  char head[16] = {};
  std::size_t got = 0;
  while (got < 12) {
    ssize_t r = ::read(s, head + got, 12 - got);
    if (r <= 0) ::_exit(6);
    got += static_cast<std::size_t>(r);
  }
  // Twelve bytes reach the end of the status code: in "HTTP/1.1 204" the blank is at 8 and the
  // class digit at 9.
  bool http = head[0] == 'H' && head[1] == 'T' && head[2] == 'T' && head[3] == 'P' && head[4] == '/' && head[8] == ' ';
  ::_exit(http && (head[9] == '2' || head[9] == '3') ? 0 : 7);
}

}  // namespace

bool isolated_server_answers(int isolation_pid, std::uint16_t port, std::string_view target,
                             std::chrono::milliseconds budget) {
  auto inner = isolated_child(isolation_pid);
  if (!inner) return false;
  std::string ns = "/proc/" + std::to_string(*inner) + "/ns/";
  int net_fd = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
  int user_fd = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
  if (user_fd >= 0 && same_namespace(user_fd, "/proc/self/ns/user")) {
    ::close(user_fd);
    user_fd = -1;
  }
  // In the host's own network namespace, an unrelated host server on the same port could answer
  // instead.
  if (net_fd < 0 || same_namespace(net_fd, "/proc/self/ns/net")) {
    if (net_fd >= 0) ::close(net_fd);
    if (user_fd >= 0) ::close(user_fd);
    return false;
  }
  std::string request = "GET " + std::string(target.empty() ? "/" : target) + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // Rounded up past the budget, so 1500 ms gives 2 seconds: the alarm is a backstop behind the
  // parent's deadline, and alarm(0) would set none.
  int seconds = static_cast<int>(std::max<std::int64_t>(1, budget.count() / 1000 + 1));
  pid_t pid = ::fork();
  if (pid == 0) probe_inside(user_fd, net_fd, port, request, seconds);
  ::close(net_fd);
  if (user_fd >= 0) ::close(user_fd);
  if (pid < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + budget;
  platform::ChildProcess probe{pid, -1, -1, -1};
  while (true) {
    auto ended = platform::try_wait_child(probe);
    if (!ended) return false;
    if (*ended) return **ended == 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie stays behind.
      platform::wait_child(probe);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velquin::agent_command_sandbox
