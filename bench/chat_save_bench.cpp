// Saving a long chat after each send, as the front end does (the whole chat, one new message at
// its end), beside an echo of the same body (read it and write it back out). Prints both p50s
// at a few lengths and the ratio (the goal is at most 2 at 5,000 messages).
// Usage: bench_chat_save_bench [folder=/tmp/velquin-chat-save-bench]
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "memory_store/memory_store.h"

using namespace velquin;
using namespace velquin::memory_store;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json message(long n) {
  return {{"id", fmt::format("m{}", n)},
          {"role", n % 2 ? "assistant" : "user"},
          {"timestamp", 1700000000000 + n},
          {"content", fmt::format("сообщение {} о сборке проекта и настройке сервера, with some English words too", n)}};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/velquin-chat-save-bench");
  std::error_code ec;
  fs::remove_all(folder, ec);
  MemoryConnections connections;
  StoreContext ctx{folder, &connections};
  for (long length : {500L, 2000L, 5000L}) {
    Json messages = Json::array();
    for (long i = 0; i < length - 10; ++i) messages.push_back(message(i));
    std::string chat = fmt::format("chat{}", length);
    std::vector<double> save, echo;
    for (long i = length - 10; i < length; ++i) {
      messages.push_back(message(i));
      std::string body = dump_json(Json{{"chatId", chat}, {"messages", messages}});
      auto t = Clock::now();
      auto parsed = parse_json(body);
      auto r = with_memory_store(ctx, "bench", [&](sqlite::Database& db) -> Result<Json> {
        VQ_TRY_STATUS(write_chat(db, chat, (*parsed)["messages"]));
        return Json();
      });
      save.push_back(ms_since(t));
      if (!r) {
        std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
        return 1;
      }
      t = Clock::now();
      auto again = parse_json(body);
      std::string out = dump_json(*again);
      echo.push_back(ms_since(t));
      if (out.size() != body.size()) return 1;
    }
    std::printf("%5ld messages (%zu KiB), p50: save %.1f ms, echo %.1f ms, ratio %.2f\n", length,
                dump_json(messages).size() / 1024, p50(save), p50(echo), p50(save) / p50(echo));
  }
  std::printf("goal: ratio at most 2.00 at 5000 messages\n");
  fs::remove_all(folder, ec);
  return 0;
}
