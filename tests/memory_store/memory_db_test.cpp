/*
 * Checks the life of an account's SQLite file: its path, its creation, the upgrade from an earlier
 * version, and the connections that are kept open to it. The schema tests open the file directly
 * with open_memory_store(), while the connection tests go through with_memory_store() and
 * with_memory_reader(), which run a piece of work on a kept connection. Where a test needs a
 * connection to be busy, a thread holds it inside such work until the test lets go through a
 * promise.
 */
#include <sqlite3.h>

#include <future>
#include <thread>

#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

using MemoryDatabase = StoreTest;

std::int64_t scalar(sqlite::Database& db, std::string_view sql) { return db.query_int(sql).value(); }

TEST_F(MemoryDatabase, NewFileEndsAtVersionFourWithTheSchemaAndSettings) {
  auto path = memory_store_path(ctx().app_data, "u1").value();
  EXPECT_EQ(path, ctx().app_data / "memory" / "u1" / "memory.sqlite");
  auto db = open_memory_store(path).value();
  EXPECT_EQ(scalar(*db, "pragma user_version"), 4);
  // For SQLite, 1 means NORMAL, which in WAL mode syncs at checkpoints and not at each commit.
  EXPECT_EQ(scalar(*db, "pragma synchronous"), 1);
  auto mode = db->prepare("pragma journal_mode").value();
  ASSERT_TRUE(mode.step().value());
  EXPECT_EQ(mode.text(0), "wal");
  // Names are unique among these objects, so a count of 17 means that every one listed exists.
  EXPECT_EQ(scalar(*db,
                   "select count(*) from sqlite_master where name in ('chat','chat_message','lex_project','lex_event',"
                   "'lex_event_by_id','memory_chunk','memory_fts','memory_chunk_ai','memory_chunk_ad','memory_chunk_au',"
                   "'memory_document','memory_rank_block','memory_rank_log',"
                   "'memory_rank_state','memory_chunk_rank_ai','memory_chunk_rank_ad','memory_chunk_rank_au')"),
            17);
  // With no chunks to take in, both marks are equal and the ranking index counts as built from the
  // start.
  EXPECT_EQ(scalar(*db, "select built = build_limit from memory_rank_state"), 1);
  EXPECT_EQ(scalar(*db, "select count(*) from memory_chunk"), 0);
}

TEST_F(MemoryDatabase, VersionOneFileIsUpgradedAndItsMessagesIndexed) {
  auto path = memory_store_path(ctx().app_data, "u1").value();
  {
    // Opened without open_memory_store(), so that no upgrade runs on the hand-made tables. The
    // block closes this connection before the file is opened again.
    auto db = sqlite::Database::open(path).value();
    ASSERT_TRUE(db->exec(
        "create table chat (chat_id text primary key, updated_at integer not null, message_count integer not null);"
        "create table chat_message (chat_id text not null, position integer not null, message_id text, role text,"
        " created_at integer, hash text not null, body text not null, primary key (chat_id, position)) without rowid;"
        "insert into chat_message values ('c', 0, null, 'user', null, 'h', '{\"content\":\"alpha beta\"}');"
        "insert into chat_message values ('c', 1, null, 'user', null, 'h', 'not json');"
        "insert into chat_message values ('c', 2, null, 'user', null, 'h', '{\"content\":\"gone\",\"isError\":true}');"
        "insert into chat_message values ('c', 3, null, 'user', null, 'h', '{\"content\":\"   \"}');"
        "pragma user_version = 1;"));
  }
  auto db = open_memory_store(path).value();
  EXPECT_EQ(scalar(*db, "pragma user_version"), 4);
  // Of the four messages only the first yields a chunk. The others are not JSON, marked as an
  // error, or blank, and none of them stops the upgrade.
  EXPECT_EQ(scalar(*db, "select count(*) from memory_chunk"), 1);
  // The chunks indexed on the way are left to the ranking index's build.
  EXPECT_EQ(scalar(*db, "select build_limit - built from memory_rank_state"), scalar(*db, "select max(id) from memory_chunk"));
  EXPECT_EQ(scalar(*db, "select count(*) from memory_fts where memory_fts match 'alpha'"), 1);
}

// A version above the 4 this code writes opens without an error, but gets neither the tables nor a
// new version number.
TEST_F(MemoryDatabase, LaterVersionIsLeftAlone) {
  auto path = memory_store_path(ctx().app_data, "u1").value();
  {
    auto db = sqlite::Database::open(path).value();
    ASSERT_TRUE(db->exec("create table other (x); pragma user_version = 7;"));
  }
  auto db = open_memory_store(path).value();
  EXPECT_EQ(scalar(*db, "pragma user_version"), 7);
  EXPECT_EQ(scalar(*db, "select count(*) from sqlite_master where name = 'memory_chunk'"), 0);
}

