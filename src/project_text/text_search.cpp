/*
 * Searches a project for a text without regard to case, in file names and line by line in file
 * contents. search_project_files lowers the query once and keeps a stack of open folders; Walk
 * takes one folder at a time, searches its regular files and pushes its subfolders. The matches,
 * the number of examined files and the deadline belong to the whole walk, so a limit reached in
 * one folder ends it everywhere. Matches are not sorted: they follow the directory listing, and
 * the folder pushed last is visited first.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/shell/env/env.h"
#include "project_text/project_text.h"
#include "workbench/workbench.h"

namespace velquin::project_text {

namespace {

// Applies at each depth, but only to folders met during the walk: a search that starts in build
// does look through it.
bool skipped_folder(std::string_view name) {
  for (std::string_view s : {".git", "dist", "venv", "build", ".next", ".venv", "target", ".cache", "__pycache__", "node_modules"})
    if (name == s) return true;
  return false;
}

// A null line number tells a match on the file name from a match in the contents.
Json name_match(const std::string& rel) { return Json{{"path", rel}, {"line", nullptr}, {"text", "(имя файла)"}}; }

struct Folder {
  workbench::UniqueFd fd;
  std::string rel;  // as raw bytes, "" for the project itself
};

std::string joined(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

// Every entry is opened from its folder's descriptor without following a link, so that an entry
// swapped for a link during the walk is skipped rather than read outside the project.
struct Walk {
  // Must already be lowered, because names and lines are lowered before the comparison. Both
  // references must outlive the walk.
  const std::string& needle;
  const SearchLimits& limits;
  std::chrono::steady_clock::time_point deadline;
  Json matches = Json::array();
  std::size_t examined = 0;

  bool full() const { return matches.size() >= limits.matches; }
  // Asked between directory entries only, so a file already begun is still scanned past the
  // deadline, until its end or the match limit.
  bool must_stop() const {
    return std::chrono::steady_clock::now() >= deadline || full() || examined > limits.files;
  }

  void scan_lines(const std::string& rel, std::string_view text) {
    std::size_t start = 0, number = 0;
    while (start < text.size() && !full()) {
      std::size_t lf = text.find('\n', start);
      std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string_view line = text.substr(start, end - start);
      // A carriage return is dropped only as part of a CRLF ending; on a last line without a line
      // feed it stays in the searched text.
      if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
      ++number;
      // A line gives one match however often the needle occurs in it.
      if (lower_unicode(line).find(needle) != std::string::npos)
        matches.push_back(Json{{"path", rel}, {"line", number}, {"text", truncate_chars(trim_unicode(line), 200).text}});
      start = end + 1;
    }
  }

  void visit_file(int dir, const char* name, const std::string& raw_rel) {
    std::string rel = lossy_utf8(raw_rel);
    ++examined;
    bool named = lower_unicode(lossy_utf8(name)).find(needle) != std::string::npos;
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    workbench::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uintmax_t>(st.st_size) > limits.file_bytes) return;
    auto text = workbench::read_up_to(fd, static_cast<std::size_t>(limits.file_bytes) + 1);
    if (text && text->size() > limits.file_bytes) return;
    // Added only after the type and size checks, so an oversized file is not found by its name
    // either. It comes before the UTF-8 check, so a binary file is. One file can give both a name
    // match and line matches.
    if (named) matches.push_back(name_match(rel));
    if (text && valid_utf8(*text)) scan_lines(rel, *text);
  }

  // Returns false once a limit ends the whole walk.
  bool visit_folder(Folder folder, std::vector<Folder>& stack) {
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // folder.fd keeps its own for opening the entries.
    int listing = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
      if (listing >= 0) ::close(listing);
      // A folder that cannot be listed is passed over, and the walk goes on with the rest of the
      // stack.
      return true;
    }
    bool go_on = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (must_stop()) {
        go_on = false;
        break;
      }
      struct stat st {};
      // Reports a link as a link, which is neither a folder nor a regular file below, so links are
      // not followed.
      if (::fstatat(folder.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (skipped_folder(lossy_utf8(name))) continue;
        int sub = ::openat(folder.fd.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) stack.push_back(Folder{workbench::UniqueFd(sub), joined(folder.rel, name)});
      } else if (S_ISREG(st.st_mode)) {
        visit_file(folder.fd.get(), e->d_name, joined(folder.rel, name));
      }
    }
    ::closedir(d);
    return go_on;
  }
};

}  // namespace

// Counts code points, not bytes: "äbc" with n = 2 gives the three bytes of "äb" and cut = true. A
// byte that cannot be decoded counts as one character and is stepped over alone, so the loop
// always advances.
Truncated truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    char32_t cp = 0;
    std::size_t len = utf8_decode(text, i, cp);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return {std::string(text.substr(0, i)), i < text.size()};
}

Result<Json> search_project_files(std::string_view path, std::string_view query,
                                  const std::optional<std::string>& subfolder, const SearchLimits& limits) {
  fs::path project = VQ_TRY(require_project_folder(path));
  fs::path start = project;
  if (subfolder) {
    std::string trimmed = trim_unicode(*subfolder);
    if (!trimmed.empty()) start = VQ_TRY(resolve_inside_project(project, trimmed));
  }
  std::string needle = lower_unicode(query);
  // Trimming serves only this test; the needle keeps its spaces, so " x" finds an x only after a
  // space.
  if (trim_unicode(needle).empty()) return fail("пустой запрос");
  auto top = workbench::open_dir_in(project, start);
  // A link swapped in is refused; a start that is no folder simply holds no matches.
  if (!top && top.error().message == "путь вне папки проекта") return std::unexpected(top.error());
  fs::path from = start.lexically_relative(project);
  // Makes the reported paths relative to the project even when the search starts lower: from
  // src/lib, a file is listed as src/lib/a.cpp, not a.cpp.
  std::string prefix = from.empty() || from == "." ? std::string() : from.generic_string();
  Walk walk{needle, limits, std::chrono::steady_clock::now() + limits.deadline};
  std::vector<Folder> stack;
  if (top) stack.push_back(Folder{std::move(*top), prefix});
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    if (!walk.visit_folder(std::move(folder), stack)) break;
  }
  // Read before the matches are moved into the result, since the list no longer tells its size
  // afterwards.
  bool limited = walk.matches.size() >= limits.matches;
  return Json{{"query", std::string(query)}, {"matches", std::move(walk.matches)}, {"limited", limited}};
}

}  // namespace velquin::project_text
