/*
 * Checks how records with an event log are stored, read back and guarded against concurrent
 * writers. write() and read() use the store's own calls, while stored() looks at the event rows,
 * so a test can tell what the table holds from what a read puts together. A write without an
 * expected count replaces the log with the one given; a write with a count may only append to a
 * log of that length. Some tests place JSON files in the account's legacy folder, which a read
 * turns to when the database does not have the record.
 */
#include <fstream>
#include <thread>

#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

class LexStore : public StoreTest {
 protected:
  // A refusal is recorded without stopping the test and gives a JSON null. No expected count is
  // passed, so this helper may also shorten or rewrite a log.
  Json write(Json record) {
    auto r = lex_record_write(ctx(), "u1", record);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  Json read(std::string_view id) {
    auto r = lex_record_read(ctx(), "u1", id);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  static Json events(std::initializer_list<const char*> ids) {
    Json out = Json::array();
    // Each event has the same time and source, so two lists differ only in their ids. Equal ids
    // therefore mean equal bodies, which the append checks depend on.
    for (const char* id : ids) out.push_back({{"id", id}, {"eventTime", "t"}, {"source", {{"key", "k"}}}});
    return out;
  }
  // Event rows as "position:id", with the total of changes made to the table so far.
  std::vector<std::string> stored(std::string_view record) {
    auto rows = on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
      auto st = VQ_TRY(db.prepare("select position, event_id from lex_event where record_id = ?1 order by position"));
      VQ_TRY_STATUS(st.bind_all(record));
      Json out = Json::array();
      while (VQ_TRY(st.step())) out.push_back(fmt::format("{}:{}", st.int64(0), st.text(1)));
      return out;
    });
    return rows.get<std::vector<std::string>>();
  }
};

