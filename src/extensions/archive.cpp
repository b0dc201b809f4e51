#include <archive.h>
#include <archive_entry.h>

#include "extensions/ext_internal.h"

namespace velquin::extensions {

namespace {

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

struct Writer {
  archive* a = archive_write_disk_new();
  ~Writer() { archive_write_free(a); }
};

std::string unpack_failure(archive* a) {
  const char* text = archive_error_string(a);
  return fmt::format("Не удалось распаковать архив: {}", text && *text ? text : "ошибка tar");
}

Result<Reader*> open_reader(Reader& r, const fs::path& file) {
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, file.c_str(), 65536) != ARCHIVE_OK) return fail(unpack_failure(r.a));
  return &r;
}

bool selected(std::string_view name, const std::optional<std::string>& only) {
  if (!only) return true;
  while (name.ends_with("/")) name.remove_suffix(1);
  if (name == *only || name.starts_with(*only + "/")) return true;
  // The folders above the chosen one, so that it lands at its own place.
  return only->starts_with(std::string(name) + "/");
}

Status copy_data(archive* in, archive* out, std::uint64_t& unpacked,
                 std::chrono::steady_clock::time_point deadline) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int rc = archive_read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(unpack_failure(in));
    unpacked += size;
    if (unpacked > archive_limits().most_unpacked_bytes)
      return fail(fmt::format("Распакованный архив больше {} МБ", archive_limits().most_unpacked_bytes / 1048576));
    if (std::chrono::steady_clock::now() > deadline) return fail("Распаковка заняла слишком много времени");
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return fail(unpack_failure(out));
  }
}

}  // namespace

ArchiveLimits& archive_limits() {
  static ArchiveLimits limits;
  return limits;
}

std::string too_many_entries_text() {
  return fmt::format("В архиве больше {} файлов и папок", archive_limits().most_entries);
}

Result<std::vector<std::string>> list_archive(const fs::path& file, std::uint64_t most_names,
                                              std::string_view too_many) {
  Reader r;
  VQ_TRY(open_reader(r, file));
  auto deadline = std::chrono::steady_clock::now() + archive_limits().time_limit;
  std::vector<std::string> names;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return names;
    if (rc < ARCHIVE_WARN) return fail(unpack_failure(r.a));
    if (std::chrono::steady_clock::now() > deadline) return fail("Распаковка заняла слишком много времени");
    const char* name = archive_entry_pathname(entry);
    // GNU tar's global header of a GitHub archive carries the commit, not a file.
    if (archive_entry_filetype(entry) == 0 && !name) continue;
    if (names.size() >= most_names) return fail(std::string(too_many));
    names.emplace_back(name ? name : "");
  }
}

Status unpack_archive(const fs::path& file, const fs::path& dir, const std::optional<std::string>& only) {
  Reader r;
  VQ_TRY(open_reader(r, file));
  Writer w;
  // Names are checked and then placed under the resolved `dir`, so no entry lands outside it or
  // writes through a link it unpacked before; owners, devices and set-id bits are not restored.
  std::error_code ec;
  fs::path base = fs::canonical(dir, ec);
  if (ec) return fail(ec.message());
  archive_write_disk_set_options(w.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto deadline = std::chrono::steady_clock::now() + archive_limits().time_limit;
  std::uint64_t unpacked = 0, entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(unpack_failure(r.a));
    const char* name = archive_entry_pathname(entry);
    if (name && ++entries > archive_limits().most_entries) return fail(too_many_entries_text());
    if (std::chrono::steady_clock::now() > deadline) return fail("Распаковка заняла слишком много времени");
    if (!name || !is_safe_archive_path(name) || !selected(name, only)) continue;
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    if (const char* hard = archive_entry_hardlink(entry); hard && !is_safe_archive_path(hard)) continue;
    archive_entry_set_pathname(entry, (base / name).c_str());
    if (const char* hard = archive_entry_hardlink(entry)) archive_entry_set_hardlink(entry, (base / hard).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(w.a, entry) < ARCHIVE_WARN) return fail(unpack_failure(w.a));
    if (archive_entry_size(entry) > 0) VQ_TRY_STATUS(copy_data(r.a, w.a, unpacked, deadline));
    if (archive_write_finish_entry(w.a) < ARCHIVE_WARN) return fail(unpack_failure(w.a));
  }
}

}  // namespace velquin::extensions
