// The ranking index against its oracle, the full-text query of the SQLite this program runs with:
// whatever the index answers is the full-text query's own ranking to the bit, ties in its order,
// before and after changes it has not taken in yet, and a search gives the same hits either way.
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <random>

#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

// Words that share prefixes and stems, so that chunks hold several forms of one word, and scores
// tie often (few lengths, few counts).
const char* kWords[] = {"doc",  "docs",   "document", "documents", "documented", "file",  "files",   "filed",
                        "дом",  "дома",   "домами",   "документ",  "документами", "12",   "123",     "1234",
                        "ёлка", "елки",   "review",   "reviewed",  "parser",     "parse", "misc",    "other"};

struct Chunk {
  std::optional<std::string> title;
  std::string text;
};

Chunk random_chunk(std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1), length(1, 12), coin(0, 3);
  auto words = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kWords[word(rng)];
    return out;
  };
  Chunk c;
  if (coin(rng) == 0) c.title = words(1 + coin(rng));
  c.text = words(length(rng));
  return c;
}

// A history where a few words each stand in most chunks, the way "file" or "build" do in a long
// project chat: each such word matches more than half the chunks, so that its weight is the
// table's floor and only the counts and lengths decide. With a fixed length most scores tie.
Chunk common_words_chunk(std::mt19937& rng, bool fixed_length) {
  static const char* common[] = {"alpha", "beta", "gamma", "delta"};
  static const char* rare[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
  std::uniform_int_distribution<int> pick(0, 99), filler(0, 9), length(6, 18);
  int n = fixed_length ? 12 : length(rng);
  std::string text;
  for (int i = 0; i < n; ++i) {
    int p = pick(rng);
    const char* w = p < 16 ? common[0] : p < 30 ? common[1] : p < 42 ? common[2] : p < 52 ? common[3] : rare[filler(rng)];
    text += std::string(i ? " " : "") + w;
  }
  Chunk c;
  if (pick(rng) < 5) c.title = common[filler(rng) % 4];
  c.text = text;
  return c;
}

Status insert_chunk(sqlite::Database& db, std::int64_t n, const Chunk& c) {
  auto st = VQ_TRY(db.prepare(
      "insert into memory_chunk (kind, source_id, pos, piece, role, created_at, title, text) "
      "values (?1, ?2, ?3, 0, null, null, ?4, ?5)"));
  VQ_TRY_STATUS(st.bind_all(std::string_view(c.title ? "note" : "chat"), fmt::format("s{}", n), n));
  VQ_TRY_STATUS(st.bind(4, c.title ? sqlite::Value(std::string_view(*c.title)) : sqlite::Value()));
  VQ_TRY_STATUS(st.bind(5, std::string_view(c.text)));
  return st.run();
}

// The full-text query's best chunks and their negated bm25 values.
Result<std::vector<RankedChunk>> oracle(sqlite::Database& db, const std::vector<std::string>& terms, std::size_t wanted) {
  std::string expression;
  for (const auto& t : terms) expression += (expression.empty() ? "\"" : " OR \"") + t + "\"*";
  auto st = VQ_TRY(db.prepare(
      "select rowid, bm25(memory_fts, 4.0, 1.0) from memory_fts where memory_fts match ?1 "
      "order by bm25(memory_fts, 4.0, 1.0) limit ?2"));
  VQ_TRY_STATUS(st.bind_all(std::string_view(expression), static_cast<std::int64_t>(wanted)));
  std::vector<RankedChunk> out;
  while (VQ_TRY(st.step())) out.push_back({st.int64(0), -st.real(1)});
  return out;
}

using Terms = std::vector<std::string>;

const std::vector<Terms> kQueries = {
    {"doc"},      {"docs"},     {"document"}, {"documents"}, {"file"},  {"files"},          {"дом"},
    {"дома"},     {"документ"}, {"12"},       {"1"},         {"ёлк"},   {"елк"},            {"review"},
    {"pars"},     {"nothing"},  {"doc", "file"}, {"дом", "12"}, {"review", "misc", "other"}, {"parser", "файл"},
    {"ёлк", "елк"}};

const std::vector<Terms> kCommonQueries = {
    {"alpha", "beta"}, {"alpha", "beta", "gamma"}, {"gamm", "delt"}, {"delta", "beta", "alpha"}, {"alpha"},
    {"beta", "one"}};

const RankSettings kSmallBlocks{.block = 3, .window = 7};

class MemoryRank : public StoreTest {
 protected:
  // Compares the index with the full-text query for every query and size; counts the answers the
  // index gave itself.
  int compare_all(const std::string& when, const std::vector<Terms>& queries = kQueries,
                  std::vector<std::size_t> sizes = {1, 3, 6, 18}, const RankSettings& settings = {}) {
    int answered = 0;
    on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
      for (const auto& terms : queries) {
        for (std::size_t wanted : sizes) {
          SCOPED_TRACE(fmt::format("{}: {} best of {} (SQLite {})", when, wanted, fmt::join(terms, " "), sqlite3_libversion()));
          auto ranked = rank_by_index(db, terms, wanted, settings);
          EXPECT_TRUE(ranked) << (ranked ? "" : ranked.error().message);
          if (!ranked || !*ranked) continue;
          ++answered;
          auto expected = oracle(db, terms, wanted);
          EXPECT_TRUE(expected);
          if (!expected) continue;
          EXPECT_EQ(ranked->value().size(), expected->size());
          for (std::size_t i = 0; i < std::min(ranked->value().size(), expected->size()); ++i) {
            EXPECT_EQ((**ranked)[i].chunk, (*expected)[i].chunk) << i;
            EXPECT_EQ((**ranked)[i].score, (*expected)[i].score) << i;  // bit for bit
          }
        }
      }
      return Json();
    });
    return answered;
  }

  void fill(int rows, unsigned seed, const RankSettings& settings = {},
            const std::function<Chunk(std::mt19937&)>& make = random_chunk) {
    std::mt19937 rng(seed);
    on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
      auto tx = VQ_TRY(sqlite::Transaction::begin(db));
      for (int i = 0; i < rows; ++i) VQ_TRY_STATUS(insert_chunk(db, i, make(rng)));
      VQ_TRY_STATUS(apply_rank_log(db, settings));
      VQ_TRY_STATUS(tx.commit());
      return Json();
    });
  }

  std::string account_ = "u1";
};

