/*
 * Checks how chats are saved, read, listed, imported and cleared in an account's SQLite database,
 * and that the search index follows them. Tests go through the fixture's helpers for account "u1"
 * and compare both the JSON read back and rows counted with plain SQL. Some add triggers or
 * scratch tables to that database, to count writes or to force a failure. Later tests cover
 * concurrent use: a read beside an open write, revisions that refuse stale copies, and saves
 * through a ChatSaves object that should write only changed rows.
 */
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

class ChatStore : public StoreTest {
 protected:
  // Replaces the chat without naming a revision or limits. The null Json only marks success; an
  // error is handed back, so that a test can examine a refused write.
  Status write(std::string_view chat, Json messages) {
    auto r = with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, chat, messages));
      return Json(nullptr);
    });
    if (!r) return fail(r.error());
    return {};
  }
  Json read(std::string_view chat) {
    return on_db("u1", [&](sqlite::Database& db) { return read_chat(db, chat); });
  }
  Json list() {
    return on_db("u1", [&](sqlite::Database& db) { return list_chats(db); });
  }
  std::int64_t n(std::string_view sql) { return count("u1", sql).value(); }
  // Counts the message rows written from here on; touched() tells how many since it last did.
  void watch_row_writes() {
    // Deleted rows are not counted, so a list that only got shorter would show as 0. The tables
    // and triggers stay in the database, and a second call in one test would fail on "create
    // table".
    on_db("u1", [](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(db.exec("create table touched (n); "
                            "create trigger on_insert after insert on chat_message begin insert into touched values (1); end; "
                            "create trigger on_update after update on chat_message begin insert into touched values (1); end;"));
      return Json();
    });
  }
  // Reading also resets the count, so each call covers the time since the call before. Steps below
  // use this to discard rows written by somebody else.
  std::int64_t touched() {
    std::int64_t t = n("select count(*) from touched");
    on_db("u1", [](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(db.exec("delete from touched"));
      return Json();
    });
    return t;
  }
};

// Ids follow the position (m0, m1, ...), so two lists made here have equal messages wherever the
// same text stands at the same place.
Json msgs(std::initializer_list<const char*> texts) {
  Json out = Json::array();
  int i = 0;
  for (const char* t : texts) out.push_back({{"id", fmt::format("m{}", i++)}, {"role", "user"}, {"content", t}});
  return out;
}

TEST_F(ChatStore, WritesReadsAndListsChats) {
  EXPECT_EQ(list(), Json::array());
  ASSERT_TRUE(write("c1", msgs({"one", "two"})));
  ASSERT_TRUE(write("c2", msgs({"three"})));
  auto chats = list();
  ASSERT_EQ(chats.size(), 2u);
  // The newest chat comes first. Equality is allowed because both writes can fall on the same
  // clock reading.
  EXPECT_GE(chats[0]["updatedAt"], chats[1]["updatedAt"]);
  for (const auto& chat : chats) EXPECT_EQ(chat["messageCount"], chat["chatId"] == "c1" ? 2 : 1);
  EXPECT_EQ(read("c1"), msgs({"one", "two"}));
  EXPECT_EQ(read("missing"), Json::array());
  // Each of these short messages makes one index piece: two for c1 and one for c2.
  EXPECT_EQ(n("select count(*) from memory_chunk"), 3);
}

TEST_F(ChatStore, RewritingTheSameListIndexesNothingAgain) {
  Json first = msgs({"alpha", "beta"});
  ASSERT_TRUE(write("c", first));
  // The trigger is added after the first write, so the counter starts at zero with both messages
  // already indexed.
  on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(db.exec("create table inserted (n); "
                          "create trigger count_inserts after insert on memory_chunk begin insert into inserted values (1); end;"));
    return Json();
  });
  // Reordered members give the same body and hash.
  Json reordered = Json::parse(R"([{"content":"alpha","role":"user","id":"m0"},{"role":"user","id":"m1","content":"beta"}])");
  ASSERT_TRUE(write("c", reordered));
  EXPECT_EQ(n("select count(*) from inserted"), 0);
  first[1]["content"] = "gamma";
  ASSERT_TRUE(write("c", first));
  // Only m1 changed, so one piece is inserted and the one for "alpha" is left alone. The old text
  // must leave the full-text index too, or a search would still find "beta", which the chat no
  // longer holds.
  EXPECT_EQ(n("select count(*) from inserted"), 1);
  EXPECT_EQ(n("select count(*) from memory_fts where memory_fts match 'gamma'"), 1);
  EXPECT_EQ(n("select count(*) from memory_fts where memory_fts match 'beta'"), 0);
}