TEST_F(LexStore, StoredLogIsAlwaysTheOneWritten) {
  struct Case {
    std::vector<const char*> first, second;
    std::vector<std::string> expected;
  };
  // Each pair covers one relation between the old and the new log: longer, shorter, changed at the
  // front, changed at the end, equal, and starting from nothing. In the third, X and Y replace
  // positions 0 and 1, C stays at 2 and D is added at 3.
  const Case cases[] = {
      {{"A", "B", "C"}, {"A", "B", "C", "D"}, {"0:A", "1:B", "2:C", "3:D"}},
      {{"A", "B", "C"}, {"A", "B"}, {"0:A", "1:B"}},
      {{"A", "B", "C"}, {"X", "Y", "C", "D"}, {"0:X", "1:Y", "2:C", "3:D"}},
      {{"A", "B", "C"}, {"A", "B", "Z"}, {"0:A", "1:B", "2:Z"}},
      {{"A", "B", "C"}, {"A", "B", "C"}, {"0:A", "1:B", "2:C"}},
      {{}, {"A"}, {"0:A"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A record of its own for each case keeps the rows of one case out of the next.
    std::string id = fmt::format("r{}", n++);
    SCOPED_TRACE(id);
    Json first = Json::array(), second = Json::array();
    for (auto e : c.first) first.push_back({{"id", e}});
    for (auto e : c.second) second.push_back({{"id", e}});
    write({{"id", id}, {"events", first}});
    write({{"id", id}, {"events", second}});
    EXPECT_EQ(stored(id), c.expected);
    EXPECT_EQ(read(id)["events"], second);
  }
}

TEST_F(LexStore, AppendKeepsEarlierRowsAndChangedBodiesAreRewritten) {
  write({{"id", "r"}, {"events", events({"A", "B"})}});
  auto before = count("u1", "select count(*) from lex_event").value();
  Json longer = events({"A", "B", "C"});
  write({{"id", "r"}, {"events", longer}});
  EXPECT_EQ(count("u1", "select count(*) from lex_event").value(), before + 1);
  // The id stays A and only the body changes, so comparing ids alone would miss this edit.
  longer[0]["eventTime"] = "changed";
  write({{"id", "r"}, {"events", longer}});
  EXPECT_EQ(read("r")["events"], longer);
  // Events without an id must work too. The first two are identical empty objects, so only their
  // positions tell them apart.
  Json anonymous = Json::array({Json::object(), Json::object()});
  write({{"id", "q"}, {"events", anonymous}});
  anonymous.push_back({{"n", 1}});
  write({{"id", "q"}, {"events", anonymous}});
  EXPECT_EQ(read("q")["events"], anonymous);
}

// A schema that is not a whole number falls back to 1, as 2.5 and "3" show, and a numeric
// projectId is turned into a string. Absent views read back as an empty object, but views written
// as null stay null. Members the store does not keep, such as title, are lost.
TEST_F(LexStore, ReadsBackTheKeptMembers) {
  write({{"id", "r"}, {"schema", 2.5}, {"projectId", 7}, {"title", "dropped"}});
  auto r = read("r");
  EXPECT_EQ(r, Json({{"id", "r"}, {"projectId", "7"}, {"schema", 1}, {"views", Json::object()}, {"updatedAt", nullptr},
                     {"events", Json::array()}}));
  write({{"id", "s"}, {"schema", "3"}, {"views", nullptr}, {"updatedAt", "2024"}, {"projectId", "p"}});
  r = read("s");
  EXPECT_EQ(r["schema"], 1);
  EXPECT_EQ(r["views"], nullptr);
  EXPECT_EQ(r["updatedAt"], "2024");
  write({{"id", "t"}, {"schema", 4}, {"views", {{"b", 1}, {"a", Json::array()}}}});
  EXPECT_EQ(read("t")["schema"], 4);
  EXPECT_EQ(read("t")["views"], Json({{"a", Json::array()}, {"b", 1}}));
}

TEST_F(LexStore, RowsAreFoundUnderTheIdTheyWereWrittenWith) {
  for (std::string id : {"a.b", "a_b", " padded ", "ёжик", "ужик"}) write({{"id", id}, {"views", {{"who", id}}}});
  // Reading starts only after all the ids are written. If a.b and a_b shared a row, reading a.b
  // would now return the later writer's a_b.
  for (std::string id : {"a.b", "a_b", " padded ", "ёжик", "ужик"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read(id)["views"]["who"], id);
  }
}

TEST_F(LexStore, LegacyFileIsImportedOnceAndMovedAside) {
  // Looking up an unknown record gives null and also creates the legacy folder, which the next
  // lines use.
  EXPECT_EQ(read("never"), nullptr);
  fs::path folder = ctx().app_data / "lex" / "u1";
  EXPECT_TRUE(fs::is_directory(folder));
  Json legacy = {{"id", "old"}, {"title", "kept in the answer"}, {"events", events({"A"})}};
  std::ofstream(folder / "old.json") << legacy.dump();
  // The importing read answers with the file's whole content, title included. The second read
  // comes from the database, where title was not kept.
  EXPECT_EQ(read("old"), legacy);
  EXPECT_FALSE(fs::exists(folder / "old.json"));
  EXPECT_TRUE(fs::exists(folder / "old.json.moved"));
  auto again = read("old");
  EXPECT_EQ(again["events"], events({"A"}));
  EXPECT_FALSE(again.contains("title"));
}

TEST_F(LexStore, LegacyFileOfAnotherIdIsNotImported) {
  // The folder must exist before the next line, because an ofstream does not create directories.
  fs::path folder = account_store_dir(ctx(), "lex", "u1").value();
  std::ofstream(folder / "a_b.json") << R"({"id":"a_b","views":{}})";
  // The id inside the file decides, so a.b is not answered with the record of a_b. The file stays
  // where it is until a_b itself is read.
  EXPECT_EQ(read("a.b"), nullptr);
  EXPECT_TRUE(fs::exists(folder / "a_b.json"));
  EXPECT_EQ(read("a_b")["id"], "a_b");
}

TEST_F(LexStore, BrokenLegacyFileFailsUntilAWriteStoresTheRecord) {
  fs::path folder = account_store_dir(ctx(), "lex", "u1").value();
  std::ofstream(folder / "bad.json") << "{broken";
  // A file that cannot be parsed is an error and not a missing record; a null here would make a
  // damaged record look like one that never existed. Once a write has stored the record, reads no
  // longer depend on the file.
  auto r = lex_record_read(ctx(), "u1", "bad");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parse error"), std::string::npos);
  write({{"id", "bad"}});
  EXPECT_EQ(read("bad")["id"], "bad");
}

// Two pages that read the same record append at once: the store lets exactly one in, and the other's
// event neither replaces nor joins it.
TEST_F(LexStore, TwoWritersOfOneReadSequenceOneLandsTheOtherConflicts) {
  write({{"id", "r"}, {"events", events({"A"})}});
  const Json mine = {{"id", "r"}, {"events", events({"A", "mine"})}};
  const Json theirs = {{"id", "r"}, {"events", events({"A", "theirs"})}};
  Result<Json> first = Json(nullptr), second = Json(nullptr);
  std::thread a([&] { first = lex_record_write(ctx(), "u1", mine, 1); });
  std::thread b([&] { second = lex_record_write(ctx(), "u1", theirs, 1); });
  // Each thread writes only its own result, and the joins make both results visible here before
  // they are compared.
  a.join();
  b.join();
  ASSERT_NE(bool(first), bool(second));
  const auto& refused = first ? second : first;
  // The loser is checked against the log as the winner left it: two events, where the loser
  // expected one.
  EXPECT_TRUE(refused.error().message.starts_with("lex_conflict: the record holds 2 events, not the 1"));
  EXPECT_EQ(stored("r"), (std::vector<std::string>{"0:A", first ? "1:mine" : "1:theirs"}));
}

TEST_F(LexStore, ExpectedSequenceOnlyAppends) {
  write({{"id", "r"}, {"events", events({"A", "B"})}});
  struct Case {
    const char* what;
    std::vector<const char*> events;
    std::uint64_t expected;
  };
  const Case refused[] = {
      {"stale count", {"A", "B", "C"}, 1},
      {"count ahead of the store", {"A", "B", "C"}, 3},
      {"rewrites a stored event", {"A", "X", "C"}, 2},
      {"drops stored events", {"A"}, 2},
  };
  // The store holds A and B. The first two cases give a count other than 2, the third has the
  // right count but puts X where B stands, and the fourth lists fewer events than are stored. Each
  // also sends changed views, to show that a refused write leaves the rest of the record untouched
  // as well.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Json list = Json::array();
    for (auto e : c.events) list.push_back({{"id", e}, {"eventTime", "t"}, {"source", {{"key", "k"}}}});
    auto r = lex_record_write(ctx(), "u1", {{"id", "r"}, {"views", {{"changed", true}}}, {"events", list}}, c.expected);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("lex_conflict: "));
    EXPECT_EQ(stored("r"), (std::vector<std::string>{"0:A", "1:B"}));
    EXPECT_EQ(read("r")["views"], Json::object());
  }
  ASSERT_TRUE(lex_record_write(ctx(), "u1", {{"id", "r"}, {"events", events({"A", "B", "C"})}}, 2));
  EXPECT_EQ(stored("r"), (std::vector<std::string>{"0:A", "1:B", "2:C"}));
  // A record that does not exist yet counts as holding no events, so 0 is the count that creates
  // it.
  ASSERT_TRUE(lex_record_write(ctx(), "u1", {{"id", "new"}, {"events", events({"A"})}}, 0));
  EXPECT_EQ(stored("new"), (std::vector<std::string>{"0:A"}));
}

TEST_F(LexStore, RefusesBadIds) {
  // Both arguments are blank here, and the message shows that the record id is checked before the
  // account.
  EXPECT_EQ(lex_record_read(ctx(), "   ", "   ").error().message, "Record id is required");
  EXPECT_EQ(lex_record_read(ctx(), "   ", "x").error().message, "Account is required");
  for (const Json& bad : {Json({{"id", 1}}), Json::object(), Json({{"id", "  "}}), Json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(lex_record_write(ctx(), "u1", bad).error().message, "Record id is required");
  }
}

}  // namespace
}  // namespace velquin::memory_store
