// The ranking index against its oracle, the full-text query: whatever the index answers is the
// full-text query's own ranking to the bit, before and after changes it has not taken in yet, and
// a search gives the same hits either way.
#include <fmt/ranges.h>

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

const std::vector<std::vector<std::string>> kQueries = {
    {"doc"},      {"docs"},     {"document"}, {"documents"}, {"file"},  {"files"},          {"дом"},
    {"дома"},     {"документ"}, {"12"},       {"1"},         {"ёлк"},   {"елк"},            {"review"},
    {"pars"},     {"nothing"},  {"doc", "file"}, {"дом", "12"}, {"review", "misc", "other"}, {"parser", "файл"}};

class MemoryRank : public StoreTest {
 protected:
  // Compares the index with the full-text query for every query and size; counts the answers the
  // index gave itself.
  int compare_all(const std::string& when) {
    int answered = 0;
    on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
      for (const auto& terms : kQueries) {
        for (std::size_t wanted : {1u, 3u, 6u, 18u}) {
          SCOPED_TRACE(fmt::format("{}: {} best of {}", when, wanted, fmt::join(terms, " ")));
          auto ranked = rank_by_index(db, terms, wanted);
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

  void fill(int rows, unsigned seed, std::size_t kept) {
    std::mt19937 rng(seed);
    on_db(account_, [&](sqlite::Database& db) -> Result<Json> {
      for (int i = 0; i < rows; ++i) VQ_TRY_STATUS(insert_chunk(db, i, random_chunk(rng)));
      VQ_TRY_STATUS(apply_rank_log(db, RankSettings{kept}));
      return Json();
    });
  }

  std::string account_ = "u1";
};

TEST_F(MemoryRank, AnswersAsTheFullTextQueryWhateverItKeeps) {
  struct Case {
    std::size_t kept;
    unsigned seed;
  };
  for (const auto& c : {Case{1000, 1}, Case{20, 2}, Case{3, 3}}) {
    SCOPED_TRACE(fmt::format("kept {}", c.kept));
    account_ = fmt::format("k{}", c.kept);
    fill(300, c.seed, c.kept);
    int answered = compare_all("built");
    // Keeping everything, the index answers every query itself.
    if (c.kept == 1000) EXPECT_EQ(answered, static_cast<int>(kQueries.size()) * 4);
    else EXPECT_GT(answered, 0);
  }
}

TEST_F(MemoryRank, ChangesNotTakenInYetAreRankedAsTheyStand) {
  fill(200, 7, 10);
  std::mt19937 rng(8);
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    for (int i = 200; i < 230; ++i) VQ_TRY_STATUS(insert_chunk(db, i, random_chunk(rng)));
    VQ_TRY_STATUS(db.exec("delete from memory_chunk where id % 7 = 0"));
    VQ_TRY_STATUS(db.exec("update memory_chunk set text = text || ' document 12' where id % 5 = 1"));
    VQ_TRY_STATUS(db.exec("update memory_chunk set title = 'files' where id % 11 = 2"));
    return Json();
  });
  EXPECT_GT(compare_all("pending"), 0);
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(apply_rank_log(db, RankSettings{10}));
    EXPECT_EQ(db.query_int("select count(*) from memory_rank_log").value(), 0);
    return Json();
  });
  EXPECT_GT(compare_all("applied"), 0);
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
          "drop table memory_rank_key; drop table memory_rank_entry; drop table memory_rank_cut;"
          "drop table memory_rank_log; drop table memory_rank_state; pragma user_version = 2;"));
      return Json();
    });
    ASSERT_TRUE(made) << made.error().message;
  }
  SearchRequest request{"document", std::nullopt, std::nullopt, 5};
  auto before = memory_search_for_account(ctx(), "u1", request);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(count("u1", "pragma user_version").value(), 3);
  EXPECT_EQ(compare_all("not built"), 0);
  int batches = 0;
  for (bool done = false; !done; ++batches) {
    on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
      done = VQ_TRY(build_rank_step(db, RankSettings{50, 40}));
      return Json();
    });
  }
  EXPECT_EQ(batches, 3);
  EXPECT_GT(compare_all("built"), 0);
  auto after = memory_search_for_account(ctx(), "u1", request);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);

  // Most chunks gone at once: the log is not taken in chunk by chunk.
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(db.exec("delete from memory_chunk where id > 10"));
    VQ_TRY_STATUS(apply_rank_log(db, RankSettings{50, 40, 30}));
    EXPECT_FALSE(VQ_TRY(rank_index_complete(db)));
    return Json();
  });
  ASSERT_TRUE(build_rank_index_for_account(ctx(), "u1"));
  EXPECT_GT(compare_all("built again"), 0);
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
    fill(100, 31, 8);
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
    EXPECT_GT(compare_all("after"), 0);
  }
}

// The searches a user makes, the index answering or not: the hits are those of the full-text query.
TEST_F(MemoryRank, SearchHitsAreTheFullTextQuerysOwn) {
  fill(250, 21, 4);
  const SearchRequest requests[] = {
      {"documents", std::nullopt, std::nullopt, 8},   {"дома", std::nullopt, std::nullopt, 3},
      {"files", std::vector<std::string>{"note"}, std::nullopt, 8}, {"review", std::nullopt, std::string("s3"), 2},
      {"doc file", std::nullopt, std::nullopt, 20},   {"12", std::nullopt, std::nullopt, 50},
  };
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    for (const auto& r : requests) {
      SCOPED_TRACE(r.query);
      auto ours = run_memory_search(db, r);
      auto theirs = run_memory_search_by_fts(db, r);
      EXPECT_TRUE(ours && theirs);
      if (ours && theirs) {
        EXPECT_EQ(*ours, *theirs);
      }
    }
    return Json();
  });
}

}  // namespace
}  // namespace velquin::memory_store