TEST_F(ChatStore, ShorterListDropsTheTailAndEmptyListDropsTheChat) {
  ASSERT_TRUE(write("c", msgs({"a1", "a2", "a3", "a4", "a5"})));
  // Going from five messages to three must remove positions 3 and 4 from the message table and
  // from the index alike.
  ASSERT_TRUE(write("c", msgs({"a1", "a2", "a3"})));
  EXPECT_EQ(n("select count(*) from chat_message"), 3);
  EXPECT_EQ(n("select count(*) from memory_chunk"), 3);
  EXPECT_EQ(list()[0]["messageCount"], 3);
  // Writing an empty list is the way to delete a chat: it vanishes from the listing, and reading
  // it gives the same empty array as an id that was never written.
  ASSERT_TRUE(write("c", Json::array()));
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(read("c"), Json::array());
  EXPECT_EQ(n("select count(*) from memory_chunk"), 0);
}

TEST_F(ChatStore, StoresMessageIdsRolesAndTimes) {
  // The three messages cover the column rules. A numeric id is kept as the text "42", and a role
  // that is not a string becomes SQL null. A missing id is SQL null as well, but an explicit JSON
  // null is stored as the text "null".
  ASSERT_TRUE(write("c", Json::parse(R"([{"id":42,"role":7,"timestamp":9},{"content":"x"},{"id":null}])")));
  auto rows = on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    auto st = VQ_TRY(db.prepare("select message_id, role, created_at, hash, body from chat_message order by position"));
    Json out = Json::array();
    while (VQ_TRY(st.step()))
      out.push_back({st.is_null(0) ? Json() : Json(st.text(0)), st.is_null(1) ? Json() : Json(st.text(1)),
                     st.is_null(2) ? Json() : Json(st.int64(2)), st.text(3), st.text(4)});
    return out;
  });
  EXPECT_EQ(rows[0][0], "42");
  EXPECT_EQ(rows[0][1], nullptr);
  EXPECT_EQ(rows[0][2], 9);
  EXPECT_EQ(rows[0][4], R"({"id":42,"role":7,"timestamp":9})");
  // The hash is taken over exactly the stored body, so the two columns must always be written
  // together.
  EXPECT_EQ(rows[0][3], sha256_hex(R"({"id":42,"role":7,"timestamp":9})"));
  EXPECT_EQ(rows[1][0], nullptr);
  EXPECT_EQ(rows[2][0], "null");
}

TEST_F(ChatStore, ReadSkipsBodiesThatAreNotJson) {
  ASSERT_TRUE(write("c", msgs({"a", "b", "c"})));
  on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    // Damages the row directly, past the store's own code. Positions count from zero, so this is
    // "b"; one unreadable body may cost that message but not the rest of the chat.
    VQ_TRY_STATUS(db.exec("update chat_message set body = '{broken' where position = 1"));
    return Json();
  });
  auto got = read("c");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["content"], "c");
}

TEST_F(ChatStore, ImportWritesOnlyNewChatsAndListsEveryStringId) {
  ASSERT_TRUE(write("old", msgs({"kept"})));
  // The number 5 and the missing id are skipped. "old" is reported but keeps its text, "empty" is
  // reported without creating a chat, and the second "a" meets the chat written by the first, so
  // "x" stays. Reported ids therefore repeat and do not mean that something was written.
  Json items = Json::array({{{"chatId", "a"}, {"messages", msgs({"x"})}},
                            {{"chatId", 5}, {"messages", msgs({"y"})}},
                            {{"messages", msgs({"z"})}},
                            {{"chatId", "old"}, {"messages", msgs({"replaced?"})}},
                            {{"chatId", "empty"}},
                            {{"chatId", "a"}, {"messages", msgs({"again"})}}});
  auto ids = on_db("u1", [&](sqlite::Database& db) { return import_chats(db, items); });
  EXPECT_EQ(ids, Json::array({"a", "old", "empty", "a"}));
  EXPECT_EQ(read("old"), msgs({"kept"}));
  EXPECT_EQ(read("a"), msgs({"x"}));
  EXPECT_EQ(read("empty"), Json::array());
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(ChatStore, ClearLeavesNotesAndProjectMaps) {
  ASSERT_TRUE(write("c", msgs({"chat words"})));
  on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    // The note and the project are put in before the clearing, so two pieces exist at that point
    // and only the one of kind 'note' may remain.
    VQ_TRY_STATUS(db.exec("insert into memory_chunk (kind, source_id, pos, piece, text) values ('note', 'n', 0, 0, 'note words');"
                          "insert into lex_project (record_id) values ('p');"));
    VQ_TRY_STATUS(clear_chats(db));
    return Json();
  });
  EXPECT_EQ(n("select count(*) from chat"), 0);
  EXPECT_EQ(n("select count(*) from chat_message"), 0);
  EXPECT_EQ(n("select count(*) from memory_chunk"), 1);
  EXPECT_EQ(n("select count(*) from memory_fts where memory_fts match 'note'"), 1);
  EXPECT_EQ(n("select count(*) from lex_project"), 1);
}

