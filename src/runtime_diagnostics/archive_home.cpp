#include <archive.h>
#include <archive_entry.h>

#include <cctype>

#include "runtime_diagnostics/runtime_diagnostics.h"
#include "sonames.h"

namespace velquin::runtime_diagnostics {

namespace {

// libarchive is mapped with the first archive, not at start-up.
struct ZipApi {
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_mtime) entry_mtime;
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_set_pathname) entry_set_pathname;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_open) write_open;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_set_format_zip) write_set_format_zip;
};

Result<ZipApi> load_zip_api() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kArchive));
  ZipApi api{};
  VQ_TRY_STATUS(lib.bind(api.entry_filetype, "archive_entry_filetype"));
  VQ_TRY_STATUS(lib.bind(api.entry_free, "archive_entry_free"));
  VQ_TRY_STATUS(lib.bind(api.entry_mtime, "archive_entry_mtime"));
  VQ_TRY_STATUS(lib.bind(api.entry_new, "archive_entry_new"));
  VQ_TRY_STATUS(lib.bind(api.entry_pathname, "archive_entry_pathname"));
  VQ_TRY_STATUS(lib.bind(api.entry_perm, "archive_entry_perm"));
  VQ_TRY_STATUS(lib.bind(api.entry_set_filetype, "archive_entry_set_filetype"));
  VQ_TRY_STATUS(lib.bind(api.entry_set_mtime, "archive_entry_set_mtime"));
  VQ_TRY_STATUS(lib.bind(api.entry_set_pathname, "archive_entry_set_pathname"));
  VQ_TRY_STATUS(lib.bind(api.entry_set_perm, "archive_entry_set_perm"));
  VQ_TRY_STATUS(lib.bind(api.entry_set_size, "archive_entry_set_size"));
  VQ_TRY_STATUS(lib.bind(api.error_string, "archive_error_string"));
  VQ_TRY_STATUS(lib.bind(api.read_data, "archive_read_data"));
  VQ_TRY_STATUS(lib.bind(api.read_free, "archive_read_free"));
  VQ_TRY_STATUS(lib.bind(api.read_new, "archive_read_new"));
  VQ_TRY_STATUS(lib.bind(api.read_next_header, "archive_read_next_header"));
  VQ_TRY_STATUS(lib.bind(api.read_open_memory, "archive_read_open_memory"));
  VQ_TRY_STATUS(lib.bind(api.read_support_format_zip, "archive_read_support_format_zip"));
  VQ_TRY_STATUS(lib.bind(api.write_close, "archive_write_close"));
  VQ_TRY_STATUS(lib.bind(api.write_data, "archive_write_data"));
  VQ_TRY_STATUS(lib.bind(api.write_free, "archive_write_free"));
  VQ_TRY_STATUS(lib.bind(api.write_header, "archive_write_header"));
  VQ_TRY_STATUS(lib.bind(api.write_new, "archive_write_new"));
  VQ_TRY_STATUS(lib.bind(api.write_open, "archive_write_open"));
  VQ_TRY_STATUS(lib.bind(api.write_set_bytes_in_last_block, "archive_write_set_bytes_in_last_block"));
  VQ_TRY_STATUS(lib.bind(api.write_set_format_zip, "archive_write_set_format_zip"));
  return api;
}

const Result<ZipApi>& zip_api() {
  static const Result<ZipApi> api = load_zip_api();
  return api;
}

struct ZipEntry {
  std::string name;
  mode_t type = 0;
  mode_t perm = 0;
  time_t mtime = 0;
  std::string data;
};

std::string archive_failure(const ZipApi& la, archive* a) {
  const char* text = la.error_string(a);
  return text && *text ? text : "libarchive failed";
}

