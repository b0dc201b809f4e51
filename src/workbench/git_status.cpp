/*
 * Runs git in a project folder and turns its text output into JSON, either the state of the
 * working tree or the recent commits with the files they touched. Both queries check the folder
 * first and then ask for the repository root; without a root they answer that there is no
 * repository instead of failing. The status query passes one JSON object through helpers that run
 * their own git commands, so a missing answer leaves an empty, zero or null value there. The log
 * query cuts git's output at control characters into commits, then fields.
 */
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

// The first two checks of check_project_root; the folder goes to git as given.
Result<fs::path> checked_folder(std::string_view folder) {
  fs::path path{std::string(folder)};
  if (!path.is_absolute()) return fail("путь к проекту должен быть абсолютным");
  // The error_code overload does not throw, so a folder that cannot be examined is reported as not
  // found.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail("папка проекта не найдена");
  return path;
}

std::optional<std::string> nonempty(std::optional<std::string> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

void add_branch(Json& out, const fs::path& dir) {
  auto head = run_git_trimmed(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  // git prints the literal word HEAD for a detached head; the short hash then stands in for the
  // branch name.
  out["detached"] = head && *head == "HEAD";
  if (!head) out["branch"] = "";
  else if (*head == "HEAD") out["branch"] = run_git_trimmed(dir, {"rev-parse", "--short", "HEAD"}).value_or("");
  else out["branch"] = *head;
}

void add_counts(Json& out, const fs::path& dir) {
  std::uint64_t changed = 0, untracked = 0;
  if (auto status = run_git_trimmed(dir, {"status", "--porcelain=v1", "--untracked-files=normal"})) {
    for (auto line : split_lines(*status)) {
      // split_lines drops a CR only before an LF, so one at the very end of the text is removed
      // here.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      (line.starts_with("??") ? untracked : changed)++;
    }
  }
  out["changed"] = changed;
  out["untracked"] = untracked;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) pieces.emplace_back(s.substr(b, i - b));
  }
  return pieces;
}

void add_upstream(Json& out, const fs::path& dir) {
  std::optional<std::uint64_t> behind, ahead;
  if (auto counts = run_git_trimmed(dir, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"})) {
    auto pieces = split_whitespace(*counts);
    // The left count is of commits only the upstream has, the right of those only HEAD has: output
    // of 2 and 5 means behind 2, ahead 5.
    if (pieces.size() > 0) behind = parse_unsigned(pieces[0]);
    if (pieces.size() > 1) ahead = parse_unsigned(pieces[1]);
  }
  out["behind"] = behind ? Json(*behind) : Json(nullptr);
  out["ahead"] = ahead ? Json(*ahead) : Json(nullptr);
  out["upstream"] = behind.has_value();
}

// The parts are views into s, which must outlive them. Empty parts are kept, and an empty s still
// gives one part, so element 0 exists.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string_view strip_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::optional<Json> commit_entry(std::string_view record) {
  auto lines = split_on(record, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  auto fields = split_on(lines[0], '\x1f');
  if (fields.size() < 7) return std::nullopt;
  std::string subject(fields[6]);
  // The subject comes last and may itself contain the separator, so parts past the seventh are
  // joined back with it.
  for (std::size_t i = 7; i < fields.size(); ++i) subject += '\x1f' + std::string(fields[i]);
  Json files = Json::array();
  // Blank lines between header and file list hold no tab, so serialize_log_file_entry drops them.
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (auto f = serialize_log_file_entry(lines[i])) files.push_back(std::move(*f));
  return Json{{"sha", fields[0]},       {"short", fields[1]},       {"author", fields[2]},
              {"email", fields[3]},     {"authoredAt", fields[4]},  {"committedAt", fields[5]},
              {"subject", subject},     {"files", std::move(files)}};
}

}  // namespace

Result<Json> read_git_status(std::string_view folder) {
  fs::path dir = VQ_TRY(checked_folder(folder));
  auto root = nonempty(run_git_trimmed(dir, {"rev-parse", "--show-toplevel"}));
  if (!root) return Json{{"repository", false}};
  Json out{{"repository", true}, {"root", *root}};
  add_branch(out, dir);
  add_counts(out, dir);
  add_upstream(out, dir);
  auto remote = nonempty(run_git_trimmed(dir, {"remote", "get-url", "origin"}));
  out["remote"] = remote ? Json(*remote) : Json(nullptr);
  return out;
}

Result<Json> read_git_log(std::string_view folder, std::optional<std::uint64_t> limit) {
  fs::path dir = VQ_TRY(checked_folder(folder));
  auto root = nonempty(run_git_trimmed(dir, {"rev-parse", "--show-toplevel"}));
  if (!root) return Json{{"repository", false}, {"commits", Json::array()}};
  // No limit gives 300, 0 becomes 1 and 5000 becomes 2000.
  std::uint64_t count = std::clamp<std::uint64_t>(limit.value_or(300), 1, 2000);
  // With --no-renames a rename is listed as a deletion and an addition, so a file line holds one
  // path after its status.
  auto log = run_git_trimmed(dir, {"log", "--no-merges", "-n", std::to_string(count), "--name-status", "--no-renames",
                                   "--pretty=format:%x1e%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%cI%x1f%s"});
  Json commits = Json::array();
  if (log) {
    for (auto record : split_on(*log, '\x1e')) {
      // The separator stands before each commit, so the first piece is empty and is skipped below.
      record = strip_newlines(record);
      if (record.empty()) continue;
      if (auto entry = commit_entry(record)) commits.push_back(std::move(*entry));
    }
  }
  return Json{{"repository", true}, {"root", *root}, {"commits", std::move(commits)}};
}

std::optional<Json> serialize_log_file_entry(std::string_view line) {
  auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string status = trim_unicode(line.substr(0, tab));
  std::string path = trim_unicode(line.substr(tab + 1));
  if (status.empty() || path.empty()) return std::nullopt;
  return Json{{"status", status}, {"path", path}};
}

}  // namespace velquin::workbench
