// Indexing throughput, and memory_search as the page calls it: the command over the browser host's
// bridge (one kept-alive connection, the request as Chromium sends it), each search a second after
// the last as the calls of a person's or a model's steps come, over a generated chat history (top
// 20, the goal is at most 100 ms at p95); beside it, interleaved, the full-text query it ranked
// with before (its statement run straight on a connection of its own, the floor it stood at). Each
// answer's top 20 is checked hit by hit against those the full-text query alone gives.
// Usage: bench_memory_store_bench [chunks=1000000] [folder=/tmp/velquin-bench] [reuse: keep the
// folder's file] [rounds=20]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "shipped_core.h"
#include "memory_store/memory_store.h"

using namespace velquin;
using namespace velquin::memory_store;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {
    "документ", "документами", "сборка",   "сборку",  "настройка", "настроить", "проект",  "проекты", "файл",
    "файлы",    "ошибка",      "ошибки",   "сервер",  "сервера",   "запрос",    "запросы", "модель",  "модели",
    "parser",   "parsers",     "files",    "file",    "review",    "reviewed",  "build",   "builds",  "deploy",
    "deployed", "memory",      "search",   "index",   "commit",    "branch",    "merge",   "test",    "tests",
    "release",  "config",      "database", "query",   "schema",    "table",     "widget",  "layout",  "render"};

std::string random_word(std::mt19937& rng) {
  // A long tail of rare made-up words beside the common ones.
  std::uniform_int_distribution<int> pick(0, 99);
  if (pick(rng) < 70) {
    std::geometric_distribution<int> g(0.08);
    return kWords[std::min<std::size_t>(g(rng), std::size(kWords) - 1)];
  }
  static const char* syllables[] = {"ka", "lo", "mi", "zu", "re", "ta", "no", "vi", "sa", "pe", "ro", "du"};
  std::uniform_int_distribution<int> s(0, 11), len(2, 4);
  std::string w;
  for (int i = len(rng); i > 0; --i) w += syllables[s(rng)];
  return w;
}

Json message(std::mt19937& rng, long n) {
  std::string text;
  for (int i = 0; i < 30; ++i) {
    if (i) text += ' ';
    text += random_word(rng);
  }
  return {{"id", fmt::format("m{}", n)}, {"role", n % 2 ? "assistant" : "user"}, {"timestamp", 1700000000000 + n},
          {"content", text}};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The nearest rank: of 20 searches the p95 is the 19th, not the slowest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

constexpr const char* kSearchSql =
    "select c.kind, c.source_id, c.pos, c.piece, c.role, c.created_at, c.title,\n"
    "snippet(memory_fts, 1, '«', '»', '…', 40), bm25(memory_fts, 4.0, 1.0)\n"
    "from memory_fts join memory_chunk c on c.id = memory_fts.rowid\n"
    "where memory_fts match ?1\n"
    "order by bm25(memory_fts, 4.0, 1.0)\n"
    "limit ?2";

// The same statement run straight on a connection of its own, all rows read.
double raw_query_ms(sqlite3* db, const std::string& expression, int rows) {
  sqlite3_stmt* st = nullptr;
  auto t = Clock::now();
  sqlite3_prepare_v2(db, kSearchSql, -1, &st, nullptr);
  sqlite3_bind_text(st, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, rows);
  while (sqlite3_step(st) == SQLITE_ROW) {
    (void)sqlite3_column_text(st, 7);
  }
  sqlite3_finalize(st);
  return ms_since(t);
}

void write_history(const StoreContext& ctx, long chunks, std::mt19937& rng);
void search_queries(const StoreContext& ctx, const fs::path& folder, int rounds);

}  // namespace

int main(int argc, char** argv) {
  long chunks = argc > 1 ? std::atol(argv[1]) : 1000000;
  fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/velquin-bench");
  bool reuse = argc > 3 && std::string_view(argv[3]) == "reuse";
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  std::error_code ec;
  if (!reuse) fs::remove_all(folder, ec);
  // the host's stores live in the bench's folder
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  ::setenv("HOME", folder.c_str(), 1);
  StoreContext ctx = default_store_context();
  std::mt19937 rng(42);
  if (!reuse) write_history(ctx, chunks, rng);

  auto t_build = Clock::now();
  if (auto built = build_rank_index_for_account(ctx, "bench"); !built) {
    std::fprintf(stderr, "ranking index: %s\n", built.error().message.c_str());
    return 1;
  }
  std::printf("ranking index brought up in %.1f s\n", ms_since(t_build) / 1000.0);
  search_queries(ctx, folder, rounds);
  return 0;
}

