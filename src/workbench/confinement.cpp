/*
 * Turns folder and file names received as text into paths inside a project. The root is made
 * canonical first, since the containment checks compare components and would be misled by links in
 * it. Existing files are resolved in full and then checked; for new ones the parent folders are
 * opened or created step by step, with a check at each. The last part picks the default place for
 * projects from the desktop's settings.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/shell/env/env.h"
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

std::string error_to_string(int err) { return os_error(err); }
std::string error_to_string(const std::error_code& ec) { return os_error(ec); }

Result<fs::path> check_project_root(std::string_view folder) {
  fs::path path{std::string(folder)};
  if (!path.is_absolute()) return fail("путь к проекту должен быть абсолютным");
  std::error_code ec;
  // A missing path, a plain file and a failed lookup all give false here and share one message.
  if (!fs::is_directory(path, ec)) return fail("папка проекта не найдена");
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(os_error(ec));
  return resolved;
}

// The file must exist, because canonical fails on a missing name. Links are followed and may lead
// anywhere inside the root.
Result<fs::path> resolve_project_file(const fs::path& root, std::string_view relative) {
  // Must come before the join: appending an absolute path with "/" would discard the base
  // altogether.
  if (!relative_names(relative)) return fail(std::string(kOutside));
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return fail(os_error(ec));
  fs::path resolved = fs::canonical(base / std::string(relative), ec);
  if (ec) return fail(os_error(ec));
  if (!lies_inside(resolved, base)) return fail(std::string(kOutside));
  return resolved;
}

namespace {

// Opens (creating when missing) each folder of `names` below the root, checking every step.
Result<UniqueFd> make_folders_in(const fs::path& root, const std::vector<std::string>& names) {
  UniqueFd dir = VQ_TRY(open_dir_in(root, root));
  for (const auto& name : names) {
    // Links are followed here, unlike in open_dir_in, so a link to another folder of the project
    // works; the real path is checked right after.
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means the folder appeared between the two calls, which is as good as having made
      // it; the second openat decides whether it is usable.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
      fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return fail(os_error(errno));
    UniqueFd next(fd);
    auto real = VQ_TRY(fd_path(next.get()));
    // The checks precede the next step, so nothing is created below a folder that lies outside the
    // root or within .git.
    if (!lies_inside(real, root)) return fail(std::string(kOutside));
    VQ_TRY_STATUS(refuse_git_dir(real));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

// Creates the missing parent folders as a side effect, but not the last name: for "a/b/c.txt" it
// makes "a" and "a/b". The returned path may name a file that does not exist yet.
Result<fs::path> resolve_new_project_file(const fs::path& root, std::string_view relative) {
  auto names = relative_names(relative);
  if (!names) return fail(std::string(kOutside));
  if (names->empty()) return fail("не указано имя файла");
  // Refused before any folder is made; the later checks catch a .git reached through a link.
  if (std::find(names->begin(), names->end(), ".git") != names->end()) return fail(std::string(kInsideGit));
  std::string name = names->back();
  names->pop_back();
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return fail(os_error(ec));
  UniqueFd parent_fd = VQ_TRY(make_folders_in(base, *names));
  fs::path parent = VQ_TRY(fd_path(parent_fd.get()));
  struct stat st {};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    // A dangling link makes canonical fail and is refused. For a good link the path returned still
    // names the link, not its target.
    fs::path target = fs::canonical(parent / name, ec);
    if (ec || !lies_inside(target, base)) return fail(std::string(kOutside));
    VQ_TRY_STATUS(refuse_git_dir(target));
  }
  VQ_TRY_STATUS(refuse_git_dir(parent / name));
  return parent / name;
}

// A check of the text alone, without touching the disk; blank text is refused along with absolute
// paths and "..".
Status check_relative_path(std::string_view relative) {
  if (is_blank_unicode(relative)) return fail("неверный путь файла");
  if (!relative_names(relative)) return fail("неверный путь файла");
  return {};
}

namespace {

// The desktop's documents folder as user-dirs.dirs names it ("$HOME/…" or absolute).
std::optional<fs::path> named_documents_dir(const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path dirs = (config && *config ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  auto text = read_file(dirs);
  // An unreadable file becomes empty text, so the loop is skipped and the caller moves on to its
  // next candidate.
  for (std::string_view rest = text ? std::string_view(*text) : std::string_view(); !rest.empty();) {
    std::size_t lf = rest.find('\n');
    std::string line = trim(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    // A line that is just the key also ends with a quote, its opening one; the size test rejects
    // it and keeps the length computed next from going below zero.
    if (!line.starts_with(key) || !line.ends_with('"') || line.size() <= key.size()) continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // Skips the six characters of "$HOME/", so "$HOME/Docs" becomes Docs under home. A bare
    // "$HOME" has five, hence the min.
    if (value.starts_with("$HOME")) return home / value.substr(std::min<std::size_t>(value.size(), 6));
    if (value.starts_with("/")) return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> default_projects_dir() {
  fs::path home = shell::home_dir();
  std::error_code ec;
  fs::path base = home;
  // The configured folder is preferred, then "Documents"; if neither is an existing directory,
  // base stays the home folder.
  for (auto candidate : {named_documents_dir(home), std::optional<fs::path>(home / "Documents")}) {
    if (candidate && fs::is_directory(*candidate, ec)) {
      base = *candidate;
      break;
    }
  }
  fs::path target = base / "Velquin";
  fs::create_directories(target, ec);
  if (ec) return fail(os_error(ec));
  return path_text(target);
}

}  // namespace velquin::workbench
