// A kernel command's round trip through the browser-host bridge of the shipped program to the
// kernel stand-in (testing/kernel-echo), beside the bridge's own round trip for a trivial command
// (`agent_kernel_status`), one call of each in turns, spaced as a page's kernel requests are when
// a run waits on its model; then the same for a Start the size a later question's is (~58 KB: the
// chat's messages and the tools), which the stand-in echoes back whole. Prints p50 and p95 of each
// and their ratio; last, that Start to the kernel service the program ships.
// Usage: bench_kernel_roundtrip [rounds=60]   (BENCH_GAP_MS, see Pacing)
#include <stdlib.h>

#include <iostream>

#include "bench_paths.h"
#include "shipped_core.h"

using namespace velquin;

namespace {

// A later question's Start: its chat so far and the tools the run may use.
Json large_start(std::string_view chat, std::string_view command_id) {
  Json messages = Json::array();
  for (int i = 0; i < 40; ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", fmt::format("Сообщение {}: {}", i, std::string(900, 'x'))}});
  Json tools = Json::array();
  for (int i = 0; i < 30; ++i)
    tools.push_back({{"id", fmt::format("tool_{}", i)},
                     {"description", std::string(300, 'd')},
                     {"parameters", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}});
  return {{"command", "Start"},
                {"commandId", command_id},
                {"chatId", chat},
                {"scope", {{"accountId", "a"}, {"workspaceId", "w"}}},
                {"request",
                 {{"text", "Что дальше?"},
                  {"messages", messages},
                  {"tools", tools},
                  {"binding", {{"model", "m"}, {"provider", "p"}}},
                  {"assistantId", "a"},
                  {"storageKey", "s"}}},
                {"config", {{"modelId", "m"}, {"profile", Json::object()}, {"allowedTools", Json::array()}, {"maxSteps", 5}}}};
}

std::string request_call(Json payload) {
  return dump_json(Json{{"cmd", "agent_kernel_request"}, {"args", {{"payload", std::move(payload)}}}});
}

// The same Start to the kernel service the program ships, where it makes a run and writes its
// journal before it answers: each call a new run of a chat of its own, cancelled after it outside
// the times, so the kernel holds one live run at a time as a person's chats do.
void real_kernel_start(int rounds) {
  bench::ShippedCore core;
  bench::PageConnection page(core.port(), core.token());
  std::string status_call = R"({"cmd":"agent_kernel_status","args":{}})";
  int made = 0;
  std::string run_id;
  auto cancel = [&] {
    if (run_id.empty()) return;
    (void)page.post(request_call({{"command", "Cancel"}, {"runId", run_id}, {"scope", {{"accountId", "a"}, {"workspaceId", "w"}}}}));
    run_id.clear();
  };
  auto start = [&] {
    ++made;
    std::string call = request_call(large_start(fmt::format("bench-chat-{}", made), fmt::format("bench-start-{}", made)));
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = page.post(call);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto reply = parse_json(answer);
    if (!reply || !reply->value("ok", false) || !(*reply)["value"].contains("id")) {
      std::cerr << "Start failed: " << answer.substr(0, 300) << "\n";
      std::exit(1);
    }
    run_id = (*reply)["value"]["id"].get<std::string>();
    return ms;
  };
  bench::Pacing pacing;
  bench::Side ours{"agent_kernel_request Start (kernel service)", {}}, floor{"agent_kernel_status", {}};
  bench::interleave(pacing, 5, rounds, start, [&] { return bench::timed_post(page, status_call); }, ours, floor, cancel);
  cancel();
  bench::report(fmt::format("a later question's Start through the bridge to the kernel service, {}", pacing.describe()), ours,
                floor, 0);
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
    std::string start_call = request_call(large_start("bench-chat", "bench-start"));
    bench::Side start{fmt::format("agent_kernel_request Start {} KB", start_call.size() / 1024), {}},
        start_floor{"agent_kernel_status", {}};
    bench::interleave(pacing, 5, rounds, [&] { return bench::timed_post(page, start_call); }, [&] { return bench::timed_post(page, status_call); }, start, start_floor);
    bench::report(fmt::format("a later question's Start through the bridge, {}", pacing.describe()), start, start_floor, 0);
  }
  fs::remove_all(scratch);
  real_kernel_start(rounds);
  return 0;
}
