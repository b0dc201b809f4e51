// The per-account mail cache: one private SQLite file per account holding fetched lists,
// messages with their originals, images, unread counts and the provider status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// Runs at each open, so every statement must be harmless on an existing file. secure_delete
// overwrites deleted content with zeros, which matters because the rows hold mail.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON;\n"
    "CREATE TABLE IF NOT EXISTS mail_cache (\n"
    "  mailbox TEXT NOT NULL, namespace TEXT NOT NULL, kind TEXT NOT NULL, item_key TEXT NOT NULL,\n"
    "  payload TEXT NOT NULL, raw BLOB, saved_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY(mailbox,namespace,kind,item_key));";

constexpr std::string_view kSelectPayload =
    "SELECT payload,saved_at FROM mail_cache WHERE mailbox=?1 AND namespace=?2 AND kind=?3 AND item_key=?4";
// A second write under the same key replaces all three values, so writing without an original also
// removes the one stored before.
constexpr std::string_view kUpsert =
    "INSERT INTO mail_cache(mailbox,namespace,kind,item_key,payload,raw,saved_at) VALUES(?1,?2,?3,?4,?5,?6,?7)\n"
    "  ON CONFLICT(mailbox,namespace,kind,item_key) DO UPDATE SET "
    "payload=excluded.payload,raw=excluded.raw,saved_at=excluded.saved_at";
constexpr std::string_view kSelectRaw =
    "SELECT raw FROM mail_cache WHERE mailbox=?1 AND namespace=?2 AND kind='message' AND item_key=?3";
// There is no namespace condition: an action on a message reaches its copies from each connection
// of the mailbox, which is why the namespace is selected too.
constexpr std::string_view kSelectAfterOp =
    "SELECT namespace,kind,item_key,payload FROM mail_cache WHERE mailbox=?1 AND (kind='list' OR (kind='message' AND "
    "item_key=?2))";
constexpr std::string_view kDeleteMessage =
    "DELETE FROM mail_cache WHERE mailbox=?1 AND namespace=?2 AND kind='message' AND item_key=?3";
constexpr std::string_view kUpdatePayload =
    "UPDATE mail_cache SET payload=?1 WHERE mailbox=?2 AND namespace=?3 AND kind=?4 AND item_key=?5";
constexpr std::string_view kDeleteUnread = "DELETE FROM mail_cache WHERE mailbox=?1 AND kind='unread'";
constexpr std::string_view kDeleteMailbox = "DELETE FROM mail_cache WHERE mailbox=?1";
// The bound of the file: the oldest entries that can be fetched again go first.
constexpr std::string_view kCacheBytes = "SELECT COALESCE(SUM(LENGTH(payload)+COALESCE(LENGTH(raw),0)),0) FROM mail_cache";
// Takes eight rows at a time, oldest first, and spares the row named by the four parameters. Kinds
// outside the list, such as 'unread', are not dropped for space.
constexpr std::string_view kDropOldest =
    "DELETE FROM mail_cache WHERE rowid IN (SELECT rowid FROM mail_cache WHERE kind IN ('message','image','list') "
    "AND NOT (mailbox=?1 AND namespace=?2 AND kind=?3 AND item_key=?4) ORDER BY saved_at LIMIT 8)";

// Milliseconds with the precision of a second: 1700000000 becomes 1700000000000. Rows saved within
// the same second share one age.
std::int64_t saved_at_now() { return static_cast<std::int64_t>(unix_time_now()) * 1000; }

struct Row {
  std::string ns, kind, key, payload;
};

