#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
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

}  // namespace

// A mount point made for the isolation is shared by the commands running in that project at once
// and removed by the last of them.
struct GitGuard {
  fs::path project;
  fs::path mount_point;  // the `.git` made empty to be covered, or empty
  bool commondir_was = false;
  std::atomic<bool> ended{false};

  static std::map<fs::path, int>& mount_users() {
    static std::map<fs::path, int> users;
    return users;
  }
  static std::mutex& mount_mu() {
    static std::mutex mu;
    return mu;
  }

  void end() {
    if (ended.exchange(true)) return;
    std::error_code ec;
    // commondir names the folder whose config and hooks git obeys; a repository's own .git has
    // none, so one that appeared during the command was planted.
    fs::path commondir = project / ".git" / "commondir";
    if (mount_point.empty() && !commondir_was && fs::is_regular_file(fs::symlink_status(commondir, ec))) {
      log_warn("removed a .git/commondir that a command planted in {}", project.string());
      fs::remove(commondir, ec);
    }
    if (mount_point.empty()) return;
    std::lock_guard lk(mount_mu());
    if (--mount_users()[mount_point] > 0) return;
    mount_users().erase(mount_point);
    // Only the empty folder made here: nothing of the user's is ever removed.
    if (fs::is_directory(fs::symlink_status(mount_point, ec)) && fs::is_empty(mount_point, ec)) fs::remove(mount_point, ec);
  }
  ~GitGuard() { end(); }
};

