// A kernel command's round trip through the browser-host bridge of the shipped program to the
// kernel stand-in (testing/kernel-echo), beside the bridge's own round trip for a trivial command
// (`agent_kernel_status`), one call of each in turns, spaced as a page's kernel requests are when
// a run waits on its model; then the same for a Start the size a later question's is (~58 KB: the
// chat's messages and the tools), which the stand-in echoes back whole. Prints p50 and p95 of each
// and their ratio; last, a question's Start, BeginAttempt and Complete to the kernel service the
// program ships, spaced as the page sends them, for later questions and for a new account's first.
// Usage: bench_kernel_roundtrip [rounds=60]   (BENCH_GAP_MS, see Pacing)
#include <stdlib.h>

#include <iostream>
#include <thread>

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

// A later question's Start as the page sends it to the kernel service: the chat so far, the 71 tools
// a chat offers with their schemas (most of its ~60 KB) and their routes, and the run's settings;
// `next` asks for the run's first step in the answer, as the page does.
Json question_start(std::string_view chat, std::string_view command_id) {
  Json messages = Json::array();
  for (int i = 0; i < 7; ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", fmt::format("Сообщение {}: как приготовить кофе? {}", i, std::string(600, 'x'))}});
  Json tools = Json::array(), routes = Json::array(), allowed = Json::array();
  for (int i = 0; i < 71; ++i) {
    std::string id = fmt::format("tool_{}", i);
    tools.push_back({{"id", id},
                     {"name", id},
                     {"description", fmt::format("Инструмент {}: читает и ищет в папке проекта. {}", i, std::string(120, 'd'))},
                     {"parameters",
                      {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", "Путь внутри папки проекта, от её корня"}}},
                         {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}}},
                         {"mode", {{"type", "string"}, {"enum", {"text", "lines", "bytes"}}}}}},
                       {"required", {"path"}}}}});
    routes.push_back({{"id", id},
                      {"serverId", "velquin-project"},
                      {"name", id},
                      {"permission", "ask"},
                      {"pinned", false},
                      {"annotations", {{"readOnlyHint", true}}}});
    allowed.push_back(id);
  }
  return {{"command", "Start"},
          {"commandId", command_id},
          {"chatId", chat},
          {"executorId", "bench-executor"},
          {"next", {{"claimTools", true}, {"heldTools", 71}}},
          {"scope", {{"accountId", "a"}, {"workspaceId", "w"}}},
          {"request",
           {{"text", "Что дальше?"},
            {"userInput", "Что дальше?"},
            {"messages", messages},
            {"tools", tools},
            {"toolRoutes", routes},
            {"binding", {{"model", "m"}, {"provider", "lmstudio"}, {"baseUrl", "http://127.0.0.1:9"}, {"temperature", 0.7}}},
            {"assistantId", fmt::format("assistant-{}", command_id)},
            {"storageKey", "s"}}},
          {"config",
           {{"modelId", "m"},
            {"profile", {{"id", "general"}, {"version", 1}}},
            {"allowedTools", allowed},
            {"maxSteps", 20},
            {"recoverToolErrors", true}}}};
}

Json work_command(std::string_view command, std::string_view work_id, Json fields) {
  fields["command"] = command;
  fields["workId"] = work_id;
  fields["executorId"] = "bench-executor";
  fields["scope"] = {{"accountId", "a"}, {"workspaceId", "w"}};
  return fields;
}

// One POST's time and its value; a failed call ends the program.
std::pair<double, Json> timed_value(bench::PageConnection& page, const std::string& call, std::string_view what) {
  auto t0 = std::chrono::steady_clock::now();
  std::string answer = page.post(call);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  auto reply = parse_json(answer);
  if (!reply || !reply->value("ok", false)) {
    std::cerr << what << " failed: " << answer.substr(0, 300) << "\n";
    std::exit(1);
  }
  return {ms, std::move((*reply)["value"])};
}

struct QuestionTimes {
  bench::Side start{"Start", {}}, begin{"BeginAttempt", {}}, complete{"Complete", {}};
};

// A question's kernel commands to the kernel service the program ships, spaced as the page sends
// them: Start (the run is made and its journal written before it answers), its first step's
// BeginAttempt as the step asks the model, and the step's Complete once the model has answered.
void ask_question(bench::PageConnection& page, int n, QuestionTimes& times) {
  auto [start_ms, started] = timed_value(page, request_call(question_start(fmt::format("bench-chat-{}", n), fmt::format("bench-start-{}", n))), "Start");
  const Json& work = started["work"];
  if (!work.is_array() || work.empty() || !work[0].contains("id")) {
    std::cerr << "Start handed over no step: " << dump_json(started).substr(0, 300) << "\n";
    std::exit(1);
  }
  std::string work_id = work[0]["id"].get<std::string>();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  std::string attempt = fmt::format("attempt:bench-{}", n);
  auto [begin_ms, admitted] = timed_value(
      page, request_call(work_command("BeginAttempt", work_id, {{"attemptId", attempt}, {"estimatedInputTokens", 2000}, {"maxOutputTokens", 4096}})),
      "BeginAttempt");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Json outcome = {{"kind", "turn"}, {"disposition", "answer"}, {"parts", {{{"type", "text"}, {"text", "Привет! Это ответ модели."}}}}};
  auto [complete_ms, completed] = timed_value(
      page, request_call(work_command("Complete", work_id, {{"result", outcome}, {"next", {{"claimTools", true}, {"heldTools", 71}}}})),
      "Complete");
  times.start.ms.push_back(start_ms);
  times.begin.ms.push_back(begin_ms);
  times.complete.ms.push_back(complete_ms);
}

void report_question(std::string_view what, const QuestionTimes& times, const bench::Side& floor) {
  for (const auto* side : {&times.start, &times.begin, &times.complete}) bench::report(what, *side, floor, 0);
}

// Later questions: one program, each question a new chat's run after a pause as a person reads the
// last answer; and a new account's first question, each in a program started on a new home, asked
// after the page's start-up List has started the kernel.
void real_kernel_questions(int rounds) {
  bench::Pacing pacing;
  std::string status_call = R"({"cmd":"agent_kernel_status","args":{}})";
  std::string list_call = request_call({{"command", "List"}, {"chatId", "bench-chat-0"}, {"scope", {{"accountId", "a"}, {"workspaceId", "w"}}}});
  {
    bench::ShippedCore core;
    bench::PageConnection page(core.port(), core.token());
    (void)bench::timed_post(page, list_call);
    QuestionTimes later, warmup;
    bench::Side floor{"agent_kernel_status", {}};
    for (int i = 0; i < 3 + rounds; ++i) {
      pacing.pause();
      floor.ms.push_back(bench::timed_post(page, status_call));
      pacing.pause();
      ask_question(page, i, i < 3 ? warmup : later);
    }
    floor.ms.erase(floor.ms.begin(), floor.ms.begin() + 3);
    report_question(fmt::format("a later question's kernel commands through the bridge to the kernel service, {}", pacing.describe()), later, floor);
  }
  QuestionTimes first;
  bench::Side floor{"agent_kernel_status", {}};
  for (int i = 0; i < std::max(3, rounds / 5); ++i) {
    bench::ShippedCore core;
    bench::PageConnection page(core.port(), core.token());
    (void)bench::timed_post(page, list_call);
    pacing.pause();
    floor.ms.push_back(bench::timed_post(page, status_call));
    pacing.pause();
    ask_question(page, 0, first);
  }
  report_question("a new account's first question's kernel commands, each in a program started on a new home", first, floor);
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
  real_kernel_questions(rounds);
  return 0;
}
