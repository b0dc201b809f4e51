// Agent skills and user plugins: the skill and plugin roots and their listings, reading skill
// files, describing plugins, and installing skills and plugins from GitHub, local folders,
// archives or text typed in the application. Installs are staged beside their target, scanned,
// marked with their source and renamed into place; what they replace goes to the trash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::extensions {

// ---------------------------------------------------------------------------------------------
// Settings: hosts that tests point at loopback stand-ins, and the limits of a run.

struct GitHubHosts {
  std::string web_host = "github.com";
  // Scheme and host of the archive and raw-content hosts, without a final "/".
  std::string archive_base = "https://codeload.github.com";
  std::string raw_base = "https://raw.githubusercontent.com";
};
// VELQUIN_GITHUB_ARCHIVE_URL and VELQUIN_GITHUB_RAW_URL override the two download bases.
GitHubHosts github_hosts();

// ---------------------------------------------------------------------------------------------
// Skill roots, front matter and listing

struct SkillRoot {
  std::string scope;
  fs::path dir;
};

struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

struct SkillListEntry {
  std::string id, name, description, scope, kind;
};

Result<fs::path> skills_root(std::string_view scope, const std::optional<std::string>& project_path);
std::vector<SkillRoot> skill_roots(const std::optional<std::string>& project_path);
SkillFrontMatter parse_skill_front_matter(std::string_view text);
std::vector<SkillListEntry> list_skills(const std::optional<std::string>& project_path);
Json serialize_skill_list_entry(const SkillListEntry& entry);

// Skill reading
Result<std::string> read_skill(std::string_view id, const std::optional<std::string>& project_path);
Result<fs::path> resolve_skill_dir(std::string_view id, const std::optional<std::string>& project_path);
Result<Json> list_skill_files(std::string_view id, const std::optional<std::string>& project_path);
Result<Json> read_skill_file(std::string_view id, std::string_view path,
                             const std::optional<std::string>& project_path);

// ---------------------------------------------------------------------------------------------
// Plugin roots, helpers and description

struct PluginFolder {
  std::string name;
  std::string scope;
  fs::path path;
};

Result<fs::path> plugin_scope_root(std::string_view scope, const std::optional<std::string>& project_path);
std::vector<PluginFolder> plugin_roots(const std::optional<std::string>& project_path);
// The manifest object and its kind: "claude", "codex", "plain" or "folder".
std::pair<Json, std::string> plugin_manifest_kind(const fs::path& folder);
std::vector<std::string> json_string_list(const Json* value);
std::vector<fs::path> plugin_manifest_skills(const fs::path& folder, const Json& manifest);
std::vector<SkillRoot> plugin_skill_dirs(const std::optional<std::string>& project_path);
std::vector<SkillRoot> plugin_command_dirs(const std::optional<std::string>& project_path);
std::optional<std::pair<std::string, fs::path>> plugin_folder_has_content(const fs::path& entry);
std::optional<Json> plugin_command_entry(const fs::path& entry);

std::optional<fs::path> resolve_plugin_path(const fs::path& folder, std::string_view relative);
std::optional<Json> read_json_file(const fs::path& path);
std::string plugin_root_vars(std::string_view text, std::string_view root, std::vector<std::string>& needs);
Json plugin_mcp_servers(const fs::path& folder, std::string_view root, const Json& manifest);
Json describe_plugin(std::string_view scope, std::string_view folder, const fs::path& path);

// ---------------------------------------------------------------------------------------------
// Install staging, source marker and trash

Status scan_install_folder(const fs::path& folder, std::string_view label, std::uint64_t most_entries,
                           std::uint64_t most_bytes);
std::string folder_id_from_name(std::string_view name);
Status write_source_marker(const fs::path& folder, std::string_view source, std::string_view ref,
                           const std::optional<std::string>& commit);
Status move_to_trash(const fs::path& path);
// Process id, "-", nanoseconds since 1970; fresh for every name.
std::string unique_suffix();

// ---------------------------------------------------------------------------------------------
// GitHub sources and repository archives

struct GitHubSource {
  std::string owner, repo;
  std::optional<std::string> ref, path;
};

