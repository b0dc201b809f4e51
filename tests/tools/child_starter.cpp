// Starts children the way the application does, for the test that ends it with SIGKILL and looks
// for what it left. Usage: child_starter MARK. Every child carries MARK in its command line:
//   a program started directly; a shell whose own child stays in its group; one started from a
//   thread that then ends (the kernel ties a parent-death signal to the thread that started the
//   child); and one handed to the desktop, which outlives the starter.
// Prints "ready" once all run (after that thread has ended), then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/process/process.h"

using namespace velquin;

namespace {

bool start(const std::string& script, bool outlives = false) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.in = spec.out = spec.err = platform::Stdio::Null;
  spec.outlives_app = outlives;
  auto child = platform::spawn_process(spec);
  if (!child) std::fprintf(stderr, "start failed: %s\n", child.error().message.c_str());
  return child.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mark = argv[1];
  const std::string sleeper = "exec sleep " + mark;
  bool ok = start(sleeper) && start("sleep " + mark + " & sleep " + mark + "; wait");
  std::thread([&] { ok = ok && start(sleeper); }).join();
  ok = ok && start("exec sleep " + std::string(argv[2]), true);
  if (!ok) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