// Every entry with its bytes; `most` bounds what the entries unpack to together.
Result<std::vector<ZipEntry>> read_entries(const ZipApi& la, std::string_view zip, std::size_t most) {
  std::unique_ptr<archive, decltype(la.read_free)> in(la.read_new(), la.read_free);
  la.read_support_format_zip(in.get());
  if (la.read_open_memory(in.get(), zip.data(), zip.size()) != ARCHIVE_OK) return fail(archive_failure(la, in.get()));
  std::vector<ZipEntry> entries;
  std::size_t unpacked = 0;
  archive_entry* header = nullptr;
  for (;;) {
    int rc = la.read_next_header(in.get(), &header);
    if (rc == ARCHIVE_EOF) return entries;
    if (rc < ARCHIVE_WARN) return fail(archive_failure(la, in.get()));
    const char* name = la.entry_pathname(header);
    ZipEntry entry{name ? name : "", la.entry_filetype(header), la.entry_perm(header), la.entry_mtime(header), {}};
    char buf[65536];
    for (;;) {
      la_ssize_t n = la.read_data(in.get(), buf, sizeof buf);
      if (n < 0) return fail(archive_failure(la, in.get()));
      if (n == 0) break;
      unpacked += static_cast<std::size_t>(n);
      if (unpacked > most) return fail("the archive unpacks to more than it may");
      entry.data.append(buf, static_cast<std::size_t>(n));
    }
    entries.push_back(std::move(entry));
  }
}

la_ssize_t append_to(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

Result<std::string> write_entries(const ZipApi& la, const std::vector<ZipEntry>& entries) {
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
    la.entry_set_size(header.get(), static_cast<la_int64_t>(e.data.size()));
    if (la.write_header(zip.get(), header.get()) < ARCHIVE_WARN) return fail(archive_failure(la, zip.get()));
    if (!e.data.empty() && la.write_data(zip.get(), e.data.data(), e.data.size()) < 0)
      return fail(archive_failure(la, zip.get()));
  }
  if (la.write_close(zip.get()) != ARCHIVE_OK) return fail(archive_failure(la, zip.get()));
  return out;
}

bool path_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '.' || c == '_' || c == '-' || c == '/' || c == '~';
}

// Each whole mention of the home folder in the text (the folder itself or a path below it,
// where it stands alone or among words) as "~".
std::string home_relative_text(std::string_view text, std::string_view home) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || !path_byte(text[at - 1]);
    const bool ends = end == text.size() || text[end] == '/' || !path_byte(text[end]);
    if (!starts || !ends) continue;
    out.append(text.substr(from, at - from)).push_back('~');
    from = end;
  }
  return from == 0 ? std::string(text) : out.append(text.substr(from));
}

// Rewrites the report's texts in place; whether any changed.
bool make_home_relative(Json& report, std::string_view home) {
  bool changed = false;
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

bool is_report(std::string_view name) { return name == "report.json" || name.ends_with("/report.json"); }

}  // namespace

Status write_archive_home_relative(const fs::path& archive, const fs::path& home, std::size_t limit) {
  std::string folder = home.string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  // Without a home folder of its own (none, ".", "/") the user has no home path to keep out.
  if (folder.size() < 2 || !home.is_absolute()) return {};
  const auto& la = zip_api();
  if (!la) return fail(la.error());
  std::string zip = VQ_TRY(read_file_capped(archive, limit));
  std::vector<ZipEntry> entries = VQ_TRY(read_entries(*la, zip, limit * 16));
  bool changed = false;
  for (auto& e : entries) {
    if (!is_report(e.name) || e.type != AE_IFREG) continue;
    auto report = parse_json(e.data);
    if (!report || !make_home_relative(*report, folder)) continue;
    e.data = dump_json(*report);
    changed = true;
  }
  if (!changed) return {};
  std::string rewritten = VQ_TRY(write_entries(*la, entries));
  if (rewritten.size() > limit) return fail("Архив диагностики превышает допустимый размер");
  return atomic_write_file(archive, rewritten);
}

}  // namespace velquin::runtime_diagnostics