Result<GitHubSource> parse_github_source(std::string_view text);
std::string github_source_label(const GitHubSource& source);
std::optional<std::string> commit_from_top_folder(std::string_view name);
// The commit a repository archive names in its pax global header ("comment=<40 hex>"), as git
// writes it; an archive of a branch names it nowhere else.
std::optional<std::string> archive_commit(const fs::path& archive);
// The commit of a downloaded repository: from its top folder's name, else from the archive in
// the download folder.
std::optional<std::string> downloaded_commit(const fs::path& work_dir, std::string_view top);
bool is_safe_archive_path(std::string_view name);
// Downloads the archive of `ref` into work_dir, checks its listing and unpacks it (or only the
// source's path) into extract_dir; the name of the archive's top folder.
Result<std::string> download_github_tarball(const GitHubSource& source, std::string_view ref, const fs::path& work_dir,
                                            const fs::path& extract_dir);

// Archive reading (gzip tar or zip, told apart by content).
struct ArchiveLimits {
  std::chrono::milliseconds time_limit{90000};
  // Unpacked bytes in all; a small archive may expand without bound otherwise.
  std::uint64_t most_unpacked_bytes = 1024ull * 1024 * 1024;
  // Named entries in all: empty entries cost the archive almost nothing and the disk one file each.
  std::uint64_t most_entries = 200000;
};
ArchiveLimits& archive_limits();
// "В архиве больше {most_entries} файлов и папок".
std::string too_many_entries_text();
// Entry names, in archive order (folders with their final "/"); more than `most_names` of them
// fail with `too_many`, before the rest is read.
Result<std::vector<std::string>> list_archive(const fs::path& archive, std::uint64_t most_names,
                                              std::string_view too_many);
// Unpacks every entry, or only those at or below `only`, into `dir`; at most
// `archive_limits().most_entries` entries are read.
Status unpack_archive(const fs::path& archive, const fs::path& dir, const std::optional<std::string>& only);

// ---------------------------------------------------------------------------------------------
// Skill installation, authoring and removal

struct SkillRecord {
  std::string id, name, description, scope, folder, source, ref;
  std::optional<std::string> commit;
};
Json skill_record_json(const SkillRecord& record);

Result<SkillRecord> validate_skill_folder(const fs::path& folder, const fs::path& root, std::string_view scope,
                                          std::string_view source, std::string_view ref,
                                          const std::optional<std::string>& commit, bool replace);
std::vector<fs::path> find_skill_dirs(const fs::path& start);
Result<SkillRecord> install_skill_github(std::string_view source, std::string_view scope,
                                         const std::optional<std::string>& project_path, bool replace);
Result<SkillRecord> install_skill_local(std::string_view path, std::string_view scope,
                                        const std::optional<std::string>& project_path, bool replace);
std::string yaml_scalar(std::string_view value);
Result<SkillRecord> create_skill(std::string_view name, std::string_view description, std::string_view body,
                                 std::string_view scope, const std::optional<std::string>& project_path,
                                 bool replace);
Status remove_skill(std::string_view id, const std::optional<std::string>& project_path);
Json list_installed_skill_sources(const std::optional<std::string>& project_path);

// ---------------------------------------------------------------------------------------------
// Plugin installation, listing, removal and the marketplace catalogue

struct InstallSpec {
  std::string source, name;
  std::optional<Json> manifest;
  std::vector<std::string> skills;
  std::optional<std::string> marketplace;
};
// The reader's text on failure ("missing field `source`", "invalid length 1, expected ...").
Result<InstallSpec> read_install_spec(const Json& value);
Result<Json> install_plugin(const InstallSpec& spec, std::string_view scope,
                            const std::optional<std::string>& project_path, bool replace);
Json list_plugins(const std::optional<std::string>& project_path);
Status remove_plugin(std::string_view id, const std::optional<std::string>& project_path);
Result<Json> fetch_marketplace_catalog(std::string_view repo);

// The skill and plugin commands.
void register_extensions_commands(commands::CommandTable& table);

}  // namespace velquin::extensions
