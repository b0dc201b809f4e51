// A kernel command's round trip through the browser-host bridge of the shipped program to the
// kernel stand-in (testing/kernel-echo), beside the bridge's own round trip for a trivial command
// (`agent_kernel_status`), one call of each in turns, spaced as a page's kernel requests are when
// a run waits on its model; then the same for a Start the size a later question's is (~58 KB: the
// chat's messages and the tools), which the stand-in echoes back whole. Prints p50 and p95 of each
// and their ratio.
// Usage: bench_kernel_roundtrip [rounds=60]   (BENCH_GAP_MS, see Pacing)
#include <stdlib.h>

#include <iostream>

#include "bench_paths.h"
#include "shipped_core.h"

using namespace velquin;

namespace {

// A later question's Start: its chat so far and the tools the run may use.
std::string large_start_call() {
  Json messages = Json::array();
  for (int i = 0; i < 40; ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", fmt::format("Сообщение {}: {}", i, std::string(900, 'x'))}});
  Json tools = Json::array();
  for (int i = 0; i < 30; ++i)
    tools.push_back({{"id", fmt::format("tool_{}", i)},
                     {"description", std::string(300, 'd')},
                     {"parameters", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}});
  Json start = {{"command", "Start"},
                {"commandId", "bench-start"},
                {"chatId", "bench-chat"},
                {"scope", {{"accountId", "a"}, {"workspaceId", "w"}}},
                {"request",
                 {{"text", "Что дальше?"},
                  {"messages", messages},
                  {"tools", tools},
                  {"binding", {{"model", "m"}, {"provider", "p"}}},
                  {"assistantId", "a"},
                  {"storageKey", "s"}}},
                {"config", {{"modelId", "m"}, {"profile", Json::object()}, {"allowedTools", Json::array()}, {"maxSteps", 5}}}};
  return dump_json(Json{{"cmd", "agent_kernel_request"}, {"args", {{"payload", start}}}});
}

}  // namespace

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
    std::string start_call = large_start_call();
    bench::Side start{fmt::format("agent_kernel_request Start {} KB", start_call.size() / 1024), {}},
        start_floor{"agent_kernel_status", {}};
    bench::interleave(pacing, 5, rounds, [&] { return bench::timed_post(page, start_call); }, [&] { return bench::timed_post(page, status_call); }, start, start_floor);
    bench::report(fmt::format("a later question's Start through the bridge, {}", pacing.describe()), start, start_floor, 0);
  }
  fs::remove_all(scratch);
  return 0;
}
