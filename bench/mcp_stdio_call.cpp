// An MCP tool call over standard streams as a user's call makes it: the page's `mcp_call_tool`
// request over the bridge of the real browser host (as Chromium sends it), the reference server's
// `echo` behind it; beside the published SDK's own client making the same calls on its own copy of
// the server, in interleaved blocks. Prints both p50s, the ratio (the goal is at most 1.5) and the
// context switches of this process per call (bridge, host and MCP client together).
// Usage: bench_mcp_stdio_call [blocks=5] [calls per block=200]
#include <cstdio>

#include "bench_host.h"
#include "bench_paths.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

// The peer's times for one block, read from the script's one line of output.
Result<std::vector<double>> sdk_block(const fs::path& modules, int calls) {
  std::string command = fmt::format("node '{}' '{}' {}", (bench::source_dir() / "bench/support/mcp_sdk_echo.mjs").string(),
                                    modules.string(), calls);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return fail("node did not start");
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return fail("the SDK client failed: " + out);
  auto parsed = parse_json(out);
  if (!parsed || !parsed->contains("ms")) return fail("the SDK client printed no times");
  return (*parsed)["ms"].get<std::vector<double>>();
}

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
  int blocks = argc > 1 ? std::atoi(argv[1]) : 5;
  int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  fs::path modules = bench::source_dir() / "testing/node_modules";
  bench::BenchHost host;
  bench::PageConnection page(host.port(), host.token());
  Json start{{"id", "everything"},
             {"command", "node"},
             {"args", {(modules / "@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"}}};
  // The page's launch question said yes to this command first, as the user's would.
  Json launch = start;
  launch.erase("id");
  (void)page.post(dump_json(Json{{"cmd", "mcp_launch_consent"}, {"args", launch}}));
  auto started = parse_json(page.post(dump_json(Json{{"cmd", "mcp_start_server"}, {"args", start}})));
  if (!started || !(*started)["ok"].get<bool>()) {
    std::fprintf(stderr, "reference server did not start (run scripts/deps.sh): %s\n",
                 started ? dump_json(*started).c_str() : "no answer");
    return 1;
  }
  Json binding = (*started)["value"]["_velquinBinding"];
  int n = 0;
  std::vector<double> ours, peer;
  long switches = 0;
  auto call = [&] {
    std::string body = call_body(binding, ++n);
    auto t = Clock::now();
    std::string answer = page.post(body);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (answer.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "call failed: %s\n", answer.c_str());
      std::exit(1);
    }
    return ms;
  };
  for (int i = 0; i < 20; ++i) call();  // the server's first calls warm its own code
  for (int b = 0; b < blocks; ++b) {
    long before = bench::context_switches();
    for (int i = 0; i < calls; ++i) ours.push_back(call());
    switches += bench::context_switches() - before;
    auto theirs = sdk_block(modules, calls);
    if (!theirs) {
      std::fprintf(stderr, "%s\n", theirs.error().message.c_str());
      return 1;
    }
    peer.insert(peer.end(), theirs->begin(), theirs->end());
  }
  (void)page.post(R"({"cmd":"mcp_stop_server","args":{"id":"everything"}})");
  std::printf("echo over stdio, %zu calls each, p50: through the bridge %.3f ms, SDK client %.3f ms\n", ours.size(),
              bench::p50(ours), bench::p50(peer));
  std::printf("ratio ours / SDK client: %.2f (goal at most 1.50); context switches a call %.1f\n",
              bench::p50(ours) / bench::p50(peer), static_cast<double>(switches) / static_cast<double>(ours.size()));
  return 0;
}