namespace {

void write_history(const StoreContext& ctx, long chunks, std::mt19937& rng) {
  constexpr long kPerChat = 500;
  auto start = Clock::now();
  long written = 0;
  for (long chat = 0; written < chunks; ++chat) {
    Json messages = Json::array();
    for (long i = 0; i < kPerChat && written + i < chunks; ++i) messages.push_back(message(rng, written + i));
    auto r = with_memory_store(ctx, "bench", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, fmt::format("chat{}", chat), messages));
      return Json();
    });
    if (!r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    written += static_cast<long>(messages.size());
  }
  double index_s = ms_since(start) / 1000.0;
  std::printf("indexed %ld messages (one chunk each) in %.1f s: %.0f messages/s\n", written, index_s,
              static_cast<double>(written) / index_s);

  // Unchanged rewrite of one chat: the hash check leaves every row alone.
  {
    Json same = Json::array();
    std::mt19937 again(42);
    for (long i = 0; i < kPerChat; ++i) same.push_back(message(again, i));
    auto t = Clock::now();
    (void)with_memory_store(ctx, "bench", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, "chat0", same));
      return Json();
    });
    std::printf("rewrite of an unchanged %ld-message chat: %.1f ms\n", kPerChat, ms_since(t));
  }
}

// How many of the answer's hits stand where the full-text query's own do, to the snippet and score.
std::size_t agreeing(const Json& ours, const Json& theirs) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) n += ours[i] == theirs[i] ? 1 : 0;
  return n;
}

void search_queries(const StoreContext& ctx, const fs::path& folder, int rounds) {
  // a search comes a step of its caller after the last: what it left in the CPU's caches is gone,
  // its background work done
  constexpr auto kBetweenSearches = std::chrono::seconds(1);
  fs::path db_path = memory_store_path(ctx.app_data, "bench").value();
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // The shipped program, its stores in the bench's folder.
  bench::ShippedCore host(
      {{"HOME", folder.string()}, {"XDG_CONFIG_HOME", (folder / "config").string()}, {"XDG_DATA_HOME", (folder / "data").string()}});
  // The host closes a connection idle for 5 s, and the browser opens another for the next call.
  std::optional<bench::PageConnection> page;
  auto last_call = Clock::now();
  auto search = [&](const std::string& body) {
    if (!page || Clock::now() - last_call > std::chrono::seconds(4)) page.emplace(host.port(), host.token());
    auto t = Clock::now();
    Json answer = Json::parse(page->post(body), nullptr, false);
    double took = ms_since(t);
    last_call = Clock::now();
    return std::pair{took, std::move(answer)};
  };

  const char* queries[] = {"документами", "parser files", "сборку настроить", "review", "kalomi", "zuretano",
                           "deploy release", "модели сервера запросы"};
  std::printf("\n%-26s %10s %10s %10s %10s %8s %s\n", "query (top 20)", "bridge p50", "bridge p95", "slowest", "fts p50",
              "ratio", "hits where the full-text query has them");
  int differing = 0;
  double worst_p95 = 0;
  for (const char* q : queries) {
    SearchRequest request{q, std::nullopt, std::nullopt, 20};
    auto expression = memory_match_expression(q).value();
    auto by_fts = with_memory_reader(ctx, "bench", [&](sqlite::Database& db) { return run_memory_search_by_fts(db, request); });
    if (!by_fts) {
      std::fprintf(stderr, "full-text search failed: %s\n", by_fts.error().message.c_str());
      std::exit(1);
    }
    std::string body = dump_json(Json{{"cmd", "memory_search"},
                                      {"args", {{"account", "bench"}, {"query", q}, {"kinds", nullptr}, {"exclude", nullptr}, {"limit", 20}}}});
    std::vector<double> ours, direct;
    std::size_t agree = by_fts->size();
    for (int i = 0; i < 3; ++i) (void)raw_query_ms(raw, expression, 120);  // warm the page cache
    for (int i = 0; i < rounds; ++i) {
      // in turns, each first half the time, so that neither gets the warmer caches
      if (i % 2) direct.push_back(raw_query_ms(raw, expression, 120));
      std::this_thread::sleep_for(kBetweenSearches);
      auto [took, answer] = search(body);
      ours.push_back(took);
      if (!answer.is_object() || !answer.value("ok", false)) {
        std::fprintf(stderr, "search failed: %s\n", dump_json(answer).c_str());
        std::exit(1);
      }
      if (i % 2 == 0) direct.push_back(raw_query_ms(raw, expression, 120));
      const Json& hits = answer["value"];
      agree = std::min(agree, hits.size() == by_fts->size() ? agreeing(hits, *by_fts) : 0);
    }
    differing += agree == by_fts->size() ? 0 : 1;
    worst_p95 = std::max(worst_p95, percentile(ours, 0.95));
    std::printf("%-26s %8.2fms %8.2fms %8.2fms %8.2fms %8.2f %zu/%zu\n", q, percentile(ours, 0.5), percentile(ours, 0.95),
                percentile(ours, 1.0), percentile(direct, 0.5), percentile(ours, 0.5) / percentile(direct, 0.5), agree, by_fts->size());
  }
  sqlite3_close(raw);
  std::printf("\n%d of %zu queries differ from the full-text query; slowest p95 %.2f ms (goal: at most 100 ms)\n", differing,
              std::size(queries), worst_p95);
  std::printf("database: %s (%.0f MiB), %d searches a query\n", db_path.c_str(),
              static_cast<double>(fs::file_size(db_path)) / (1024.0 * 1024.0), rounds);
}

}  // namespace
