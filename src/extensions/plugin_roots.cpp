/*
 * Finds plugin folders for the open project and the user, and works out from each one which
 * manifest applies and where its skills and commands live. plugin_roots does the discovery, and
 * the skill and command listings are built on it. The lower half holds shared helpers for keeping
 * manifest paths inside the plugin, reading small JSON files and filling in variables. Plugins are
 * user-supplied, so a bad path or file is treated as absent instead of raising an error.
 */
#include <algorithm>

#include "extensions/ext_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::extensions {

using namespace detail;

namespace {

// One limit for both scopes together: with 150 project plugins, room is left for 50 personal ones.
constexpr std::size_t kMostPlugins = 200;
// 256 KB.
constexpr std::uintmax_t kMostJsonBytes = 262144;
constexpr int kMostJsonDepth = 128;

std::string skill_scope_label(const PluginFolder& p) {
  return (p.scope == "project" ? "project-plugin." : "plugin.") + p.name;
}

// Makes "a/skills/" and "a/skills" compare equal by dropping the empty last part.
fs::path normal_dir(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_filename() ? n : n.parent_path();
}

// Missing folders are ignored. Duplicates are found by comparing path text, without resolving
// links, and the first spelling is the one kept.
void push_unique_dir(std::vector<fs::path>& dirs, const fs::path& candidate) {
  if (!is_dir(candidate)) return;
  auto same = [&](const fs::path& d) { return normal_dir(d) == normal_dir(candidate); };
  if (std::none_of(dirs.begin(), dirs.end(), same)) dirs.push_back(candidate);
}

}  // namespace

// Does not create the folder or check that it exists; callers handle that.
Result<fs::path> plugin_scope_root(std::string_view scope, const std::optional<std::string>& project_path) {
  if (scope == "personal") return shell::home_dir() / ".agents/plugins";
  if (scope == "project") {
    std::string trimmed = project_path ? trim_unicode(*project_path) : std::string();
    if (trimmed.empty()) return fail("Для плагина проекта нужно открыть проект");
    return fs::path(trimmed) / ".agents/plugins";
  }
  return fail("Неизвестная область плагина");
}

// A folder counts as a plugin if it has a manifest, ".mcp.json" or a skills folder. Manifests are
// tested for presence alone, so a broken one still makes its folder count.
std::optional<std::pair<std::string, fs::path>> plugin_folder_has_content(const fs::path& entry) {
  std::string name = name_text(entry);
  if (!plain_name(name) || !is_dir(entry)) return std::nullopt;
  for (const char* manifest : {".claude-plugin/plugin.json", ".codex-plugin/plugin.json", "plugin.json", ".mcp.json"})
    if (is_file(entry / manifest)) return std::pair{name, entry};
  if (is_dir(entry / "skills")) return std::pair{name, entry};
  return std::nullopt;
}

std::vector<PluginFolder> plugin_roots(const std::optional<std::string>& project_path) {
  std::vector<std::pair<std::string, fs::path>> roots;
  // Fails when no project is open, in which case the project scope is simply left out.
  if (auto project = plugin_scope_root("project", project_path)) roots.emplace_back("project", *project);
  // Dereferenced without a check because the "personal" branch has no failure path.
  roots.emplace_back("personal", *plugin_scope_root("personal", std::nullopt));
  std::vector<PluginFolder> out;
  for (const auto& [scope, root] : roots) {
    std::vector<std::pair<std::string, fs::path>> kept;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (auto hit = plugin_folder_has_content(it->path())) kept.push_back(std::move(*hit));
    // Directory order is unspecified, so without the sort it would be arbitrary which plugins fall
    // past the limit.
    std::stable_sort(kept.begin(), kept.end());
    for (auto& [name, path] : kept) {
      if (out.size() >= kMostPlugins) return out;
      out.push_back({name, scope, path});
    }
  }
  return out;
}

// Takes the first manifest that reads as a JSON object. A malformed ".claude-plugin/plugin.json"
// therefore falls through to the next candidate, and with none left the result is an empty object
// and the kind "folder".
std::pair<Json, std::string> plugin_manifest_kind(const fs::path& folder) {
  static const std::pair<const char*, const char*> kinds[] = {
      {".claude-plugin/plugin.json", "claude"}, {".codex-plugin/plugin.json", "codex"}, {"plugin.json", "plain"}};
  for (const auto& [file, kind] : kinds)
    if (auto j = read_json_file(folder / file); j && j->is_object()) return {*j, kind};
  return {Json::object(), "folder"};
}