// Every score of every matching chunk, not only the best: the index's bm25 is the table's.
TEST_F(MemoryRank, ScoresEqualTheFullTextTablesBm25ForEveryMatch) {
  fill(400, 5);
  EXPECT_EQ(compare_all("all matches", kQueries, {100000}), static_cast<int>(kQueries.size()));
}

// The rows and tokens bm25 weighs a chunk's length against, read through the table's own interface.
TEST_F(MemoryRank, TheTablesTotalsComeFromItsOwnInterface) {
  fill(50, 6);
  on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
    auto totals = VQ_TRY(sqlite::FullTextTotals::of(db, "memory_fts"));
    EXPECT_EQ(totals.rows, VQ_TRY(db.query_int("select count(*) from memory_chunk")));
    EXPECT_GT(totals.tokens, totals.rows);
    VQ_TRY_STATUS(db.exec("delete from memory_chunk where id % 2 = 0"));
    EXPECT_EQ(VQ_TRY(sqlite::FullTextTotals::of(db, "memory_fts")).rows, 25);
    EXPECT_FALSE(sqlite::FullTextTotals::of(db, "memory_fts limit 0; --"));
    return Json();
  });
}

TEST_F(MemoryRank, AnswersAsTheFullTextQueryWhateverTheBlockAndWindowSizes) {
  struct Case {
    RankSettings settings;
    unsigned seed;
  };
  for (const auto& c : {Case{{}, 1}, Case{kSmallBlocks, 2}, Case{{.block = 1, .window = 1}, 3}}) {
    SCOPED_TRACE(fmt::format("blocks of {}, windows of {}", c.settings.block, c.settings.window));
    account_ = fmt::format("b{}", c.settings.block);
    fill(300, c.seed, c.settings);
    EXPECT_EQ(compare_all("built", kQueries, {1, 3, 6, 18}, c.settings), static_cast<int>(kQueries.size()) * 4);
  }
}

