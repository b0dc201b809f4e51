#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/process/process.h"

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

}  // namespace
}  // namespace velquin::platform
