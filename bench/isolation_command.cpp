// `true` run to its end the way a project command runs it (prepare the isolation, run, discard
// the scratch folder), beside the same bwrap command line started bare and a plain /bin/true,
// interleaved. Prints each p50 and the ratio to bare bwrap (the goal is at most 1.2).
// Usage: bench_isolation_command [rounds=40]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent_command_sandbox/agent_command_sandbox.h"
#include "lib/shell/env/env.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run_to_end(const platform::SpawnSpec& spec) {
  auto child = platform::spawn_process(spec);
  return child && platform::wait_child(*child) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  auto project = fs::temp_directory_path() / ("velquin-bench-" + hex_encode(*random_bytes(6)));
  fs::create_directories(project);
  agent_command_access::CommandRequest request{project.string(), "true", 120};
  auto sample = agent_command_sandbox::prepare_command_isolation(request, std::nullopt);
  if (!sample) {
    std::fprintf(stderr, "bubblewrap unavailable: %s\n", sample.error().message.c_str());
    return 1;
  }
  platform::SpawnSpec bare = sample->spawn;
  bare.out = bare.err = platform::Stdio::Null;
  platform::SpawnSpec plain = shell::hidden_command("/bin/true");
  plain.in = plain.out = plain.err = platform::Stdio::Null;

  std::vector<double> ours, bwrap, truth;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    auto isolated = agent_command_sandbox::prepare_command_isolation(request, std::nullopt);
    auto ran = isolated ? agent_command_sandbox::run_isolated(*isolated, std::chrono::seconds(20), 1 << 20)
                        : Result<agent_command_sandbox::IsolatedRun>(fail(isolated.error()));
    if (isolated) agent_command_sandbox::end_isolation(*isolated);
    ours.push_back(ms_since(t));
    if (!ran || ran->exit_code != 0) return 1;
    t = Clock::now();
    if (!run_to_end(bare)) return 1;
    bwrap.push_back(ms_since(t));
    t = Clock::now();
    if (!run_to_end(plain)) return 1;
    truth.push_back(ms_since(t));
  }
  agent_command_sandbox::end_isolation(*sample);
  std::error_code ec;
  fs::remove_all(project, ec);
  std::printf("true, %d rounds, p50: isolated command %.1f ms, bare bwrap %.1f ms, /bin/true %.1f ms\n", rounds,
              p50(ours), p50(bwrap), p50(truth));
  std::printf("ratio isolated / bare bwrap: %.2f (goal at most 1.20)\n", p50(ours) / p50(bwrap));
  return 0;
}
