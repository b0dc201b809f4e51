/*
 * Runs memory_read_for_account on references made of a kind, an id and, for chats, a position
 * after #, and checks the JSON it gives back. SetUp seeds two chats for account u1 through the
 * database, while the note test writes and removes its own record. read turns a reference into a
 * result, and positions reduces a chat result to the message positions that the checks compare.
 */
#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

class MemoryRead : public StoreTest {
 protected:
  void SetUp() override {
    Json chat = Json::array();
    for (int i = 0; i < 10; ++i) chat.push_back({{"role", "user"}, {"content", fmt::format("message {}", i)}, {"timestamp", i}});
    // Replaces the whole object, so position 6 has a numeric role and no timestamp; role 3 must
    // come back as it is and createdAt as null.
    chat[6] = {{"role", 3}, {"content", "numeric role"}};
    on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, "c1", chat));
      VQ_TRY_STATUS(db.exec("update chat_message set body = 'broken' where chat_id = 'c1' and position = 7"));
      VQ_TRY_STATUS(write_chat(db, "lonely", Json::array({{{"content", "x"}}})));
      VQ_TRY_STATUS(db.exec("update chat_message set body = 'broken' where chat_id = 'lonely'"));
      return Json();
    });
  }
  // A failed call is recorded as a test failure here and then also gives null, the value a
  // reference to nothing gives.
  Json read(std::string_view reference) {
    auto r = memory_read_for_account(ctx(), "u1", reference);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  static std::vector<int> positions(const Json& result) {
    std::vector<int> out;
    for (const auto& m : result["messages"]) out.push_back(m["pos"]);
    return out;
  }
};

TEST_F(MemoryRead, ChatReferenceGivesTheMessageWithItsNeighbours) {
  auto r = read("chat:c1#5");
  EXPECT_EQ(r["ref"], "chat:c1#5");
  EXPECT_EQ(r["kind"], "chat");
  EXPECT_EQ(r["sourceId"], "c1");
  // Two neighbours on each side of 5 span 3 to 7; the unreadable one is left out and 8 does not
  // take its place.
  EXPECT_EQ(positions(r), (std::vector<int>{3, 4, 5, 6}));  // 7 is not JSON
  for (const auto& m : r["messages"]) EXPECT_EQ(m["focus"], m["pos"] == 5);
  EXPECT_EQ(r["messages"][2]["text"], "message 5");
  EXPECT_EQ(r["messages"][2]["createdAt"], 5);
  EXPECT_EQ(r["messages"][3]["role"], 3);
  EXPECT_EQ(r["messages"][3]["createdAt"], nullptr);
  // A missing, empty or non-numeric position counts as 0, which has no earlier neighbours.
  for (std::string ref : {"chat:c1#0", "chat:c1", "chat:c1#x", "chat:c1#"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(positions(read(ref)), (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(positions(read("chat:c1#+9")), (std::vector<int>{8, 9}));
  EXPECT_EQ(read("chat:c1#50"), nullptr);
  // The largest signed 64-bit value: adding two for the later neighbours would overflow, yet the
  // answer must be null.
  EXPECT_EQ(read("chat:c1#9223372036854775807"), nullptr);
  EXPECT_EQ(read("chat:lonely#0"), nullptr);
}

TEST_F(MemoryRead, DocumentReferenceGivesTheWholeCurrentText) {
  std::string content;
  for (int i = 0; i < 3; ++i) content += "<p>" + std::string(700, static_cast<char>('a' + i)) + "</p>";
  ASSERT_TRUE(write_store_record(notes_dir("u1"), {{"id", "plan"}, {"title", "Plan"}, {"content", content}, {"updatedAt", "2025-06-15"}}));
  auto r = read("note:plan");
  EXPECT_EQ(r["title"], "Plan");
  // Midnight UTC of that date, in milliseconds.
  EXPECT_EQ(r["updatedAt"], 1749945600000);
  EXPECT_EQ(r["text"], std::string(700, 'a') + "\n\n" + std::string(700, 'b') + "\n\n" + std::string(700, 'c'));
  EXPECT_EQ(r["sourceId"], "plan");
  ASSERT_TRUE(remove_store_record(notes_dir("u1"), "plan"));
  EXPECT_EQ(read("note:plan"), nullptr);
}

TEST_F(MemoryRead, UnknownReferencesGiveNull) {
  // The kind is case-sensitive, so "Chat:" finds nothing although c1 has a message 5.
  for (std::string ref : {"nothing", "Chat:c1#5", "draw:", "note:missing", ":"}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(read(ref), nullptr);
  }
}

}  // namespace
}  // namespace velquin::memory_store
