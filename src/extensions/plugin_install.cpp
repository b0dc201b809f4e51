/*
 * Installs a plugin from GitHub, driven by a spec that read_install_spec takes from JSON. The
 * tarball is unpacked into a staging folder inside the plugin root, and there the plugin is either
 * accepted as a whole folder or assembled from the listed skills. It is then scanned and marked
 * with its origin, an older copy goes to the trash, and the result is renamed into place. The old
 * copy is not touched until those earlier steps have passed.
 */
#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::uint64_t kPluginEntries = 10000;
// 100 MB: 104857600 / 1048576.
constexpr std::uint64_t kPluginBytes = 104857600;

std::unexpected<Error> type_error(const Json& found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", commands::found_words(found), expected));
}

// Reads one member for both the object and the array form of the spec. Unknown keys are ignored.
// Null means absent for "manifest" and "marketplace", but is a type error for "source", "name" and
// "skills".
Status read_member(InstallSpec& spec, std::string_view key, const Json& v, bool& has_source, bool& has_name) {
  if (key == "source" || key == "name") {
    if (!v.is_string()) return type_error(v, "a string");
    (key == "source" ? spec.source : spec.name) = v.get<std::string>();
    (key == "source" ? has_source : has_name) = true;
  } else if (key == "manifest") {
    if (!v.is_null()) spec.manifest = v;
  } else if (key == "skills") {
    if (!v.is_array()) return type_error(v, "a sequence");
    for (const auto& s : v) {
      if (!s.is_string()) return type_error(s, "a string");
      spec.skills.push_back(s.get<std::string>());
    }
  } else if (key == "marketplace") {
    if (v.is_string()) spec.marketplace = v.get<std::string>();
    else if (!v.is_null()) return type_error(v, "a string");
  }
  return {};
}

// Overwrites an existing plugin.json. The link check comes first because a linked ".claude-plugin"
// would send the write to another folder.
Status write_manifest(const fs::path& folder, const Json& manifest) {
  fs::path dir = folder / ".claude-plugin";
  VQ_TRY_STATUS(refuse_linked_folder(folder, dir, "плагина"));
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directory(dir, ec);
  if (ec) return fail(ec.message());
  return write_tree_file(dir / "plugin.json", pretty_json(manifest));
}

std::size_t array_size(const Json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_array() ? it->size() : 0;
}

// Decides whether a downloaded folder is worth installing by describing it and counting what it
// offers.
Status accept_folder_plugin(const fs::path& source, const InstallSpec& spec) {
  if (!is_dir(source)) return fail("В источнике нет папки плагина");
  bool own = is_file(source / ".claude-plugin/plugin.json") || is_file(source / ".codex-plugin/plugin.json") ||
             is_file(source / "plugin.json");
  // A manifest shipped with the plugin wins over the one in the spec. The spec's manifest has to
  // be on disk before the trial below, because it may name the skills or servers that get counted.
  if (spec.manifest && !own) VQ_TRY_STATUS(write_manifest(source, *spec.manifest));
  // The scope and folder name are placeholders; the counts and the ignored list are all that is
  // read from the result.
  Json trial = describe_plugin("personal", "check", source);
  // One item of one kind is enough. A server marked unsupported counts too, since the length of
  // the list is what is measured.
  if (array_size(trial, "skills") + array_size(trial, "commands") + array_size(trial, "mcpServers") > 0) return {};
  std::string parts;
  if (auto it = trial.find("ignored"); it != trial.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) parts += (parts.empty() ? "" : ", ") + p.get<std::string>();
  // When only ignored parts were found they are named, so the user can tell an unsupported plugin
  // from a wrong folder.
  if (!parts.empty())
    return fail(fmt::format("В плагине нет навыков, команд и MCP-серверов — только {}; Velquin их пока не выполняет", parts));
  return fail("В этой папке нет плагина: ни навыков (skills/), ни команд (commands/), ни MCP-серверов (.mcp.json)");
}

// Builds a new plugin from the listed skills alone; other content of the source is not copied.
// Each path must stay inside the source and contain SKILL.md, and the first that fails stops the
// install.
Result<fs::path> assemble_plugin(const fs::path& source, const fs::path& staging, const InstallSpec& spec) {
  fs::path assembled = staging / "assembled";
  std::error_code ec;
  fs::create_directories(assembled / "skills", ec);
  if (ec) return fail(ec.message());
  for (const auto& text : spec.skills) {
    auto folder = resolve_plugin_path(source, text);
    if (!folder) return fail(fmt::format("Путь навыка «{}» выходит за пределы источника", text));
    VQ_TRY_STATUS(refuse_linked_folder(source, *folder, "навыка"));
    if (!is_file(*folder / "SKILL.md")) return fail(fmt::format("По пути «{}» нет SKILL.md", text));
    // Handles a trailing slash: "skills/foo/" has no file name, so the parent, "skills/foo",
    // supplies the name "foo".
    fs::path n = folder->lexically_normal();
    if (!n.has_filename()) n = n.parent_path();
    VQ_TRY_STATUS(copy_tree(*folder, assembled / "skills" / name_text(n)));
  }
  VQ_TRY_STATUS(write_manifest(assembled, spec.manifest.value_or(Json{{"name", spec.name}})));
  return assembled;
}