// Reads the statement to its end and copies the rows, so the caller can change the table
// afterwards without a select still running over it.
Result<std::vector<Row>> collect_mail_cache_items(sqlite::Statement& st) {
  std::vector<Row> rows;
  while (true) {
    auto more = st.step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
}

// Objects only: a stored value of another shape is as good as damaged.
Result<Json> parse_payload(std::string_view text) {
  auto v = parse_json(text);
  // null passes as well; the callers turn it into an empty object before they add members.
  if (!v || !(v->is_object() || v->is_null())) return fail("Сохранённое письмо повреждено");
  return v;
}

// Runs after each write and deletes old rows until the total fits. The four names are those of the
// entry just written, which must survive even if it exceeds the limit by itself.
Status keep_within_limit(MailCache& cache, std::string_view mailbox, std::string_view ns, std::string_view kind,
                         std::string_view key) {
  // A limit of zero means no limit.
  if (cache.limit == 0) return {};
  // The bound keeps one write from looping without end: at most 4096 rounds of 8 rows, or 32768
  // rows.
  for (int round = 0; round < 4096; ++round) {
    auto bytes = cache.db().query_int(kCacheBytes);
    // If the size can't be read, the write still counts as done.
    if (!bytes || static_cast<std::uint64_t>(*bytes) <= cache.limit) return {};
    auto st = VQ_TRY(cache.db().cached(kDropOldest));
    VQ_TRY_STATUS(st.bind_all(mailbox, ns, kind, key));
    VQ_TRY_STATUS(st.run());
    // Nothing is left that may be dropped, so the cache stays over its limit.
    if (cache.db().changes() == 0) return {};
  }
  return {};
}

}  // namespace

// Hashing gives a name of fixed length without path separators, whatever characters the account
// contains.
std::string mail_cache_file_name(std::string_view account) { return sha256_hex(account) + ".sqlite3"; }

// Prepares folder, file and schema in that order and is safe to repeat for an existing cache. The
// limit is kept for keep_within_limit and isn't applied until the next write.
Result<MailCache> open_mail_cache(const fs::path& folder, std::string_view account, std::uint64_t limit) {
  if (account.empty() || account.size() > 256) return fail("Некорректный аккаунт Velquin");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Не удалось создать локальное хранилище почты");
  // The cache holds mail: only its owner reads the folder and the files.
  ::chmod(folder.c_str(), 0700);
  fs::path path = folder / mail_cache_file_name(account);
  // The file is created here, before SQLite opens it, so that it starts with owner-only rights
  // instead of SQLite's defaults. O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Локальное хранилище почты недоступно");
  ::fchmod(fd, 0600);
  ::close(fd);
  auto db = sqlite::Database::open(path);
  if (!db) return fail("Локальное хранилище почты недоступно");
  // Set before the schema runs, because switching the journal mode and creating the table may have
  // to wait for another connection's lock, here up to 3 seconds.
  if (!(*db)->exec("PRAGMA busy_timeout=3000;")) return fail("Хранилище почты занято");
  if (!(*db)->exec(kSchema)) return fail("Не удалось подготовить хранилище почты");
  MailCache cache;
  cache.db_ = std::move(*db);
  cache.limit = limit;
  return cache;
}

// An entry that isn't there is a success with an empty optional; an error means the database
// failed or the payload is damaged.
Result<std::optional<Json>> read_mail_cache(MailCache& cache, std::string_view mailbox, std::string_view ns,
                                            std::string_view kind, std::string_view key) {
  auto st = cache.db().cached(kSelectPayload);
  if (!st || !st->bind_all(mailbox, ns, kind, key)) return fail("Не удалось прочитать сохранённую почту");
  auto row = st->step();
  if (!row) return fail("Не удалось прочитать сохранённую почту");
  if (!*row) return std::optional<Json>();
  auto payload = VQ_TRY(parse_payload(st->text(0)));
  if (payload.is_null()) payload = Json::object();
  // Marks the answer as a saved copy and replaces any "cache" member of the payload. savedAt is in
  // milliseconds, as saved_at_now wrote it.
  payload["cache"] = {{"saved", true}, {"savedAt", st->int64(1)}};
  return std::optional<Json>(std::move(payload));
}