TEST_F(ChatStore, FailedWriteLeavesTheChatAsItWas) {
  ASSERT_TRUE(write("c", msgs({"one", "two"})));
  on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(db.exec("create trigger refuse before insert on chat begin select raise(abort, 'refused'); end;"));
    return Json();
  });
  // The chat row exists, so the upsert updates; make that fail too.
  on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(db.exec("create trigger refuse_update before update on chat begin select raise(abort, 'refused'); end;"));
    return Json();
  });
  // In SQLite, raise(abort) takes back only the statement that failed. Message or index rows
  // written by earlier statements return to their old state only if the whole write is rolled
  // back, which the checks on "two" and "changed" show.
  auto r = write("c", msgs({"changed"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(read("c"), msgs({"one", "two"}));
  EXPECT_EQ(n("select count(*) from memory_fts where memory_fts match 'two'"), 1);
  EXPECT_EQ(n("select count(*) from memory_fts where memory_fts match 'changed'"), 0);
}

TEST_F(ChatStore, OddChatIdsAndBodiesAreStoredVerbatim) {
  // The empty string is a valid id like the others, and text that looks like SQL or a path must be
  // treated as plain data.
  for (std::string id : {"", "'; drop table chat; --", "../../x", "ид чата", "a\"b"}) {
    SCOPED_TRACE(id);
    // The explicit length keeps the leading NUL byte; built from the bare literal, the string
    // would end there and be empty.
    Json messages = Json::array({{{"content", "hello"}, {"weird", std::string("\0\x01 ' \" ;", 7)}}});
    ASSERT_TRUE(write(id, messages));
    EXPECT_EQ(read(id), messages);
  }
  EXPECT_EQ(list().size(), 5u);
}

// A write is bounded before it starts: an id repeated in every row and index piece, a list of
// many rows, or a large total would hold the account's file for minutes and fill the disk.
TEST_F(ChatStore, WritesPastTheLimitsAreRefusedAndChangeNothing) {
  // The limits are, in order, bytes of chat id, messages, and bytes of JSON. A one-letter message
  // from msgs() takes 39 bytes, so four make about 160 and break only the message count, while the
  // single message of 300 letters breaks only the size.
  const ChatLimits limits{8, 3, 200};
  auto write_limited = [&](std::string_view chat, const Json& messages) -> Status {
    auto r = with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, chat, messages, limits));
      return Json(nullptr);
    });
    if (!r) return fail(r.error());
    return {};
  };
  ASSERT_TRUE(write_limited("12345678", msgs({"one"})));
  Json four = msgs({"a", "b", "c", "d"});
  Json big = Json::array({{{"content", std::string(300, 'x')}}});
  struct Case {
    std::string name;
    std::string chat;
    Json messages;
    // An empty error marks a write that must succeed. Each refused row breaks just one limit, so
    // the expected text does not depend on the order of the checks. The id is checked for a delete
    // as well.
    std::string error;
  } cases[] = {
      {"an id of 9 bytes", "123456789", msgs({"a"}), "chat id is longer than 8 bytes"},
      {"an id of 9 bytes, deleting", "123456789", Json::array(), "chat id is longer than 8 bytes"},
      {"four messages", "12345678", four, "a chat holds at most 3 messages"},
      {"more text than allowed", "12345678", big, "a chat's messages hold at most 200 bytes of JSON"},
      {"at every limit", "12345678", msgs({"a", "b", "c"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json before = read(c.chat);
    auto st = write_limited(c.chat, c.messages);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error);
    // The longer id has no chat, so "before" is an empty array there. For the other id it is still
    // the "one" written above, because the row that succeeds comes last.
    if (!c.error.empty()) {
      EXPECT_EQ(read(c.chat), before);
    }
  }
  EXPECT_EQ(read("12345678"), msgs({"a", "b", "c"}));
  // An import stops at the first chat past the limits; those before it stay written.
  auto imported = with_memory_store(ctx(), "u1", [&](sqlite::Database& db) {
    return import_chats(db, Json::array({{{"chatId", "fine"}, {"messages", msgs({"x"})}}, {{"chatId", "fat"}, {"messages", four}}}),
                        limits);
  });
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, "a chat holds at most 3 messages");
  EXPECT_EQ(read("fine"), msgs({"x"}));
  EXPECT_EQ(read("fat"), Json::array());
}

