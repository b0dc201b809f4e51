/*
 * Checks how notes and drawings kept as JSON files become rows in an account's memory database.
 * The first two tests call the text and date parsers directly. The others write record files with
 * put(), run sync() and look at the outcome through SQL, with n() for numbers and texts() for
 * chunk texts. Several of them sync twice against the same folder and database, because what the
 * second run rewrites, keeps or deletes is what they check.
 */
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <utime.h>

#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

// A tag ends at the first '>', even one inside a quoted attribute, so the link case keeps the rest
// of its title. A '<' that is never closed drops everything after it. Entities are decoded in a
// single pass: &amp;lt; becomes &lt; and not a bare '<'.
TEST(NoteHtml, StripsTagsAndDecodesFewEntitiesOnce) {
  struct Case {
    std::string html, text;
  };
  const Case cases[] = {
      {"<p>a&amp;lt;b</p>", "\na&lt;b\n"},
      {"one<br/>two<BR >three</li>", "one\ntwo\nthree\n"},
      {"<a title=\"x>y\">link</a>", "y\">link"},
      {"<span>in</span>line", "inline"},
      {"x > y &nbsp;&quot;&#39;&gt;", "x > y  \"'>"},
      {"open <p unfinished", "open "},
      {"<//DIV>x<h7>y", "\nxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(note_html_to_text(c.html), c.text);
  }
}

TEST(IsoDate, ReadsTheFirstTenBytes) {
  struct Case {
    Json value;
    std::optional<std::int64_t> millis;
  };
  // The two rows for 2100 lie 86,400,000 ms apart, exactly one day, because 2100 is not a leap
  // year. In the case that ends in ж, the letter takes two bytes in UTF-8, so the tenth byte is
  // half a letter and not a digit.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2024-02-29", 1709164800000},
      {"2024-03-01T10:00:00Z", 1709251200000},
      {"2025-06-15", 1749945600000},
      {"2100-03-01", 4107542400000},
      {"2100-02-28", 4107456000000},
      {"2024-13-01", 1733011200000},   // month clamped to 12
      {"2024-01-32", 1706745600000},   // runs on into February
      {"2024-03-00", 1709164800000},   // the last day of February
      {"2024-5-7T10:00", std::nullopt},
      {"2024-05", std::nullopt},
      {"short", std::nullopt},
      {"2024-05-1ж", std::nullopt},
      {20240517, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_iso_date_millis(&c.value), c.millis);
  }
  EXPECT_EQ(parse_iso_date_millis(nullptr), std::nullopt);
}

class DocumentSync : public StoreTest {
 protected:
  Status sync() {
    auto r = with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(sync_store_documents(db, notes_dir("u1"), draw_dir("u1")));
      return Json();
    });
    if (!r) return fail(r.error());
    return {};
  }
  std::int64_t n(std::string_view sql) { return count("u1", sql).value(); }
  // ASSERT_TRUE inside a helper leaves only the helper: after a failed write the test is marked
  // failed but runs on.
  void put(const fs::path& dir, const Json& record) { ASSERT_TRUE(write_store_record(dir, record)); }
  // Sorted by record id and piece, so expected lists follow the ids and not the order of writing.
  std::vector<std::string> texts(std::string_view kind) {
    auto rows = on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
      auto st = VQ_TRY(db.prepare("select text from memory_chunk where kind = ?1 order by source_id, piece"));
      VQ_TRY_STATUS(st.bind_all(kind));
      Json out = Json::array();
      while (VQ_TRY(st.step())) out.push_back(st.text(0));
      return out;
    });
    return rows.get<std::vector<std::string>>();
  }
};

