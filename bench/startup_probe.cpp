// Process start → first answered command of the browser host, without the cost of starting a
// client: the clock starts right before the executable is spawned and stops when the answer to
// the first bridge call is read. Several executables given are run in turn, round after round
// (the order flips every round), so that an old and a new build meet the same load.
//
//   startup_probe [-n RUNS] [-c COMMAND] EXECUTABLE...
//
// Per executable: the address line, the answer, the core's own "first command … after N ms"
// (main → first command) and the difference (exec, loader and the constructors before main).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Spawns each executable once per round and times two moments against the spawn: its address line
// and the answer to one bridge command. The line read from the child's stdout gives run_once the
// port and token that call() needs, so the request cannot go out earlier. The child's stderr goes
// to a temporary file, which is read only after the child has been stopped and reaped. main
// gathers the figures per executable and prints them after the last round; the first failed run
// ends the probe with exit code 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Milliseconds since the spawn for line and answer. in_process comes from the child's log instead,
// and -1 means the log held no such figure.
struct Run {
  double line = 0, answer = 0, in_process = -1;
};

std::string read_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The figure of the core's "first command NAME after N ms" log line.
double logged_first_command(const std::string& log) {
  auto at = log.find("first command ");
  if (at == std::string::npos) return -1;
  at = log.find(" after ", at);
  if (at == std::string::npos) return -1;
  // " after " has seven characters, so the number starts at at + 7, and strtod stops at the space
  // behind it: "after 12.5 ms" gives 12.5.
  return std::strtod(log.c_str() + at + 7, nullptr);
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One bridge call on a fresh connection; the whole answer (the server closes after it).
std::optional<std::string> call(int port, const std::string& token, const std::string& command) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // With Nagle's algorithm off, small writes leave at once and add no waiting to the measured
  // time.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The command goes into the JSON as it is, so it must hold no quote or backslash.
  std::string body = "{\"cmd\":\"" + command + "\",\"args\":{}}";
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Connection: close makes the end of the stream the end of the answer, so the loop below needs
  // no length from the head.
  std::string request = "POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                        "\r\nX-Velquin-Token: " + token +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer;
  if (send_all(fd, request)) {
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failed send gives an empty string here, while nullopt means there was no connection;
  // run_once rejects both with different messages.
  return answer;
}

// One whole life of the child. On failure it returns nullopt with the reason in why, followed by
// the start of the child's log if the child had been spawned.
std::optional<Run> run_once(const std::string& exe, const std::string& command, std::string& why) {
  int out[2];
  // Both ends close by themselves in the child at exec, but the copy that adddup2 puts on
  // descriptor 1 does not carry the flag and stays open as its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = "no pipe";
    return std::nullopt;
  }
  char log_path[] = "/tmp/startup_probe_XXXXXX";
  int log_fd = ::mkstemp(log_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--browser"),
                             const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
  pid_t pid = 0;
  // The pipe, the log file and the arguments are ready by now, so their set-up is not counted.
  auto t0 = Clock::now();
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's copy of the write end must go as well, or the read below would never see the end
  // of the stream if the child dies without printing a line.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(log_fd);
  if (rc != 0) {
    ::close(out[0]);
    ::unlink(log_path);
    // posix_spawn returns the error number itself, so errno is not consulted.
    why = exe + ": " + std::strerror(rc);
    return std::nullopt;
  }
  std::string line;
  // Reading byte by byte stops exactly at the newline, so the clock below is taken as soon as the
  // line is complete.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  auto t_line = Clock::now();
  std::optional<Run> result;
  auto port_at = line.find("127.0.0.1:");
  auto token_at = line.find("token=");
  if (port_at != std::string::npos && token_at != std::string::npos) {
    int port = std::atoi(line.c_str() + port_at + 10);
    auto answer = call(port, line.substr(token_at + 6), command);
    auto t_answer = Clock::now();
    // The "ok" key is enough and its value is not looked at: a command that answers with an error
    // in a 200 response still stops the clock.
    if (answer && answer->starts_with("HTTP/1.1 200") && answer->find("\"ok\":") != std::string::npos)
      result = Run{ms_since(t0, t_line), ms_since(t0, t_answer), -1};
    else
      why = "no answer to " + command + ": " + (answer ? answer->substr(0, 200) : std::string("connection refused"));
  } else {
    why = "no address line: ";
    why += line;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  if (result) result->in_process = logged_first_command(read_file(log_path));
  else why += "\n" + read_file(log_path).substr(0, 2000);
  ::unlink(log_path);
  return result;
}

// line and answer hold one value per run. in_process and before grow together, only for runs whose
// log had the figure, so they may be shorter.
struct Figures {
  std::vector<double> line, answer, in_process, before;
};

// Takes a copy because it sorts. An empty list prints no row, which also keeps size() - 1 from
// wrapping.
void print_row(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index: with 20 values the median is index 10 (9.5 + 0.5) and p90 is
  // index 17 (17.1 + 0.5, cut).
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  std::printf("  %-40s median %6.1f  min %6.1f  p90 %6.1f ms\n", what, at(0.5), v.front(), at(0.9));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string command = "deployment_bootstrap";
  std::vector<std::string> exes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "-c" && i + 1 < argc) command = argv[++i];
    else exes.push_back(a);
  }
  // atoi gives 0 for text that is no number, so a bad -n ends up here too.
  if (exes.empty() || runs < 1) {
    std::fprintf(stderr, "usage: startup_probe [-n RUNS] [-c COMMAND] EXECUTABLE...\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Figures> figures(exes.size());
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < exes.size(); ++k) {
      // With three executables, even rounds run 0, 1, 2 and odd rounds 2, 1, 0.
      std::size_t i = r % 2 ? exes.size() - 1 - k : k;
      std::string why;
      auto run = run_once(exes[i], command, why);
      if (!run) {
        std::fprintf(stderr, "startup_probe: %s\n", why.c_str());
        return 1;
      }
      figures[i].line.push_back(run->line);
      figures[i].answer.push_back(run->answer);
      // An answer after 80 ms with 50 ms in the log puts 30 ms into before.
      if (run->in_process >= 0) {
        figures[i].in_process.push_back(run->in_process);
        figures[i].before.push_back(run->answer - run->in_process);
      }
    }
  }
  for (std::size_t i = 0; i < exes.size(); ++i) {
    std::printf("%s (%d runs)\n", exes[i].c_str(), runs);
    print_row("process start -> address line", figures[i].line);
    print_row("process start -> first command answered", figures[i].answer);
    print_row("main -> first command (the core's log)", figures[i].in_process);
    print_row("before main (exec, loader, constructors)", figures[i].before);
  }
  return 0;
}