// One account's long write holds its writing connection; reads of that account go on beside it.
TEST_F(ChatStore, ReadsGoOnWhileALongWriteRuns) {
  ASSERT_TRUE(write("c", msgs({"old"})));
  // "inside" tells this thread that the delete has run but is not committed; "release" lets the
  // writer commit. Together they place both reads within the open transaction without relying on
  // sleeps.
  std::promise<void> inside, release;
  auto held = release.get_future().share();
  std::thread writer([&] {
    (void)with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      // "begin immediate" takes SQLite's write lock at once, and the transaction stays open across
      // the wait until the commit below.
      VQ_TRY_STATUS(db.exec("begin immediate; delete from chat_message"));
      inside.set_value();
      held.wait();
      VQ_TRY_STATUS(db.exec("commit"));
      return Json(nullptr);
    });
  });
  inside.get_future().wait();
  // Both reads must finish before the writer is released. A read that waited for the writer would
  // hang the test here instead of failing it.
  auto read_now = with_memory_reader(ctx(), "u1", [](sqlite::Database& db) { return read_chat(db, "c"); });
  auto search_now = memory_search_for_account(ctx(), "u1", SearchRequest{"old", std::nullopt, std::nullopt, 8});
  release.set_value();
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(read_now) << read_now.error().message;
  EXPECT_EQ(*read_now, msgs({"old"})) << "the last committed state";
  ASSERT_TRUE(search_now) << search_now.error().message;
  EXPECT_EQ(read("c"), Json::array());
}

// Two pages (or two programs) that read one chat and save it: the one that saves a copy older than
// the stored chat is refused, learns the stored revision and writes onto it without loss.
TEST_F(ChatStore, AStaleCopyIsRefusedAndTheRevisionMovesOnEveryWrite) {
  // Gives back the revision after the write. An expected revision that differs from the stored one
  // is refused with a message that starts with kChatConflict.
  auto onto = [&](Json messages, std::optional<std::int64_t> expected) {
    return with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(write_chat_onto(db, "c", messages, expected)));
    });
  };
  auto at = [&] { return on_db("u1", [](sqlite::Database& db) { return read_chat_with_revision(db, "c"); }); };
  // A chat that does not exist reads as revision 0, so its first save can name a revision like any
  // later one.
  EXPECT_EQ(at(), (Json{{"messages", Json::array()}, {"revision", 0}}));
  struct Case {
    const char* what;
    Json messages;
    bool from_read;  // onto the revision last read, else onto a stale one
    bool written;
  };
  // Saving the same list again must still move the revision. After that row, the stale revision
  // belongs to a save with the very same messages, so the refusals that follow can rest only on
  // the number, not on the content.
  const Case cases[] = {
      {"first save of a new chat", msgs({"a"}), true, true},
      {"the next save", msgs({"a", "b"}), true, true},
      {"the same list again", msgs({"a", "b"}), true, true},
      {"a stale copy", msgs({"a", "x"}), false, false},
      {"a stale delete", Json::array(), false, false},
      {"the merged copy", msgs({"a", "b", "x"}), true, true},
  };
  std::int64_t seen = 0, stale = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json before = at();
    auto r = onto(c.messages, c.from_read ? seen : stale);
    ASSERT_EQ(bool(r), c.written) << (r ? r->dump() : r.error().message);
    if (!c.written) {
      EXPECT_TRUE(r.error().message.starts_with(kChatConflict)) << r.error().message;
      EXPECT_EQ(at(), before);
      continue;
    }
    EXPECT_GT(r->get<std::int64_t>(), seen);
    EXPECT_EQ(at(), (Json{{"messages", c.messages}, {"revision", *r}}));
    // The old value has to move to "stale" before "seen" is overwritten. Refused rows leave the
    // loop earlier and change neither, so the merged copy is saved onto the revision of the last
    // accepted write.
    stale = seen;
    seen = r->get<std::int64_t>();
  }
  // A writer that names no revision still replaces the chat, as before.
  ASSERT_TRUE(write("c", msgs({"z"})));
  EXPECT_EQ(read("c"), msgs({"z"}));
  EXPECT_GT(at()["revision"].get<std::int64_t>(), seen);
}

