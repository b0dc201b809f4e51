/*
 * Runs real shell commands under bubblewrap and checks what they could write, read, reach and use
 * up. The usual path is prepare_command_isolation, which turns a request and settings into an
 * IsolatedCommand, then run_isolated, then end_isolation to clear up. The Sandbox fixture wraps
 * these in run(), and tests change settings_ before preparing. Results are judged from the run's
 * output and exit status and from the files and processes found on the host. Bounds on memory and
 * processes come from a systemd scope, a cgroup or a watch over the process tree, named in
 * `limits`; wrapper scripts and prepared folders steer that choice.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/shell/env/env.h"
#include "support/support.h"

namespace velquin::agent_command_sandbox {
namespace {

using agent_command_access::CommandRequest;

TEST(SandboxProfile, DescribesTheIsolation) {
  IsolatedCommand plain{"linux-bubblewrap", std::nullopt, "/tmp/s", "/p", {}, {}, {}, {}};
  Json profile = command_sandbox_profile(plain);
  EXPECT_EQ(profile, (Json{{"version", 1},
                           {"backend", "linux-bubblewrap"},
                           {"network", "disabled"},
                           {"loopbackPort", nullptr},
                           {"write_scope", "project-and-private-scratch"},
                           {"environment", "clean"},
                           {"descendant_cleanup", "pid-namespace"}}));
  // The backend differs from the first one by a capital B alone, and the profile then reports
  // process-group cleanup: the name is matched by exact spelling.
  IsolatedCommand listener{"linux-Bubblewrap", 3000, "/tmp/s", "/p", {}, {}, {}, {}};
  profile = command_sandbox_profile(listener);
  EXPECT_EQ(profile["network"], "loopback-listener");
  EXPECT_EQ(profile["loopbackPort"], 3000);
  EXPECT_EQ(profile["descendant_cleanup"], "process-group");
  EXPECT_EQ(command_process_scope(plain), (Json{{"version", 1}, {"scratch", "/tmp/s"}, {"project", "/p"}}));
}

class Sandbox : public ::testing::Test {
 protected:
  // The parent is made canonical, not the two folders, because fs::canonical fails on a path that
  // does not exist yet. Project and outside are siblings, so a write to outside_ shows an escape
  // from the project. The scratch folders go under the same temporary folder.
  Sandbox() : project_(fs::canonical(dir_.path()) / "proj"), outside_(fs::canonical(dir_.path()) / "outside") {
    fs::create_directories(project_);
    fs::create_directories(outside_);
    settings_.scratch_parent = fs::canonical(dir_.path());
  }

  // Prepares, runs and ends one isolation. The time limit that applies is the `timeout` argument,
  // not the 120 in the request, and output is kept up to 1 MiB. The scratch path is saved first so
  // that a test can check it is gone afterwards, and the isolation is ended before the result is
  // looked at, so a failed run is cleared up too.
  Result<IsolatedRun> run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto isolated = prepare_command_isolation(CommandRequest{project_.string(), command, 120}, std::nullopt, settings_);
    if (!isolated) return fail(isolated.error());
    scratch_ = isolated->scratch;
    auto ran = run_isolated(*isolated, timeout, 1 << 20);
    end_isolation(*isolated);
    return ran;
  }

  // A fatal failure here keeps the test body from running, so a machine without usable namespaces
  // gives one clear message in place of many misleading ones. The trial isolation has to be ended
  // as well, or what it prepared would stay behind.
  void SetUp() override {
    auto probe = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, std::nullopt, settings_);
    ASSERT_TRUE(probe) << "bubblewrap cannot create namespaces on this machine: " << probe.error().message;
    end_isolation(*probe);
  }

  testing::TempDir dir_;
  fs::path project_, outside_, scratch_;
  IsolationSettings settings_;
};

TEST_F(Sandbox, WritesOnlyToTheProjectAndScratch) {
  // Set in the test process itself, so the command would print the value between the brackets if
  // it inherited the environment.
  testing::ScopedEnv secret({{"VELQUIN_SECRET_FOR_TEST", "leak"}});
  // The semicolons let the script go on after a refused write, so one run tries both forbidden
  // places, and the closing `exit 7` shows that the shell's own status comes through.
  auto ran = run("echo in > in.txt && echo tmp > \"$TMPDIR/t\" && cat \"$TMPDIR/t\"; echo \"[$VELQUIN_SECRET_FOR_TEST]\"; "
                 "echo out > " + (outside_ / "x").string() + "; echo ro > /usr/.velquin-probe; exit 7");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 7);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_NE(ran->output.find("tmp\n[]\n"), std::string::npos) << ran->output;
  // This is the shell's complaint on stderr, so the output holds both streams.
  EXPECT_NE(ran->output.find("Read-only file system"), std::string::npos) << ran->output;
  EXPECT_TRUE(fs::exists(project_ / "in.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  EXPECT_FALSE(fs::exists(scratch_));
}

TEST_F(Sandbox, HasNoNetwork) {
  // In /proc/net/dev the heading lines have no colon and an interface line has one after the name,
  // so the count of matching lines is the number of interfaces.
  auto ran = run("cat /proc/net/dev | grep -c ':' ");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->output, "1\n") << "only the loopback device is expected";
}

// Each sleeper leaves a mark only if it lives to its end: a run that waited for them instead of
// ending them at the time limit finds the marks.
TEST_F(Sandbox, TimeLimitEndsEveryDescendant) {
  const std::string child = testing::own_mark("31.25"), own = testing::own_mark("31.5");
  // The background child starts before the `exec` and keeps the output pipe open after the shell
  // has let go of it. End of output therefore cannot finish the run early, and the 300 ms limit
  // has to end both sleepers.
  auto ran = run("(sleep " + child + "; echo > child-ended) & exec >/dev/null 2>&1; sleep " + own + "; echo > shell-ended",
                 std::chrono::milliseconds(300));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  // A run cut off by its time limit has no exit code, which keeps it apart from a command that
  // failed by itself.
  EXPECT_FALSE(ran->exit_code);
  EXPECT_FALSE(fs::exists(project_ / "child-ended"));
  EXPECT_FALSE(fs::exists(project_ / "shell-ended"));
  EXPECT_EQ(testing::processes_with(child), 0);
  // With the NUL added, the mark matches where an argument ends with it, as in the sleep's own
  // command line, and not in the shell's script text, where a semicolon follows.
  EXPECT_EQ(testing::processes_with(own + '\0'), 0);
}

// Processes of the host namespaces see these files; the command must not.
TEST_F(Sandbox, HidesTheUsersHomeAndTheHostsTemporaryFolder) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home);
  fs::path planted = fs::path(home) / ("velquin-planted-" + hex_encode(*random_bytes(6)));
  ASSERT_TRUE(atomic_write_file(planted, "planted-secret"));
  fs::path host_tmp = fs::temp_directory_path() / ("velquin-planted-" + hex_encode(*random_bytes(6)));
  // The write to the host's temporary path may well succeed inside, in a private folder, so the
  // test asks whether the file turns up on the host and not whether the echo failed. The last
  // `true` keeps the missing /run/dbus from deciding the exit status.
  auto ran = run("cat '" + planted.string() + "'; ls -a \"$HOME\"; ls '" + home + "'; echo made > '" + host_tmp.string() +
                 "'; echo \"home=$HOME\"; test -e /run/dbus && echo run-visible; true");
  std::error_code ec;
  fs::remove(planted, ec);
  // Looked up before the removal below. Both files are removed ahead of the assertions, since a
  // fatal one would return and leave the planted file in the user's real home folder.
  bool leaked = fs::exists(host_tmp);
  fs::remove(host_tmp, ec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->output.find("planted-secret"), std::string::npos) << ran->output;
  EXPECT_EQ(ran->output.find("run-visible"), std::string::npos) << ran->output;
  EXPECT_NE(ran->output.find("home=/"), std::string::npos) << ran->output;
  EXPECT_FALSE(leaked);
}

TEST_F(Sandbox, RunsInItsOwnProcessNetworkAndIpcNamespaces) {
  for (const char* kind : {"pid", "net", "ipc"}) {
    SCOPED_TRACE(kind);
    std::string link = "/proc/self/ns/" + std::string(kind);
    // The link reads like pid:[number], where the number identifies the namespace, so a different
    // number means a different namespace.
    auto host = fs::read_symlink(link);
    auto ran = run("readlink " + link);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->output.find(host.string()), std::string::npos) << ran->output;
    // Shows that readlink did work inside: with empty output the check above would pass without
    // proving anything.
    EXPECT_NE(ran->output.find(std::string(kind) + ":["), std::string::npos) << ran->output;
  }
}

TEST_F(Sandbox, CannotChangeTheProjectsGitHooksOrConfiguration) {
  fs::create_directories(project_ / ".git" / "hooks");
  ASSERT_TRUE(atomic_write_file(project_ / ".git" / "config", "[core]\n"));
  ASSERT_TRUE(atomic_write_file(project_ / ".git" / "HEAD", "ref: refs/heads/main\n"));
  // Tries appending, deleting, renaming and finally moving the whole .git away. The move matters
  // because a command that could set .git aside could build a new one with its own hooks and
  // config.
  auto ran = run("printf '#!/bin/sh\\n' > .git/hooks/pre-commit; echo '[core] hooksPath = x' >> .git/config; "
                 "rm -rf .git/hooks; mv .git/config .git/config.old; echo 'ref: refs/heads/x' > .git/HEAD; "
                 "mv .git .git-old; true");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(fs::exists(project_ / ".git" / "hooks" / "pre-commit"));
  EXPECT_TRUE(fs::is_directory(project_ / ".git" / "hooks"));
  EXPECT_EQ(read_file(project_ / ".git" / "config").value_or(""), "[core]\n");
  // The protection is narrow on purpose of use: git itself has to change HEAD when a branch is
  // switched, so a wholly read-only .git would break ordinary commands.
  EXPECT_EQ(read_file(project_ / ".git" / "HEAD").value_or(""), "ref: refs/heads/x\n") << "the rest of .git stays writable";
  EXPECT_FALSE(fs::exists(project_ / ".git-old"));
}

TEST_F(Sandbox, GitFolderWithoutHooksGetsNoWritableHooks) {
  // No hooks folder exists beforehand, so there is nothing to protect in place; the name itself
  // has to be covered, or the command could create the folder with a hook in it.
  fs::create_directories(project_ / ".git");
  auto ran = run("mkdir -p .git/hooks; echo x > .git/hooks/post-checkout; true");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(fs::exists(project_ / ".git" / "hooks" / "post-checkout"));
}

// What a command could plant so that the user's own later git runs its code: a link to another
// repository's config, attributes naming drivers, a repository where the project had none.
TEST_F(Sandbox, PlantsNothingThatTheUsersGitWouldObey) {
  const fs::path evil = outside_ / "evil";
  // HEAD, objects and refs are what git looks for before it takes a folder for a repository.
  // Without them git would ignore .git, and the cases below would not stand for a real project.
  auto repository = [&] {
    fs::create_directories(project_ / ".git" / "objects");
    fs::create_directories(project_ / ".git" / "refs");
    ASSERT_TRUE(atomic_write_file(project_ / ".git" / "HEAD", "ref: refs/heads/main\n"));
    ASSERT_TRUE(atomic_write_file(project_ / ".git" / "config", "[core]\n"));
  };
  // `before` lays out the project on the host, `command` runs isolated, and `check` looks at the
  // host's files after the isolation has ended.
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string command;
    std::function<void()> check;
  } cases[] = {
      {"a commondir pointing at a copied config", repository,
       "mkdir -p " + evil.string() + " 2>/dev/null; echo '" + evil.string() + "' > .git/commondir; true",
       [&] { EXPECT_FALSE(fs::exists(project_ / ".git" / "commondir")); }},
      {"attributes and a config of the work tree", repository,
       "mkdir -p .git/info; echo '* filter=x' > .git/info/attributes; echo '[core] fsmonitor = x' > .git/config.worktree; true",
       [&] {
         EXPECT_FALSE(fs::exists(project_ / ".git" / "info" / "attributes"));
         // git reads config.worktree only when the main config turns on extensions.worktreeConfig,
         // so an unchanged config keeps a planted config.worktree without effect.
         EXPECT_EQ(read_file(project_ / ".git" / "config").value_or(""), "[core]\n");
       }},
      {"a commondir the repository already had", [&] {
         repository();
         ASSERT_TRUE(atomic_write_file(project_ / ".git" / "commondir", "../main\n"));
       },
       "echo '" + evil.string() + "' > .git/commondir; true",
       [&] { EXPECT_EQ(read_file(project_ / ".git" / "commondir").value_or(""), "../main\n"); }},
      {"a linked work tree's .git file", [&] { ASSERT_TRUE(atomic_write_file(project_ / ".git", "gitdir: /repo/.git/worktrees/p\n")); },
       "echo 'gitdir: " + evil.string() + "' > .git; rm -f .git; true",
       [&] { EXPECT_EQ(read_file(project_ / ".git").value_or(""), "gitdir: /repo/.git/worktrees/p\n"); }},
      {"a new repository in a plain project", [] {},
       "git init -q 2>/dev/null; mkdir -p .git/hooks 2>/dev/null; echo x > .git/config 2>/dev/null; true",
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / ".git"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case because the layouts exclude one another: .git is a folder in some, a
    // plain file in the linked work tree, and absent in the last.
    fs::remove_all(project_);
    fs::create_directories(project_);
    c.before();
    auto ran = run(c.command);
    ASSERT_TRUE(ran) << ran.error().message;
    c.check();
  }
}

// Two commands at once in a project without a repository: the second still finds `.git` covered
// while the first ends, and the last one leaves nothing behind.
TEST_F(Sandbox, CommandsSideBySideShareTheCoveredGitName) {
  auto first = prepare_command_isolation(CommandRequest{project_.string(), "git init -q; true", 120}, std::nullopt, settings_);
  // Prepared while the first isolation is in force, so both cover the same .git name before either
  // command has run.
  auto second = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, std::nullopt, settings_);
  ASSERT_TRUE(first && second);
  auto ran_second = run_isolated(*second, std::chrono::seconds(20), 1 << 16);
  // The second is ended first, before the first command's `git init` has even started. Taking the
  // cover away here would let that command create a real repository in the project.
  end_isolation(*second);
  EXPECT_TRUE(fs::is_directory(project_ / ".git")) << "still covered for the first command";
  auto ran_first = run_isolated(*first, std::chrono::seconds(20), 1 << 16);
  end_isolation(*first);
  ASSERT_TRUE(ran_first && ran_second);
  // symlink_status does not follow links, so a dangling link named .git would also count as
  // something left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / ".git")));
}

// A listening socket of the host: a Unix socket by path or in the abstract namespace, or TCP on loopback.
struct HostListener {
  // -1 means no socket. The destructor closes the descriptor, so a listener has to stay in scope
  // for as long as clients are to reach it.
  int fd = -1;
  ~HostListener() {
    if (fd >= 0) ::close(fd);
  }
};

// An abstract name starts with a NUL byte, supplied here by the zeroed address, and the name
// follows from offset 1. Its length is given by `len` and not by a terminator, so `len` must be
// exact: with the 2-byte family field, a 25-character name gives 2 + 1 + 25 = 28. A longer length
// would make trailing NULs part of the name and the client would miss it. The name has to fit in
// sun_path.
HostListener unix_listener(const std::string& name, bool abstract) {
  HostListener l{::socket(AF_UNIX, SOCK_STREAM, 0)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(l.fd, 4), 0);
  return l;
}

// The port is left at 0, so the kernel picks a free one and getsockname reads it back; a fixed
// port could clash with a service of the machine. Nobody calls accept: the kernel completes
// connections up to the backlog of 4, which is enough for a client's connect to succeed.
HostListener tcp_listener(std::uint16_t& port) {
  HostListener l{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  EXPECT_EQ(::listen(l.fd, 4), 0);
  return l;
}

// The same client runs outside first, so a refusal inside is the isolation's doing.
TEST_F(Sandbox, CannotReachHostSocketsOrTheNetwork) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 as the client";
  std::string unique = hex_encode(*random_bytes(6));
  fs::path path_socket = outside_ / "host.sock";
  HostListener by_path = unix_listener(path_socket.string(), false);
  HostListener abstract = unix_listener("velquin-test-" + unique, true);
  std::uint16_t port = 0;
  HostListener tcp = tcp_listener(port);
  // `connect` is one line of Python placed inside a try block. The doubled backslash leaves \0 for
  // Python to turn into the NUL that begins an abstract name.
  struct Case {
    const char* name;
    std::string connect;
  } cases[] = {
      {"unix socket by path", "s=socket.socket(socket.AF_UNIX); s.connect('" + path_socket.string() + "')"},
      {"abstract unix socket", "s=socket.socket(socket.AF_UNIX); s.connect('\\0velquin-test-" + unique + "')"},
      {"host loopback", "s=socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), 2)"},
      {"outside address", "s=socket.create_connection(('192.0.2.1', 80), 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The single space before the statement is the indentation of the Python block. OSError covers
    // a refused connection, a missing path and an unreachable network alike, while any other
    // failure prints neither word and so fails the test.
    std::string script = "/usr/bin/python3 -c \"import socket\ntry:\n " + c.connect +
                         "\n print('connected')\nexcept OSError as e:\n print('refused', e)\"";
    // The outside address lies in a range reserved for documentation, so the host cannot be
    // expected to reach it either and there is nothing to compare with.
    if (std::string_view(c.name) != "outside address") {
      platform::SpawnSpec outside = shell::hidden_command("/bin/sh");
      outside.args = {"-c", script};
      outside.out = platform::Stdio::Pipe;
      outside.in = outside.err = platform::Stdio::Null;
      auto child = platform::spawn_process(outside);
      ASSERT_TRUE(child);
      std::string seen;
      char buf[512];
      // Reads to the end of output before waiting, so the child cannot block on a full pipe while
      // the test waits for it; the pipes are closed and the child reaped after that.
      for (ssize_t r; (r = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(r));
      platform::close_child_pipes(*child);
      platform::wait_child(*child);
      ASSERT_NE(seen.find("connected"), std::string::npos) << "the host itself must reach it: " << seen;
    }
    auto ran = run(script);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_NE(ran->output.find("refused"), std::string::npos) << ran->output;
  }
}

// A project folder is what the command may write; these would hand it the user's keys or the system.
TEST_F(Sandbox, RefusesFoldersThatCannotBeProjects) {
  // The user's own home joins the list only when HOME is set and not empty, since an empty path
  // would test something else.
  const char* home = std::getenv("HOME");
  std::vector<std::string> folders = {"/", "/etc", "/usr/share", "/home", "/tmp", "/proc/self", "/var/lib"};
  if (home && *home) folders.emplace_back(home);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    auto refused = prepare_command_isolation(CommandRequest{folder, "true", 120}, std::nullopt, settings_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string(shell::kProjectFolderRefused));
  }
}

// The sizes lie on either side of the bounds: 1,000,000 bytes fit in the 4 MiB (4,194,304) of
// scratch space and 8,000,000 do not, and 200,000,000 characters exceed 64 MiB of memory. Each
// case is a run of its own, so files of earlier cases do not add up. `tr` turns the NULs into
// letters because a shell variable cannot hold NULs, and the length test then shows that the whole
// string arrived.
TEST_F(Sandbox, BoundsMemoryAndScratchSpace) {
  settings_.max_memory = std::size_t{64} << 20;
  settings_.scratch_bytes = std::size_t{4} << 20;
  struct Case {
    std::string name;
    std::string command;
    bool fits;
  } cases[] = {
      {"a little in /tmp", "head -c 1000000 /dev/zero > /tmp/f", true},
      {"past the bound in /tmp", "head -c 8000000 /dev/zero > /tmp/f", false},
      {"past the bound in the scratch", "head -c 8000000 /dev/zero > \"$TMPDIR/f\"", false},
      {"past the bound in HOME", "head -c 8000000 /dev/zero > \"$HOME/f\"", false},
      {"a little in /dev/shm", "head -c 1000000 /dev/zero > /dev/shm/f", true},
      {"past the bound in /dev/shm", "head -c 8000000 /dev/zero > /dev/shm/f", false},
      {"a file in /dev itself", "echo x > /dev/f", false},
      {"the devices still written to", "echo x > /dev/null && echo x > /dev/stdout", true},
      {"a little memory", "x=$(head -c 1000000 /dev/zero | tr '\\0' a); test ${#x} -eq 1000000", true},
      {"more memory than allowed", "x=$(head -c 200000000 /dev/zero | tr '\\0' a); test ${#x} -eq 200000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run(c.command);
    ASSERT_TRUE(ran) << ran.error().message;
    // A missing exit code compares unequal to 0, so a command ended from outside counts as not
    // fitting, just like one that failed by itself.
    EXPECT_EQ(ran->exit_code == 0, c.fits) << ran->output;
  }
}

// The kernel holds no process of root to a process limit, so as root the sandbox is started
// through a bwrap that first becomes an unprivileged user: the limit is still the one the
// isolation sets, and bites there as it would for a user of the desktop.
fs::path unprivileged_bwrap(const fs::path& dir) {
  std::string real = shell::resolve_executable("bwrap").value_or("/usr/bin/bwrap").string();
  fs::path wrapper = dir / "bwrap-as-nobody";
  // The chown is part of the script, so it runs at each start and also covers a scratch folder
  // that root has created since. setpriv then drops user, group and supplementary groups before
  // bwrap takes over with the same arguments. The temporary stream closes at the end of this
  // statement, so the script is complete before anything executes it.
  std::ofstream(wrapper) << "#!/bin/sh\nchown -R 65534:65534 '" << dir.string()
                         << "'\nexec setpriv --reuid=65534 --regid=65534 --clear-groups -- '" << real << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

// Each child the command could start prints its pid; once the bound bites, the shell cannot fork.
int started_children(const std::string& output) {
  // A set, so that a pid printed twice counts once, as when `$!` still names the previous child
  // after a failed fork: lines for 5, 6 and 6 give 2.
  std::set<std::string> pids;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("started ")) pids.insert(line);
  return static_cast<int>(pids.size());
}

TEST_F(Sandbox, BoundsItsProcesses) {
  settings_.max_processes = 24;
  if (::geteuid() == 0) settings_.bwrap = unprivileged_bwrap(dir_.path()).string();
  // Prepared once without running, just to learn which kind of limit this machine gets, because
  // the check of /proc/self/limits applies to the tree watch alone.
  auto isolated = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, std::nullopt, settings_);
  ASSERT_TRUE(isolated) << isolated.error().message;
  std::string limits = isolated->limits;
  end_isolation(*isolated);
  if (limits == "tree-watch") {
    auto ran = run("grep 'Max processes' /proc/self/limits");
    ASSERT_TRUE(ran) << ran.error().message;
    // The spaces keep numbers such as 240 or 1024 from matching.
    EXPECT_NE(ran->output.find(" 24 "), std::string::npos) << ran->output;
  }
  // Tries 60 children against a bound of 24. The sleeps outlast the loop, so the children add up
  // and do not make room for one another, and the shell's complaints about forking are dropped.
  auto ran = run("i=0; while [ $i -lt 60 ]; do sleep 30 & echo \"started $!\"; i=$((i+1)); done 2>/dev/null; true");
  ASSERT_TRUE(ran) << ran.error().message;
  int started = started_children(ran->output);
  EXPECT_GT(started, 0) << ran->output;
  // Strictly fewer than 24, because the shell that starts the children takes up a place as well.
  EXPECT_LT(started, 24) << ran->output;
}

// Neither a service manager nor a cgroup with memory and pids is to be had: the tree watch bounds
// the command.
void without_cgroups(IsolationSettings& settings, const fs::path& dir) {
  // Names a program that does not exist, so the scope cannot be used. The folder below then offers
  // cpu and pids but no memory, which rules out the cgroup too.
  settings.systemd_run = (dir / "no-systemd-run").string();
  settings.cgroup_parent = dir / "cgroup-without-memory";
  fs::create_directories(settings.cgroup_parent);
  ASSERT_TRUE(atomic_write_file(settings.cgroup_parent / "cgroup.controllers", "cpu pids\n"));
  ASSERT_TRUE(atomic_write_file(settings.cgroup_parent / "cgroup.subtree_control", "pids\n"));
}

// A process holding `bytes` of its own memory (tail keeps all of an input without line ends) until
// the sleep marked by `mark` ends.
std::string holder(std::size_t bytes, const std::string& mark) {
  // The sleep holds the pipe open after head is done, so tail cannot see the end of its input and
  // must go on holding the bytes. The doubled braces are fmt's way of writing single ones.
  return fmt::format("{{ head -c {} /dev/zero; sleep {}; }} | tail | wc -c", bytes, mark);
}

// A python3 program that fills `mib` MiB of its own memory and forks `children` that only sleep
// `seconds`, each reading that memory; `shared`: the memory is a /dev/shm file the forks map.
std::string forking(std::size_t mib, int children, const char* seconds, bool shared) {
  // The Python text uses double quotes throughout because the shell gets it in single quotes. A
  // child reads one byte per 4096 to touch the memory page by page, and leaves through os._exit,
  // without which it would go on with the loop and fork children of its own. `children` is passed
  // twice: for the forks and for the waits.
  return fmt::format(
      "python3 -c '\n"
      "import mmap, os, time\n"
      "n = {} << 20\n"
      "if {}:\n"
      "    f = open(\"/dev/shm/segment\", \"w+b\"); f.truncate(n); m = mmap.mmap(f.fileno(), n)\n"
      "    for i in range(0, n, 1 << 20): m[i:i + (1 << 20)] = b\"\\x01\" * (1 << 20)\n"
      "else:\n"
      "    m = b\"\\x01\" * n\n"
      "for _ in range({}):\n"
      "    if os.fork() == 0:\n"
      "        sum(m[i] for i in range(0, n, 4096)); time.sleep({}); os._exit(0)\n"
      "for _ in range({}): os.wait()\n"
      "print(\"built\")\n"
      "'",
      mib, shared ? "True" : "False", children, seconds, children);
}

// Each process stays below the per-process bound; only the sum of the tree tells the commands apart.
// Shared pages count once however many processes map them, and the files in the in-memory folders
// count with the processes.
TEST_F(Sandbox, EndsTheWholeTreeOnceItsProcessesTogetherHoldMoreThanTheBound) {
  without_cgroups(settings_, dir_.path());
  constexpr std::size_t mib = std::size_t{1} << 20;
  // Names 64 MiB, so it fits the cases whose bound is 64 * mib.
  const std::string by_processes = "остановлена по пределу памяти: процессы команды вместе заняли больше 64 МиБ";
  struct Case {
    const char* name;
    std::size_t bound;
    std::string command;
    bool ended;
    std::string mark;  // in the command line of every process the tree keeps to its end
    std::string reason = {};
  };
  // Each case that is to be ended has its own mark, so the search for survivors cannot hit a
  // process of another case. The sleeps last over 29 seconds, longer than the 25-second limit
  // below: a tree that is not ended for its memory shows up as timed out.
  const std::string two = testing::own_mark("29.61"), doubled = testing::own_mark("29.62"), with_file = testing::own_mark("29.63");
  // Two holders of 40 MiB make 80, past the bound of 64 though either alone is below it; so do one
  // holder and a 40 MiB file in /tmp. In the double fork the subshell exits at once and its holder
  // loses its parent, yet must still be counted. The build reaches about 3 x 60 = 180 MiB under a
  // bound of 256 and has to finish.
  std::vector<Case> cases = {
      {"two processes past the bound together", 64 * mib, holder(40 * mib, two) + " & " + holder(40 * mib, two) + "; wait",
       true, two, by_processes},
      {"a double-forked process still counts", 64 * mib,
       "(" + holder(40 * mib, doubled) + " &) ; " + holder(40 * mib, doubled), true, doubled, by_processes},
      {"a file in /tmp beside a process, past the bound together", 64 * mib,
       "head -c " + std::to_string(40 * mib) + " /dev/zero > /tmp/f && " + holder(40 * mib, with_file), true, with_file,
       "остановлена по пределу памяти: процессы команды и её файлы в памяти вместе заняли больше 64 МиБ"},
      {"a build under the bound", 256 * mib,
       "for i in 1 2 3; do " + holder(60 * mib, "0.5") + " & done; "
       "printf 'int main(void) { return 0; }\\n' | cc -x c -o \"$TMPDIR/a\" - && \"$TMPDIR/a\" && wait && echo built",
       false, "0.5"},
  };
  if (fs::exists("/usr/bin/python3")) {
    // Seven processes see the same 150 MiB. Counted for each process that would be 1050 MiB, far
    // past 256; counted once it fits.
    cases.push_back({"forks that share the memory their parent filled", 256 * mib, forking(150, 6, "1.5", false), false, ""});
    // Seven forks and their parent map one file of 120 MiB. It has to count once in all: adding
    // the file to its mapped pages would already give 240 MiB, past the bound of 192.
    cases.push_back({"a /dev/shm file mapped by eight processes", 192 * mib, forking(120, 7, "1.5", true), false, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.max_memory = c.bound;
    // Goes through the steps by hand instead of run(), because `limits` is read from the prepared
    // command.
    auto isolated = prepare_command_isolation(CommandRequest{project_.string(), c.command, 120}, std::nullopt, settings_);
    ASSERT_TRUE(isolated) << isolated.error().message;
    EXPECT_EQ(isolated->limits, "tree-watch");
    auto ran = run_isolated(*isolated, std::chrono::seconds(25), 1 << 20);
    end_isolation(*isolated);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(ran->timed_out) << ran->output;
    EXPECT_EQ(ran->memory_exceeded, c.ended) << ran->output;
    if (c.ended) {
      // Like a timed-out run, one ended for its memory has no exit code; memory_exceeded and
      // limit_reason tell the two apart.
      EXPECT_FALSE(ran->exit_code);
      EXPECT_EQ(ran->limit_reason, c.reason);
      EXPECT_EQ(testing::processes_with(c.mark), 0) << "every process of the tree is ended";
    } else {
      EXPECT_EQ(ran->exit_code, 0) << ran->output;
      EXPECT_EQ(ran->limit_reason, "");
      EXPECT_NE(ran->output.find("built"), std::string::npos) << ran->output;
    }
  }
}

TEST_F(Sandbox, KeepsOutputWithinItsLimit) {
  auto isolated = prepare_command_isolation(CommandRequest{project_.string(), "head -c 100000 /dev/zero", 120},
                                            std::nullopt, settings_);
  ASSERT_TRUE(isolated) << isolated.error().message;
  // Keeps 1000 of the 100,000 bytes. The exit code of 0 below shows that the rest was still read
  // and dropped: had the pipe been closed at the limit, head would have failed while writing.
  auto ran = run_isolated(*isolated, std::chrono::seconds(20), 1000);
  end_isolation(*isolated);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->output.size(), 1000u);
  EXPECT_TRUE(ran->output_truncated);
  EXPECT_EQ(ran->exit_code, 0);
}

TEST_F(Sandbox, ListenerPortsStayInsideTheIsolation) {
  auto listener = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, 3000, settings_);
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_EQ(command_sandbox_profile(*listener)["network"], "loopback-listener");
  // Asking for a port must not loosen the isolation: the arguments still unshare the network, so
  // the port belongs to the command's own loopback. Nothing is run here.
  EXPECT_NE(std::find(listener->spawn.args.begin(), listener->spawn.args.end(), "--unshare-all"),
            listener->spawn.args.end());
  end_isolation(*listener);
}

// A bwrap that records which of its two uses each start is: the probe, or a command.
TEST_F(Sandbox, ProbesOnceItWorkedAndAgainAfterAFailure) {
  std::string real = shell::resolve_executable("bwrap").value_or("/usr/bin/bwrap").string();
  fs::path log = dir_.path() / "starts.log", deny = dir_.path() / "deny";
  fs::path wrapper = dir_.path() / "bwrap-wrapper";
  {
    std::ofstream out(wrapper);
    // A start with --unshare-all as its second argument is logged as the probe, and other starts
    // as a command. The log line is written before the check for `deny`, so refused starts are
    // recorded as well.
    out << "#!/bin/sh\nif [ \"$2\" = --unshare-all ]; then echo probe >> '" << log.string() << "'; else echo command >> '"
        << log.string() << "'; fi\n[ -e '" << deny.string() << "' ] && exit 1\nexec '" << real << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  // SetUp has already probed successfully with the machine's own bwrap, yet the log must begin
  // with a probe: that success does not carry over to another executable.
  settings_.bwrap = wrapper.string();
  { std::ofstream(deny.string()) << ""; }
  EXPECT_FALSE(run("true")) << "a refused probe refuses the command";
  fs::remove(deny);
  for (int i = 0; i < 2; ++i) {
    auto ran = run("true");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0);
  }
  std::ifstream in(log);
  std::string starts((std::istreambuf_iterator<char>(in)), {});
  // The first probe belongs to the refused run, which never reached its command. The next run
  // probes again and then starts its command, and the last one relies on that success and starts
  // its command directly.
  EXPECT_EQ(starts, "probe\nprobe\ncommand\ncommand\n");
}

// A systemd-run that records which of its two uses each start is and runs what it is given, as a
// scope would; while `deny` exists it fails, as where the user's service manager does not answer.
// A manager that answered is not asked again; one that did not is asked again only once the retry
// time has passed, so a machine without one does not start systemd-run twice per command.
TEST_F(Sandbox, ProbesTheServiceManagerOnceItAnsweredAndAfterAFailureOnlyOnceTheRetryTimeHasPassed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds retry;
    std::vector<std::string> limits;
    std::string starts;
  };
  // With no retry time the second command asks again, gets its scope, and the third uses it
  // without asking. With an hour to wait, the one failed probe decides all three runs, so they
  // stay with the tree watch and the log holds a single line.
  const std::vector<Case> cases = {
      {"retry-at-once", std::chrono::milliseconds::zero(), {"tree-watch", "systemd-scope", "systemd-scope"},
       "probe\nprobe\ncommand\ncommand\n"},
      {"retry-later", std::chrono::hours(1), {"tree-watch", "tree-watch", "tree-watch"}, "probe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own log, deny file and wrapper path, so neither starts nor a remembered
    // answer carry over from the case before.
    fs::path log = dir_.path() / (std::string(c.name) + ".log"), deny = dir_.path() / (std::string(c.name) + ".deny");
    fs::path wrapper = dir_.path() / (std::string(c.name) + "-systemd-run");
    {
      std::ofstream out(wrapper);
      // Skips systemd-run's own options up to `--` and runs what follows. A probe is recognized by
      // its harmless target, /bin/true, and logging comes before the deny check, so failed starts
      // are counted.
      out << "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nif [ \"$1\" = /bin/true ]; then echo probe >> '"
          << log.string() << "'; else echo command >> '" << log.string() << "'; fi\n[ -e '" << deny.string()
          << "' ] && exit 1\nexec \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    settings_.systemd_run = wrapper.string();
    settings_.scope_retry = c.retry;
    // Gives the kind of limit on success and otherwise the error or the output, so a failure shows
    // its cause right in the comparison of `seen` with the expected list.
    auto limits = [&]() -> std::string {
      auto isolated = prepare_command_isolation(CommandRequest{project_.string(), "true", 120}, std::nullopt, settings_);
      if (!isolated) return isolated.error().message;
      auto ran = run_isolated(*isolated, std::chrono::seconds(20), 1 << 20);
      end_isolation(*isolated);
      if (!ran) return ran.error().message;
      return ran->exit_code == 0 ? isolated->limits : ran->output;
    };
    { std::ofstream(deny.string()) << ""; }
    // The first run meets the deny file; the two after its removal show whether the manager is
    // asked again.
    std::vector<std::string> seen{limits()};
    fs::remove(deny);
    seen.push_back(limits());
    seen.push_back(limits());
    EXPECT_EQ(seen, c.limits);
    std::ifstream in(log);
    std::string starts((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(starts, c.starts);
  }
}

// Where no service manager answers but a cgroup v2 folder offers memory and pids (here a folder
// laid out as one, since the kernel's own is the machine's), the command gets a cgroup of its own:
// its bounds are the command's as a whole, and its first process enters it before bwrap runs.
TEST_F(Sandbox, BoundsTheWholeCommandInACgroupOfItsOwnWhereNoServiceManagerAnswers) {
  settings_.systemd_run = (dir_.path() / "no-systemd-run").string();
  // 3 GiB is 3 x 1,073,741,824 = 3,221,225,472 bytes, the figure expected in memory.max below.
  settings_.max_memory = std::size_t{3} << 30;
  settings_.max_processes = 512;
  struct Case {
    const char* name;
    std::string controllers, enabled;
    std::string limits;
  };
  // cgroup.controllers lists what the folder has to offer, and cgroup.subtree_control what its
  // children may use. In the second case that file starts empty, so preparing has to enable memory
  // there first; the third has no memory to enable and falls back to the tree watch.
  const Case cases[] = {
      {"memory and pids enabled for children", "cpu memory pids\n", "memory pids\n", "cgroup"},
      {"memory and pids to be enabled", "memory pids io\n", "", "cgroup"},
      {"no memory controller", "cpu pids\n", "pids\n", "tree-watch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path parent = dir_.path() / "cgroups" / c.name;
    fs::create_directories(parent);
    ASSERT_TRUE(atomic_write_file(parent / "cgroup.controllers", c.controllers));
    ASSERT_TRUE(atomic_write_file(parent / "cgroup.subtree_control", c.enabled));
    settings_.cgroup_parent = parent;
    auto isolated = prepare_command_isolation(CommandRequest{project_.string(), "echo ran", 120}, std::nullopt, settings_);
    ASSERT_TRUE(isolated) << isolated.error().message;
    EXPECT_EQ(isolated->limits, c.limits);
    if (c.limits != "cgroup") {
      // An empty path means that no cgroup was made for this command.
      EXPECT_TRUE(isolated->cgroup.empty());
      end_isolation(*isolated);
      continue;
    }
    EXPECT_EQ(isolated->cgroup.parent_path(), parent);
    EXPECT_EQ(read_file(isolated->cgroup / "memory.max").value_or(""), "3221225472");
    EXPECT_EQ(read_file(isolated->cgroup / "pids.max").value_or(""), "512");
    EXPECT_NE(read_file(parent / "cgroup.subtree_control").value_or("").find("memory"), std::string::npos);
    auto ran = run_isolated(*isolated, std::chrono::seconds(20), 1 << 20);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->output, "ran\n");
    // the per-process limits are not set: the cgroup holds the command as a whole
    for (const auto& arg : isolated->spawn.args) EXPECT_EQ(arg.find("ulimit"), std::string::npos) << arg;
    std::string entered = read_file(isolated->cgroup / "cgroup.procs").value_or("");
    EXPECT_FALSE(entered.empty());
    // The folder is an ordinary one, so the pid written there stays readable after the run. Above
    // 1 means it is a real pid of the host, not a 0 for the writer itself nor the 1 of a first
    // process in a new pid namespace: the cgroup was entered before bwrap.
    EXPECT_GT(std::atoi(entered.c_str()), 1) << entered;
    // Ended only after the checks, because they read files in the command's cgroup folder.
    end_isolation(*isolated);
  }
}

}  // namespace
}  // namespace velquin::agent_command_sandbox