// Several words that each stand in most chunks: the index ranks them itself, with the full-text
// query's top chunks and its order among the many equal scores.
TEST_F(MemoryRank, SeveralCommonWordsRankAsTheFullTextQuery) {
  for (bool fixed : {true, false}) {
    for (const auto& settings : {RankSettings{}, kSmallBlocks}) {
      SCOPED_TRACE(fmt::format("{} length, blocks of {}", fixed ? "one" : "any", settings.block));
      account_ = fmt::format("c{}{}", fixed, settings.block);
      fill(3000, fixed ? 41 : 42, settings, [fixed](std::mt19937& rng) { return common_words_chunk(rng, fixed); });
      on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
        for (const char* word : {"alpha", "beta", "gamma", "delta"}) {
          auto st = VQ_TRY(db.prepare("select count(*) from memory_fts where memory_fts match ?1"));
          VQ_TRY_STATUS(st.bind_all(std::string_view(word)));
          VQ_TRY(st.step());
          EXPECT_GT(st.int64(0), 1500) << word;
        }
        return Json();
      });
      EXPECT_EQ(compare_all("common", kCommonQueries, {6, 20, 120}, settings), static_cast<int>(kCommonQueries.size()) * 3);
    }
  }
}

// What the bound of a window rules out is never read: a damaged block among chunks that cannot
// reach the best is passed over, while a search that needs it finds the damage and the full-text
// query answers instead.
TEST_F(MemoryRank, BlocksThatCannotReachTheBestAreNotRead) {
  RankSettings settings{.block = 16, .window = 32};
  int n = 0;
  fill(2000, 9, settings, [&n](std::mt19937&) {
    ++n;
    return Chunk{std::nullopt, n <= 40 ? "alpha alpha alpha other" : "alpha other other other"};
  });
  on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(db.exec(
        "update memory_rank_block set data = x'ff' where term = 'alpha' and "
        "first = (select max(first) from memory_rank_block where term = 'alpha' and first <= 100)"));
    return Json();
  });
  // The 40 best stand before the damage, and equal scores after the 40th lose to it.
  EXPECT_EQ(compare_all("damaged", {{"alpha"}}, {6, 40}, settings), 2);
  on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
    auto all = rank_by_index(db, {"alpha"}, 100000, settings);
    EXPECT_FALSE(all);
    if (!all) {
      EXPECT_EQ(all.error().message, "a posting block of the ranking index is damaged");
    }
    SearchRequest request{"alpha", std::nullopt, std::nullopt, 50};
    auto hits = run_memory_search(db, request);
    EXPECT_TRUE(hits);
    if (hits) {
      EXPECT_EQ(*hits, run_memory_search_by_fts(db, request).value());
    }
    return Json();
  });
}

TEST_F(MemoryRank, ChangesNotTakenInYetAreRankedAsTheyStand) {
  fill(200, 7, kSmallBlocks);
  std::mt19937 rng(8);
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    for (int i = 200; i < 230; ++i) VQ_TRY_STATUS(insert_chunk(db, i, random_chunk(rng)));
    VQ_TRY_STATUS(db.exec("delete from memory_chunk where id % 7 = 0"));
    VQ_TRY_STATUS(db.exec("update memory_chunk set text = text || ' document 12' where id % 5 = 1"));
    VQ_TRY_STATUS(db.exec("update memory_chunk set title = 'files' where id % 11 = 2"));
    return Json();
  });
  const int all = static_cast<int>(kQueries.size()) * 4;
  EXPECT_EQ(compare_all("pending", kQueries, {1, 3, 6, 18}, kSmallBlocks), all);
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(apply_rank_log(db, kSmallBlocks));
    EXPECT_EQ(db.query_int("select count(*) from memory_rank_log").value(), 0);
    return Json();
  });
  EXPECT_EQ(compare_all("applied", kQueries, {1, 3, 6, 18}, kSmallBlocks), all);
}