// Two writers on one real database file, each through connections of its own (as two programs on
// one profile would be), each adding its own messages onto what it last read and merging on a
// refusal: every message of both is stored at the end.
TEST_F(ChatStore, TwoWritersOnOneFileLoseNothing) {
  constexpr int kEach = 25;
  // Runs on threads of its own, so it returns an error text, empty on success, for the main thread
  // to check.
  auto writer = [&](std::string who) {
    MemoryConnections own;
    StoreContext c{ctx().app_data, &own};
    for (int i = 0; i < kEach; ++i) {
      Json mine = {{"id", fmt::format("{}-{}", who, i)}, {"role", "user"}, {"content", who}};
      for (int attempt = 0;; ++attempt) {
        auto r = with_memory_store(c, "u1", [&](sqlite::Database& db) -> Result<Json> {
          // The list is read afresh on every attempt. After a conflict, the new message is thus
          // appended to a list that already holds what the other writer saved.
          Json seen = VQ_TRY(read_chat_with_revision(db, "c"));
          Json list = seen["messages"];
          list.push_back(mine);
          return Json(VQ_TRY(write_chat_onto(db, "c", list, seen["revision"].get<std::int64_t>())));
        });
        if (r) break;
        // Only a conflict is worth another try; other errors end the writer at once, and the bound
        // on attempts keeps a conflict that never clears from looping forever.
        if (!r.error().message.starts_with(kChatConflict) || attempt > 1000) return r.error().message;
      }
    }
    return std::string();
  };
  auto a = std::async(std::launch::async, writer, "a");
  auto b = std::async(std::launch::async, writer, "b");
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
  std::set<std::string> ids;
  for (const auto& m : read("c")) ids.insert(m["id"].get<std::string>());
  // The set shows that all 50 ids arrived, and the stored message count of 50 shows that no
  // message was stored twice.
  EXPECT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(n("select message_count from chat where chat_id = 'c'"), 2 * kEach);
}

// A save remembered by the program writes out only what changed since; whatever another writer did
// in between, or a change only the number's kind shows, is still stored exactly.
TEST_F(ChatStore, ASaveOntoTheRememberedOneWritesOnlyWhatChanged) {
  // One object serves all steps, since each step is measured against what the previous save left
  // in it.
  ChatSaves saves;
  auto save = [&](const Json& list) {
    return with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      // No revision is expected, so another writer's save does not cause a refusal here; the save
      // has to notice it and stop relying on what it remembers.
      return Json(VQ_TRY(write_chat_onto(db, "c", list, std::nullopt, {}, &saves, "file")));
    });
  };
  watch_row_writes();
  Json list = msgs({"a", "b", "c", "d"});
  struct Step {
    const char* what;
    std::function<void()> change;
    std::int64_t rows;
  };
  // The values 120 and 120.0 compare equal as Json, so comparing values alone would miss that
  // step. In the last step the other writer leaves "x" and "b". The list then has five messages:
  // the first is updated, "b" already matches and three are inserted, which makes 4.
  const Step steps[] = {
      {"the first save writes every message", [] {}, 4},
      {"one new message at the end", [&] { list.push_back({{"id", "m4"}, {"role", "assistant"}, {"content", "e"}}); }, 1},
      {"an answer that grew in place", [&] { list[4]["content"] = "e and more"; }, 1},
      {"the same list again", [] {}, 0},
      {"a number of another kind", [&] { list[0]["n"] = 120; }, 1},
      {"the same number as a float", [&] { list[0]["n"] = 120.0; }, 1},
      {"another writer's save in between is written over whole",
       [&] { ASSERT_TRUE(write("c", msgs({"x", "b"}))); touched(); }, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(save(list));
    EXPECT_EQ(touched(), step.rows);
    EXPECT_EQ(read("c"), list);
  }
  // The raw text is read because read() compared with the list would also pass with 120 stored in
  // place of 120.0.
  auto body = on_db("u1", [](sqlite::Database& db) -> Result<Json> {
    auto st = VQ_TRY(db.prepare("select body from chat_message where chat_id = 'c' and position = 0"));
    VQ_TRY(st.step());
    return Json(st.text(0));
  });
  EXPECT_EQ(body, R"({"content":"a","id":"m0","n":120.0,"role":"user"})");
}

