// An MCP tool call over standard streams as a user's call makes it: the page's `mcp_call_tool`
// request over the browser host's bridge of the shipped program (as Chromium sends it), the
// reference server's `echo` behind it; beside the published SDK's own client making the same
// call on its own copy of the server. One call of each in turns, spaced as a model spaces its
// tool calls, after the same warm-up on both sides. Prints p50 and p95 of each and their ratio
// (the goal is at most 1.5).
// Usage: bench_mcp_stdio_call [rounds=60]   (BENCH_GAP_MS, see Pacing)
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "bench_paths.h"
#include "shipped_core.h"

using namespace velquin;

namespace {

constexpr int kWarmup = 20;
constexpr double kGoal = 1.5;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "mcp bench: " << why << "\n";
  std::exit(1);
}

// The SDK's client in a node process of its own, making one call per request of the bench.
class SdkClient {
 public:
  explicit SdkClient(const fs::path& modules) {
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {(bench::source_dir() / "bench/support/mcp_sdk_echo.mjs").string(), modules.string()};
    spec.in = spec.out = platform::Stdio::Pipe;
    auto child = platform::spawn_process(spec);
    if (!child) die("node did not start: " + child.error().message);
    child_ = *child;
    if (line() != "ready") die("the SDK client did not connect");
  }
  ~SdkClient() {
    platform::end_process_tree(child_);
    platform::close_child_pipes(child_);
  }
  // The call's time as the client measured it.
  double call() {
    if (::write(child_.stdin_fd, "call\n", 5) != 5) die("the SDK client is gone");
    return std::stod(line());
  }

 private:
  std::string line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      char chunk[4096];
      ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) die("the SDK client ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  platform::ChildProcess child_;
  std::string buf_;
};

// The body the page's MCP call sends (see the front end's mcpCallTool): a fresh operation each time.
std::string call_body(const Json& binding, int n) {
  std::string op = fmt::format("00000000-0000-4000-8000-{:012d}", n);
  Json args{{"id", "everything"},
            {"name", "echo"},
            {"arguments", {{"message", fmt::format("m{}", n)}}},
            {"context",
             {{"scope", {{"accountId", "interactive"}, {"workspaceId", "interactive"}}},
              {"chatId", "interactive"},
              {"runId", op},
              {"operationId", op},
              {"connectionBinding", binding}}}};
  return dump_json(Json{{"cmd", "mcp_call_tool"}, {"args", args}});
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  fs::path modules = bench::source_dir() / "testing/node_modules";
  bench::ShippedCore core;
  bench::PageConnection page(core.port(), core.token());
  Json start{{"id", "everything"},
             {"command", "node"},
             {"args", {(modules / "@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"}}};
  // The page's launch question said yes to this command first, as the user's would.
  Json launch = start;
  launch.erase("id");
  (void)page.post(dump_json(Json{{"cmd", "mcp_launch_consent"}, {"args", launch}}));
  auto started = parse_json(page.post(dump_json(Json{{"cmd", "mcp_start_server"}, {"args", start}})));
  if (!started || !(*started)["ok"].get<bool>())
    die("the reference server did not start (run scripts/deps.sh): " + (started ? dump_json(*started) : "no answer"));
  Json binding = (*started)["value"]["_velquinBinding"];
  SdkClient sdk(modules);
  int n = 0;
  auto ours = [&] { return bench::timed_post(page, call_body(binding, ++n)); };
  bench::Pacing pacing;
  bench::Side a{"through the bridge", {}}, b{"SDK client", {}};
  bench::interleave(pacing, kWarmup, rounds, ours, [&] { return sdk.call(); }, a, b);
  (void)page.post(R"({"cmd":"mcp_stop_server","args":{"id":"everything"}})");
  bench::report(fmt::format("echo over stdio, {}", pacing.describe()), a, b, kGoal);
  return 0;
}