// A file from before the index, or one where most chunks changed at once, is indexed again a batch
// at a time; until then the full-text query ranks, and searches give the same hits throughout.
TEST_F(MemoryRank, AnOlderFileIsIndexedInBatchesAndSearchesMeanwhile) {
  std::mt19937 rng(11);
  {
    MemoryConnections side;
    auto made = with_memory_store(StoreContext{ctx().app_data, &side}, "u1", [&](sqlite::Database& db) -> Result<Json> {
      for (int i = 0; i < 120; ++i) VQ_TRY_STATUS(insert_chunk(db, i, random_chunk(rng)));
      // What a file of the earlier version holds: the chunks, no index.
      VQ_TRY_STATUS(db.exec(
          "drop trigger memory_chunk_rank_ai; drop trigger memory_chunk_rank_ad; drop trigger memory_chunk_rank_au;"
          "drop table memory_rank_block;"
          "drop table memory_rank_log; drop table memory_rank_state; pragma user_version = 2;"));
      return Json();
    });
    ASSERT_TRUE(made) << made.error().message;
  }
  SearchRequest request{"document", std::nullopt, std::nullopt, 5};
  auto before = memory_search_for_account(ctx(), "u1", request);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(count("u1", "pragma user_version").value(), 4);
  EXPECT_EQ(compare_all("not built"), 0);
  int batches = 0;
  for (bool done = false; !done; ++batches) {
    on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
      done = VQ_TRY(build_rank_step(db, RankSettings{.batch = 40, .block = 5}));
      return Json();
    });
  }
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(compare_all("built"), static_cast<int>(kQueries.size()) * 4);
  auto after = memory_search_for_account(ctx(), "u1", request);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);

  // Most chunks gone at once: the log is not taken in chunk by chunk.
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(db.exec("delete from memory_chunk where id > 10"));
    VQ_TRY_STATUS(apply_rank_log(db, RankSettings{.batch = 40, .rebuild_past = 30}));
    EXPECT_FALSE(VQ_TRY(rank_index_complete(db)));
    return Json();
  });
  ASSERT_TRUE(build_rank_index_for_account(ctx(), "u1"));
  EXPECT_GT(compare_all("built again"), 0);
}

