// Kernel command round trip through the browser-host bridge to the kernel stand-in
// (testing/kernel-echo), beside the bridge's own round trip for a trivial command in the same
// run; prints requests/s and p50/p99 in milliseconds.
#include <stdlib.h>

#include "bench_host.h"
#include "app_framework/app_framework.h"
#include "bench_paths.h"

using namespace velquin;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  // The service script comes from the stand-in; the node launcher is the one the build put beside
  // the executables; the data folder is a scratch folder.
  char scratch_template[] = "/tmp/velquin-kernel-bench-XXXXXX";
  fs::path scratch = ::mkdtemp(scratch_template);
  fs::create_directories(scratch / "res/agent-kernel");
  fs::create_symlink(velquin::bench::source_dir() / "testing/kernel-echo/service.mjs",
                     scratch / "res/agent-kernel/service.mjs");
  ::setenv("VELQUIN_RESOURCE_DIR", (scratch / "res").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

  {
    bench::BenchHost host([](platform::Shell& s, app_framework::RunEvent e) {
      if (e == app_framework::RunEvent::Exit) app::exit_cleanup(s);
    });
    auto run = [&](const std::string& body, const char* label) {
      auto t = host.time_calls(body, calls, true);
      std::cout << fmt::format("{}: {} calls, {:.0f} requests/s, p50 {:.3f} ms, p99 {:.3f} ms\n", label, calls,
                               calls / t.seconds, t.p50(), t.p99());
    };
    std::string kernel_call =
        R"({"cmd":"agent_kernel_request","args":{"payload":{"command":"Pause","runId":"bench","scope":{"accountId":"a","workspaceId":"w"}}}})";
    // The first call starts the kernel; it is not measured.
    run(kernel_call, "warm-up");
    run(R"({"cmd":"agent_kernel_status","args":{}})", "bridge only (agent_kernel_status)");
    run(kernel_call, "kernel command through the bridge (agent_kernel_request)");
  }
  fs::remove_all(scratch);
  return 0;
}