// The payload should be an object or null: other shapes are stored without complaint, but
// parse_payload refuses them on reading.
Status write_mail_cache(MailCache& cache, std::string_view mailbox, std::string_view ns, std::string_view kind,
                        std::string_view key, const Json& payload, const std::optional<std::string>& raw) {
  std::string text = dump_json(payload);
  auto st = cache.db().cached(kUpsert);
  sqlite::Value raw_value = raw ? sqlite::Value(sqlite::Blob{*raw}) : sqlite::Value(std::monostate{});
  // bind_all fills parameters 1 to 5, so the original and the time are bound by number. Without an
  // original, parameter 6 is NULL, which read_cached_original reports as NoRaw.
  if (!st || !st->bind_all(mailbox, ns, kind, key, std::string_view(text)) || !st->bind(6, raw_value) ||
      !st->bind(7, saved_at_now()) || !st->run())
    return fail("Не удалось сохранить письмо. Проверьте свободное место на диске");
  if (!keep_within_limit(cache, mailbox, ns, kind, key))
    return fail("Не удалось сохранить письмо. Проверьте свободное место на диске");
  return {};
}

// Tells three cases apart: no such message gives a default CachedOriginal, a message saved without
// its original gives NoRaw, and otherwise the bytes come back as Raw.
Result<CachedOriginal> read_cached_original(MailCache& cache, std::string_view mailbox, std::string_view ns,
                                            std::string_view message_id) {
  auto st = cache.db().cached(kSelectRaw);
  if (!st || !st->bind_all(mailbox, ns, message_id)) return fail("Не удалось прочитать оригинал письма");
  auto row = st->step();
  if (!row) return fail("Не удалось прочитать оригинал письма");
  if (!*row) return CachedOriginal{};
  auto raw = st->opt_blob(0);
  if (!raw) return CachedOriginal{CachedOriginal::Kind::NoRaw, {}};
  return CachedOriginal{CachedOriginal::Kind::Raw, std::move(*raw)};
}

// Brings the saved copies in line with an action on one message: its own rows are deleted or
// re-flagged, lists are filtered, and unread counts are dropped. It all happens in one transaction
// that is committed at the very end, so a damaged row stops the whole update.
Status update_mail_cache_after_op(MailCache& cache, std::string_view mailbox, std::string_view message_id,
                                  std::string_view action) {
  auto& db = cache.db();
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail("Не удалось обновить сохранённую почту");
  std::vector<Row> rows;
  {
    auto st = db.cached(kSelectAfterOp);
    if (!st || !st->bind_all(mailbox, message_id)) return fail("Не удалось обновить сохранённую почту");
    auto got = collect_mail_cache_items(*st);
    if (!got) return fail("Не удалось прочитать сохранённое письмо");
    rows = std::move(*got);
  }
  // These actions take the message out of the list it was in, so its saved copy is deleted rather
  // than changed.
  bool removing = action == "spam" || action == "trash" || action == "archive" || action == "restore_inbox";
  bool mark = action.starts_with("mark_");
  for (const auto& row : rows) {
    if (row.kind == "message" && removing) {
      auto del = db.cached(kDeleteMessage);
      if (!del || !del->bind_all(mailbox, std::string_view(row.ns), message_id) || !del->run())
        return fail("Не удалось убрать сохранённое письмо");
      continue;
    }
    auto payload = VQ_TRY(parse_payload(row.payload));
    if (row.kind == "list") {
      auto key = parse_json(row.key);
      if (!key) return fail("Сохранённый список повреждён");
      std::string filter;
      // The key of a list is JSON whose first element, if it is text, names the filter: ["unread"]
      // gives "unread". Any other key leaves the filter empty, and no filter rule applies.
      if (key->is_array() && !key->empty() && (*key)[0].is_string()) filter = (*key)[0].get<std::string>();
      if (payload.is_null()) payload = Json::object();
      auto items = payload.find("items");
      if (items == payload.end()) {
        payload["items"] = nullptr;
      } else if (items->is_array()) {
        Json kept = Json::array();
        // Kept items are moved into a new array, with flags already updated by the call; the order
        // of the list stays the same.
        for (auto& item : *items)
          if (apply_message_op_to_cached_item(item, message_id, action, removing, filter)) kept.push_back(std::move(item));
        *items = std::move(kept);
      }
    } else {
      if (payload.is_null()) payload = Json::object();
      // Past the removing actions, whatever isn't a mark_ action is taken as starring: "star" sets
      // true, anything else false.
      if (mark) payload["unread"] = action == "mark_unread";
      else payload["starred"] = action == "star";
    }
    // The update leaves saved_at and the original alone, so a changed row keeps its age and its
    // turn in keep_within_limit.
    std::string text = dump_json(payload);
    auto up = db.cached(kUpdatePayload);
    if (!up || !up->bind_all(std::string_view(text), mailbox, std::string_view(row.ns), std::string_view(row.kind),
                             std::string_view(row.key)) ||
        !up->run())
      return fail("Не удалось обновить сохранённую почту");
  }
  // The counts are deleted, not recalculated, because the cached rows may cover just part of the
  // mailbox.
  auto del = db.cached(kDeleteUnread);
  if (!del || !del->bind_all(mailbox) || !del->run()) return fail("Не удалось обновить счётчик почты");
  if (!tx->commit()) return fail("Не удалось сохранить изменения почты");
  return {};
}

