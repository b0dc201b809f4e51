// An MCP tool call over standard streams: the client's `echo` on the published reference server,
// beside the published SDK's own client making the same calls on its own copy of the server,
// in interleaved blocks. Prints both p50s and the ratio (the goal is at most 1.5).
// Usage: bench_mcp_stdio_call [blocks=5] [calls per block=200]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bench_paths.h"
#include "mcp/mcp.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int blocks = argc > 1 ? std::atoi(argv[1]) : 5;
  int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  fs::path modules = bench::source_dir() / "testing/node_modules";
  mcp::McpState state;
  mcp::StdioStart start;
  start.id = "everything";
  start.command = "node";
  start.args = {(modules / "@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"};
  auto started = mcp::mcp_start_stdio_server(state, start);
  if (!started) {
    std::fprintf(stderr, "reference server: %s (run scripts/deps.sh)\n", started.error().message.c_str());
    return 1;
  }
  mcp::McpRequestContext context;
  context.scope = {"bench", "bench"};
  context.chatId = "chat";
  context.runId = "run";
  context.connectionBinding = *mcp::read_mcp_binding((*started)["_velquinBinding"]);
  int op = 0;
  auto call = [&] {
    context.operationId = fmt::format("op{}", ++op);
    auto t = Clock::now();
    auto echoed = mcp::mcp_call_tool_checked(state, "everything", "echo", Json{{"message", context.operationId}},
                                             context);
    if (!echoed) std::fprintf(stderr, "call failed: %s\n", echoed.error().message.c_str());
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  for (int i = 0; i < 20; ++i) call();  // the server's first calls warm its own code
  std::vector<double> ours, peer;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < calls; ++i) ours.push_back(call());
    auto theirs = sdk_block(modules, calls);
    if (!theirs) {
      std::fprintf(stderr, "%s\n", theirs.error().message.c_str());
      return 1;
    }
    peer.insert(peer.end(), theirs->begin(), theirs->end());
  }
  mcp::mcp_shutdown_all(state);
  std::printf("echo over stdio, %zu calls each, p50: ours %.3f ms, SDK client %.3f ms\n", ours.size(), p50(ours),
              p50(peer));
  std::printf("ratio ours / SDK client: %.2f (goal at most 1.50)\n", p50(ours) / p50(peer));
  return 0;
}