namespace {

bool entry_is(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() == type;
}

// Hooks, configuration, attributes and the repository's links run code in the user's own later
// git commands, so the command may read them but not change them. Missing hooks and info folders
// are made first so that none can appear; .git is bound onto itself so that, as a mount point, it
// cannot be renamed and replaced.
void protect_repository(std::vector<std::string>& args, const fs::path& git) {
  std::error_code ec;
  for (const char* folder : {"hooks", "info"})
    if (!fs::exists(fs::symlink_status(git / folder, ec))) fs::create_directory(git / folder, ec);
  add(args, {"--bind", git.string(), git.string()});
  for (const char* name : {"hooks", "info"})
    if (entry_is(git / name, fs::file_type::directory)) add(args, {"--ro-bind", (git / name).string(), (git / name).string()});
  for (const char* name : {"config", "config.worktree", "commondir"})
    if (entry_is(git / name, fs::file_type::regular)) add(args, {"--ro-bind", (git / name).string(), (git / name).string()});
}

// Where the project has no `.git`, an empty read-only one covers the name: the command cannot
// make a repository whose config the user's own git would later obey. False when a `.git` appeared
// meanwhile.
bool forbid_new_repository(std::vector<std::string>& args, GitGuard& guard, const fs::path& git) {
  std::error_code ec;
  std::lock_guard lk(GitGuard::mount_mu());
  int& users = GitGuard::mount_users()[git];
  if (users == 0 && !fs::create_directory(git, ec)) {
    GitGuard::mount_users().erase(git);
    return false;
  }
  ++users;
  guard.mount_point = git;
  add(args, {"--tmpfs", git.string(), "--remount-ro", git.string()});
  return true;
}

std::shared_ptr<GitGuard> guard_git_metadata(std::vector<std::string>& args, const fs::path& project) {
  auto guard = std::make_shared<GitGuard>();
  guard->project = project;
  fs::path git = project / ".git";
  std::error_code ec;
  // A second look is for a `.git` that appeared between the first and the making of the cover.
  for (int look = 0; look < 2; ++look) {
    // The empty `.git` another command's isolation made is no repository: it is covered again.
    bool covered = [&] {
      std::lock_guard lk(GitGuard::mount_mu());
      return GitGuard::mount_users().contains(git);
    }();
    auto type = fs::symlink_status(git, ec).type();
    if (covered || type == fs::file_type::not_found) {
      if (forbid_new_repository(args, *guard, git)) return guard;
      continue;
    }
    if (type == fs::file_type::directory) {
      guard->commondir_was = fs::exists(fs::symlink_status(git / "commondir", ec));
      protect_repository(args, git);
    } else if (type == fs::file_type::regular) {
      // A linked work tree: the file names its repository.
      add(args, {"--ro-bind", git.string(), git.string()});
    }
    return guard;
  }
  return guard;
}

// Where no cgroup is to be had the limits are set inside the isolation, for the command and all
// it starts; both soft and hard limits are set, so nothing in it can raise them. The process limit
// also keeps a fork bomb from outgrowing the tree watch between two looks.
constexpr std::string_view kLimitedShell =
    "ulimit -p \"$1\" 2>/dev/null || ulimit -u \"$1\" || exit 125; ulimit -d \"$2\" || exit 125; exec /bin/sh -c \"$3\"";

std::vector<std::string> command_line(const IsolationSettings& settings, bool in_cgroup, const std::string& command) {
  if (in_cgroup) return {"/bin/sh", "-c", command};
  return {"/bin/sh", "-c", std::string(kLimitedShell), "sh", std::to_string(settings.max_processes),
          std::to_string(settings.max_memory / 1024), command};
}

std::vector<std::string> bwrap_args(IsolatedCommand& isolated, const IsolationSettings& settings, bool in_cgroup,
                                    const std::string& command) {
  std::string s = isolated.scratch.string(), p = isolated.project.string();
  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-all", "--cap-drop", "ALL"};
  add_system_folders(args);
  add(args, {"--dev", "/dev", "--proc", "/proc"});
  // Memory, not the host's temporary folder, and bounded: what is written there is RAM. The /dev
  // bwrap makes is a tmpfs of half the machine's memory, so it is made read-only and its shm sized.
  isolated.memory_folders = {"/tmp", "/dev/shm", fs::path(std::string(kIsolatedHome)), isolated.scratch};
  isolated.memory_folder_bytes = settings.scratch_bytes;
  for (const fs::path& folder : isolated.memory_folders)
    add(args, {"--size", std::to_string(settings.scratch_bytes), "--tmpfs", folder.string()});
  add(args, {"--remount-ro", "/dev"});
  add(args, {"--bind", p, p});
  isolated.git = guard_git_metadata(args, isolated.project);
  add(args, {"--clearenv", "--setenv", "PATH", kIsolatedPath, "--setenv", "HOME", kIsolatedHome, "--setenv", "TMPDIR", s,
             "--setenv", "LANG", "C.UTF-8", "--chdir", p, "--"});
  for (auto& a : command_line(settings, in_cgroup, command)) args.push_back(std::move(a));
  return args;
}

// ---- a cgroup of our own, where the service manager does not answer

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The cgroup v2 folder this process runs in: its path of /proc/self/cgroup below the cgroup2 mount.
std::optional<fs::path> own_cgroup() {
  auto groups = read_file("/proc/self/cgroup");
  auto mounts = read_file("/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;
  std::optional<std::string> path;
  for (std::string_view line : lines_of(*groups))
    if (line.starts_with("0::/")) path = std::string(line.substr(3));
  for (std::string_view line : lines_of(*mounts)) {
    auto dash = line.find(" - cgroup2 ");
    if (!path || dash == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < dash && fields.size() < 5;) {
      std::size_t end = std::min(line.find(' ', at), dash);
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    // A mount point with escaped blanks is not one a path can be made from as it stands.
    if (fields.size() == 5 && !fields[4].contains('\\')) return fs::path(std::string(fields[4])) / path->substr(1);
  }
  return std::nullopt;
}

bool names_all(std::string_view words, std::initializer_list<std::string_view> wanted) {
  std::set<std::string_view> have;
  for (std::size_t at = 0; at < words.size();) {
    std::size_t end = words.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = words.size();
    std::string_view word = words.substr(at, end - at);
    if (word.starts_with('+')) word.remove_prefix(1);
    if (!word.empty()) have.insert(word);
    at = end + 1;
  }
  return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view w) { return have.contains(w); });
}

bool write_control(const fs::path& file, std::string_view value) {
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  return ::close(fd) == 0 && written;
}

// A cgroup for one command below the parent, bounding its memory and processes together; none where
// cgroup v2 is not mounted, its memory and pids controllers are not to be had there, or the folder
// cannot be written.
std::optional<fs::path> make_command_cgroup(const IsolationSettings& settings) {
  fs::path parent = settings.cgroup_parent.empty() ? own_cgroup().value_or(fs::path()) : settings.cgroup_parent;
  if (parent.empty()) return std::nullopt;
  auto controllers = read_file(parent / "cgroup.controllers");
  auto enabled = read_file(parent / "cgroup.subtree_control");
  if (!controllers || !enabled || !names_all(*controllers, {"memory", "pids"})) return std::nullopt;
  // Refused (EBUSY) where the parent holds processes itself, as the cgroup this process runs in mostly does.
  if (!names_all(*enabled, {"memory", "pids"}) && !write_control(parent / "cgroup.subtree_control", "+memory +pids"))
    return std::nullopt;
  auto suffix = random_bytes(8);
  if (!suffix) return std::nullopt;
  fs::path cgroup = parent / ("velquin-command-" + hex_encode(*suffix));
  if (::mkdir(cgroup.c_str(), 0755) != 0) return std::nullopt;
  if (!write_control(cgroup / "memory.max", std::to_string(settings.max_memory)) ||
      !write_control(cgroup / "pids.max", std::to_string(settings.max_processes))) {
    ::rmdir(cgroup.c_str());
    return std::nullopt;
  }
  (void)write_control(cgroup / "memory.swap.max", "0");  // absent where swap is not accounted
  return cgroup;
}

// The shell moves itself into the cgroup and becomes bwrap: nothing of the command runs outside it.
constexpr std::string_view kEnterCgroup = "echo $$ > \"$1/cgroup.procs\" || exit 125; shift; exec \"$@\"";

// Ends whatever of the command is left in its cgroup and removes it; the kernel lets a cgroup go
// only once its last process has been reaped.
void remove_command_cgroup(const fs::path& cgroup) {
  (void)write_control(cgroup / "cgroup.kill", "1");
  for (int tries = 0; tries < 200 && ::rmdir(cgroup.c_str()) != 0 && errno == EBUSY; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The user's service manager puts the command in a scope whose cgroup bounds the processes and
// memory of the whole command; where it does not answer, a cgroup of our own or the tree watch does.
std::vector<std::pair<std::string, std::string>> service_manager_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  return env;
}

std::vector<std::string> scope_args(const IsolationSettings& settings) {
  return {"--user", "--scope", "--quiet", "--collect", "-p", fmt::format("TasksMax={}", settings.max_processes),
          "-p", fmt::format("MemoryMax={}", settings.max_memory), "-p", "MemorySwapMax=0", "--"};
}

bool probe_scope(const IsolationSettings& settings) {
  platform::SpawnSpec probe = shell::hidden_command(settings.systemd_run);
  probe.args = scope_args(settings);
  probe.args.emplace_back("/bin/true");
  probe.env = service_manager_env();
  probe.in = probe.out = probe.err = platform::Stdio::Null;
  auto child = platform::spawn_process(probe);
  return child && platform::wait_child(*child) == 0;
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

// Whether namespaces can be made, or the user's service manager answers, does not change while
// the process runs, so a probe that worked is not repeated for each command. One that failed is
// asked again once `retry` has passed, since the failure may be passing.
struct ProbeMemory {
  std::set<std::string> working;
  std::map<std::string, std::chrono::steady_clock::time_point> failed;
};

template <typename Probe>
bool probed(const std::string& key, std::chrono::milliseconds retry, Probe probe) {
  static Guarded<ProbeMemory> memory;
  auto now = std::chrono::steady_clock::now();
  {
    auto known = memory.lock();
    if (known.poisoned()) return probe();
    if (known->working.contains(key)) return true;
    if (auto it = known->failed.find(key); it != known->failed.end() && now - it->second < retry) return false;
  }
  bool works = probe();
  auto known = memory.lock();
  if (known.poisoned()) return works;
  if (works) {
    known->working.insert(key);
    known->failed.erase(key);
  } else {
    known->failed[key] = now;
  }
  return works;
}

// Without namespaces no command can run at all, so a failure is asked again on every command.
bool sandbox_works(const std::string& bwrap) {
  return probed("bwrap " + bwrap, std::chrono::milliseconds::zero(), [&] { return probe_sandbox(bwrap); });
}

// The manager is reached through the bus the environment names, so each one is probed apart.
// Where none answers, commands run without a scope; asking again for each would start systemd-run
// once more per command.
bool scope_works(const IsolationSettings& settings) {
  std::string key = "scope " + settings.systemd_run;
  for (const auto& [name, value] : service_manager_env()) key += fmt::format(" {}={}", name, value);
  return probed(key, settings.scope_retry, [&] { return probe_scope(settings); });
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
  // The whole file system, the home folder or a system folder would be handed over writable.
  VQ_TRY_STATUS(shell::check_project_folder(fs::path(request.path)));
  if (!sandbox_works(settings.bwrap)) return fail(std::string(kIsolationRefused));
  fs::path scratch = VQ_TRY(make_scratch(settings));
  IsolatedCommand isolated{std::string(kBubblewrap), loopback_port, scratch, fs::path(request.path), {}, {}, {}, {}};
  bool in_scope = scope_works(settings);
  std::optional<fs::path> cgroup = in_scope ? std::nullopt : make_command_cgroup(settings);
  isolated.limits = in_scope ? "systemd-scope" : cgroup ? "cgroup" : "tree-watch";
  if (!in_scope && !cgroup) {
    isolated.tree_memory_bound = settings.max_memory;
    isolated.tree_watch_interval = settings.tree_watch_interval;
  }
  auto args = bwrap_args(isolated, settings, in_scope || cgroup, request.command);
  const std::string bwrap = shell::resolve_executable(settings.bwrap).value_or(fs::path(settings.bwrap)).string();
  if (in_scope) {
    isolated.spawn = shell::hidden_command(settings.systemd_run);
    isolated.spawn.args = scope_args(settings);
    isolated.spawn.args.push_back(bwrap);
    isolated.spawn.args.insert(isolated.spawn.args.end(), args.begin(), args.end());
    isolated.spawn.env = service_manager_env();
  } else if (cgroup) {
    isolated.cgroup = *cgroup;
    isolated.spawn = shell::hidden_command("/bin/sh");
    isolated.spawn.args = {"-c", std::string(kEnterCgroup), "sh", cgroup->string(), bwrap};
    isolated.spawn.args.insert(isolated.spawn.args.end(), args.begin(), args.end());
    isolated.spawn.env = std::vector<std::pair<std::string, std::string>>{};
  } else {
    isolated.spawn = shell::hidden_command(settings.bwrap);
    isolated.spawn.args = std::move(args);
    // bwrap itself gets no more of this process's environment than the command does.
    isolated.spawn.env = std::vector<std::pair<std::string, std::string>>{};
  }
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

void end_isolation(const IsolatedCommand& command) {
  std::error_code ec;
  if (!command.cgroup.empty()) remove_command_cgroup(command.cgroup);
  fs::remove_all(command.scratch, ec);
  if (command.git) command.git->end();
}

Result<IsolatedRun> run_isolated(const IsolatedCommand& command, std::chrono::milliseconds timeout,
                                 std::size_t output_limit, const std::atomic<bool>* cancel) {
  auto started = std::chrono::steady_clock::now();
  platform::ChildProcess child = VQ_TRY(platform::spawn_process(command.spawn));
  IsolatedRun run;
  TreeMemoryWatch memory(command, child.pid);
  auto deadline = started + timeout;
  auto stopped = [&] {
    if (cancel && cancel->load()) run.cancelled = true;
    else if (std::chrono::steady_clock::now() >= deadline) run.timed_out = true;
    else if (memory.exceeded()) run.memory_exceeded = true;
    return run.cancelled || run.timed_out || run.memory_exceeded;
  };
  // A stop is noticed within this wait even while the command prints nothing.
  const std::int64_t stop_ms = cancel ? 100 : 1000;
  auto wait_ms = [&] { return std::min<std::int64_t>(stop_ms, memory.until_due().count()); };
  char buf[65536];
  while ((child.stdout_fd >= 0 || child.stderr_fd >= 0) && !stopped()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2];
    int n = 0;
    if (child.stdout_fd >= 0) fds[n++] = {child.stdout_fd, POLLIN, 0};
    if (child.stderr_fd >= 0) fds[n++] = {child.stderr_fd, POLLIN, 0};
    int ready = ::poll(fds, n, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait_ms())));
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
  while (!run.timed_out && !run.cancelled && !run.memory_exceeded) {
    auto ended = platform::try_wait_child(child);
    if (!ended) break;
    if (*ended) {
      run.exit_code = **ended;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!stopped()) wait_for_end(pidfd, std::clamp<std::chrono::milliseconds>(left, {}, std::chrono::milliseconds(wait_ms())));
  }
  close_fd(pidfd);
  if (run.memory_exceeded) run.limit_reason = memory.reason();
  if (run.timed_out || run.cancelled || run.memory_exceeded) shell::kill_process_tree(child);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

}  // namespace velquin::agent_command_sandbox
