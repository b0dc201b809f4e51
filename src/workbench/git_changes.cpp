/*
 * Lists a repository's changed files with line counts, and builds the diff of a single file. The
 * list joins two git outputs by path: numstat fills a map of counts, then each status record looks
 * up its own path there. Both run with -z and --no-renames, so paths arrive unquoted and one per
 * record, and the keys match. Untracked files are missing from git's diff, so their lines are
 * counted, and their diff is made, by reading the file itself. Before the first commit there is no
 * HEAD to compare with, and the index and work tree diffs are combined instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

// Caps the listed entries only; `total` in the answer goes on counting.
constexpr std::size_t kMaxFiles = 500;
constexpr std::size_t kMaxDiff = 819200;

// An empty value means the count is unknown, which is different from zero.
struct Counts {
  std::optional<std::uint64_t> added = 0;
  std::optional<std::uint64_t> deleted = 0;
};
using LineCounts = std::unordered_map<std::string, Counts>;

// Text that ends in NUL gives a last empty part: "a\0b\0" becomes "a", "b" and "". Callers drop it
// by their own format tests. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t at = s.find('\0', start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// Numstat prints "-" for a binary file, which does not parse as a number. Once a total is unknown
// it stays so, even if a later field is a number.
void add_count(std::optional<std::uint64_t>& total, std::string_view field) {
  auto n = parse_unsigned(field);
  if (!n || !total) total.reset();
  else *total += *n;
}

// Adds to what the map already holds, so before the first commit 3 staged and 2 unstaged additions
// of one path give 5. A failed git run adds nothing.
void fill_counts(LineCounts& counts, const std::optional<std::string>& numstat) {
  if (!numstat) return;
  for (auto record : split_nul(*numstat)) {
    auto t1 = record.find('\t');
    if (t1 == std::string_view::npos) continue;
    auto t2 = record.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    // The path is all that follows the second tab, so a name that contains tabs stays whole.
    Counts& c = counts[std::string(record.substr(t2 + 1))];
    add_count(c.added, record.substr(0, t1));
    add_count(c.deleted, record.substr(t1 + 1, t2 - t1 - 1));
  }
}

bool has_head(const fs::path& top) { return run_git(top, {"rev-parse", "--verify", "--quiet", "HEAD"}).has_value(); }

Json optional_count(const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }

// Counts the lines of a whole untracked file in pieces, looking for NUL in its first 8000 bytes.
void count_untracked(Json& entry, const fs::path& file) {
  entry["deletions"] = 0;
  // A link is not followed: git lists it as the link itself, and its target may lie outside.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    entry["additions"] = nullptr;
    return;
  }
  UniqueFd owned(fd);
  std::string head;
  std::uint64_t lf = 0;
  char last = '\n';
  bool any = false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      entry["additions"] = nullptr;
      return;
    }
    if (n == 0) break;
    std::string_view piece(buf, static_cast<std::size_t>(n));
    // The sample grows across reads until it holds 8000 bytes, so short reads don't shrink the
    // part that is tested.
    if (head.size() < 8000) head.append(piece.substr(0, 8000 - head.size()));
    if (looks_binary_bytes(head)) {
      entry["binary"] = true;
      entry["additions"] = nullptr;
      return;
    }
    lf += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    last = piece.back();
    any = true;
  }
  // A last line without a line break counts too: "a\nb" has one LF and gives 2, "a\nb\n" also
  // gives 2, and an empty file gives 0.
  entry["additions"] = lf + (any && last != '\n' ? 1 : 0);
}

// A record is two status characters, a space and the path, so it must have at least 4 characters;
// workbench_changes filters shorter ones. " M a.c" gives x = ' ' and y = 'M': unstaged but not
// staged.
Json changed_entry(std::string_view record, const LineCounts& counts, const fs::path& top) {
  char x = record[0], y = record[1];
  std::string path(record.substr(3));
  char letter = status_letter(x, y);
  Json entry{{"path", path}, {"status", std::string(1, letter)}, {"staged", x != ' ' && x != '?'},
             {"unstaged", y != ' '}, {"binary", false}, {"additions", nullptr}, {"deletions", nullptr}};
  if (auto it = counts.find(path); it != counts.end()) {
    entry["additions"] = optional_count(it->second.added);
    entry["deletions"] = optional_count(it->second.deleted);
    // Relies on add_count having cleared the total for a binary file's "-".
    entry["binary"] = !it->second.added.has_value();
  }
  if (letter == '?') count_untracked(entry, top / path);
  return entry;
}

// Makes a diff-like text in which each line of the file is an addition. It reads at most kMaxDiff
// bytes, so truncation is judged by the size from fstat and not by what was read.
Result<Json> untracked_diff(const fs::path& top, std::string_view file) {
  fs::path resolved = VQ_TRY(resolve_project_file(top, file));
  fs::path base = VQ_TRY(resolve_project_file(top, ""));
  UniqueFd fd = VQ_TRY(open_entry_in(base, resolved, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  std::string bytes = VQ_TRY(read_up_to(fd.get(), kMaxDiff));
  if (looks_binary_bytes(bytes)) return Json{{"binary", true}, {"diff", ""}, {"truncated", false}};
  std::string diff = "@@ новый файл @@\n";
  std::string text = decode_lossy(bytes);
  for (auto line : split_lines(text)) {
    diff += '+';
    diff.append(line);
    diff += '\n';
  }
  return Json{{"binary", false}, {"untracked", true}, {"diff", std::move(diff)},
              {"truncated", static_cast<std::uint64_t>(st.st_size) > kMaxDiff}};
}

bool has_binary_line(std::string_view text) {
  // File content can't cause a false match, since git puts a space, '+' or '-' before content
  // lines in a diff.
  for (auto line : split_lines(text))
    if (line.starts_with("Binary files ")) return true;
  return false;
}

// With a HEAD, the main text covers staged and unstaged changes together, and `staged` repeats the
// index part alone. A staged part over the limit is left out whole, while the main text is cut.
// Without a HEAD, the index diff is followed by the work tree diff and `staged` stays empty.
Json tracked_diff(const fs::path& top, const std::string& spec) {
  const std::vector<std::string> plain = {"diff", "--no-color", "--no-ext-diff", "--", spec};
  const std::vector<std::string> cached = {"diff", "--cached", "--no-color", "--no-ext-diff", "--", spec};
  std::string text, staged;
  if (has_head(top)) {
    text = run_git(top, {"diff", "HEAD", "--no-color", "--no-ext-diff", "--", spec}).value_or("");
    std::string s = run_git(top, cached).value_or("");
    if (s.size() <= kMaxDiff) staged = std::move(s);
  } else {
    text = run_git(top, cached).value_or("") + run_git(top, plain).value_or("");
  }
  bool binary = has_binary_line(text);
  bool truncated = text.size() > kMaxDiff;
  if (truncated) text.resize(utf8_floor(text, kMaxDiff));
  return Json{{"binary", binary}, {"diff", std::move(text)}, {"truncated", truncated}, {"staged", std::move(staged)}};
}

}  // namespace

char status_letter(char x, char y) {
  if (x == '?' && y == '?') return '?';
  const char pair[2] = {x, y};
  std::string_view code(pair, 2);
  // Conflict pairs must be tested first: "AA" would otherwise come out as 'A' and "DU" as 'D'.
  for (std::string_view u : {"DD", "AU", "UD", "UA", "DU", "AA", "UU"})
    if (code == u) return 'U';
  // The index side wins unless it is blank: "AM" gives 'A', " D" gives 'D'. Letters other than A,
  // D and R, such as 'T', are reported as 'M'.
  char c = x == ' ' ? y : x;
  if (c == 'A' || c == 'D' || c == 'R') return c;
  return 'M';
}

Result<Json> workbench_changes(std::string_view folder) {
  fs::path root = VQ_TRY(check_project_root(folder));
  auto top = git_toplevel(root);
  // A folder outside any repository is a normal answer here, whereas workbench_file_diff treats it
  // as an error.
  if (!top) return Json{{"repository", false}};
  LineCounts counts;
  if (has_head(*top)) {
    fill_counts(counts, run_git(*top, {"diff", "HEAD", "--numstat", "-z", "--no-renames"}));
  } else {
    fill_counts(counts, run_git(*top, {"diff", "--cached", "--numstat", "-z", "--no-renames"}));
    fill_counts(counts, run_git(*top, {"diff", "--numstat", "-z", "--no-renames"}));
  }
  auto status = run_git(*top, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"}).value_or("");
  Json files = Json::array();
  std::uint64_t total = 0;
  for (auto record : split_nul(status)) {
    if (record.size() < 4) continue;
    ++total;
    // Goes on instead of stopping so that the total stays right: 620 changes give 500 entries and
    // a total of 620.
    if (files.size() >= kMaxFiles) continue;
    files.push_back(changed_entry(record, counts, *top));
  }
  return Json{{"repository", true}, {"root", path_text(*top)}, {"files", std::move(files)}, {"total", total}};
}

Result<Json> workbench_file_diff(std::string_view folder, std::string_view file) {
  VQ_TRY_STATUS(check_relative_path(file));
  fs::path root = VQ_TRY(check_project_root(folder));
  auto top = git_toplevel(root);
  if (!top) return fail("папка проекта не в git-репозитории");
  std::string spec = literal_pathspec(file);
  auto status = run_git(*top, {"status", "--porcelain=v1", "--untracked-files=all", "--", spec});
  if (status && status->starts_with("??")) return untracked_diff(*top, file);
  return tracked_diff(*top, spec);
}

}  // namespace velquin::workbench
