/*
 * Builds the JSON description of one plugin folder: its manifest fields, skills, commands, MCP
 * servers, ignored parts and origin. describe_plugin reads the manifest and source marker once and
 * passes them to small helpers. Missing or wrongly typed fields turn into null, an empty string or
 * the folder name, so a poor manifest still yields a description. The installer runs it too, on a
 * downloaded folder, to see whether the folder holds something usable.
 */
#include <algorithm>

#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

// Directory order is unspecified, so entries are sorted by name to keep the output stable. A
// folder that cannot be opened gives an empty list and sets listed to false.
std::vector<fs::path> sorted_entries(const fs::path& dir, bool& listed) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  listed = !ec;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const fs::path& a, const fs::path& b) { return name_text(a) < name_text(b); });
  return entries;
}

Json string_or_null(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() ? *it : Json(nullptr);
}

// "name" is tried when "displayName" is absent, not when it has the wrong type: a numeric
// "displayName" leads straight to the folder name.
std::string display_name(const Json& manifest, std::string_view folder) {
  auto it = manifest.find("displayName");
  if (it == manifest.end()) it = manifest.find("name");
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string(folder);
}

// Accepts both "author": "Ann" and "author": {"name": "Ann"}; both give "Ann".
Json author_of(const Json& manifest) {
  auto it = manifest.find("author");
  if (it == manifest.end()) return nullptr;
  if (it->is_string()) return *it;
  if (it->is_object()) return string_or_null(*it, "name");
  return nullptr;
}

// Names the parts that are present but not used, as texts for the user. A missing agents folder
// sets ec, so the loop does not run and the count stays 0.
Json ignored_parts(const fs::path& folder, const Json& manifest) {
  Json ignored = Json::array();
  std::size_t agents = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "agents", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = name_text(it->path());
    // Hidden files are left out: with "a.md" and ".b.md" the count is 1.
    if (name.size() >= 3 && !name.starts_with(".") && name.ends_with(".md")) ++agents;
  }
  if (agents > 0) ignored.push_back(fmt::format("агенты: {}", agents));
  if (is_dir(folder / "hooks") || manifest.contains("hooks")) ignored.push_back("хуки");
  if (manifest.contains("lspServers") || is_file(folder / ".lsp.json")) ignored.push_back("LSP-серверы");
  return ignored;
}

// Each container is a folder whose direct children may be skills; a child without SKILL.md is
// passed over.
Json skill_entries(const std::vector<fs::path>& containers) {
  Json skills = Json::array();
  for (const auto& container : containers) {
    bool listed = false;
    for (const auto& entry : sorted_entries(container, listed)) {
      std::string name = name_text(entry);
      if (!plain_name(name) || !is_file(entry / "SKILL.md")) continue;
      auto text = read_whole(entry / "SKILL.md");
      // Text that is unreadable or not UTF-8 is replaced by an empty string, so the skill stays in
      // the list and does not fail the whole description.
      SkillFrontMatter fm = parse_skill_front_matter(text && valid_utf8(*text) ? *text : std::string());
      skills.push_back({{"folder", name}, {"name", fm.name.value_or(name)}, {"description", fm.description.value_or("")}});
    }
  }
  return skills;
}

Json command_entries(const fs::path& folder) {
  bool listed = false;
  std::vector<Json> entries;
  for (const auto& entry : sorted_entries(folder / "commands", listed))
    if (auto e = plugin_command_entry(entry)) entries.push_back(std::move(*e));
  // A second sort is needed because the ".md" suffix changes the order. As files, "a-b.md" comes
  // before "a.md" since '-' sorts below '.', but as names "a" comes before "a-b".
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["folder"].get<std::string>() < b["folder"].get<std::string>();
  });
  return Json(entries);
}

// Copies the value whatever its type; a missing marker, a marker that is not an object and an
// absent key all give null.
Json marker_member(const std::optional<Json>& marker, const char* key) {
  if (!marker || !marker->is_object()) return nullptr;
  auto it = marker->find(key);
  return it != marker->end() ? *it : Json(nullptr);
}

}  // namespace

Json describe_plugin(std::string_view scope, std::string_view folder, const fs::path& path) {
  auto [manifest, kind] = plugin_manifest_kind(path);
  auto containers = plugin_manifest_skills(path, manifest);
  auto marker = read_json_file(path / ".velquin-source.json");
  std::error_code ec;
  // The resolved path is what replaces the plugin root variables in the MCP server settings; if
  // resolving fails, the path is used as given.
  fs::path canonical = fs::canonical(path, ec);
  std::string root = path_text(ec ? path : canonical);
  std::string name(folder);
  Json info;
  info["id"] = std::string(scope) + ":" + name;
  info["folder"] = name;
  info["scope"] = std::string(scope);
  // Must match skill_scope_label in plugin_roots.cpp, which labels the same plugin's skill and
  // command folders, for example "project-plugin.foo".
  info["skillScope"] = (scope == "project" ? "project-plugin." : "plugin.") + name;
  info["format"] = kind;
  info["name"] = display_name(manifest, folder);
  auto desc = manifest.find("description");
  info["description"] = desc != manifest.end() && desc->is_string() ? *desc : Json("");
  info["version"] = string_or_null(manifest, "version");
  info["author"] = author_of(manifest);
  info["homepage"] = string_or_null(manifest, "homepage");
  info["path"] = root;
  info["skills"] = skill_entries(containers);
  info["commands"] = command_entries(path);
  info["mcpServers"] = plugin_mcp_servers(path, root, manifest);
  info["ignored"] = ignored_parts(path, manifest);
  info["source"] = marker_member(marker, "source");
  // Stays null unless the install named a marketplace, since record_marketplace adds this key to
  // the marker.
  info["marketplace"] = marker_member(marker, "marketplace");
  return info;
}

}  // namespace velquin::extensions