// A file whose index kept only some chunks of each token gets full lists: its old tables go when it
// is opened, the lists are built in the background meanwhile, and searches answer alike throughout.
TEST_F(MemoryRank, AnIndexOfTheEarlierFormIsBuiltAnew) {
  fill(150, 13);
  EXPECT_EQ(compare_all("new"), static_cast<int>(kQueries.size()) * 4);
  {
    MemoryConnections side;
    auto made = with_memory_store(StoreContext{ctx().app_data, &side}, "u1", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(db.exec(
          "drop table memory_rank_block;"
          "create table memory_rank_entry (term text not null, f integer not null, len integer not null,"
          " chunk integer not null, low integer not null, primary key (term, f, len, chunk)) without rowid;"
          "create table memory_rank_cut (term text not null, f integer not null, len integer not null,"
          " chunk integer not null, primary key (term, f)) without rowid;"
          "create table memory_rank_key (term text not null, low integer not null, rows integer not null,"
          " primary key (term, low)) without rowid;"
          "insert into memory_rank_entry values ('doc', 1, 3, 1, 0);"
          "pragma user_version = 3;"));
      return Json();
    });
    ASSERT_TRUE(made) << made.error().message;
  }
  MemoryConnections reopened;
  StoreContext later{ctx().app_data, &reopened};
  SearchRequest request{"documents files", std::nullopt, std::nullopt, 8};
  auto meanwhile = memory_search_for_account(later, "u1", request);
  ASSERT_TRUE(meanwhile) << meanwhile.error().message;
  auto state = with_memory_store(later, "u1", [](sqlite::Database& db) -> Result<Json> {
    return Json{{"version", VQ_TRY(db.query_int("pragma user_version"))},
                {"old", VQ_TRY(db.query_int("select count(*) from sqlite_master where name in "
                                            "('memory_rank_entry', 'memory_rank_cut', 'memory_rank_key')"))},
                {"complete", VQ_TRY(rank_index_complete(db))}};
  });
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (Json{{"version", 4}, {"old", 0}, {"complete", false}}));
  {
    Runtime runtime;
    build_rank_index_in_background(runtime, later, "u1");
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(60)));
  }
  auto built = with_memory_store(later, "u1", [](sqlite::Database& db) -> Result<Json> { return Json(VQ_TRY(rank_index_complete(db))); });
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, Json(true));
  auto after = memory_search_for_account(later, "u1", request);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *meanwhile);
}

// After a search, changes enough to slow the next ones are taken into the index in the background;
// a few are left for the writer, and the searches take them in themselves meanwhile.
TEST_F(MemoryRank, ASearchLeavesManyPendingChangesToTheBackground) {
  struct Case {
    int added;
    bool applied;
  };
  for (const auto& c : {Case{20, false}, Case{300, true}}) {
    SCOPED_TRACE(c.added);
    account_ = fmt::format("a{}", c.added);
    fill(100, 31, kSmallBlocks);
    std::mt19937 rng(32);
    on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
      for (int i = 100; i < 100 + c.added; ++i) VQ_TRY_STATUS(insert_chunk(db, i, random_chunk(rng)));
      return Json();
    });
    {
      Runtime runtime;
      build_rank_index_in_background(runtime, ctx(), account_);
      ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(60)));
    }
    EXPECT_EQ(count(account_, "select count(*) from memory_rank_log").value() == 0, c.applied);
    EXPECT_EQ(compare_all("after"), static_cast<int>(kQueries.size()) * 4);
  }
}

// The searches a user makes, the index answering or not: the hits are those of the full-text query.
TEST_F(MemoryRank, SearchHitsAreTheFullTextQuerysOwn) {
  fill(250, 21, kSmallBlocks);
  account_ = "common";
  fill(2000, 22, {}, [](std::mt19937& rng) { return common_words_chunk(rng, true); });
  struct Case {
    std::string account;
    SearchRequest request;
  };
  const Case cases[] = {
      {"u1", {"documents", std::nullopt, std::nullopt, 8}},
      {"u1", {"дома", std::nullopt, std::nullopt, 3}},
      {"u1", {"files", std::vector<std::string>{"note"}, std::nullopt, 8}},
      {"u1", {"review", std::nullopt, std::string("s3"), 2}},
      {"u1", {"doc file", std::nullopt, std::nullopt, 20}},
      {"u1", {"12", std::nullopt, std::nullopt, 50}},
      {"common", {"alpha beta gamma", std::nullopt, std::nullopt, 20}},
      {"common", {"gammas deltas", std::nullopt, std::nullopt, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.query);
    on_db(c.account, [&](sqlite::Database& db) -> Result<Json> {
      auto ours = run_memory_search(db, c.request);
      auto theirs = run_memory_search_by_fts(db, c.request);
      EXPECT_TRUE(ours && theirs);
      if (ours && theirs) {
        EXPECT_EQ(*ours, *theirs);
      }
      return Json();
    });
  }
}

}  // namespace
}  // namespace velquin::memory_store
