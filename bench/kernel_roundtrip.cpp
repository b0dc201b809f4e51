// A kernel command's round trip through the browser-host bridge of the shipped program to the
// kernel stand-in (testing/kernel-echo), beside the bridge's own round trip for a trivial command
// (`agent_kernel_status`), one call of each in turns, spaced as a page's kernel requests are when
// a run waits on its model. Prints p50 and p95 of each and their ratio.
// Usage: bench_kernel_roundtrip [rounds=60]   (BENCH_GAP_MS, see Pacing)
#include <stdlib.h>

#include <iostream>

#include "bench_paths.h"
#include "shipped_core.h"

using namespace velquin;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  // The service script comes from the stand-in; the node launcher is the one beside the program.
  char scratch_template[] = "/tmp/velquin-kernel-bench-XXXXXX";
  fs::path scratch = ::mkdtemp(scratch_template);
  fs::create_directories(scratch / "res/agent-kernel");
  fs::create_symlink(bench::source_dir() / "testing/kernel-echo/service.mjs", scratch / "res/agent-kernel/service.mjs");
  {
    bench::ShippedCore core({{"VELQUIN_RESOURCE_DIR", (scratch / "res").string()}});
    bench::PageConnection page(core.port(), core.token());
    std::string kernel_call =
        R"({"cmd":"agent_kernel_request","args":{"payload":{"command":"Pause","runId":"bench","scope":{"accountId":"a","workspaceId":"w"}}}})";
    std::string status_call = R"({"cmd":"agent_kernel_status","args":{}})";
    // The first call starts the kernel.
    (void)bench::timed_post(page, kernel_call);
    bench::Pacing pacing;
    bench::Side ours{"agent_kernel_request", {}}, floor{"agent_kernel_status", {}};
    bench::interleave(pacing, 20, rounds, [&] { return bench::timed_post(page, kernel_call); }, [&] { return bench::timed_post(page, status_call); }, ours, floor);
    bench::report(fmt::format("kernel command through the bridge, {}", pacing.describe()), ours, floor, 0);
  }
  fs::remove_all(scratch);
  return 0;
}
