#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "lib/shell/shell.h"
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

enum class Input { Null, Pipe };

platform::SpawnSpec git_command(const fs::path& folder, bool takes_optional_locks, const std::vector<std::string>& args) {
  auto spec = shell::hidden_command("git");
  spec.args = {"-C", shell::strip_verbatim_prefix(folder.native())};
  if (!takes_optional_locks) spec.args.push_back("--no-optional-locks");
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

std::string start_failure(const Error& e) {
  if (auto code = parse_unsigned(e.code)) return os_error(static_cast<int>(*code));
  return e.message;
}

// Feeds the input and drains both outputs together, so git never stalls on a full pipe.
Result<GitRun> pump(platform::ChildProcess& child, std::string_view input) {
  GitRun run;
  std::size_t written = 0;
  if (child.stdin_fd >= 0 && input.empty()) ::close(std::exchange(child.stdin_fd, -1));
  if (child.stdin_fd >= 0) ::fcntl(child.stdin_fd, F_SETFL, ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK);
  while (child.stdin_fd >= 0 || child.stdout_fd >= 0 || child.stderr_fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd}) {
      if (fd < 0) continue;
      fds[n++] = pollfd{fd, static_cast<short>(fd == child.stdin_fd ? POLLOUT : POLLIN), 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == child.stdin_fd) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w < 0 && errno != EINTR && errno != EAGAIN) return fail(os_error(errno));
        if (w > 0) written += static_cast<std::size_t>(w);
        if (written == input.size()) ::close(std::exchange(child.stdin_fd, -1));
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::string& sink = fd == child.stdout_fd ? run.out : run.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (fd == child.stdout_fd) ::close(std::exchange(child.stdout_fd, -1));
      else ::close(std::exchange(child.stderr_fd, -1));
    }
  }
  run.status = platform::wait_child(child);
  return run;
}

Result<GitRun> run(platform::SpawnSpec spec, platform::Stdio err, const std::optional<std::string>& input) {
  spec.in = input ? platform::Stdio::Pipe : platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = err;
  auto child = platform::spawn_process(spec);
  if (!child) return std::unexpected(child.error());
  auto result = pump(*child, input ? std::string_view(*input) : std::string_view());
  if (!result) {
    platform::close_child_pipes(*child);
    // Git ends on its own once its pipes are gone; reap it without holding the caller.
    std::thread([c = *child]() mutable { platform::wait_child(c); }).detach();
  }
  return result;
}

std::optional<std::string> quiet_output(const fs::path& folder, const std::vector<std::string>& args) {
  auto done = run(git_command(folder, false, args), platform::Stdio::Null, std::nullopt);
  if (!done || done->status != 0) return std::nullopt;
  return decode_lossy(done->out);
}

}  // namespace

std::string literal_pathspec(std::string_view file) { return ":(literal)" + std::string(file); }

std::optional<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  return quiet_output(folder, args);
}

std::optional<std::string> run_git_trimmed(const fs::path& folder, const std::vector<std::string>& args) {
  auto spec = git_command(folder, false, args);
  spec.args[1] = folder.native();
  auto done = run(std::move(spec), platform::Stdio::Null, std::nullopt);
  if (!done || done->status != 0) return std::nullopt;
  return trim_unicode(decode_lossy(done->out));
}

Result<std::string> run_git_with_input(const fs::path& folder, const std::vector<std::string>& args,
                                       const std::optional<std::string>& input) {
  auto done = run(git_command(folder, true, args), platform::Stdio::Pipe, input);
  if (!done) {
    if (!done.error().code.empty()) return fail("git не запустился: " + start_failure(done.error()));
    return std::unexpected(done.error());
  }
  if (done->status != 0) {
    std::string err = trim_unicode(decode_lossy(done->err));
    return fail(err.empty() ? std::string("git завершился с ошибкой") : err);
  }
  return decode_lossy(done->out);
}

std::optional<fs::path> git_toplevel(const fs::path& folder) {
  auto out = run_git(folder, {"rev-parse", "--show-toplevel"});
  if (!out) return std::nullopt;
  std::string top = trim_unicode(*out);
  if (top.empty()) return std::nullopt;
  return fs::path(top);
}

Result<fs::path> require_git_repo(std::string_view folder, std::string_view file) {
  VQ_TRY_STATUS(check_relative_path(file));
  fs::path root = VQ_TRY(check_project_root(folder));
  auto top = git_toplevel(root);
  if (!top) return fail("папка проекта не в git-репозитории");
  return *top;
}

}  // namespace velquin::workbench
