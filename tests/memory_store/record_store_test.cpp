/*
 * Exercises the record store on real files: each record is a JSON file in an account's folder,
 * named after its id. The tests cover the round trip of a record, what a listing skips, how ids
 * map to file names, and which ids and accounts are refused. Some put files in the folder directly
 * to get contents that the store's own writer would not produce. The last runs two threads against
 * one record to check that writes tied to a revision lose no change.
 */
#include <fstream>
#include <future>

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
  // The file is compact JSON with its keys in sorted order, whatever order the record was built
  // in.
  EXPECT_EQ(read_file(folder / "n1.json").value(), R"({"conflictContent":"y","content":"<p>x</p>","id":"n1","title":"T"})");
  EXPECT_EQ(read_store_record(folder, "n1").value(), note);
  // The second argument names the fields to leave out of the listing, which keeps large texts out
  // of it.
  EXPECT_EQ(list_store_records(folder, {"content", "conflictContent"}).value(), Json::array({{{"id", "n1"}, {"title", "T"}}}));
  // A record that does not exist reads as null, not as an error.
  EXPECT_EQ(read_store_record(folder, "never").value(), nullptr);
  EXPECT_EQ(remove_store_record(folder, "n1").value(), true);
  // Removing a missing record succeeds too; false says that there was nothing to remove.
  EXPECT_EQ(remove_store_record(folder, "n1").value(), false);
}

TEST_F(RecordStore, ListingSkipsWhatIsNotARecord) {
  auto folder = notes_dir("u1");
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the listing. The folder has to exist by then, as a stream does not create it.
  std::ofstream(folder / "x.JSON") << "{}";
  std::ofstream(folder / ".note1.812.7.saving") << "{}";
  std::ofstream(folder / "a.json.moved") << "{}";
  std::ofstream(folder / "broken.json") << "{";
  // A lone 0xE9 byte is not valid UTF-8, so this quoted string does not parse as JSON.
  std::ofstream(folder / "latin1.json") << "\"\xe9\"";
  std::ofstream(folder / "array.json") << "[1,2]";
  fs::create_directory(folder / "dir.json");
  // Any file with the .json ending that parses is listed, even when it holds an array and has no
  // id.
  EXPECT_EQ(list_store_records(folder, {"content"}).value(), Json::array({Json::array({1, 2})}));
}

TEST_F(RecordStore, IdsThatMapAlikeKeepTheirOwnFiles) {
  auto folder = notes_dir("u1");
  Json dotted = {{"title", "T"}, {"id", " a.b "}};
  Json plain = {{"id", "a_b"}};
  ASSERT_TRUE(write_store_record(folder, dotted));
  ASSERT_TRUE(write_store_record(folder, plain));
  // The file name comes from the trimmed id, but the record keeps its id with the spaces, as
  // written.
  EXPECT_EQ(read_store_record(folder, "a.b").value(), dotted);
  EXPECT_EQ(read_store_record(folder, " a.b ").value(), dotted);
  EXPECT_EQ(read_store_record(folder, "a_b").value(), plain);
  // "a_b" needs no change and keeps the plain name, so it is "a.b" that must go to another file.
  EXPECT_TRUE(fs::exists(folder / "a_b.json"));
  ASSERT_TRUE(write_store_record(folder, {{"id", "ёжик"}, {"n", 1}}));
  ASSERT_TRUE(write_store_record(folder, {{"id", "ужик"}, {"n", 2}}));
  EXPECT_EQ(read_store_record(folder, "ёжик").value()["n"], 1);
  EXPECT_EQ(list_store_records(folder, {}).value().size(), 4u);
}

TEST_F(RecordStore, IdsCannotLeaveTheFolder) {
  auto folder = notes_dir("u1");
  // Joined to the folder unchanged, "../escape" would land beside it and "/etc/passwd" would
  // replace the path altogether.
  for (std::string id : {"../escape", "/etc/passwd", "..", ".", "a/../../b", "x\\y"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(write_store_record(folder, {{"id", id}}));
    EXPECT_EQ(read_store_record(folder, id).value(), Json({{"id", id}}));
  }
  std::size_t files = 0;
  // Counts files anywhere under app_data, so one that landed a level up would be included. Six
  // here and six entries directly in the folder together mean that every id stayed inside.
  for (auto& e : fs::recursive_directory_iterator(ctx().app_data)) files += e.is_regular_file();
  EXPECT_EQ(files, 6u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 6);
}

TEST_F(RecordStore, RefusesBadIdsAndAccounts) {
  auto folder = notes_dir("u1");
  struct Case {
    Json record;
  };
  // The id must be a non-blank string of at most 200 characters inside an object. An array or a
  // string that merely contains "id" gets the same message as a missing id.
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
  // Reading a broken record by its id is an error that carries the parser's message, while a
  // listing passes over such a file.
  EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
}

// Two writers of one note (two windows, or an edit beside the sync), each reading the record,
// changing a field of its own and writing onto the revision it read: a write refused for a stale
// revision is read and made again, so every change of both is in the note at the end.
TEST_F(RecordStore, TwoWritersOfOneNoteLoseNothing) {
  auto folder = notes_dir("u1");
  ASSERT_TRUE(write_store_record(folder, {{"id", "n"}, {"revision", 0}}));
  constexpr int kEach = 40;
  // Returns an empty string on success and the error text otherwise, so the main thread can report
  // why a writer stopped.
  auto writer = [&](std::string who) -> std::string {
    for (int i = 0; i < kEach; ++i) {
      for (int attempt = 0;; ++attempt) {
        Json note = read_store_record(folder, "n").value();
        auto revision = note["revision"].get<std::uint64_t>();
        note[who] = i;
        note["revision"] = revision + 1;
        // The revision passed is the one just read. If both writers read 4 and one writes 5, the
        // other is refused, reads 5 and writes 6 with both changes in it.
        auto r = write_store_record(folder, note, revision);
        if (r) break;
        // Only a conflict is tried again; another error, or a conflict after more than a thousand
        // retries, ends the writer instead of looping forever.
        if (!r.error().message.starts_with(kRecordConflict) || attempt > 1000) return r.error().message;
      }
    }
    return "";
  };
  // The async policy gives each writer its own thread; the default policy could put a writer off
  // until get and run them one after the other.
  auto a = std::async(std::launch::async, writer, "a");
  auto b = std::async(std::launch::async, writer, "b");
  // get waits for the writer to finish, so the record read below is the final one.
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
  Json note = read_store_record(folder, "n").value();
  EXPECT_EQ(note["a"], kEach - 1);
  EXPECT_EQ(note["b"], kEach - 1);
  // Each accepted write adds one and a refused one adds nothing, so 40 writes from each side give
  // 80.
  EXPECT_EQ(note["revision"], 2 * kEach);
  // a writer that names no revision still replaces the record; a stale one is refused with nothing written
  ASSERT_TRUE(write_store_record(folder, {{"id", "n"}, {"revision", 7}}));
  // The last argument, 2, is compared with the stored 7; the 3 inside the new record plays no part
  // in the refusal.
  auto stale = write_store_record(folder, {{"id", "n"}, {"revision", 3}}, 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "record_conflict: the record is at revision 7, not 2 it was read at; nothing was written");
  EXPECT_EQ(read_store_record(folder, "n").value(), (Json{{"id", "n"}, {"revision", 7}}));
  // Expecting revision 0 is accepted for a record that does not exist yet.
  EXPECT_TRUE(write_store_record(folder, {{"id", "new"}}, 0));
}

}  // namespace
}  // namespace velquin::memory_store
