/*
 * Installs one skill from the local disk, given a folder, a SKILL.md file or a zip archive. The
 * input is first reduced to a folder to search, with archives unpacked into a temporary work
 * folder. That folder must contain exactly one skill, which is scanned against size limits, copied
 * to a staging folder inside the skills root and handed to validate_skill_folder. Both temporary
 * folders are removed on the way out, whether the install succeeded or not.
 */
#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

constexpr std::uintmax_t kMostZipBytes = 104857600;
// Archive tools' side folders and the record of where an installed skill came from.
constexpr std::string_view kNotCopied[] = {"__MACOSX", ".velquin-source.json"};

// Removes the folders when the scope ends, which covers the many early returns hidden in the
// VQ_TRY macros.
struct Cleanup {
  std::vector<fs::path> dirs;
  ~Cleanup() {
    for (const auto& d : dirs) remove_all_quietly(d);
  }
};

// One bad name refuses the whole archive. Trailing slashes, which mark folder entries, are
// stripped before the check, and blank names are skipped.
Status check_zip_listing(const std::vector<std::string>& names) {
  for (const auto& line : names) {
    std::string_view n = line;
    while (n.ends_with("/")) n.remove_suffix(1);
    if (is_safe_archive_path(n) || trim_unicode(line).empty()) continue;
    return fail(fmt::format("Архив содержит небезопасный путь: {}", line));
  }
  return {};
}

// The order matters: the names are checked before anything is unpacked, so a refused archive
// leaves no files behind.
Result<fs::path> unpack_zip(const fs::path& archive, const fs::path& work) {
  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  if (!ec && size > kMostZipBytes) return fail("Архив больше 100 МБ");
  auto names = VQ_TRY(list_archive(archive, archive_limits().most_entries, too_many_entries_text()));
  VQ_TRY_STATUS(check_zip_listing(names));
  fs::path unpacked = work / "unpacked";
  fs::create_directories(unpacked, ec);
  if (ec) return fail(ec.message());
  VQ_TRY_STATUS(unpack_archive(archive, unpacked, std::nullopt));
  return unpacked;
}

// The folder test comes first, so a folder named "x.zip" is searched as a folder. The suffixes are
// compared in lower case, so "SKILL.MD" and "A.ZIP" are accepted too.
Result<fs::path> search_folder(const fs::path& path, std::string_view text, const fs::path& work) {
  if (is_dir(path)) return path;
  std::string lowered = lower_unicode(text);
  if (lowered.ends_with("skill.md")) {
    if (!path.has_parent_path()) return fail("Нет папки у SKILL.md");
    return path.parent_path();
  }
  if (lowered.ends_with(".zip") || lowered.ends_with(".skill")) return unpack_zip(path, work);
  return fail("Нужна папка навыка, SKILL.md или архив .zip / .skill");
}

}  // namespace

Result<SkillRecord> install_skill_local(std::string_view path_text_in, std::string_view scope,
                                        const std::optional<std::string>& project_path, bool replace) {
  std::string text = trim_unicode(path_text_in);
  fs::path path(text);
  std::error_code ec;
  // A relative path is refused because its meaning would depend on the process's current folder.
  if (text.empty() || !path.is_absolute() || !fs::exists(fs::status(path, ec))) return fail("Файл или папка не найдены");
  fs::path root = VQ_TRY(skills_root(scope, project_path));
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("Не удалось создать папку навыков: {}", ec.message()));
  fs::path work = fs::temp_directory_path() / ("velquin-skill-local-" + unique_suffix());
  fs::create_directories(work, ec);
  if (ec) return fail(ec.message());
  fs::path staging = root / (".install-" + unique_suffix());
  // Set up before search_folder runs, since unpacking can fail halfway with files already in the
  // work folder.
  Cleanup cleanup{{staging, work}};
  fs::path start = VQ_TRY(search_folder(path, text, work));
  auto found = find_skill_dirs(start);
  if (found.empty()) return fail("Не найден файл SKILL.md");
  // With several skills there is no basis for picking one, so the user is asked to choose a
  // folder.
  if (found.size() > 1) return fail(fmt::format("Внутри {} навыков — выберите папку одного из них", found.size()));
  // Allows 5000 entries and 50 MB (52428800 / 1048576). Scanning the source before the copy means
  // an oversized skill is not written to staging.
  VQ_TRY_STATUS(scan_install_folder(found.front(), "навыка", 5000, 52428800));
  VQ_TRY_STATUS(copy_tree(found.front(), staging, kNotCopied));
  return validate_skill_folder(staging, root, scope, "local:" + text, "local", std::nullopt, replace);
}

}  // namespace velquin::extensions