// Removes the mailbox's rows under all namespaces, so entries from earlier connections go too.
Status clear_mail_cache(MailCache& cache, std::string_view mailbox) {
  auto st = cache.db().cached(kDeleteMailbox);
  if (!st || !st->bind_all(mailbox) || !st->run()) return fail("Не удалось удалить сохранённую почту");
  // Deleted content may still sit in the write-ahead log; the checkpoint moves the log into the
  // database and cuts it to zero length.
  if (!cache.db().exec("PRAGMA wal_checkpoint(TRUNCATE);")) return fail("Не удалось очистить журнал почты");
  return {};
}

// ---- list item rules

bool apply_message_op_to_cached_item(Json& item, std::string_view message_id, std::string_view action, bool removing,
                                     std::string_view filter) {
  // The result says whether the item stays in its list. Items that aren't objects or belong to
  // another message stay untouched.
  if (!item.is_object()) return true;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string() || id->get<std::string>() != message_id) return true;
  if (action.starts_with("mark_")) item["unread"] = action == "mark_unread";
  else if (!removing) item["starred"] = action == "star";
  if (removing) return false;
  // The item no longer fits its filter: unstarring drops it from a "starred" list, and mark_read
  // from an "unread" one. The reverse isn't covered: a newly starred message isn't added to a
  // saved "starred" list.
  if (filter == "starred" && action == "unstar") return false;
  if (filter == "unread" && action == "mark_read") return false;
  return true;
}

// Allows 1 to 128 letters, digits, '-' and '_', which excludes slashes and other characters with a
// meaning in a URL. The loop uses unsigned char because std::isalnum is undefined for negative
// values.
bool is_gmail_message_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// A value that isn't an array, such as a missing list, counts as no messages. Within an array one
// bad entry fails the whole call, so no partial list is returned.
Result<std::vector<std::string>> check_gmail_message_ids(const Json& messages) {
  std::vector<std::string> ids;
  if (!messages.is_array()) return ids;
  for (const auto& entry : messages) {
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_string()) return fail("Gmail вернул некорректное письмо");
    if (!is_gmail_message_id(id->get<std::string>())) return fail("Некорректный ID письма");
    ids.push_back(id->get<std::string>());
    // Stops after 20 IDs; entries beyond that are neither returned nor checked.
    if (ids.size() == 20) break;
  }
  return ids;
}

}  // namespace velquin::mail
