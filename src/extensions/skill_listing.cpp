/*
 * Finds the skills and plugin commands on disk and turns them into one sorted list; it also
 * supplies the root folders and the front matter parser that installation and reading depend on.
 * list_skills walks the skill roots in order, then the command folders, and passes one Collector
 * through them all, which applies the overall cap and drops duplicates. Earlier roots therefore
 * win over later ones. Files that fail a check are mostly skipped without an error, so one bad
 * skill does not spoil the list.
 */
#include <algorithm>

#include "extensions/ext_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::uintmax_t kMostSkillBytes = 65536;
constexpr std::size_t kMostListed = 300;

// The lines are views into text and stay valid only as long as it does. "a\r\n\nb\n" gives "a", ""
// and "b": blank lines are kept, and a final newline adds no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool indented(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// An empty value counts as well, so "description:" followed by indented lines is read like a
// block.
bool block_sign(std::string_view v) {
  return v.empty() || v == ">" || v == "|" || v == ">-" || v == "|-" || v == ">+" || v == "|+";
}

// Removes every quote mark at either end, paired or not: "'x'" in double quotes becomes x. Marks
// inside the text stay.
std::string strip_quotes(std::string v) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  std::size_t b = 0, e = v.size();
  while (b < e && quote(v[b])) ++b;
  while (e > b && quote(v[e - 1])) --e;
  return v.substr(b, e - b);
}

// Turns an empty value into a missing one, so listing falls back to the folder name and
// installation reports the field as absent.
std::optional<std::string> present(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool oversized(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  // Exactly 65536 bytes is still accepted. If the size cannot be read the file is not called
  // oversized, and the later read decides.
  return !ec && size > kMostSkillBytes;
}

struct Collector {
  std::vector<SkillListEntry> entries;
  // Keys already listed, shared across all roots of one list_skills call.
  std::vector<std::string> taken;
  bool full() const { return entries.size() >= kMostListed; }
  bool take(const std::string& key) {
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) return false;
    taken.push_back(key);
    return true;
  }
};

void collect_skills(const SkillRoot& root, Collector& out) {
  std::error_code ec;
  fs::directory_iterator it(root.dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (out.full()) return;
    std::string name = it->path().filename().string();
    if (!valid_utf8(name) || !plain_name(name) || !is_dir(it->path())) continue;
    fs::path file = it->path() / "SKILL.md";
    if (!is_file(file) || oversized(file)) continue;
    auto text = read_whole(file);
    if (!text || !valid_utf8(*text)) continue;
    SkillFrontMatter fm = parse_skill_front_matter(*text);
    std::string id = root.scope + ":" + name;
    // Project and personal skills share the bare name as key, so a project skill hides a personal
    // one of the same name; plugin skills use the full id and are hidden only by the same id. The
    // key is claimed after the file checks, so a broken project skill does not hide a working
    // personal one.
    if (!out.take(root.scope.find("plugin.") != std::string::npos ? id : name)) continue;
    out.entries.push_back({id, fm.name.value_or(name), fm.description.value_or(""), root.scope, "skill"});
  }
}

void collect_commands(const SkillRoot& root, Collector& out) {
  std::error_code ec;
  fs::directory_iterator it(root.dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (out.full()) return;
    std::string name = name_text(it->path());
    // A file called just ".md" has no stem and is skipped; "review.md" gives "review".
    if (name.size() <= 3 || !name.ends_with(".md")) continue;
    std::string stem = name.substr(0, name.size() - 3);
    if (!plain_name(stem) || !is_file(it->path()) || oversized(it->path())) continue;
    std::string id = root.scope + ":" + stem;
    if (!out.take(id)) continue;
    auto text = read_whole(it->path());
    // Unlike a skill, a command with unreadable or invalid text is still listed, under its stem
    // and with an empty description.
    std::string body = text && valid_utf8(*text) ? *text : std::string();
    SkillFrontMatter fm = parse_skill_front_matter(body);
    out.entries.push_back({id, fm.name.value_or(stem), fm.description.value_or(""), root.scope, "command"});
  }
}

}  // namespace

