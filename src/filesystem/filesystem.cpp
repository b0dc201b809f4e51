/*
 * Creates a folder at an absolute path for the application's main local window and returns its
 * resolved path. The caller is checked first, then the text of the path, and only then is the disk
 * touched. A folder that already exists counts as success, with created set to false.
 */
#include "filesystem/filesystem.h"

#include <sys/stat.h>

#include <cerrno>

namespace velquin::filesystem {

namespace {

constexpr std::string_view kBadPath = "укажите абсолютный путь новой папки, без ~ и ..";

using velquin::os_error;
// Declaring this overload would hide the outer os_error; the using line keeps the int version
// visible for the call.
std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }

Status check_caller(const platform::Caller& caller) {
  if (!caller.known) return fail("не удалось проверить окно приложения");
  if (caller.window_label != "main" || !caller.local_page)
    return fail("создание папок доступно только в основном локальном окне приложения");
  return {};
}

Status check_path_text(std::string_view text) {
  // A NUL has to be refused because c_str() would end the path there for lstat.
  if (text.empty() || text.size() > 4096 || text.find('\0') != std::string_view::npos || text.front() != '/')
    return fail(std::string(kBadPath));
  bool named = false;
  for (const auto& part : fs::path(std::string(text))) {
    if (part == "..") return fail(std::string(kBadPath));
    // At least one real component is needed, so "/" and "/./" are refused.
    if (part != "/" && part != "." && !part.empty()) named = true;
  }
  if (!named) return fail(std::string(kBadPath));
  return {};
}

}  // namespace

Result<Json> make_folder_checked(const platform::Caller& caller, std::string_view path) {
  VQ_TRY_STATUS(check_caller(caller));
  VQ_TRY_STATUS(check_path_text(path));
  std::string p(path);
  struct stat st {};
  bool created = false;
  // Must run before create_directories, which would make a new folder look like an old one. lstat
  // does not follow a link such as /data/link, so it is refused even if it leads to a folder.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(os_error(errno));
    created = true;
  } else if (!S_ISDIR(st.st_mode)) {
    return fail("по этому пути уже существует файл или символическая ссылка");
  }
  std::error_code ec;
  // Also creates missing parents, and reports no error if the folder is already there.
  fs::create_directories(p, ec);
  if (ec) return fail(os_error(ec));
  fs::path full = fs::canonical(p, ec);
  if (ec) return fail(os_error(ec));
  return Json{{"created", created}, {"full", lossy_utf8(full.native())}};
}

}  // namespace velquin::filesystem
