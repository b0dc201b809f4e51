/*
 * Answers read requests for a project: text whole or by numbered lines, raw bytes as base64, and
 * folder listings; it also creates folders. Reads share open_project_regular, which checks the
 * root, resolves the name and opens it, after which size, time and contents all come from that one
 * descriptor. Text is read up to a fixed limit, and the hash is given only when the whole file was
 * read. Listings and new folders likewise work relative to an opened directory rather than by full
 * path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

// One byte above 2 MiB. Whole-text answers show at most 1 MiB of that, and byte reads allow 64
// MiB.
constexpr std::size_t kReadLimit = 2097153;
constexpr std::size_t kWholeText = 1048576;
constexpr std::uint64_t kMaxWindow = 2000;
constexpr std::size_t kWindowChars = 60000;
constexpr std::uint64_t kMaxBytes = 67108864;
constexpr std::size_t kMaxEntries = 2000;

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens a regular file of the project for reading; "это не файл" for anything else.
Result<OpenedFile> open_project_regular(std::string_view folder, std::string_view relative) {
  fs::path root = VQ_TRY(check_project_root(folder));
  fs::path path = VQ_TRY(resolve_project_file(root, relative));
  OpenedFile f;
  // O_NONBLOCK lets a named pipe open at once instead of waiting for a writer, so that the type
  // check below can reject it.
  f.fd = VQ_TRY(open_entry_in(root, path, O_RDONLY | O_NONBLOCK));
  if (::fstat(f.fd.get(), &f.st) != 0) return fail(os_error(errno));
  if (!S_ISREG(f.st.st_mode)) return fail("это не файл");
  return f;
}

// A time before 1970 has no unsigned value and is reported as null.
Json modified_json(const struct stat& st) {
  auto ms = modified_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return ms ? Json(*ms) : Json(nullptr);
}

// Right-aligns the number in six columns; longer numbers widen the column rather than being cut.
std::string line_entry(std::uint64_t n, std::string_view text) { return fmt::format("{:>6}\t{}", n, text); }

}  // namespace

// The fraction is rounded down: 5 seconds and 250999999 nanoseconds give 5250.
std::optional<std::uint64_t> modified_millis(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1000000;
}

// Takes lines from start_line until the count, the character budget or the text runs out.
// start_line must be at least 1 because it indexes lines[n - 1]; workbench_read_file refuses zero.
// A start past the end gives empty content with null end_line and next_line.
Json read_line_window(std::string_view text, std::uint64_t start_line, std::uint64_t line_count) {
  auto lines = split_lines(text);
  std::uint64_t total = lines.size();
  std::uint64_t most = line_count == 0 ? 1 : std::min(line_count, kMaxWindow);
  std::uint64_t n = start_line, taken = 0;
  std::size_t used = 0;
  std::vector<std::string> entries;
  while (n <= total && taken < most) {
    std::string entry = line_entry(n, lines[n - 1]);
    std::size_t c = utf8_length(entry);
    // The extra 1 stands for the joining newline. The first line is exempt, so even an oversized
    // one is returned, cut short, and a reader following next_line always moves on.
    if (taken > 0 && used + c + 1 > kWindowChars) break;
    if (c > kWindowChars) entry = utf8_prefix(entry, kWindowChars) + "…(строка обрезана)";
    entries.push_back(std::move(entry));
    used += std::min(c, kWindowChars) + 1;
    ++taken;
    ++n;
  }
  std::string content;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) content += '\n';
    content += entries[i];
  }
  return Json{{"content", std::move(content)},
              {"total_lines", total},
              {"start_line", start_line},
              {"end_line", taken ? Json(start_line + taken - 1) : Json(nullptr)},
              {"next_line", n <= total ? Json(n) : Json(nullptr)}};
}

Result<Json> workbench_read_file(std::string_view folder, std::string_view relative,
                                 std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> line_count) {
  if (start_line && *start_line == 0) return fail("start_line должен быть целым числом не меньше 1.");
  if (line_count && *line_count == 0) return fail("line_count должен быть целым числом не меньше 1.");
  OpenedFile f = VQ_TRY(open_project_regular(folder, relative));
  std::string bytes = VQ_TRY(read_up_to(f.fd.get(), kReadLimit));
  std::uint64_t size = static_cast<std::uint64_t>(f.st.st_size);
  // Compares the bytes read with the size from fstat; a file over the read limit, or one whose
  // length changed in between, does not count as whole.
  bool whole = bytes.size() == size;
  Json sha = whole ? Json(sha256_hex(bytes)) : Json(nullptr);
  Json modified = modified_json(f.st);
  // UTF-8 validity is judged only on a whole file, because a cut at the read limit may split a
  // character and make good text look invalid.
  if (looks_binary_bytes(bytes) || (whole && !valid_utf8(bytes)))
    return Json{{"binary", true}, {"size", size}, {"content", ""}, {"truncated", false}, {"modified", modified}};
  if (!start_line && !line_count) {
    // A 1.5 MiB text returns its first 1 MiB with truncated set, while sha256 and total_lines
    // still cover the entire file.
    return Json{{"binary", false},
                {"size", size},
                {"content", decode_lossy(std::string_view(bytes).substr(0, kWholeText))},
                {"truncated", size > kWholeText},
                {"modified", modified},
                {"sha256", sha},
                {"total_lines", count_lines(bytes)}};
  }
  Json out = read_line_window(decode_lossy(bytes), start_line.value_or(1), line_count.value_or(kMaxWindow));
  out["binary"] = false;
  out["size"] = size;
  // Here truncated says that the file was not read in full; lines left out of the window are
  // signalled by next_line instead.
  out["truncated"] = !whole;
  out["modified"] = modified;
  out["sha256"] = sha;
  out["ranged"] = true;
  return out;
}

Result<Json> workbench_read_bytes(std::string_view folder, std::string_view relative) {
  OpenedFile f = VQ_TRY(open_project_regular(folder, relative));
  std::uint64_t size = static_cast<std::uint64_t>(f.st.st_size);
  // Refused by size before anything is read; the shift turns bytes into the 64 shown in the
  // message.
  if (size > kMaxBytes) return fail(fmt::format("файл больше {} МБ — откройте его в другой программе", kMaxBytes >> 20));
  std::string bytes = VQ_TRY(read_up_to(f.fd.get(), kMaxBytes + 1));
  return Json{{"size", size}, {"modified", modified_json(f.st)}, {"base64", base64_encode(bytes)}};
}

// Lists one level, folders first, and leaves out .git. A blank relative path means the root
// itself.
Result<Json> workbench_list_dir(std::string_view folder, std::string_view relative) {
  fs::path root = VQ_TRY(check_project_root(folder));
  fs::path dir = root;
  if (!is_blank_unicode(relative)) dir = VQ_TRY(resolve_project_file(root, relative));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("это не папка");
  UniqueFd fd = VQ_TRY(open_dir_in(root, dir));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(os_error(errno));
  // Once fdopendir succeeds the stream owns the descriptor, so it is released here to avoid a
  // double close. It remains usable for fstatat until closedir.
  int dfd = fd.release();
  // Trailing slashes are dropped so that "src/" and "a.c" join as "src/a.c"; for the root the
  // prefix is empty and paths are bare names.
  std::string prefix(relative);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (is_blank_unicode(relative)) prefix.clear();
  struct Item {
    Json entry;
    bool dir;
    std::string key;
  };
  std::vector<Item> items;
  while (dirent* e = ::readdir(d)) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // Stops in the order the system returns entries, so sorting applies only to the 2000
    // collected.
    if (items.size() >= kMaxEntries) break;
    if (raw == ".git") continue;
    struct stat st {};
    // Links are not followed: a link to a folder is listed as a non-folder with null size. An
    // entry that vanished since readdir is skipped.
    bool known = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!known) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    std::string name = decode_lossy(raw);
    Json entry{{"name", name},
               {"path", prefix.empty() ? name : prefix + "/" + name},
               {"dir", is_dir},
               {"size", S_ISREG(st.st_mode) ? Json(static_cast<std::uint64_t>(st.st_size)) : Json(nullptr)}};
    items.push_back({std::move(entry), is_dir, lower_unicode(name)});
  }
  ::closedir(d);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // Folders sort before files, then names compare in lower case; the stable sort keeps names
    // that differ only in case in the order they were read.
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item.entry));
  return out;
}

Result<Json> workbench_make_dir(std::string_view folder, std::string_view relative) {
  fs::path root = VQ_TRY(check_project_root(folder));
  // Also creates missing parent folders, so only the last name is left to make.
  fs::path full = VQ_TRY(resolve_new_project_file(root, relative));
  UniqueFd parent = VQ_TRY(open_dir_in(root, full.parent_path()));
  // EEXIST is accepted, so asking for a folder that already exists succeeds.
  if (::mkdirat(parent.get(), full.filename().c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
  // Whatever stands at the name now must be a folder inside the project.
  VQ_TRY(open_entry_in(root, full, O_RDONLY | O_DIRECTORY));
  return Json{{"path", std::string(relative)}, {"full", path_text(full)}};
}

}  // namespace velquin::workbench