TEST_F(DocumentSync, IndexesNotesAndDrawingsByTheirRules) {
  put(notes_dir("u1"), {{"id", "n1"}, {"title", "T"}, {"content", "<p>Hello</p><p>world</p>"}});
  put(notes_dir("u1"), {{"id", "n2"}, {"title", "Plan"}, {"content", ""}});
  put(notes_dir("u1"), {{"id", "n3"}, {"title", ""}});
  put(notes_dir("u1"), {{"id", "n4"}, {"content", "deleted"}, {"isDeleted", true}});
  put(notes_dir("u1"), {{"id", "n5"}, {"content", "kept"}, {"isDeleted", "true"}});
  // Box appears twice, once from the trimmed label and once from the text, so equal strings are
  // not merged. A label that is an object is passed over.
  put(draw_dir("u1"), {{"id", "d1"},
                       {"elements", Json::array({{{"label", "  Box  "}, {"text", "Box"}},
                                                 {{"text", "hidden"}, {"isDeleted", true}},
                                                 {{"frameName", "Frame"}, {"label", {{"text", "obj"}}}}})}});
  put(draw_dir("u1"), {{"id", "d2"}, {"elements", Json::array({{{"text", "gone"}}})}, {"trashed", true}});
  std::ofstream(notes_dir("u1") / "upper.JSON") << R"({"id":"upper","content":"x"})";
  std::ofstream(notes_dir("u1") / "broken.json") << "{";
  ASSERT_TRUE(sync());
  EXPECT_EQ(texts("note"), (std::vector<std::string>{"Hello\n\nworld", "Plan", "kept"}));
  EXPECT_EQ(texts("draw"), (std::vector<std::string>{"Box\nBox\nFrame"}));
  EXPECT_EQ(n("select count(*) from memory_document where kind = 'note'"), 4);
}

TEST_F(DocumentSync, RewritesOnlyDocumentsWhoseFingerprintChanged) {
  put(notes_dir("u1"), {{"id", "a"}, {"content", "first text"}});
  put(notes_dir("u1"), {{"id", "b"}, {"content", "other text"}});
  ASSERT_TRUE(sync());
  auto b_rowid = n("select id from memory_chunk where source_id = 'b'");

  // The new text is longer, so the file's size differs even if the clock is too coarse to show a
  // new time.
  put(notes_dir("u1"), {{"id", "a"}, {"content", "second longer text"}});
  ASSERT_TRUE(sync());
  EXPECT_EQ(texts("note"), (std::vector<std::string>{"second longer text", "other text"}));
  EXPECT_EQ(n("select id from memory_chunk where source_id = 'b'"), b_rowid);

  // Same size and time: the change is not seen.
  fs::path file = notes_dir("u1") / "a.json";
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    // Both words have six bytes, which keeps the file size as it was.
    std::string same = read_file(file).value();
    same.replace(same.find("second"), 6, "SECOND");
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the old times are put back. A later flush would move the modification time again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << same;
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(sync());
  EXPECT_EQ(texts("note")[0], "second longer text");
}

TEST_F(DocumentSync, RemovedOrRenumberedRecordsLoseTheirRows) {
  put(notes_dir("u1"), {{"id", "a"}, {"content", "first"}});
  put(notes_dir("u1"), {{"id", "b"}, {"content", "second"}});
  ASSERT_TRUE(sync());
  ASSERT_TRUE(remove_store_record(notes_dir("u1"), "a"));
  // The id is now a number, which does not count as a record id, so b is dropped just like the
  // deleted a.
  std::ofstream(notes_dir("u1") / "b.json", std::ios::trunc) << R"({"id":7,"content":"second"})";
  ASSERT_TRUE(sync());
  EXPECT_EQ(n("select count(*) from memory_chunk"), 0);
  EXPECT_EQ(n("select count(*) from memory_document"), 0);
}

TEST_F(DocumentSync, MissingFolderEmptiesItsKind) {
  put(notes_dir("u1"), {{"id", "a"}, {"content", "first"}});
  ASSERT_TRUE(sync());
  auto r = with_memory_store(ctx(), "u1", [&](sqlite::Database& db) -> Result<Json> {
    // A folder that does not exist loads as an empty set and not as an error, and syncing an empty
    // set removes the chunks of that kind.
    VQ_TRY_STATUS(sync_memory_documents(db, "note", load_store_documents(dir_.path() / "nowhere", "note")));
    return Json();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(n("select count(*) from memory_chunk where kind = 'note'"), 0);
}

// Only the day is kept: 23:00 on 29 February is stored as that day's midnight in UTC. A date that
// cannot be read leaves created_at null, but the note is still indexed.
TEST_F(DocumentSync, DatesBecomeChunkTimes) {
  put(notes_dir("u1"), {{"id", "a"}, {"content", "x"}, {"updatedAt", "2024-02-29T23:00:00Z"}});
  put(notes_dir("u1"), {{"id", "b"}, {"content", "y"}, {"updatedAt", "2024-5-7T10:00"}});
  ASSERT_TRUE(sync());
  EXPECT_EQ(n("select created_at from memory_chunk where source_id = 'a'"), 1709164800000);
  EXPECT_EQ(n("select count(*) from memory_chunk where source_id = 'b' and created_at is null"), 1);
}

}  // namespace
}  // namespace velquin::memory_store
