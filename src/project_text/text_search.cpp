#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/shell/shell.h"
#include "project_text/project_text.h"

namespace velquin::project_text {

namespace {

bool skipped_folder(std::string_view name) {
  for (std::string_view s : {".git", "dist", "venv", "build", ".next", ".venv", "target", ".cache", "__pycache__", "node_modules"})
    if (name == s) return true;
  return false;
}

Json name_match(const std::string& rel) { return Json{{"path", rel}, {"line", nullptr}, {"text", "(имя файла)"}}; }

struct Walk {
  const fs::path& project;
  const std::string& needle;
  const SearchLimits& limits;
  std::chrono::steady_clock::time_point deadline;
  Json matches = Json::array();
  std::size_t examined = 0;

  bool full() const { return matches.size() >= limits.matches; }
  bool must_stop() const {
    return std::chrono::steady_clock::now() >= deadline || full() || examined > limits.files;
  }

  std::string relative_of(const fs::path& file) const {
    fs::path rel = file.lexically_relative(project);
    std::string text = rel.empty() || *rel.begin() == ".." ? file.string() : rel.generic_string();
    return lossy_utf8(text);
  }

  void scan_lines(const std::string& rel, std::string_view text) {
    std::size_t start = 0, number = 0;
    while (start < text.size() && !full()) {
      std::size_t lf = text.find('\n', start);
      std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
      ++number;
      if (lower_unicode(line).find(needle) != std::string::npos)
        matches.push_back(Json{{"path", rel}, {"line", number}, {"text", truncate_chars(shell::trim_unicode(line), 200).text}});
      start = end + 1;
    }
  }

  void visit_file(const fs::directory_entry& entry) {
    std::string rel = relative_of(entry.path());
    ++examined;
    bool named = lower_unicode(lossy_utf8(entry.path().filename().string())).find(needle) != std::string::npos;
    std::error_code ec;
    auto size = entry.file_size(ec);
    if (ec || size > limits.file_bytes) return;
    auto text = read_file(entry.path());
    if (!text || !valid_utf8(*text)) {
      if (named) matches.push_back(name_match(rel));
      return;
    }
    if (named) matches.push_back(name_match(rel));
    scan_lines(rel, *text);
  }

  // Returns false once a limit ends the whole walk.
  bool visit_folder(const fs::path& folder, std::vector<fs::path>& stack) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (must_stop()) return false;
      const fs::directory_entry& entry = *it;
      std::error_code kind_ec;
      if (entry.is_symlink(kind_ec)) continue;
      if (entry.is_directory(kind_ec)) {
        if (!skipped_folder(lossy_utf8(entry.path().filename().string()))) stack.push_back(entry.path());
        continue;
      }
      if (entry.is_regular_file(kind_ec)) visit_file(entry);
    }
    return true;
  }
};

}  // namespace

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
    std::string trimmed = shell::trim_unicode(*subfolder);
    if (!trimmed.empty()) start = VQ_TRY(resolve_inside_project(project, trimmed));
  }
  std::string needle = lower_unicode(query);
  if (shell::trim_unicode(needle).empty()) return fail("пустой запрос");
  Walk walk{project, needle, limits, std::chrono::steady_clock::now() + limits.deadline};
  std::vector<fs::path> stack{start};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    if (!walk.visit_folder(folder, stack)) break;
  }
  bool limited = walk.matches.size() >= limits.matches;
  return Json{{"query", std::string(query)}, {"matches", std::move(walk.matches)}, {"limited", limited}};
}

}  // namespace velquin::project_text