TEST_F(MemoryDatabase, IndexingFollowsErrorFlagAndTimestampRules) {
  struct Case {
    const char* name;
    Json message;
    std::int64_t pieces;
    std::optional<std::int64_t> created;
  };
  const Case cases[] = {
      {"error true", {{"content", "x words"}, {"isError", true}}, 0, std::nullopt},
      {"error false", {{"content", "x words"}, {"isError", false}, {"timestamp", 5}}, 1, 5},
      {"error yes", {{"content", "x words"}, {"isError", "yes"}}, 1, std::nullopt},
      {"fractional time", {{"content", "x words"}, {"timestamp", 1.5}}, 1, std::nullopt},
      {"string time", {{"content", "x words"}, {"timestamp", "123"}}, 1, std::nullopt},
      {"huge time", {{"content", "x words"}, {"timestamp", 18446744073709551615ull}}, 1, std::nullopt},
  };
  auto db = open_memory_store(memory_store_path(ctx().app_data, "u1").value()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This first message fills the same chat and position, so the count below also shows that
    // indexing replaces the old chunk. In the "error true" case it falls to 0: the earlier text
    // goes even though nothing takes its place.
    ASSERT_TRUE(index_chat_message(*db, "c", 0, {{"content", "earlier"}}));
    ASSERT_TRUE(index_chat_message(*db, "c", 0, c.message));
    EXPECT_EQ(scalar(*db, "select count(*) from memory_chunk where source_id = 'c'"), c.pieces);
    if (c.pieces) {
      auto st = db->prepare("select created_at from memory_chunk where source_id = 'c'").value();
      ASSERT_TRUE(st.step().value());
      // Only a whole number that fits a signed 64-bit integer is kept as a time.
      // 18446744073709551615 is the largest unsigned value, so it becomes null and does not wrap
      // round to -1.
      EXPECT_EQ(st.opt_int64(0), c.created);
    }
  }
}

TEST_F(MemoryDatabase, AccountsThatMapAlikeGetTheirOwnFiles) {
  auto a = memory_store_path(ctx().app_data, "a b").value();
  auto b = memory_store_path(ctx().app_data, "a?b").value();
  // The two names differ only in a character that may not suit a file name, and they must not end
  // up sharing one database. Spaces around a name do not count.
  EXPECT_NE(a, b);
  EXPECT_EQ(memory_store_path(ctx().app_data, "  a b ").value(), a);
  EXPECT_EQ(memory_store_path(ctx().app_data, "   ").error().message, "Account is required");
}

