// Browser-host bridge round trip: sequential POST /__bridge/invoke calls over one keep-alive
// connection against the real host and dispatcher; prints p50/p99 in milliseconds.
#include "bench_host.h"

using namespace velquin;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  bench::BenchHost host;
  auto run = [&](const std::string& body, const char* label) {
    auto t = host.time_calls(body, calls, false);
    std::cout << fmt::format("{}: {} calls, p50 {:.3f} ms, p99 {:.3f} ms\n", label, calls, t.p50(), t.p99());
  };
  run(R"({"cmd":"mcp_running_servers","args":{}})", "synchronous command (main thread)");
  run(R"({"cmd":"deployment_bootstrap","args":{}})", "asynchronous command (task pool)");
  return 0;
}
