#include <cstdlib>

#include "lib/shell/env/env.h"

namespace velquin::shell {

namespace {

// Folders whose whole tree belongs to the system: no project, no site lives there.
constexpr std::string_view kSystemTrees[] = {"/etc",     "/usr",     "/bin",      "/sbin",    "/lib",
                                             "/lib32",   "/lib64",   "/libx32",   "/boot",    "/dev",
                                             "/proc",    "/sys",     "/run",      "/snap",
                                             "/var/lib", "/var/log", "/var/cache", "/var/spool", "/var/mail",
                                             "/var/backups"};
// Folders that hold other people's or other programs' folders: their subfolders may be projects.
constexpr std::string_view kSharedParents[] = {"/home", "/tmp", "/var", "/var/tmp", "/opt", "/srv", "/mnt", "/media"};

bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

fs::path plain(fs::path p) {
  p = p.lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// The administrator's home: a system tree to everyone else, a home like any to the administrator.
bool inside_root_home(const fs::path& p) {
  static const fs::path kRootHome("/root");
  if (!within(p, kRootHome)) return false;
  const char* home = std::getenv("HOME");
  return !(home && plain(fs::path(home)) == kRootHome && p != kRootHome);
}

}  // namespace

bool is_system_folder(const fs::path& folder) {
  fs::path p = plain(folder);
  if (inside_root_home(p)) return true;
  for (std::string_view tree : kSystemTrees)
    if (within(p, fs::path(std::string(tree)))) return true;
  for (std::string_view parent : kSharedParents)
    if (p == fs::path(std::string(parent))) return true;
  return false;
}

bool holds_home_folder(const fs::path& folder) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  fs::path given = plain(fs::path(home));
  std::error_code ec;
  fs::path real = fs::canonical(given, ec);
  fs::path p = plain(folder);
  return within(given, p) || (!ec && within(real, p));
}

Status check_project_folder(const fs::path& folder) {
  fs::path p = plain(folder);
  if (!p.is_absolute() || !p.has_relative_path() || holds_home_folder(p) || is_system_folder(p))
    return fail(std::string(kProjectFolderRefused));
  return {};
}

}  // namespace velquin::shell
