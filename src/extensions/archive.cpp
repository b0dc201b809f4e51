/*
 * Lists and unpacks tar or zip archives through the function table that archive_api() yields, and
 * reads the commit out of a repository tarball. The table must have loaded before a Reader or
 * Writer is built, because la() dereferences it without a test. Listing and unpacking each open
 * the file anew and walk its headers to the end under a deadline of their own. Limits come from
 * one shared ArchiveLimits object.
 */
#include "archive_library/archive_library.h"
#include "extensions/ext_internal.h"

namespace velquin::extensions {

namespace {

using archive_library::ArchiveApi;
using archive_library::archive_api;

// Only reached once archive_api() has succeeded.
const ArchiveApi& la() { return *archive_api(); }

// Turns a failed library load into an error for the user. It has to run before the first Reader or
// Writer, whose member initialisers already call la().
Status archive_library_ready() {
  const auto& lib = archive_api();
  if (!lib) return fail(fmt::format("Не удалось распаковать архив: {}", lib.error().message));
  return {};
}

// Owns one libarchive read handle for a scope, so that every early return frees it. Pass it by
// reference: a copy would free the same handle again.
struct Reader {
  archive* a = la().read_new();
  ~Reader() { la().read_free(a); }
};

struct Writer {
  archive* a = la().write_disk_new();
  ~Writer() { la().write_free(a); }
};

// The handle may carry no text, so a null or empty message falls back to a fixed phrase.
std::string unpack_failure(archive* a) {
  const char* text = la().error_string(a);
  return fmt::format("Не удалось распаковать архив: {}", text && *text ? text : "ошибка tar");
}

// Filters and formats are enabled before the open, because libarchive chooses among the enabled
// ones by content. The returned pointer is the caller's own `r` and lives no longer than it.
Result<Reader*> open_reader(Reader& r, const fs::path& file) {
  la().read_support_filter_gzip(r.a);
  la().read_support_format_tar(r.a);
  la().read_support_format_zip(r.a);
  if (la().read_open_filename(r.a, file.c_str(), 65536) != ARCHIVE_OK) return fail(unpack_failure(r.a));
  return &r;
}

// With `only` = "top/a", the entries "top/", "top/a/" and "top/a/x" are chosen, but "top/ab" is
// not, since the prefix test includes the slash.
bool selected(std::string_view name, const std::optional<std::string>& only) {
  if (!only) return true;
  while (name.ends_with("/")) name.remove_suffix(1);
  if (name == *only || name.starts_with(*only + "/")) return true;
  // The folders above the chosen one, so that it lands at its own place.
  return only->starts_with(std::string(name) + "/");
}

// Copies the data of the current entry block by block. `unpacked` is the caller's running total,
// so the byte limit holds for the archive as a whole and not for each file.
Status copy_data(archive* in, archive* out, std::uint64_t& unpacked,
                 std::chrono::steady_clock::time_point deadline) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = la().read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    // libarchive's codes fall as they get worse, so this lets warnings pass and stops at failed or
    // fatal results.
    if (rc < ARCHIVE_WARN) return fail(unpack_failure(in));
    unpacked += size;
    // Tested before the write, so the block that crosses the limit does not reach the disk.
    if (unpacked > archive_limits().most_unpacked_bytes)
      return fail(fmt::format("Распакованный архив больше {} МБ", archive_limits().most_unpacked_bytes / 1048576));
    if (std::chrono::steady_clock::now() > deadline) return fail("Распаковка заняла слишком много времени");
    if (la().write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return fail(unpack_failure(out));
  }
}

// A character that is no digit gives 0, which pax_value() rejects as a length. The cap on `n`,
// tested before each digit is added, keeps the multiplication from overflowing.
std::size_t decimal(std::string_view digits) {
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > 1u << 20) return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Stops at the first character that is no octal digit, such as the NUL or space that ends a tar
// number field; "00000000064" gives 52.
std::size_t octal(std::string_view field) {
  std::size_t n = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    n = n * 8 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The value of `key` among pax records ("<length> <key>=<value>\n").
std::optional<std::string> pax_value(std::string_view records, std::string_view key) {
  while (!records.empty()) {
    std::size_t space = records.find(' ');
    std::size_t length = decimal(records.substr(0, space));
    // The length covers the entire record, its own digits included, so one that reaches past the
    // remaining text ends the search, as does a number that did not parse.
    if (space == std::string_view::npos || length <= space || length > records.size()) return std::nullopt;
    // For "18 comment=abcdef" and its line break the space is at 2, so 18 - 2 - 2 = 14 characters
    // are taken: key, "=" and value without the line break.
    std::string_view record = records.substr(space + 1, length - space - 2);
    if (record.starts_with(key) && record.size() > key.size() && record[key.size()] == '=')
      return std::string(record.substr(key.size() + 1));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

}  // namespace

// Returned by mutable reference, so a change applies to the whole process. A run reads the time
// limit once at its start, but the byte and entry limits at each check.
ArchiveLimits& archive_limits() {
  static ArchiveLimits limits;
  return limits;
}

std::string too_many_entries_text() {
  return fmt::format("В архиве больше {} файлов и папок", archive_limits().most_entries);
}

Result<std::vector<std::string>> list_archive(const fs::path& file, std::uint64_t most_names,
                                              std::string_view too_many) {
  VQ_TRY_STATUS(archive_library_ready());
  Reader r;
  VQ_TRY(open_reader(r, file));
  auto deadline = std::chrono::steady_clock::now() + archive_limits().time_limit;
  std::vector<std::string> names;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = la().read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return names;
    if (rc < ARCHIVE_WARN) return fail(unpack_failure(r.a));
    if (std::chrono::steady_clock::now() > deadline) return fail("Распаковка заняла слишком много времени");
    const char* name = la().entry_pathname(entry);
    // GNU tar's global header of a GitHub archive carries the commit, not a file.
    if (la().entry_filetype(entry) == 0 && !name) continue;
    // Tested before the append, so exactly `most_names` names still succeed.
    if (names.size() >= most_names) return fail(std::string(too_many));
    // An entry without a readable name is listed as empty text, which is_safe_archive_path() turns
    // down.
    names.emplace_back(name ? name : "");
  }
}

// Entries with unsafe names, outside `only` or of other kinds are passed over without an error. A
// limit, the deadline or a write error ends the run and leaves what was already written in `dir`.
Status unpack_archive(const fs::path& file, const fs::path& dir, const std::optional<std::string>& only) {
  VQ_TRY_STATUS(archive_library_ready());
  Reader r;
  VQ_TRY(open_reader(r, file));
  Writer w;
  // Names are checked and then placed under the resolved `dir`, so no entry lands outside it or
  // writes through a link it unpacked before; owners, devices and set-id bits are not restored.
  std::error_code ec;
  // `dir` must exist, or this fails. It is resolved first because the library refuses to write
  // through a symbolic link anywhere on the full path, links above `dir` included.
  fs::path base = fs::canonical(dir, ec);
  if (ec) return fail(ec.message());
  la().write_disk_set_options(w.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto deadline = std::chrono::steady_clock::now() + archive_limits().time_limit;
  std::uint64_t unpacked = 0, entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = la().read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(unpack_failure(r.a));
    const char* name = la().entry_pathname(entry);
    // Entries skipped further down count too, so the limit bounds the reading as well as the files
    // made.
    if (name && ++entries > archive_limits().most_entries) return fail(too_many_entries_text());
    if (std::chrono::steady_clock::now() > deadline) return fail("Распаковка заняла слишком много времени");
    if (!name || !is_safe_archive_path(name) || !selected(name, only)) continue;
    auto type = la().entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    if (const char* hard = la().entry_hardlink(entry); hard && !is_safe_archive_path(hard)) continue;
    la().entry_set_pathname(entry, (base / name).c_str());
    if (const char* hard = la().entry_hardlink(entry)) la().entry_set_hardlink(entry, (base / hard).c_str());
    // The mask also takes write access from group and others: 0666 becomes 0644.
    la().entry_set_perm(entry, la().entry_perm(entry) & 0755);
    if (la().write_header(w.a, entry) < ARCHIVE_WARN) return fail(unpack_failure(w.a));
    if (la().entry_size(entry) > 0) VQ_TRY_STATUS(copy_data(r.a, w.a, unpacked, deadline));
    if (la().write_finish_entry(w.a) < ARCHIVE_WARN) return fail(unpack_failure(w.a));
  }
}

// The raw format hands over the decompressed tar as plain bytes, so the first header can be read
// at fixed offsets. Whatever does not fit yields no commit instead of an error.
std::optional<std::string> archive_commit(const fs::path& file) {
  if (!archive_api()) return std::nullopt;
  Reader r;
  la().read_support_filter_gzip(r.a);
  la().read_support_format_raw(r.a);
  archive_entry* entry = nullptr;
  if (la().read_open_filename(r.a, file.c_str(), 65536) != ARCHIVE_OK || la().read_next_header(r.a, &entry) != ARCHIVE_OK)
    return std::nullopt;
  // git writes the commit into a pax global header ("g") in front of the first entry.
  std::string head(4096, '\0');
  la_ssize_t got = la().read_data(r.a, head.data(), head.size());
  // A tar header fills 512 bytes, with the type flag at byte 156 and the octal size in the 12
  // bytes from 124.
  if (got < 512 || head[156] != 'g') return std::nullopt;
  std::size_t size = octal(std::string_view(head).substr(124, 12));
  // The records follow the header and must lie wholly within the bytes read, so at most 4096 - 512
  // = 3584 bytes of them are accepted.
  if (size == 0 || 512 + size > static_cast<std::size_t>(got)) return std::nullopt;
  auto comment = pax_value(std::string_view(head).substr(512, size), "comment");
  // commit_from_top_folder() looks only behind the last dash; the length test makes sure that the
  // 40 hex digits are the whole comment.
  if (!comment || !commit_from_top_folder(*comment) || comment->size() != 40) return std::nullopt;
  return comment;
}

}  // namespace velquin::extensions