// Gives the one root that may be written to for a scope; plugin scopes are refused here although
// skill_roots includes them.
Result<fs::path> skills_root(std::string_view scope, const std::optional<std::string>& project_path) {
  if (scope == "personal") return shell::home_dir() / ".agents/skills";
  if (scope == "project") {
    std::string trimmed = project_path ? trim_unicode(*project_path) : std::string();
    if (trimmed.empty()) return fail("Для навыка проекта нужно открыть проект");
    return fs::path(trimmed) / ".agents/skills";
  }
  return fail("Неизвестная область навыка");
}

// The order matters: project comes before personal, which decides whose skill survives in
// collect_skills.
std::vector<SkillRoot> skill_roots(const std::optional<std::string>& project_path) {
  std::vector<SkillRoot> roots;
  if (project_path && !trim_unicode(*project_path).empty())
    roots.push_back({"project", fs::path(*project_path) / ".agents/skills"});
  roots.push_back({"personal", shell::home_dir() / ".agents/skills"});
  for (auto& r : plugin_skill_dirs(project_path)) roots.push_back(std::move(r));
  return roots;
}

// Reads just name and description from simple "key: value" lines, not full YAML. Text whose first
// line is not "---" gives an empty result; if the closing "---" is missing, the remaining lines
// are all scanned. When a key repeats, the last one counts.
SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = split_lines(text);
  if (lines.empty() || trim_unicode_end(lines[0]) != "---") return {};
  std::size_t end = 1;
  while (end < lines.size() && trim_unicode_end(lines[end]) != "---") ++end;
  SkillFrontMatter fm;
  for (std::size_t i = 1; i < end;) {
    std::string_view line = lines[i++];
    // Only the first colon splits, so "description: Use: x" keeps "Use: x" as its value. Indented
    // lines belong to nested data and are skipped.
    std::size_t colon = line.find(':');
    if (indented(line) || colon == std::string_view::npos) continue;
    std::string key = trim_unicode(line.substr(0, colon));
    std::string value = trim_unicode(line.substr(colon + 1));
    if (block_sign(value)) {
      std::string joined;
      bool first = true;
      // Folds the block into one line whatever its sign: "description: >" with "  one" and "  two"
      // below gives "one two". i moves past the block, so its lines are not taken for keys.
      while (i < end && (lines[i].empty() || indented(lines[i]) || trim_unicode(lines[i]).empty())) {
        if (!first) joined += ' ';
        joined += trim_unicode(lines[i++]);
        first = false;
      }
      value = trim_unicode(joined);
    }
    value = strip_quotes(std::move(value));
    if (key == "name") fm.name = value;
    if (key == "description") fm.description = value;
  }
  fm.name = present(std::move(fm.name));
  fm.description = present(std::move(fm.description));
  return fm;
}

std::vector<SkillListEntry> list_skills(const std::optional<std::string>& project_path) {
  Collector out;
  for (const auto& root : skill_roots(project_path)) collect_skills(root, out);
  for (const auto& dir : plugin_command_dirs(project_path)) collect_commands(dir, out);
  std::vector<std::pair<std::string, SkillListEntry>> keyed;
  // std::move is only a cast here; the key is computed from e.name before the pair's constructor
  // moves the entry.
  for (auto& e : out.entries) keyed.emplace_back(lower_unicode(e.name), std::move(e));
  // Stable, so entries whose lowercased names are equal keep the order of their roots.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SkillListEntry> result;
  for (auto& [k, e] : keyed) result.push_back(std::move(e));
  return result;
}

Json serialize_skill_list_entry(const SkillListEntry& e) {
  return Json{{"id", e.id}, {"name", e.name}, {"description", e.description}, {"scope", e.scope}, {"kind", e.kind}};
}

}  // namespace velquin::extensions
