/*
 * Turns a path typed as text into a resolved folder or a place for a new file, and writes such a
 * file. Both checking functions start with absolute_typed() and word their errors for the user.
 * write_new_file() builds the content under a temporary name in the target folder and moves it in,
 * so the final name appears only with complete content.
 */
#include "typed_paths/typed_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace velquin {

namespace {

Result<fs::path> absolute_typed(std::string_view text, std::string_view example) {
  // System calls take the path as a C string and would stop at a NUL, reaching another file than
  // the text names.
  if (text.find('\0') != std::string_view::npos) return fail("В пути есть недопустимый символ.");
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return fail(fmt::format("Укажите полный путь, от корня: например, {}.", example));
  return path;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The new name takes the file's place only where nothing is: RENAME_NOREPLACE, or a hard link where
// the file system has no such rename.
int move_in_new(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the flag or the call is not supported here; any other error, EEXIST
  // included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

}  // namespace

Result<fs::path> typed_folder(std::string_view text) {
  fs::path path = VQ_TRY(absolute_typed(text, "/home/user/models"));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail(fmt::format("Папка не найдена: {}", lossy_utf8(path.native())));
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(os_error(ec.value()));
  return resolved;
}

Result<fs::path> typed_new_file(std::string_view text, std::string_view suggested_name) {
  fs::path path = VQ_TRY(absolute_typed(text, fmt::format("/home/user/{}", suggested_name)));
  std::error_code ec;
  // With the suggested name a.txt, the existing folder /home/user becomes /home/user/a.txt.
  if (fs::is_directory(path, ec)) path /= std::string(suggested_name);
  if (!path.has_filename()) return fail(fmt::format("Папка не найдена: {}", lossy_utf8(path.native())));
  fs::path folder = path.parent_path();
  if (!fs::is_directory(folder, ec)) return fail(fmt::format("Папка не найдена: {}", lossy_utf8(folder.native())));
  // Only the folder is resolved, since the file need not exist; a link under its own name is left
  // unfollowed.
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  return resolved / path.filename();
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  // The later steps work relative to this descriptor, so a folder renamed meanwhile still gets
  // both the temporary file and the final name.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(os_error(errno));
  std::string name = path.filename().string();
  std::string temp = "." + name + ".tmp-" + hex_encode(VQ_TRY(random_bytes(4)));
  {
    Fd file(::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) return fail(os_error(errno));
    int err = write_fully(file.fd, bytes);
    // Synced before the move, so that a crash does not leave the final name on content that never
    // reached the disk.
    if (!err && ::fsync(file.fd) != 0) err = errno;
    if (err) {
      ::unlinkat(dir.fd, temp.c_str(), 0);
      return fail(os_error(err));
    }
  }
  if (int err = move_in_new(dir.fd, temp, name)) {
    ::unlinkat(dir.fd, temp.c_str(), 0);
    if (err == EEXIST) return fail(fmt::format("Файл уже есть: {}. Укажите другое имя.", lossy_utf8(path.native())));
    return fail(os_error(err));
  }
  ::fsync(dir.fd);
  return {};
}

}  // namespace velquin
