/*
 * Installs a skill from GitHub and holds the last stage shared by every new skill. The archive is
 * unpacked into a staging folder below the skills root, one folder with SKILL.md is picked from
 * it, and validate_skill_folder checks it, sets aside an old copy, writes the source marker and
 * renames it into place. Checks come before changes, so a refused skill leaves the installed one
 * alone. Temporary folders are removed when the call ends, whether or not it succeeded.
 */
#include <algorithm>

#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::uint64_t kSkillEntries = 5000;
// Equals 50 * 1024 * 1024 bytes; both limits are passed to scan_install_folder.
constexpr std::uint64_t kSkillBytes = 52428800;

Status create_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("Не удалось создать папку навыков: {}", ec.message()));
  return {};
}

// Removes the named folders at the end of a call, whatever its outcome.
struct Cleanup {
  std::vector<fs::path> dirs;
  ~Cleanup() {
    for (const auto& d : dirs) remove_all_quietly(d);
  }
};

// The folder found or named in the unpacked repository below `staging`; never a link, since the
// marker is written into it and it is renamed into the skills root.
Result<fs::path> pick_skill_folder(const fs::path& staging, const fs::path& repo, const GitHubSource& src) {
  // An explicit path is taken as given, without a search; only its own SKILL.md counts.
  if (src.path) {
    fs::path folder = repo / *src.path;
    VQ_TRY_STATUS(refuse_linked_folder(staging, folder, "навыка"));
    if (!is_file(folder / "SKILL.md")) return fail(fmt::format("По пути «{}» нет файла SKILL.md", *src.path));
    return folder;
  }
  VQ_TRY_STATUS(refuse_linked_folder(staging, repo, "навыка"));
  auto found = find_skill_dirs(repo);
  if (found.empty()) return fail("В репозитории не найден файл SKILL.md");
  if (found.size() == 1) return found.front();
  std::string list;
  // The message names at most six folders but gives the full count: with eight found it says 8 and
  // lists the first six in sorted order.
  for (std::size_t i = 0; i < found.size() && i < 6; ++i)
    list += (i ? ", " : "") + path_text(found[i].lexically_relative(repo));
  return fail(fmt::format("В репозитории несколько навыков ({}): {}. Укажите путь вида owner/repo/tree/main/<папка>",
                          found.size(), list));
}

}  // namespace

Json skill_record_json(const SkillRecord& r) {
  // A missing commit becomes JSON null rather than being left out, so the key is present in each
  // record.
  return Json{{"id", r.id},         {"name", r.name},     {"description", r.description},
              {"scope", r.scope},   {"folder", r.folder}, {"source", r.source},
              {"ref", r.ref},       {"commit", r.commit ? Json(*r.commit) : Json(nullptr)}};
}

// The caller's folder must be on the same file system as root, since it is moved by rename; both
// callers stage below root for this. On success the folder no longer exists under its old path.
Result<SkillRecord> validate_skill_folder(const fs::path& folder, const fs::path& root, std::string_view scope,
                                          std::string_view source, std::string_view ref,
                                          const std::optional<std::string>& commit, bool replace) {
  if (!is_file(folder / "SKILL.md")) return fail("В репозитории не найден файл SKILL.md");
  auto text = read_whole(folder / "SKILL.md");
  if (!text || !valid_utf8(*text)) return fail("SKILL.md не читается как текст UTF-8");
  SkillFrontMatter fm = parse_skill_front_matter(*text);
  if (!fm.name) return fail("В SKILL.md нет поля name в заголовке (--- … ---)");
  if (!fm.description) return fail("В SKILL.md нет поля description в заголовке (--- … ---)");
  // The installed folder is named after the name field, not after the folder in the repository,
  // and the same id forms the second half of the record's id.
  std::string id = folder_id_from_name(*fm.name);
  if (id.empty()) return fail("Из имени навыка не получилось имя папки: нужны латинские буквы или цифры");
  VQ_TRY_STATUS(scan_install_folder(folder, "навыка", kSkillEntries, kSkillBytes));
  VQ_TRY_STATUS(create_root(root));
  fs::path target = root / id;
  if (exists_or_link(target)) {
    if (!replace) return fail(fmt::format("Навык «{}» уже установлен", id));
    // The old copy has to leave first, because a directory cannot be renamed over one that has
    // content. It goes to the trash only after the new skill has passed its checks.
    VQ_TRY_STATUS(move_to_trash(target));
  }
  // Written before the rename, so the skill appears in the root with its marker already inside.
  VQ_TRY_STATUS(write_source_marker(folder, source, ref, commit));
  std::error_code ec;
  fs::rename(folder, target, ec);
  if (ec) return fail(fmt::format("Не удалось установить навык: {}", ec.message()));
  return SkillRecord{std::string(scope) + ":" + id, *fm.name, *fm.description, std::string(scope), id,
                     std::string(source), std::string(ref), commit};
}

// Searches with an explicit stack, at most three levels below start: a/b/c/SKILL.md is found,
// a/b/c/d/SKILL.md is not. A folder that has SKILL.md is not searched further, so one at the top
// hides those beneath it.
std::vector<fs::path> find_skill_dirs(const fs::path& start) {
  std::vector<std::pair<fs::path, int>> work{{start, 0}};
  std::vector<fs::path> found;
  while (!work.empty()) {
    // This copies the entry; a reference would dangle after pop_back.
    auto [dir, depth] = work.back();
    work.pop_back();
    if (is_file(dir / "SKILL.md")) {
      found.push_back(dir);
      continue;
    }
    if (depth > 2) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      // Does not follow links, so a linked folder is skipped and cannot lead outside or in
      // circles.
      auto st = it->symlink_status(tec);
      if (tec || !fs::is_directory(st) || name_text(it->path()).starts_with(".")) continue;
      work.emplace_back(it->path(), depth + 1);
    }
  }
  // Directory order is unspecified; sorting makes the result and the error text repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

Result<SkillRecord> install_skill_github(std::string_view source, std::string_view scope,
                                         const std::optional<std::string>& project_path, bool replace) {
  GitHubSource src = VQ_TRY(parse_github_source(source));
  fs::path root = VQ_TRY(skills_root(scope, project_path));
  VQ_TRY_STATUS(create_root(root));
  std::string ref = src.ref.value_or("HEAD");
  fs::path download = fs::temp_directory_path() / ("velquin-skill-dl-" + unique_suffix());
  std::error_code ec;
  fs::create_directories(download, ec);
  if (ec) return fail(ec.message());
  fs::path staging = root / (".install-" + unique_suffix());
  // Set up before the download so that a partial archive or half-unpacked tree is removed too.
  // After success the picked folder has already been moved out of staging, and only the leftovers
  // go.
  Cleanup cleanup{{staging, download}};
  std::string top = VQ_TRY(download_github_tarball(src, ref, download, staging));
  fs::path folder = VQ_TRY(pick_skill_folder(staging, staging / top, src));
  return validate_skill_folder(folder, root, scope, github_source_label(src), ref, downloaded_commit(download, top), replace);
}

}  // namespace velquin::extensions
