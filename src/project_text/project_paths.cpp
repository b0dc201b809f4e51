/*
 * Turns an absolute path into the project's canonical folder, and relative paths into existing
 * entries beneath it. resolve_inside_project compares its result with the project component by
 * component, so it needs the project in canonical form, as require_project_folder returns it.
 */
#include "project_text/project_text.h"

namespace velquin::project_text {

namespace {

constexpr std::string_view kOutside = "путь вне папки проекта";

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : relative) {
    if (c == '/') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

}  // namespace

Result<fs::path> require_project_folder(std::string_view path) {
  fs::path folder{std::string(path)};
  if (!folder.is_absolute()) return fail("путь к проекту должен быть абсолютным");
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(canonical, ec)) return fail("папка проекта не найдена");
  return canonical;
}

Result<fs::path> resolve_inside_project(const fs::path& project, std::string_view relative) {
  if (fs::path(std::string(relative)).is_absolute()) return fail(std::string(kOutside));
  fs::path joined = project;
  for (const std::string& part : components(relative)) {
    // Refused wherever it occurs, even in a/../b, which would stay inside the project.
    if (part == "..") return fail(std::string(kOutside));
    if (part.empty() || part == ".") continue;
    joined /= part;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return fail("файл не найден: " + std::string(relative));
  // canonical has followed links by now, so a link in the project that leads out of it is caught
  // here; the check of the single parts cannot see it.
  if (!lies_under(canonical, project)) return fail(std::string(kOutside));
  return canonical;
}

}  // namespace velquin::project_text