// A save given the texts of the messages (a large bridge body) stores what the same list given as a
// value stores, writes out only the messages whose text changed since the remembered save, and
// refuses a text that is no JSON with nothing written.
TEST_F(ChatStore, ASaveOfTheMessagesTextsStoresWhatTheValueWouldAndOnlyWhatChanged) {
  ChatSaves saves;
  std::vector<std::string> texts;
  auto save_texts = [&]() {
    // The views point into "texts" and are made anew for each save, because a step may replace or
    // move the strings.
    std::vector<std::string_view> items(texts.begin(), texts.end());
    return with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(write_chat_items_onto(db, "c", items, std::nullopt, {}, &saves, "file")));
    });
  };
  auto save_value = [&](const Json& list) {
    return with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(write_chat_onto(db, "c", list, std::nullopt, {}, &saves, "file")));
    });
  };
  watch_row_writes();
  Json list = msgs({"a", "b", "c"});
  // Indented text differs from the compact form in which bodies are stored, so the store cannot
  // simply keep the bytes it is given.
  auto as_texts = [&] {
    texts.clear();
    for (const auto& m : list) texts.push_back(m.dump(2));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::int64_t rows;
  };
  // In the step that mixes both kinds of save, the value save writes the one changed row and
  // touched() resets the count, so the texts after it find nothing to do. In the last step neither
  // "x" nor "b" matches "a" and "b2": two rows are updated and two inserted.
  const Step steps[] = {
      {"the first save writes every message", [&] { as_texts(); }, 3},
      {"one new message at the end", [&] { list.push_back({{"id", "m3"}, {"content", "d"}}); as_texts(); }, 1},
      {"a message changed in the middle", [&] { list[1]["content"] = "b2"; as_texts(); }, 1},
      {"the same texts again", [] {}, 0},
      {"one text written another way, with the same value, is stored the same",
       [&] { texts[0] = list[0].dump(); }, 0},
      {"a saved value after texts is looked at whole, and only changes are stored",
       [&] { list[2]["content"] = "c2"; ASSERT_TRUE(save_value(list)); EXPECT_EQ(touched(), 1); as_texts(); }, 0},
      {"another writer's save in between is written over whole",
       [&] { ASSERT_TRUE(write("c", msgs({"x", "b"}))); touched(); }, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(save_texts());
    EXPECT_EQ(touched(), step.rows);
    EXPECT_EQ(read("c"), list);
  }
  auto stored = read("c");
  // The revision moves on every write, so finding the same number after the refusal proves more
  // than equal messages do: nothing was written at all.
  std::int64_t revision = on_db("u1", [](sqlite::Database& db) -> Result<Json> { return Json(VQ_TRY(chat_revision(db, "c"))); }).get<std::int64_t>();
  // Only the last text is broken; the messages before it are valid and unchanged.
  texts.push_back(R"({"id":"m4","content":tru})");
  auto refused = save_texts();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("invalid JSON body: ")) << refused.error().message;
  EXPECT_EQ(read("c"), stored);
  EXPECT_EQ(on_db("u1", [](sqlite::Database& db) -> Result<Json> { return Json(VQ_TRY(chat_revision(db, "c"))); }), revision);
  // The refused save is not remembered: the next one is compared with the file and stored whole.
  texts.back() = R"({"id":"m4","content":true})";
  // The list gets the same message as the repaired text, so that it can serve as the expected
  // content.
  list.push_back({{"id", "m4"}, {"content", true}});
  ASSERT_TRUE(save_texts());
  EXPECT_EQ(read("c"), list);
}

}  // namespace
}  // namespace velquin::memory_store