// Lets a manifest give either one string or a list. Elements that are not strings are dropped, and
// null or another type gives an empty list.
std::vector<std::string> json_string_list(const Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_string()) out.push_back(value->get<std::string>());
  if (value->is_array())
    for (const auto& v : *value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Returns folders that contain skills, not the skills themselves.
std::vector<fs::path> plugin_manifest_skills(const fs::path& folder, const Json& manifest) {
  std::vector<fs::path> dirs;
  const Json* skills = manifest.is_object() && manifest.contains("skills") ? &manifest["skills"] : nullptr;
  for (const auto& text : json_string_list(skills)) {
    auto p = resolve_plugin_path(folder, text);
    if (!p) continue;
    if (is_file(*p / "SKILL.md")) {
      // The path names a skill directly, so its parent is the container. "skills/a" yields
      // "skills", which means the skill's siblings are picked up as well.
      fs::path parent = normal_dir(*p).parent_path();
      if (!parent.empty()) push_unique_dir(dirs, parent);
    } else {
      push_unique_dir(dirs, *p);
    }
  }
  // Tried last whatever the manifest says; it is dropped if missing or already in the list.
  push_unique_dir(dirs, folder / "skills");
  return dirs;
}

std::vector<SkillRoot> plugin_skill_dirs(const std::optional<std::string>& project_path) {
  std::vector<SkillRoot> out;
  for (const auto& p : plugin_roots(project_path)) {
    auto [manifest, kind] = plugin_manifest_kind(p.path);
    for (auto& dir : plugin_manifest_skills(p.path, manifest)) out.push_back({skill_scope_label(p), std::move(dir)});
  }
  return out;
}

std::vector<SkillRoot> plugin_command_dirs(const std::optional<std::string>& project_path) {
  std::vector<SkillRoot> out;
  for (const auto& p : plugin_roots(project_path))
    if (is_dir(p.path / "commands")) out.push_back({skill_scope_label(p), p.path / "commands"});
  return out;
}

// The command name comes from the file name: "deploy.md" becomes "deploy". The front matter
// supplies the description alone, and unreadable text leaves it to be parsed from an empty string.
std::optional<Json> plugin_command_entry(const fs::path& entry) {
  std::string name = name_text(entry);
  if (name.size() < 3 || !name.ends_with(".md")) return std::nullopt;
  std::string stem = name.substr(0, name.size() - 3);
  if (!plain_name(stem) || !is_file(entry)) return std::nullopt;
  auto text = read_whole(entry);
  std::string body = text && valid_utf8(*text) ? *text : std::string();
  SkillFrontMatter fm = parse_skill_front_matter(body);
  return Json{{"folder", stem}, {"name", stem}, {"description", fm.description.value_or("")}};
}

// Checks twice: first the text, for absolute paths and "..", then the resolved paths, which
// catches a link inside the plugin that points out of it.
std::optional<fs::path> resolve_plugin_path(const fs::path& folder, std::string_view relative) {
  std::string text = trim_unicode(relative);
  if (text.empty()) return std::nullopt;
  fs::path rel(text);
  if (rel.is_absolute()) return std::nullopt;
  std::size_t start = 0;
  // Backslashes separate parts on every platform, so "a\..\b" is refused as well.
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = text.size();
    if (text.substr(start, stop - start) == "..") return std::nullopt;
    start = stop + 1;
  }
  fs::path joined = folder / rel;
  std::error_code ec;
  // Resolving fails for a path that does not exist, so a returned path did exist at the time of
  // the check.
  fs::path cj = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  fs::path cf = fs::canonical(folder, ec);
  if (ec || !path_within(cj, cf)) return std::nullopt;
  // Returns the joined path, not the resolved one, so later link checks can still see links in it.
  return joined;
}

std::optional<Json> read_json_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  // The size is checked before reading, so a huge file is not loaded into memory.
  auto size = fs::file_size(path, ec);
  if (ec || size > kMostJsonBytes) return std::nullopt;
  auto text = read_whole(path);
  // The depth is checked on the raw text, ahead of the parser. Text with a byte order mark is
  // refused.
  if (!text || !valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF") || !check_json_depth(*text)) return std::nullopt;
  bool too_deep = false;
  Json j = Json::parse(
      *text,
      [&](int depth, Json::parse_event_t event, Json&) {
        // The outermost container has depth 0, so the flag is set by the 129th level of nesting.
        // Returning true keeps each value; the refusal comes after parsing.
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMostJsonDepth)
          too_deep = true;
        return true;
      },
      false);
  // With exceptions turned off, a syntax error shows up as a discarded value.
  if (j.is_discarded() || too_deep) return std::nullopt;
  return j;
}

// With root "/p", "${PLUGIN_ROOT}/bin ${KEY:-x} ${TOKEN}" becomes "/p/bin x ${TOKEN}" and "TOKEN"
// is added to needs. The environment is not consulted, so a default is used whenever one is given.
std::string plugin_root_vars(std::string_view text, std::string_view root, std::vector<std::string>& needs) {
  static const std::string_view roots[] = {"PLUGIN_ROOT", "CLAUDE_PLUGIN_ROOT", "CODEX_PLUGIN_ROOT",
                                           "VELQUIN_PLUGIN_ROOT"};
  std::string out;
  while (true) {
    std::size_t open = text.find("${");
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      // An opening without a closing brace is plain text and is copied as it stands.
      out += text.substr(open);
      return out;
    }
    std::string_view inside = text.substr(open + 2, close - open - 2);
    std::size_t sep = inside.find(":-");
    std::string_view name = sep == std::string_view::npos ? inside : inside.substr(0, sep);
    // Tested before the default, so "${PLUGIN_ROOT:-x}" gives the root and not "x".
    if (std::find(std::begin(roots), std::end(roots), name) != std::end(roots)) {
      out += root;
    } else if (sep != std::string_view::npos) {
      out += inside.substr(sep + 2);
    } else {
      // The reference stays in the text and its name is recorded once, however often it appears.
      if (std::find(needs.begin(), needs.end(), name) == needs.end()) needs.emplace_back(name);
      out += "${";
      out += name;
      out += "}";
    }
    // Moves past the closing brace, so text that was just inserted is not scanned again and the
    // loop ends.
    text.remove_prefix(close + 1);
  }
}

}  // namespace velquin::extensions
