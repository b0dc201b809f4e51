/*
 * Replaces the user's home folder with "~" in the JSON reports inside a zip archive.
 * write_archive_home_relative loads the archive into memory, unpacks it with libarchive, rewrites
 * the strings of each report.json and packs all entries again. The file on disk is replaced only
 * as the last step and only if a text changed, so an earlier failure leaves it as it was.
 */
#include <cctype>

#include "archive_library/archive_library.h"
#include "runtime_diagnostics/runtime_diagnostics.h"

namespace velquin::runtime_diagnostics {

namespace {

using archive_library::archive_api;
using archive_library::ArchiveApi;

// What a rewrite carries over from the old archive; entry metadata without a field here does not
// reach the new one.
struct ZipEntry {
  std::string name;
  mode_t type = 0;
  mode_t perm = 0;
  time_t mtime = 0;
  std::string data;
};

std::string archive_failure(const ArchiveApi& la, archive* a) {
  const char* text = la.error_string(a);
  return text && *text ? text : "libarchive failed";
}

// Every entry with its bytes; `most` bounds what the entries unpack to together.
Result<std::vector<ZipEntry>> read_entries(const ArchiveApi& la, std::string_view zip, std::size_t most) {
  // The deleter frees the reader on every return path. The reader works on zip's bytes without
  // copying them, so zip must outlive it.
  std::unique_ptr<archive, decltype(la.read_free)> in(la.read_new(), la.read_free);
  la.read_support_format_zip(in.get());
  if (la.read_open_memory(in.get(), zip.data(), zip.size()) != ARCHIVE_OK) return fail(archive_failure(la, in.get()));
  std::vector<ZipEntry> entries;
  std::size_t unpacked = 0;
  archive_entry* header = nullptr;
  for (;;) {
    int rc = la.read_next_header(in.get(), &header);
    if (rc == ARCHIVE_EOF) return entries;
    // libarchive's codes are negative and worse ones are lower, so a mere warning passes and only
    // a real failure stops the reading.
    if (rc < ARCHIVE_WARN) return fail(archive_failure(la, in.get()));
    const char* name = la.entry_pathname(header);
    ZipEntry entry{name ? name : "", la.entry_filetype(header), la.entry_perm(header), la.entry_mtime(header), {}};
    char buf[65536];
    for (;;) {
      la_ssize_t n = la.read_data(in.get(), buf, sizeof buf);
      if (n < 0) return fail(archive_failure(la, in.get()));
      if (n == 0) break;
      unpacked += static_cast<std::size_t>(n);
      // Checked piece by piece before the bytes are stored, so a small archive that unpacks to a
      // huge size stops within one 64 KiB buffer of the bound.
      if (unpacked > most) return fail("the archive unpacks to more than it may");
      entry.data.append(buf, static_cast<std::size_t>(n));
    }
    entries.push_back(std::move(entry));
  }
}

// Write callback for libarchive; returning the full size tells it that all bytes were taken.
la_ssize_t append_to(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

Result<std::string> write_entries(const ArchiveApi& la, const std::vector<ZipEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(la.write_free)> zip(la.write_new(), la.write_free);
  la.write_set_format_zip(zip.get());
  la.write_set_bytes_in_last_block(zip.get(), 1);  // no padding after the archive's end
  if (la.write_open(zip.get(), &out, nullptr, append_to, nullptr) != ARCHIVE_OK) return fail(archive_failure(la, zip.get()));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(la.entry_free)> header(la.entry_new(), la.entry_free);
    la.entry_set_pathname(header.get(), e.name.c_str());
    la.entry_set_filetype(header.get(), e.type);
    la.entry_set_perm(header.get(), e.perm);
    la.entry_set_mtime(header.get(), e.mtime, 0);
    // The size is part of the entry's header, so it has to be set before write_header, and from
    // the edited data.
    la.entry_set_size(header.get(), static_cast<la_int64_t>(e.data.size()));
    if (la.write_header(zip.get(), header.get()) < ARCHIVE_WARN) return fail(archive_failure(la, zip.get()));
    if (!e.data.empty() && la.write_data(zip.get(), e.data.data(), e.data.size()) < 0)
      return fail(archive_failure(la, zip.get()));
  }
  // Closing writes the zip's central directory, so out is a complete archive only after this.
  // Leaving it to the deleter would lose the error.
  if (la.write_close(zip.get()) != ARCHIVE_OK) return fail(archive_failure(la, zip.get()));
  return out;
}

// Bytes from 0x80 up count as path bytes, so a UTF-8 letter after the folder's name is seen as
// part of a longer name. isalnum needs the unsigned value.
bool path_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '.' || c == '_' || c == '-' || c == '/' || c == '~';
}

// Each whole mention of the home folder in the text (the folder itself or a path below it,
// where it stands alone or among words) as "~".
std::string home_relative_text(std::string_view text, std::string_view home) {
  std::string out;
  std::size_t from = 0;
  // With home "/home/user", "open /home/user/a.log" becomes "open ~/a.log". "/home/user2" fails
  // the end test and "/mnt/home/user" the start test, so both stay.
  for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || !path_byte(text[at - 1]);
    // The slash needs its own case because path_byte counts it as part of a path, yet here it
    // begins a path below home.
    const bool ends = end == text.size() || text[end] == '/' || !path_byte(text[end]);
    if (!starts || !ends) continue;
    out.append(text.substr(from, at - from)).push_back('~');
    from = end;
  }
  // A replacement sets from past the folder's name, so 0 means there was none.
  return from == 0 ? std::string(text) : out.append(text.substr(from));
}

// Rewrites the report's texts in place; whether any changed.
bool make_home_relative(Json& report, std::string_view home) {
  bool changed = false;
  // An explicit stack, so deep nesting does not use up the call stack. The pointers stay valid
  // because only strings are replaced and no container changes size. Object keys are not
  // rewritten.
  std::vector<Json*> todo = {&report};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      std::string text = home_relative_text(v->get_ref<const std::string&>(), home);
      if (text == v->get_ref<const std::string&>()) continue;
      *v = std::move(text);
      changed = true;
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
  return changed;
}

// The slash in the suffix keeps out names such as "old-report.json".
bool is_report(std::string_view name) { return name == "report.json" || name.ends_with("/report.json"); }

}  // namespace

Status write_archive_home_relative(const fs::path& archive, const fs::path& home, std::size_t limit) {
  std::string folder = home.string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  // Without a home folder of its own (none, ".", "/") the user has no home path to keep out.
  if (folder.size() < 2 || !home.is_absolute()) return {};
  const auto& la = archive_api();
  if (!la) return fail(la.error());
  std::string zip = VQ_TRY(read_file_capped(archive, limit));
  // Allows sixteen times the packed limit: with a limit of 10 MB, all entries together may unpack
  // to 160 MB.
  std::vector<ZipEntry> entries = VQ_TRY(read_entries(*la, zip, limit * 16));
  bool changed = false;
  for (auto& e : entries) {
    if (!is_report(e.name) || e.type != AE_IFREG) continue;
    auto report = parse_json(e.data);
    // A report that does not parse, or does not mention home, keeps its bytes exactly.
    if (!report || !make_home_relative(*report, folder)) continue;
    e.data = dump_json(*report);
    changed = true;
  }
  if (!changed) return {};
  std::string rewritten = VQ_TRY(write_entries(*la, entries));
  // Packing again can change the size, so the limit is checked once more before the file is
  // replaced.
  if (rewritten.size() > limit) return fail("Архив диагностики превышает допустимый размер");
  return atomic_write_file(archive, rewritten);
}

}  // namespace velquin::runtime_diagnostics
