#include <fstream>

#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

using RecordStore = StoreTest;

TEST_F(RecordStore, ListsReadsWritesAndRemoves) {
  auto folder = notes_dir("u1");
  EXPECT_EQ(folder, ctx().app_data / "notes" / "u1");
  EXPECT_EQ(list_store_records(folder, {"content"}).value(), Json::array());
  Json note = {{"id", "n1"}, {"title", "T"}, {"content", "<p>x</p>"}, {"conflictContent", "y"}};
  EXPECT_EQ(write_store_record(folder, note).value(), true);
  EXPECT_EQ(read_file(folder / "n1.json").value(), R"({"conflictContent":"y","content":"<p>x</p>","id":"n1","title":"T"})");
  EXPECT_EQ(read_store_record(folder, "n1").value(), note);
  EXPECT_EQ(list_store_records(folder, {"content", "conflictContent"}).value(), Json::array({{{"id", "n1"}, {"title", "T"}}}));
  EXPECT_EQ(read_store_record(folder, "never").value(), nullptr);
  EXPECT_EQ(remove_store_record(folder, "n1").value(), true);
  EXPECT_EQ(remove_store_record(folder, "n1").value(), false);
}

TEST_F(RecordStore, ListingSkipsWhatIsNotARecord) {
  auto folder = notes_dir("u1");
  std::ofstream(folder / "x.JSON") << "{}";
  std::ofstream(folder / ".note1.812.7.saving") << "{}";
  std::ofstream(folder / "a.json.moved") << "{}";
  std::ofstream(folder / "broken.json") << "{";
  std::ofstream(folder / "latin1.json") << "\"\xe9\"";
  std::ofstream(folder / "array.json") << "[1,2]";
  fs::create_directory(folder / "dir.json");
  EXPECT_EQ(list_store_records(folder, {"content"}).value(), Json::array({Json::array({1, 2})}));
}

TEST_F(RecordStore, IdsThatMapAlikeKeepTheirOwnFiles) {
  auto folder = notes_dir("u1");
  Json dotted = {{"title", "T"}, {"id", " a.b "}};
  Json plain = {{"id", "a_b"}};
  ASSERT_TRUE(write_store_record(folder, dotted));
  ASSERT_TRUE(write_store_record(folder, plain));
  EXPECT_EQ(read_store_record(folder, "a.b").value(), dotted);
  EXPECT_EQ(read_store_record(folder, " a.b ").value(), dotted);
  EXPECT_EQ(read_store_record(folder, "a_b").value(), plain);
  EXPECT_TRUE(fs::exists(folder / "a_b.json"));
  ASSERT_TRUE(write_store_record(folder, {{"id", "ёжик"}, {"n", 1}}));
  ASSERT_TRUE(write_store_record(folder, {{"id", "ужик"}, {"n", 2}}));
  EXPECT_EQ(read_store_record(folder, "ёжик").value()["n"], 1);
  EXPECT_EQ(list_store_records(folder, {}).value().size(), 4u);
}

TEST_F(RecordStore, IdsCannotLeaveTheFolder) {
  auto folder = notes_dir("u1");
  for (std::string id : {"../escape", "/etc/passwd", "..", ".", "a/../../b", "x\\y"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(write_store_record(folder, {{"id", id}}));
    EXPECT_EQ(read_store_record(folder, id).value(), Json({{"id", id}}));
  }
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(ctx().app_data)) files += e.is_regular_file();
  EXPECT_EQ(files, 6u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 6);
}

TEST_F(RecordStore, RefusesBadIdsAndAccounts) {
  auto folder = notes_dir("u1");
  struct Case {
    Json record;
  };
  for (const Json& bad : {Json({{"id", 42}}), Json({{"title", "x"}}), Json({{"id", "   "}}),
                          Json({{"id", std::string(201, 'x')}}), Json::array({"id"}), Json("id")}) {
    SCOPED_TRACE(bad.dump());
    auto r = write_store_record(folder, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Record id is required");
  }
  EXPECT_TRUE(write_store_record(folder, {{"id", std::string(200, 'x')}}));
  EXPECT_TRUE(write_store_record(folder, {{"id", "ёжик"}}));
  EXPECT_EQ(read_store_record(folder, "   ").error().message, "Record id is required");
  EXPECT_EQ(remove_store_record(folder, "").error().message, "Record id is required");
  EXPECT_EQ(account_store_dir(ctx(), "notes", "  ").error().message, "Account is required");
  EXPECT_EQ(account_store_dir(ctx(), "notes", std::string(201, 'a')).error().message, "Account is required");
  EXPECT_NE(account_store_dir(ctx(), "notes", "a.b").value(), account_store_dir(ctx(), "notes", "a_b").value());
}

TEST_F(RecordStore, BrokenRecordReadGivesTheReadersText) {
  auto folder = notes_dir("u1");
  std::ofstream(folder / "bad.json") << "{\"id\":";
  auto r = read_store_record(folder, "bad");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace velquin::memory_store
