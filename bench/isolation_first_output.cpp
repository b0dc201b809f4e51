// Start-to-first-output of a trivial command: inside the command isolation against a plain
// child process, both through the same spawn and the same pipe.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/shell/env/env.h"

namespace {

using namespace velquin;

// Spawns and waits for the first byte of standard output; the tree is ended afterwards.
void first_output(benchmark::State& state, const platform::SpawnSpec& spec) {
  auto child = platform::spawn_process(spec);
  if (!child) {
    state.SkipWithError("spawn failed");
    return;
  }
  char byte;
  pollfd fd{child->stdout_fd, POLLIN, 0};
  if (::poll(&fd, 1, 10000) != 1 || ::read(child->stdout_fd, &byte, 1) != 1) state.SkipWithError("no output");
  state.PauseTiming();
  shell::kill_process_tree(*child);
  platform::close_child_pipes(*child);
  state.ResumeTiming();
}

void BM_PlainFirstOutput(benchmark::State& state) {
  platform::SpawnSpec spec = shell::hidden_command("/bin/sh");
  spec.args = {"-c", "echo x"};
  spec.in = spec.err = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  for (auto _ : state) first_output(state, spec);
}

void BM_IsolatedFirstOutput(benchmark::State& state) {
  auto project = fs::temp_directory_path() / ("velquin-bench-" + hex_encode(*random_bytes(6)));
  fs::create_directories(project);
  agent_command_access::CommandRequest request{project.string(), "echo x", 120};
  for (auto _ : state) {
    // Preparing belongs to the start: it probes bwrap and makes the scratch folder.
    auto isolated = agent_command_sandbox::prepare_command_isolation(request, std::nullopt);
    if (!isolated) {
      state.SkipWithError("bubblewrap unavailable");
      break;
    }
    first_output(state, isolated->spawn);
    state.PauseTiming();
    agent_command_sandbox::end_isolation(*isolated);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(project, ec);
}

BENCHMARK(BM_PlainFirstOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsolatedFirstOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