// Has to run after write_source_marker, because it adds keys to that file. Without a marketplace
// or a readable marker it does nothing and still reports success.
Status record_marketplace(const fs::path& folder, const InstallSpec& spec) {
  if (!spec.marketplace) return {};
  auto marker = read_json_file(folder / ".velquin-source.json");
  if (!marker || !marker->is_object()) return {};
  (*marker)["marketplace"] = *spec.marketplace;
  (*marker)["name"] = spec.name;
  return write_tree_file(folder / ".velquin-source.json", pretty_json(*marker));
}

// Removes the staging and download folders on each way out of install_plugin. After a successful
// install the plugin has already been renamed out of staging, so only leftovers go.
struct Cleanup {
  std::vector<fs::path> dirs;
  ~Cleanup() {
    for (const auto& d : dirs) remove_all_quietly(d);
  }
};

}  // namespace

// Accepts an object or a positional array. ["o/r", "x", null, ["skills/a"]] gives source "o/r",
// name "x", no manifest, one skill and no marketplace.
Result<InstallSpec> read_install_spec(const Json& value) {
  InstallSpec spec;
  bool has_source = false, has_name = false;
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) VQ_TRY_STATUS(read_member(spec, key, v, has_source, has_name));
    if (!has_source) return fail("missing field `source`");
    if (!has_name) return fail("missing field `name`");
    return spec;
  }
  if (!value.is_array()) return type_error(value, "struct InstallSpec");
  // Two elements suffice because source and name come first. Both must be strings, so the presence
  // flags need no check in this form.
  if (value.size() < 2) return fail(fmt::format("invalid length {}, expected struct InstallSpec with 5 elements", value.size()));
  if (value.size() > 5) return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  static const char* order[] = {"source", "name", "manifest", "skills", "marketplace"};
  for (std::size_t i = 0; i < value.size(); ++i) VQ_TRY_STATUS(read_member(spec, order[i], value[i], has_source, has_name));
  return spec;
}

Result<Json> install_plugin(const InstallSpec& spec, std::string_view scope,
                            const std::optional<std::string>& project_path, bool replace) {
  GitHubSource src = VQ_TRY(parse_github_source(spec.source));
  // The folder is named from the spec's name, not the repository's, and a name that yields no
  // usable characters is refused.
  std::string id = folder_id_from_name(spec.name);
  if (id.empty()) return fail("Из имени плагина не получилось имя папки");
  fs::path root = VQ_TRY(plugin_scope_root(scope, project_path));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("Не удалось создать папку плагинов: {}", ec.message()));
  fs::path target = root / id;
  // Tested before the download, so a plugin that is already there is refused without network
  // traffic.
  if (exists_or_link(target) && !replace) return fail(fmt::format("Плагин «{}» уже установлен", id));
  std::string ref = src.ref.value_or("HEAD");
  fs::path download = fs::temp_directory_path() / ("velquin-plugin-dl-" + unique_suffix());
  fs::create_directories(download, ec);
  if (ec) return fail(ec.message());
  // Inside the plugin root, so the final rename stays on one filesystem and moves the folder in a
  // single step.
  fs::path staging = root / (".install-" + unique_suffix());
  Cleanup cleanup{{staging, download}};
  std::string top = VQ_TRY(download_github_tarball(src, ref, download, staging));
  fs::path source = staging / top;
  if (src.path) source /= *src.path;
  VQ_TRY_STATUS(refuse_linked_folder(staging, source, "плагина"));
  fs::path plugin = source;
  // An empty skills list means the folder itself is the plugin; otherwise a new folder is put
  // together inside staging.
  if (spec.skills.empty()) VQ_TRY_STATUS(accept_folder_plugin(source, spec));
  else plugin = VQ_TRY(assemble_plugin(source, staging, spec));
  // Runs on the final content, after any assembly and before the old version is moved away.
  VQ_TRY_STATUS(scan_install_folder(plugin, "плагина", kPluginEntries, kPluginBytes));
  VQ_TRY_STATUS(write_source_marker(plugin, github_source_label(src), ref, downloaded_commit(download, top)));
  VQ_TRY_STATUS(record_marketplace(plugin, spec));
  // Looks again rather than reusing the earlier answer, since the download may have taken a while.
  if (exists_or_link(target)) VQ_TRY_STATUS(move_to_trash(target));
  fs::rename(plugin, target, ec);
  if (ec) return fail(fmt::format("Не удалось установить плагин: {}", ec.message()));
  // Described from its final place, so the path and the expanded plugin root variables point there
  // and not into staging.
  return describe_plugin(scope == "project" ? "project" : "personal", id, target);
}

}  // namespace velquin::extensions
