// The per-account mail cache: private files, what an operation changes in the saved lists and
// messages, clearing one mailbox, and the bound on the file's size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mail/mail_internal.h"
#include "support/support.h"

namespace velquin::mail {
namespace {

using testing::TempDir;

// Opens a cache for an account in a temporary folder, writes entries, then reads them back to see
// what was kept, changed or dropped. Entries are addressed by mailbox, namespace, kind and key.
// The helpers build a list's key and payload and pull the ids back out, so the key used for
// reading matches the one used for writing. Steps within a test build on each other, so their
// order matters.
std::string key_for(std::string filter) { return dump_json(Json::array({filter, "", "", "", ""})); }

Json list_of(std::initializer_list<std::string> ids) {
  Json items = Json::array();
  for (const auto& id : ids) items.push_back({{"id", id}, {"unread", true}, {"starred", false}});
  return {{"items", items}, {"nextCursor", nullptr}};
}

// A failed read and a missing entry both give an empty vector, so a comparison with a non-empty
// list also shows that the entry was there.
std::vector<std::string> ids_in(MailCache& cache, const std::string& filter) {
  auto got = read_mail_cache(cache, "mb", "ns", "list", key_for(filter));
  std::vector<std::string> out;
  if (!got || !*got) return out;
  for (const auto& i : (**got)["items"]) out.push_back(i["id"]);
  return out;
}

TEST(MailCache, FilesArePrivateAndEachAccountHasItsOwn) {
  TempDir dir;
  fs::path folder = dir.path() / "mail";
  auto one = open_mail_cache(folder, "one@velquin", 0);
  ASSERT_TRUE(one) << one.error().message;
  auto two = open_mail_cache(folder, "two@velquin", 0);
  ASSERT_TRUE(two);
  // The explicit length of 11 covers nine characters, the NUL and the x. Built from the bare
  // literal, the string would stop at nine and the test would miss a cut at the NUL.
  ASSERT_TRUE(write_mail_cache(*one, "mb", "ns", "message", "m1", {{"subject", "secret"}}, std::string("raw bytes\0x", 11)));
  auto elsewhere = read_mail_cache(*two, "mb", "ns", "message", "m1");
  ASSERT_TRUE(elsewhere);
  // The outer result is a successful read and the inner optional is empty: an entry that is not
  // there is no error.
  EXPECT_FALSE(*elsewhere);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / mail_cache_file_name("one@velquin")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto original = read_cached_original(*one, "mb", "ns", "m1");
  ASSERT_TRUE(original);
  EXPECT_EQ(original->kind, CachedOriginal::Kind::Raw);
  EXPECT_EQ(original->raw, std::string("raw bytes\0x", 11));
  auto saved = read_mail_cache(*one, "mb", "ns", "message", "m1");
  ASSERT_TRUE(saved && *saved);
  // The payload was written with a subject alone, so the cache object is added on the way in or
  // out.
  EXPECT_EQ((**saved)["cache"]["saved"], true);
  EXPECT_FALSE(open_mail_cache(folder, "", 0));
}

TEST(MailCache, OperationsChangeSavedListsAndMessages) {
  TempDir dir;
  auto cache = open_mail_cache(dir.path(), "me", 0);
  ASSERT_TRUE(cache);
  for (std::string f : {"inbox", "starred", "unread"})
    ASSERT_TRUE(write_mail_cache(*cache, "mb", "ns", "list", key_for(f), list_of({"a", "b", "c"}), std::nullopt));
  ASSERT_TRUE(write_mail_cache(*cache, "mb", "ns", "message", "b", {{"unread", true}, {"starred", false}}, "raw"));
  ASSERT_TRUE(write_mail_cache(*cache, "mb", "ns", "unread", "count", {{"count", 3}}, std::nullopt));

  ASSERT_TRUE(update_mail_cache_after_op(*cache, "mb", "b", "mark_read"));
  // Reading b takes it out of the unread list, while the inbox keeps it because membership there
  // does not depend on the flag.
  EXPECT_EQ(ids_in(*cache, "unread"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids_in(*cache, "inbox"), (std::vector<std::string>{"a", "b", "c"}));
  auto msg = read_mail_cache(*cache, "mb", "ns", "message", "b");
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((**msg)["unread"], false);
  auto count = read_mail_cache(*cache, "mb", "ns", "unread", "count");
  ASSERT_TRUE(count);
  EXPECT_FALSE(*count);  // the count is fetched anew after any operation

  ASSERT_TRUE(update_mail_cache_after_op(*cache, "mb", "a", "star"));
  ASSERT_TRUE(update_mail_cache_after_op(*cache, "mb", "a", "unstar"));
  // Both b and c remain although list_of gave them starred false: the update judges the message it
  // was called for, not the others in the list.
  EXPECT_EQ(ids_in(*cache, "starred"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids_in(*cache, "inbox"), (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(update_mail_cache_after_op(*cache, "mb", "b", "archive"));
  EXPECT_EQ(ids_in(*cache, "inbox"), (std::vector<std::string>{"a", "c"}));
  auto gone = read_cached_original(*cache, "mb", "ns", "b");
  ASSERT_TRUE(gone);
  // Archiving drops the stored original too, and the read reports that as kind None, not as an
  // error.
  EXPECT_EQ(gone->kind, CachedOriginal::Kind::None);

  // A damaged saved list is reported, not silently replaced.
  ASSERT_TRUE(cache->db().exec("UPDATE mail_cache SET payload='[1]' WHERE kind='list'"));
  // The text [1] is valid JSON but not an object with items, so the failure comes from the
  // payload's shape.
  EXPECT_FALSE(update_mail_cache_after_op(*cache, "mb", "c", "star"));

  ASSERT_TRUE(clear_mail_cache(*cache, "mb"));
  EXPECT_TRUE(ids_in(*cache, "inbox").empty());
}

TEST(MailCache, StaysWithinItsBoundDroppingTheOldestMessages) {
  TempDir dir;
  auto cache = open_mail_cache(dir.path(), "me", 64 * 1024);
  ASSERT_TRUE(cache);
  // This entry is written before the messages and must outlive them, which shows that age alone
  // does not decide what is dropped.
  ASSERT_TRUE(write_mail_cache(*cache, "mb", "ns", "status", "s", {{"ok", true}}, std::nullopt));
  std::string raw(8 * 1024, 'x');
  for (int i = 0; i < 40; ++i) {
    // Ages the messages already saved before the next is added, so their order by saved_at is
    // clear even when writes share a clock reading. The status row keeps its time.
    ASSERT_TRUE(cache->db().exec(fmt::format("UPDATE mail_cache SET saved_at=saved_at-1000 WHERE kind='message'")));
    ASSERT_TRUE(write_mail_cache(*cache, "mb", "ns", "message", fmt::format("m{}", i), {{"i", i}}, raw));
  }
  // The inner COALESCE counts a row without raw as zero, where NULL would drop its payload from
  // the sum; the outer one covers an empty table.
  auto bytes = cache->db().query_int(
      "SELECT COALESCE(SUM(LENGTH(payload)+COALESCE(LENGTH(raw),0)),0) FROM mail_cache");
  ASSERT_TRUE(bytes);
  // Forty raws of 8 KiB make 320 KiB. Eight of them are exactly 65536 bytes before payloads, so at
  // most seven messages can fit.
  EXPECT_LE(*bytes, 64 * 1024);
  auto newest = read_mail_cache(*cache, "mb", "ns", "message", "m39");
  ASSERT_TRUE(newest);
  EXPECT_TRUE(*newest);
  auto oldest = read_mail_cache(*cache, "mb", "ns", "message", "m0");
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(*oldest);
  auto status = read_mail_cache(*cache, "mb", "ns", "status", "s");
  ASSERT_TRUE(status);
  EXPECT_TRUE(*status);
}

}  // namespace
}  // namespace velquin::mail
