#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "lib/shell/env/env.h"
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

struct GitRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Switched off for every run: a repository's config can name commands for these. A folder that
// merely looks like a bare repository (HEAD, objects, refs planted in a project) is not one.
const std::vector<std::string> kNoRepositoryCommands = {"-c", "core.fsmonitor=false",   "-c", "core.hooksPath=/dev/null",
                                                        "-c", "log.showSignature=false", "-c", "safe.bareRepository=explicit"};

// The folder whose `.git` git finds for `folder`, as git looks: the nearest at or above it with a
// `.git` file (a linked worktree or a submodule) or a `.git` folder that is a repository.
std::optional<fs::path> work_tree_of(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (at.has_relative_path() && at.filename().empty()) at = at.parent_path();
  for (;;) {
    fs::path git = at / ".git";
    bool own_store = fs::is_directory(git / "objects", ec) && fs::is_directory(git / "refs", ec);
    if (fs::is_regular_file(git, ec) ||
        (fs::exists(git / "HEAD", ec) && (own_store || fs::exists(git / "commondir", ec))))
      return at;
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

platform::SpawnSpec bare_git(const fs::path& folder) {
  auto spec = shell::hidden_command("git");
  spec.args = {"-C", shell::strip_verbatim_prefix(folder.native())};
  spec.args.insert(spec.args.end(), kNoRepositoryCommands.begin(), kNoRepositoryCommands.end());
  return spec;
}

// The work tree is always the folder that holds `.git`: a `core.worktree` that a command planted
// in the repository's config would point the status, diffs and reverts at any folder.
void pin_work_tree(platform::SpawnSpec& spec, const fs::path& folder) {
  if (auto top = work_tree_of(folder)) spec.args.push_back("--work-tree=" + shell::strip_verbatim_prefix(top->native()));
}

Result<GitRun> run(platform::SpawnSpec spec, platform::Stdio err, const std::optional<std::string>& input);

// The filter drivers that the repository's own config (or a file it includes) defines. A driver
// cannot be switched off by an attribute from outside, so each gets empty commands for the run.
std::vector<std::string> repository_filters(const fs::path& folder) {
  auto spec = bare_git(folder);
  pin_work_tree(spec, folder);
  for (const char* a : {"config", "--show-scope", "--name-only", "-z", "--get-regexp", "^filter\\."}) spec.args.emplace_back(a);
  auto listed = run(std::move(spec), platform::Stdio::Null, std::nullopt);
  std::vector<std::string> names;
  if (!listed || listed->status != 0) return names;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    std::size_t a = rest.find('\0');
    std::size_t b = a == std::string_view::npos ? a : rest.find('\0', a + 1);
    if (b == std::string_view::npos) break;
    std::string_view scope = rest.substr(0, a), key = rest.substr(a + 1, b - a - 1);
    rest.remove_prefix(b + 1);
    std::size_t last = key.rfind('.');
    if (scope != "local" && scope != "worktree") continue;
    if (last == std::string_view::npos || last <= 7) continue;
    std::string name(key.substr(7, last - 7));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// Through the environment rather than "-c": a driver's name may hold "=", which "-c" cannot carry.
void disable_filters(platform::SpawnSpec& spec, const std::vector<std::string>& names) {
  std::size_t n = 0;
  for (const auto& name : names) {
    for (auto [key, value] : {std::pair{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}) {
      spec.env_overrides.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", n), fmt::format("filter.{}.{}", name, key));
      spec.env_overrides.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", n), value);
      ++n;
    }
  }
  if (n > 0) spec.env_overrides.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
}

// Subcommands that run a diff driver's command or textconv unless told not to.
bool shows_diffs(std::string_view sub) { return sub == "diff" || sub == "log" || sub == "show"; }

platform::SpawnSpec git_command(const fs::path& folder, bool takes_optional_locks, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  if (!takes_optional_locks) all.push_back("--no-optional-locks");
  all.insert(all.end(), args.begin(), args.end());
  return workbench::git_command(folder, all);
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

platform::SpawnSpec git_command(const fs::path& folder, const std::vector<std::string>& args) {
  auto spec = bare_git(folder);
  disable_filters(spec, repository_filters(folder));
  auto sub = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  // `init` given a work tree would write it into the new repository's config.
  if (sub == args.end() || *sub != "init") pin_work_tree(spec, folder);
  spec.args.insert(spec.args.end(), args.begin(), sub);
  if (sub == args.end()) return spec;
  spec.args.push_back(*sub);
  if (shows_diffs(*sub)) spec.args.insert(spec.args.end(), {"--no-ext-diff", "--no-textconv"});
  spec.args.insert(spec.args.end(), std::next(sub), args.end());
  return spec;
}

std::string literal_pathspec(std::string_view file) { return ":(literal)" + std::string(file); }

std::optional<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  return quiet_output(folder, args);
}

std::optional<std::string> run_git_trimmed(const fs::path& folder, const std::vector<std::string>& args) {
  auto spec = git_command(folder, false, args);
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