TEST_F(MemoryDatabase, WorkThatThrowsMarksOnlyItsConnectionUnavailable) {
  auto throwing = [](sqlite::Database&) -> Result<Json> { throw std::runtime_error("boom"); };
  // The exception reaches the caller unchanged, but the account's connection is not used again:
  // the next call gets an error and its work does not run. Another account goes on as usual.
  EXPECT_THROW((void)with_memory_store(ctx(), "u1", throwing), std::runtime_error);
  auto again = with_memory_store(ctx(), "u1", [](sqlite::Database&) -> Result<Json> { return Json(1); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "memory store is unavailable");
  auto other = with_memory_store(ctx(), "u2", [](sqlite::Database&) -> Result<Json> { return Json(1); });
  EXPECT_TRUE(other);
}

TEST_F(MemoryDatabase, WorkOnOneAccountDoesNotWaitForAnother) {
  std::promise<void> entered, release;
  auto held = release.get_future().share();
  std::thread busy([&] {
    (void)with_memory_store(ctx(), "slow", [&](sqlite::Database&) -> Result<Json> {
      entered.set_value();
      held.wait();
      return Json();
    });
  });
  // Without this wait the quick call could finish before the slow one holds its connection, and
  // the test would prove nothing.
  entered.get_future().wait();
  // Runs while "slow" still holds its connection; a single shared lock would hang here.
  EXPECT_TRUE(with_memory_store(ctx(), "quick", [](sqlite::Database&) -> Result<Json> { return Json(1); }));
  // The release has to come before the join, or both threads would wait for ever. The check above
  // is an EXPECT for a similar reason: an ASSERT would return with the thread still joinable,
  // which ends the program.
  release.set_value();
  busy.join();
}

// What a connection's page cache holds, read before the work touches a page.
std::int64_t cache_bytes(sqlite::Database& db) {
  int used = 0, highest = 0;
  sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

// Between bursts the idle connections' caches go back, while one in use is neither waited for nor
// touched: its thread alone may use it.
TEST_F(MemoryDatabase, ReleasingMemoryEmptiesIdleCachesAndLeavesBusyConnectionsAlone) {
  Json messages = Json::array();
  // 1500 messages of more than 900 bytes come to over 1.35 million bytes, enough to pass the 1 MiB
  // that counts as filled.
  for (int i = 0; i < 1500; ++i)
    messages.push_back({{"id", fmt::format("m{}", i)}, {"role", i % 2 ? "assistant" : "user"},
                        {"content", fmt::format("сообщение {} о сборке {}", i, std::string(900, 'a' + i % 26))}});
  on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(write_chat(db, "c1", messages));
    return Json();
  });
  const std::string_view read_all = "select sum(length(body)) from chat_message";
  // The writer and the reader each have a page cache of their own, so the bodies are read once
  // through each. Summing their lengths makes SQLite load the pages that hold them.
  auto fill = [&] {
    on_db("u1", [&](sqlite::Database& db) -> Result<Json> { return Json(VQ_TRY(db.query_int(read_all))); });
    ASSERT_TRUE(with_memory_reader(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(db.query_int(read_all)));
    }));
  };
  auto writer_cache = [&] { return on_db("u1", [](sqlite::Database& db) { return Result<Json>(cache_bytes(db)); }); };
  auto reader_cache = [&] {
    return with_memory_reader(ctx(), "u1", [](sqlite::Database& db) { return Result<Json>(cache_bytes(db)); }).value();
  };
  constexpr std::int64_t kFilled = 1 << 20, kEmptied = 64 << 10;

  fill();
  // Without proof that the caches were full, the small figures after the release would mean
  // nothing.
  ASSERT_GT(writer_cache().get<std::int64_t>(), kFilled);
  ASSERT_GT(reader_cache().get<std::int64_t>(), kFilled);
  connections_.release_memory();
  EXPECT_LT(writer_cache().get<std::int64_t>(), kEmptied);
  EXPECT_LT(reader_cache().get<std::int64_t>(), kEmptied);

  fill();
  std::promise<void> entered, done;
  auto held = done.get_future().share();
  std::thread busy([&] {
    on_db("u1", [&](sqlite::Database&) -> Result<Json> {
      entered.set_value();
      held.wait();
      return Json();
    });
  });
  // The writer must already be at work here; if it were still idle, its cache would rightly be
  // emptied and the last check would fail.
  entered.get_future().wait();
  connections_.release_memory();  // would hang here if it waited for the writer
  EXPECT_LT(reader_cache().get<std::int64_t>(), kEmptied);
  done.set_value();
  busy.join();
  EXPECT_GT(writer_cache().get<std::int64_t>(), kFilled) << "the busy writer's cache was taken from under it";
}

TEST_F(MemoryDatabase, OpenFailureIsReportedAndRetried) {
  auto path = memory_store_path(ctx().app_data, "u1").value();
  // SQLite cannot open a folder as a database. The failure must not be remembered, so the same
  // call works once the folder is gone.
  fs::create_directory(path);  // a folder where the file should be
  auto r = with_memory_store(ctx(), "u1", [](sqlite::Database&) -> Result<Json> { return Json(1); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  fs::remove(path);
  EXPECT_TRUE(with_memory_store(ctx(), "u1", [](sqlite::Database&) -> Result<Json> { return Json(1); }));
}

// Every distinct account string opened a file that stayed open for good; idle ones are closed,
// and no more than the cap stay open, whatever the callers send.
TEST(MemoryConnectionCache, ClosesIdleFilesAndKeepsFewOpen) {
  testing::TempDir dir;
  auto use = [&](MemoryConnections& connections, std::string account) {
    StoreContext ctx{dir.path(), &connections};
    EXPECT_TRUE(with_memory_store(ctx, account, [](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(db.query_int("select count(*) from chat")));
    }));
    EXPECT_TRUE(with_memory_reader(ctx, account, [](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(db.query_int("select count(*) from chat")));
    }));
  };
  // An hour of allowed idle time never runs out during the test, so only the cap of 3 can close
  // files.
  MemoryConnections capped(ConnectionSettings{std::chrono::hours(1), 3});
  for (int i = 0; i < 32; ++i) use(capped, fmt::format("account-{}", i));
  EXPECT_LE(capped.open_files(), 4u);
  // Here the cap of 8 is never reached and only idleness closes files: with a limit of 0 ms, a is
  // already due when b is used.
  MemoryConnections idle(ConnectionSettings{std::chrono::milliseconds(0), 8});
  use(idle, "a");
  use(idle, "b");
  // use() runs both a writer and a reader on the account, yet the count is 1, so it counts
  // accounts' files and not single connections.
  EXPECT_EQ(idle.open_files(), 1u) << "a was idle when b came";
  use(idle, "a");
  EXPECT_EQ(idle.open_files(), 1u);
}

}  // namespace
}  // namespace velquin::memory_store
