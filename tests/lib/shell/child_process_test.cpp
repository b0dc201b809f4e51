/*
 * Runs real child processes to check how the shell library starts, finds, watches, logs and kills
 * them. Children begin as a spec from hidden_command, are spawned into a handle, and may then be
 * placed in a lockable slot that later calls empty once the child is killed or found to have
 * ended. The path tests build small folder trees under a temporary home and point HOME and PATH at
 * them, so lookups do not depend on the developer's tools. Many checks poll with a limit, because
 * process start and exit are not instant; long sleeps stand for children that would outlive the
 * test unless killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "lib/shell/shell.h"
#include "support/support.h"

namespace velquin::shell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Returns at end of file, which a pipe reaches only when every copy of its write end is closed. A
// descendant still holding the stream would keep this waiting.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The folders above the file are made too, so a test can name a deep tool path directly.
void make_executable(const fs::path& p, const std::string& body = "#!/bin/sh\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
  ::chmod(p.c_str(), 0755);
}

TEST(KillProcessTree, EndsTheChildAndEveryDescendant) {
  TempDir dir;
  fs::path pids = dir / "pids";
  // A shell that starts a grandchild which starts its own child, and one that leaves the group.
  auto spec = hidden_command("/bin/sh");
  // Three sleeps write their ids: one started by the shell, one by a subshell, and one under
  // setsid, which is in a new session and so is missed by a signal to the child's process group.
  // The waits keep the shell and subshell alive, so the tree is intact when the kill comes.
  spec.args = {"-c", fmt::format("sleep 300 & echo $! >> {0}; (sleep 300 & echo $! >> {0}; wait) & "
                                 "setsid sleep 300 & echo $! >> {0}; wait",
                                 pids.string())};
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child) << child.error().message;
  std::set<int> descendants;
  for (int i = 0; i < 500 && descendants.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The file is read from its start on each pass, so the set is rebuilt. The loop ends as soon
    // as three ids are there, or after 500 passes of 10 ms, about 5 seconds.
    descendants.clear();
    std::ifstream in(pids);
    for (int pid; in >> pid;) descendants.insert(pid);
  }
  ASSERT_EQ(descendants.size(), 3u);
  kill_process_tree(*child);
  // An id of -1 marks the handle as spent, so a later call cannot signal a process that has since
  // been given the same number.
  EXPECT_EQ(child->pid, -1);
  for (int pid : descendants) {
    // reparented orphans are reaped by init; give it a moment
    for (int i = 0; i < 200 && testing::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(testing::process_alive(pid)) << pid;
  }
}

TEST(KillProcessTree, AChildThatAlreadyEndedIsReapedWithoutError) {
  auto child = platform::spawn_process(hidden_command("true"));
  ASSERT_TRUE(child);
  // Ended, and not yet reaped: its zombie is what the kill must take.
  ASSERT_TRUE(testing::eventually([&] { return !testing::process_alive(child->pid); }));
  // A zombie keeps its /proc entry until its parent reaps it, although process_alive already
  // counts it as ended. Both checks together show the child is in that state.
  ASSERT_TRUE(fs::exists(fmt::format("/proc/{}", child->pid)));
  kill_process_tree(*child);
  EXPECT_EQ(child->pid, -1);
  kill_process_tree(*child);  // a second call has nothing to do
}

// The result tells whether this call took a child: false for an empty slot, true once, then false
// again because the slot was emptied.
TEST(KillHeldChild, TakesTheChildOutOnceAndRespectsAPoisonedSlot) {
  ChildSlot slot;
  EXPECT_FALSE(kill_held_child(slot));
  auto spec = hidden_command("sleep");
  spec.args = {"300"};
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child);
  int pid = child->pid;
  *slot.lock() = *child;
  EXPECT_TRUE(kill_held_child(slot));
  // Not polled, unlike the descendants above: the child must be gone by the time the call returns.
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_FALSE(kill_held_child(slot));

  ChildSlot poisoned;
  auto survivor = platform::spawn_process(spec);
  ASSERT_TRUE(survivor);
  *poisoned.lock() = *survivor;
  poisoned.poison();
  // A poisoned slot is left untouched, child included, so the test has to end the survivor itself.
  EXPECT_FALSE(kill_held_child(poisoned));
  EXPECT_TRUE(testing::process_alive(survivor->pid));
  platform::end_process_tree(*survivor);
}

TEST(ChildEnvAllowlist, TheChildSeesOnlyTheListedVariablesAndPath) {
  ScopedEnv env{{"http_proxy", "http://proxy:3128"}, {"HTTP_PROXY", std::nullopt}, {"VELQUIN_SECRET_TOKEN", "s3cr3t"},
                {"LANG", ""}};
  auto spec = hidden_command("env");
  // The allowlist limits what is inherited; the override added after it still reaches the child
  // without being on the list.
  child_env_allowlist(spec);
  spec.env_overrides.emplace_back("OWN_VARIABLE", "mine");
  spec.out = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child);
  // Read to the end before waiting. With the wait first, a child that filled the pipe would block
  // on its write and never exit.
  std::string out = read_all(child->stdout_fd);
  platform::close_child_pipes(*child);
  EXPECT_EQ(platform::wait_child(*child), 0);
  std::set<std::string> names;
  std::istringstream lines(out);
  // Takes the text before the first '=', so "LANG=" gives the name LANG with an empty value.
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  std::set<std::string> allowed(child_env_names().begin(), child_env_names().end());
  allowed.insert({"PATH", "OWN_VARIABLE"});
  for (const auto& n : names) EXPECT_TRUE(allowed.contains(n)) << n;
  EXPECT_TRUE(names.contains("PATH"));
  EXPECT_TRUE(names.contains("LANG"));  // an empty value counts as set
  EXPECT_NE(out.find("http_proxy=http://proxy:3128\n"), std::string::npos);
  EXPECT_EQ(out.find("HTTP_PROXY="), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(out.find("OWN_VARIABLE=mine\n"), std::string::npos);
}

TEST(ResolveExecutable, FindsProgramsOnThePathAndInTheToolFolders) {
  TempDir home, bin;
  // PATH holds just the temporary folder, so a program found elsewhere must have come from the
  // tool folders under the home.
  ScopedEnv env{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"PATH", bin.path().string()}};
  make_executable(bin / "tool");
  std::ofstream(bin / "plain") << "not executable";
  make_executable(home / ".bun" / "bin" / "bun");
  make_executable(home / ".config" / "com.velquin.desktop" / "node" / "current" / "bin" / "node");

  EXPECT_EQ(augmented_path("tool"), bin / "tool");
  // The file exists on PATH but has no execute bit, so the search passes over it.
  EXPECT_EQ(augmented_path("plain"), std::nullopt);
  EXPECT_EQ(augmented_path("bun"), std::nullopt);  // not on PATH
  EXPECT_EQ(resolve_executable("bun"), home / ".bun" / "bin" / "bun");
  EXPECT_EQ(resolve_executable("node"), home / ".config" / "com.velquin.desktop" / "node" / "current" / "bin" / "node");
  // A full path is answered as it is, without a search.
  EXPECT_EQ(resolve_executable((bin / "tool").string()), bin / "tool");
  EXPECT_EQ(resolve_executable("missing-tool"), std::nullopt);

  auto missing = hidden_command("missing-tool");
  // A program that cannot be found keeps its bare name, so the failure appears when it is spawned.
  // The child's PATH is still the first override.
  EXPECT_EQ(missing.program, "missing-tool");
  ASSERT_FALSE(missing.env_overrides.empty());
  EXPECT_EQ(missing.env_overrides.front().first, "PATH");
  // the private Node folder leads the child's PATH once it exists
  EXPECT_TRUE(apply_child_defaults().starts_with((home / ".config" / "com.velquin.desktop" / "node" / "current" / "bin").string()));
}

TEST(NodeManagerDirs, PicksTheHighestNvmVersion) {
  TempDir home;
  ScopedEnv env{{"HOME", home.path().string()}};
  // v20.11.1 must beat v20.9.0, which needs the parts compared as numbers: as text, "9" sorts
  // after "1". The folder "latest" is no version and must not be picked.
  for (auto v : {"v18.19.0", "v20.11.1", "v20.9.0", "latest"}) fs::create_directories(home / ".nvm/versions/node" / v);
  auto dirs = node_manager_dirs();
  // Six folders are listed in any case, and the chosen nvm folder comes last as the seventh.
  // Without an nvm folder six remain.
  ASSERT_EQ(dirs.size(), 7u);
  EXPECT_EQ(dirs.back(), home / ".nvm/versions/node/v20.11.1/bin");
  fs::remove_all(home / ".nvm");
  EXPECT_EQ(node_manager_dirs().size(), 6u);
}

TEST(AugmentProcessPath, KeepsExistingFoldersOnceInOrder) {
  TempDir home, tools;
  std::string missing = (home / "missing").string();
  ScopedEnv env{{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"PATH", tools.path().string() + ":" + tools.path().string() + "/:" + missing + "::/bin"}};
  fs::create_directories(home / ".cargo" / "bin");
  augment_process_path();
  auto entries = split_search_path(std::getenv("PATH"));
  // The five starting entries shrink to two: the second tools entry differs only by its trailing
  // slash, the missing folder and the empty entry are dropped, and /bin stays. Extra folders
  // follow the existing ones, so they do not shadow them.
  std::vector<std::string> expected = {tools.path().string(), "/bin"};
  // Depends on the machine running the test, so it is expected only where the folder exists.
  if (fs::is_directory("/usr/local/bin")) expected.push_back("/usr/local/bin");
  expected.push_back((home / ".cargo" / "bin").string());
  EXPECT_EQ(entries, expected);
}

TEST(SearchPath, JoiningRefusesAnEntryThatHoldsTheSeparator) {
  EXPECT_EQ(join_search_path({"/a", "/b"}), "/a:/b");
  EXPECT_EQ(join_search_path({"/a:b"}), std::nullopt);
  // An empty text gives no entries, while an empty part between two separators is kept as an
  // entry.
  EXPECT_EQ(split_search_path(""), std::vector<std::string>{});
  EXPECT_EQ(split_search_path("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
}

// A failed start is reported here and gives a default handle, so callers always get a value back.
// Output goes to pipes only when asked for, and such a child needs a reader.
platform::ChildProcess started_shell(const std::string& script, bool piped = false) {
  auto spec = hidden_command("/bin/sh");
  spec.args = {"-c", script};
  spec.in = platform::Stdio::Null;
  if (piped) spec.out = spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  EXPECT_TRUE(child) << child.error().message;
  return child.value_or(platform::ChildProcess{});
}

TEST(HeldChildAlive, RecordsHowTheHeldChildEndedAndLetsItGo) {
  struct Case {
    std::string script;
    std::string recorded;
  } cases[] = {{"exit 3", "Thing stopped: exit code: 3"}, {"exit 0", ""}};
  // A failing exit replaces the earlier text with the prefix and the status. A clean exit clears
  // it, so "earlier" becomes empty rather than staying as an old error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildSlot slot;
    Guarded<std::string> last_error{std::in_place, "earlier"};
    platform::ChildProcess child = started_shell(c.script);
    ASSERT_TRUE(hold_child(slot, child));
    while (!platform::child_has_ended(child)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(held_child_alive(slot, last_error, "Thing stopped: "), std::nullopt);
    EXPECT_FALSE(slot.lock()->has_value());
    EXPECT_EQ(*last_error.lock(), c.recorded);
  }
  // Small codes are written in decimal and this large one in hexadecimal.
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");

  // A running child answers its id and nothing is recorded; a poisoned text drops the record but
  // the ended child still leaves the slot.
  ChildSlot slot;
  Guarded<std::string> last_error{std::in_place, "kept"};
  // exec replaces the shell with sleep, so the id in the handle is that of sleep itself and no
  // second process is left behind.
  platform::ChildProcess running = started_shell("exec sleep 300");
  ASSERT_TRUE(hold_child(slot, running));
  EXPECT_EQ(held_child_alive(slot, last_error, "x: "), running.pid);
  EXPECT_EQ(*last_error.lock(), "kept");
  // Kills through the local handle, so the slot still holds its own copy of a child that has
  // already been reaped. The next call must cope with that and empty the slot.
  kill_process_tree(running);
  last_error.poison();
  EXPECT_EQ(held_child_alive(slot, last_error, "x: "), std::nullopt);
  EXPECT_FALSE(slot.lock()->has_value());
}

TEST(PumpOutputToLog, AppendsBothStreamsWithoutTruncatingAndSaysWhenDrained) {
  TempDir dir;
  fs::path log = dir / "logs" / "child.log";
  // Written before the logs folder has been made here, so this also relies on the append creating
  // it. The text must still lead the file after the pumps have run.
  append_to_file(log, "earlier run\n");
  platform::ChildProcess child = started_shell("echo out; echo err >&2", true);
  LogPumps pumps = pump_output_to_log(child, log);
  EXPECT_EQ(child.stdout_fd, -1) << "the pumps own the pipes";
  // The minute is an upper limit for a slow machine; the call returns as soon as both streams
  // reach their end.
  EXPECT_TRUE(pumps.drained_within(std::chrono::seconds(60)));
  std::string text = read_file(log).value_or("");
  EXPECT_TRUE(text.starts_with("earlier run\n")) << text;
  // The streams are looked for separately because their order in the log is not fixed.
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
  platform::wait_child(child);

  // A descendant that keeps the streams open is not waited for past the limit.
  platform::ChildProcess holder = started_shell("sleep 300", true);
  // The sleeping process keeps the pipes open, so the drain must give up after 50 ms and answer
  // false. The holder is killed only afterwards.
  EXPECT_FALSE(pump_output_to_log(holder, log).drained_within(std::chrono::milliseconds(50)));
  kill_process_tree(holder);
}

}  // namespace
}  // namespace velquin::shell
