#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/process/process.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

// What each open descriptor of `pid` refers to ("pipe:[N]", a path, ...).
std::set<std::string> open_files_of(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

// A descriptor this process holds without close-on-exec (as a library's accepted connection is)
// never reaches a child, by either way of starting one.
TEST(ChildDescriptors, AChildGetsOnlyItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  spec.in = spec.out = spec.err = Stdio::Null;
  auto plain = spawn_process(spec);
  ASSERT_TRUE(plain) << plain.error().message;
  auto in_terminal = spawn_in_terminal(spec, {});
  ASSERT_TRUE(in_terminal) << in_terminal.error().message;
  // Both calls return once the program has replaced the child; the program may still have a file
  // of its own open while it starts (the loader's libraries), but never the parent's pipe.
  const std::string pipe = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", leaky[0])).string();
  ASSERT_TRUE(pipe.starts_with("pipe:")) << pipe;
  EXPECT_FALSE(open_files_of(plain->pid).contains(pipe));
  EXPECT_FALSE(open_files_of(in_terminal->process.pid).contains(pipe));
  end_process_tree(*plain);
  end_process_tree(in_terminal->process);
  ::close(in_terminal->master_fd);
  ::close(leaky[0]);
  ::close(leaky[1]);
}


using testing::process_ids_with;

bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An application ended with SIGKILL leaves none of the children it started, nor what they started
// in their groups, also when the thread that started one had ended long before; only what it
// handed to the desktop for the user stays.
TEST(ChildrenEndWithTheApp, EvenWhenItIsKilled) {
  const std::string mark = fmt::format("300.{}", ::getpid()), kept = fmt::format("301.{}", ::getpid());
  const auto starter = std::filesystem::path(VELQUIN_BINARY).parent_path() / "child_starter";
  SpawnSpec spec;
  spec.program = starter.string();
  spec.args = {mark, kept};
  spec.in = Stdio::Null;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Inherit;
  auto app = spawn_process(spec);
  ASSERT_TRUE(app) << app.error().message;
  std::string said;
  char c;
  while (!said.ends_with("\n") && ::read(app->stdout_fd, &c, 1) == 1) said += c;
  ASSERT_EQ(said, "ready\n");
  // The starter itself, four sleepers (one of them the shell's own child) and the shell. "ready"
  // comes once the starter's children run; the shell starts its own after that, in its own time.
  ASSERT_TRUE(eventually([&] { return process_ids_with(mark).size() >= 6u; }));
  EXPECT_EQ(process_ids_with(mark).size(), 6u);
  ASSERT_EQ(process_ids_with(kept).size(), 2u);
  ::kill(app->pid, SIGKILL);
  wait_child(*app);
  close_child_pipes(*app);
  EXPECT_TRUE(eventually([&] { return process_ids_with(mark).empty(); })) << process_ids_with(mark).size() << " left";
  auto outliving = process_ids_with(kept);
  EXPECT_EQ(outliving.size(), 1u);
  for (int pid : outliving) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velquin::platform
