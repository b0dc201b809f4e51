/*
 * Brings the memory_document and memory_chunk tables in line with the note and board JSON files of
 * an account. load_store_documents scans a folder, takes unchanged files from a process-wide
 * DocumentCache, parses the others, and gives each document the fingerprint of its file.
 * sync_memory_documents compares these fingerprints with the stored ones, rewrites the chunks of
 * documents that differ, and removes the rows of ids that no longer turn up. A record marked as
 * deleted yields no document, so it leaves the index by that same route.
 */
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "memory_store/internal.h"
#include "memory_store/unicode_text.h"

namespace velquin::memory_store {

namespace {

// Only a JSON true counts; a missing key, null or the string "true" gives false.
bool flag_set(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && *it == Json(true);
}

const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json& record, std::string_view key) {
  const Json* v = member(record, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Tells whether a tag should end a line. The buffer is what stood between "<" and ">"; leading
// slashes are skipped and the name stops at a slash or white space, so "/P", "br/" and "DIV
// class=x" match p, br and div.
bool line_tag(std::string_view buffer) {
  static const std::set<std::string, std::less<>> names = {"p",  "br", "li", "h1", "h2",  "h3",      "h4",      "h5",
                                                           "h6", "tr", "div", "pre", "summary", "details", "blockquote"};
  auto chars = text::decode(buffer);
  std::size_t i = 0;
  while (i < chars.size() && chars[i] == U'/') ++i;
  std::string name;
  for (; i < chars.size() && chars[i] != U'/' && !is_unicode_space(chars[i]); ++i) {
    char32_t c = chars[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    text::append(name, c);
  }
  return names.contains(name);
}

// Makes one pass from left to right and does not look again at text it has put in. from must not
// be empty, because the scan moves on by its length.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out.append(to);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// A record that is deleted, purged or has no string id gives no document. A missing title or
// content only leaves that field empty.
std::optional<StoreDocument> note_document(const Json& record) {
  if (flag_set(record, "isDeleted") || flag_set(record, "purge")) return std::nullopt;
  const Json* id = member(record, "id");
  if (!id || !id->is_string()) return std::nullopt;
  StoreDocument doc;
  doc.id = id->get<std::string>();
  doc.title = string_or_empty(record, "title");
  doc.text = normalize_text_lines(note_html_to_text(string_or_empty(record, "content")));
  doc.updated_at = parse_iso_date_millis(member(record, "updatedAt"));
  return doc;
}

// Boards mark removal with other keys than notes do: deleted or trashed on the record, isDeleted
// on a single element.
std::optional<StoreDocument> draw_document(const Json& record) {
  if (flag_set(record, "deleted") || flag_set(record, "trashed")) return std::nullopt;
  const Json* id = member(record, "id");
  if (!id || !id->is_string()) return std::nullopt;
  StoreDocument doc;
  doc.id = id->get<std::string>();
  doc.title = string_or_empty(record, "title");
  std::string joined;
  bool first = true;
  const Json* elements = member(record, "elements");
  if (elements && elements->is_array()) {
    for (const auto& element : *elements) {
      if (flag_set(element, "isDeleted")) continue;
      // Each filled field becomes its own line, in this order within an element, and elements keep
      // their order in the array.
      for (std::string_view key : {"frameName", "label", "text"}) {
        std::string value = trim_unicode(string_or_empty(element, key));
        if (value.empty()) continue;
        if (!first) joined += '\n';
        joined += value;
        first = false;
      }
    }
  }
  doc.text = normalize_text_lines(joined);
  doc.updated_at = parse_iso_date_millis(member(record, "updatedAt"));
  return doc;
}

// Accepts an optional sign and ASCII digits only. The digits are checked first because stoll would
// also take leading white space; a number too large makes it throw, which ends as nullopt.
std::optional<std::int64_t> date_part(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  try {
    std::size_t used = 0;
    long long v = std::stoll(std::string(part), &used);
    if (used != part.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Days from 1970-01-01 to the given civil date, proleptic Gregorian.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Integer division rounds towards zero, so negative years are shifted by 399 to round down: year
  // -1 falls in era -1, not 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306. That makes doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The fingerprint is also stored in the database, while the inode is compared only in the cache,
// where it catches a file replaced by another of equal size and time.
struct FileStamp {
  std::string fingerprint;
  ino_t inode = 0;
};

// Gives nothing for a path that can't be read by stat or is not a regular file. A file of 1200
// bytes changed 5.25 seconds after the epoch gets "1200:5250"; times before the epoch count as 0.
std::optional<FileStamp> stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (st.st_mtim.tv_sec < 0) ms = 0;
  return FileStamp{fmt::format("{}:{}", static_cast<std::int64_t>(st.st_size), ms), st.st_ino};
}

// An unreadable file, broken JSON and a deleted record all end as nullopt. Every kind other than
// "note" is read as a board.
std::optional<StoreDocument> parse_document(const fs::path& path, std::string_view kind) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  if (!value) return std::nullopt;
  return kind == "note" ? note_document(*value) : draw_document(*value);
}

// Parsed documents by folder and file name, valid while the file's fingerprint and inode stay.
class DocumentCache {
 public:
  // doc may be empty: the file was looked at and gave no document, and it is not parsed again
  // until its stamp changes.
  struct Entry {
    FileStamp stamp;
    std::optional<StoreDocument> doc;
  };
  using Folder = std::map<std::string, Entry>;

  // Moves the folder out of the cache, so the lock is not held while files are read. A second load
  // of the same folder meanwhile finds nothing and parses everything, and the later put replaces
  // the earlier one.
  Folder take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = folders_.find(key);
    if (it == folders_.end()) return {};
    Folder out = std::move(it->second);
    folders_.erase(it);
    return out;
  }
  void put(const std::string& key, Folder folder) {
    std::lock_guard lk(mu_);
    folders_[key] = std::move(folder);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Folder> folders_;
};

DocumentCache& document_cache() {
  static DocumentCache cache;
  return cache;
}

}  // namespace

// Works byte by byte, which is fine for UTF-8 because "<" and ">" never occur inside a longer
// character. A tag that ends no line vanishes without a blank, so "a<b>c</b>" gives "ac", and a
// "<" that is never closed drops the rest.
std::string note_html_to_text(std::string_view content) {
  std::string out, tag;
  bool in_tag = false;
  for (char c : content) {
    if (!in_tag) {
      if (c == '<') {
        tag.clear();
        in_tag = true;
      } else {
        out += c;
      }
      continue;
    }
    if (c != '>') {
      tag += c;
      continue;
    }
    in_tag = false;
    if (line_tag(tag)) out += '\n';
  }
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  // This must come last: done earlier, "&amp;lt;" would turn into "&lt;" and then into "<".
  replace_all(out, "&amp;", "&");
  return out;
}

// Uses only the first ten bytes and gives midnight of that day, so "1970-01-02T15:00" gives
// 86400000.
std::optional<std::int64_t> parse_iso_date_millis(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& s = value->get_ref<const std::string&>();
  if (s.size() < 10) return std::nullopt;
  // A UTF-8 continuation byte here means that the cut after ten bytes would split a character.
  if (s.size() > 10 && (static_cast<unsigned char>(s[10]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view head(s.data(), 10);
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    auto dash = head.find('-', pos);
    // A leading minus makes the first part empty, and date_part then refuses the date.
    parts.push_back(head.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  auto year = date_part(parts[0]), month = date_part(parts[1]), day = date_part(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  // The month is held within 1 to 12, while the day is simply added to the first of the month:
  // 2024-02-31 comes out as 2 March.
  std::int64_t m = std::clamp<std::int64_t>(*month, 1, 12);
  return (days_from_civil(*year, m, 1) + *day - 1) * 86400000;
}

// Returns the live documents of one folder. A folder that can't be opened gives an empty list and
// leaves the cache as it was.
std::vector<StoreDocument> load_store_documents(const fs::path& folder, std::string_view kind) {
  std::vector<StoreDocument> docs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return docs;
  // The kind is part of the key because it decides how a file is parsed.
  std::string cache_key = std::string(kind) + "\n" + folder.string();
  DocumentCache::Folder previous = document_cache().take(cache_key), current;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (it->path().extension() != ".json") continue;
    // The stamp is taken before the file is read. If a save comes in between, the entry carries
    // the older stamp, and the next load sees the difference and parses again.
    auto st = stamp(it->path());
    if (!st) continue;
    DocumentCache::Entry entry;
    auto old = previous.find(name);
    if (old != previous.end() && old->second.stamp.fingerprint == st->fingerprint && old->second.stamp.inode == st->inode)
      entry = std::move(old->second);
    else
      entry = {*st, parse_document(it->path(), kind)};
    if (entry.doc) {
      // The document is copied, since the entry itself moves into the cache. The parsers leave the
      // fingerprint unset, so it is filled in on the copy.
      docs.push_back(*entry.doc);
      docs.back().fingerprint = st->fingerprint;
    }
    current.emplace(std::move(name), std::move(entry));
  }
  // Only files met in this scan are put back, so entries of removed files go away with previous.
  document_cache().put(cache_key, std::move(current));
  return docs;
}

namespace {

Result<std::map<std::string, std::string>> collect_document_fingerprints(sqlite::Database& db, std::string_view kind) {
  auto st = VQ_TRY(db.cached("select source_id, fingerprint from memory_document where kind = ?1"));
  VQ_TRY_STATUS(st.bind_all(kind));
  std::map<std::string, std::string> out;
  while (VQ_TRY(st.step())) out.emplace(st.text(0), st.text(1));
  return out;
}

Status delete_document_chunks(sqlite::Database& db, std::string_view kind, std::string_view id) {
  auto st = VQ_TRY(db.cached("delete from memory_chunk where kind = ?1 and source_id = ?2"));
  VQ_TRY_STATUS(st.bind_all(kind, id));
  return st.run();
}

// Replaces all chunks of one document. The old ones go first, as a shorter text would otherwise
// leave its surplus pieces behind, and the fingerprint is written last. It relies on the caller's
// transaction to make these steps one change.
Status index_document(sqlite::Database& db, std::string_view kind, const StoreDocument& doc) {
  VQ_TRY_STATUS(delete_document_chunks(db, kind, doc.id));
  // A document without text is indexed by its title. With neither there are no chunks, but the
  // fingerprint is still stored, so later syncs skip it.
  auto pieces = split_memory_text(doc.text.empty() ? doc.title : doc.text);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto st = VQ_TRY(db.cached(
        "insert into memory_chunk (kind, source_id, pos, piece, role, created_at, title, text) "
        "values (?1, ?2, 0, ?3, null, ?4, ?5, ?6)"));
    // This fills ?1 to ?3, with the piece number counted from 0; the rest are bound by number
    // below.
    VQ_TRY_STATUS(st.bind_all(kind, std::string_view(doc.id), static_cast<std::int64_t>(i)));
    VQ_TRY_STATUS(st.bind(4, optional_value(doc.updated_at)));
    VQ_TRY_STATUS(st.bind(5, std::string_view(doc.title)));
    VQ_TRY_STATUS(st.bind(6, std::string_view(pieces[i])));
    VQ_TRY_STATUS(st.run());
  }
  auto st = VQ_TRY(db.cached(
      "insert into memory_document (kind, source_id, fingerprint) values (?1, ?2, ?3) "
      "on conflict (kind, source_id) do update set fingerprint = excluded.fingerprint"));
  VQ_TRY_STATUS(st.bind_all(kind, std::string_view(doc.id), std::string_view(doc.fingerprint)));
  return st.run();
}

}  // namespace

// docs must be the complete set for this kind, because each stored id that is not in it is
// removed.
Status sync_memory_documents(sqlite::Database& db, std::string_view kind, const std::vector<StoreDocument>& docs) {
  auto stored = VQ_TRY(collect_document_fingerprints(db, kind));
  // Commit is reached only when every step worked, so a chunk rewrite and its fingerprint take
  // effect together.
  auto tx = VQ_TRY(sqlite::Transaction::begin(db));
  std::set<std::string, std::less<>> seen;
  for (const auto& doc : docs) {
    // Marked before the fingerprint check, or unchanged documents would be removed by the loop
    // below.
    seen.insert(doc.id);
    auto it = stored.find(doc.id);
    if (it != stored.end() && it->second == doc.fingerprint) continue;
    VQ_TRY_STATUS(index_document(db, kind, doc));
  }
  for (const auto& [id, fingerprint] : stored) {
    if (seen.contains(id)) continue;
    VQ_TRY_STATUS(delete_document_chunks(db, kind, id));
    auto st = VQ_TRY(db.cached("delete from memory_document where kind = ?1 and source_id = ?2"));
    VQ_TRY_STATUS(st.bind_all(kind, std::string_view(id)));
    VQ_TRY_STATUS(st.run());
  }
  return tx.commit();
}

// Each kind has its own transaction: if notes fail, boards are not tried, and if boards fail, the
// notes stay committed.
Status sync_store_documents(sqlite::Database& db, const fs::path& notes, const fs::path& draw) {
  VQ_TRY_STATUS(sync_memory_documents(db, "note", load_store_documents(notes, "note")));
  return sync_memory_documents(db, "draw", load_store_documents(draw, "draw"));
}

}  // namespace velquin::memory_store
