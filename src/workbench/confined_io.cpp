/*
 * Opens, reads and replaces files so that what is touched lies inside a given root, even if names
 * are swapped for links meanwhile. Directories are walked one name at a time from the root by
 * open_dir_in, the last name is opened relative to the resulting descriptor, and the kernel's own
 * path for that descriptor is then compared with the root. Writes go to a temporary file beside
 * the target and are moved over it by rename. Roots are expected in canonical form, because they
 * are compared with resolved paths.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "workbench/internal.h"

namespace velquin::workbench {

// Closes the descriptor held so far before taking the new one, which is what frees each parent
// folder as open_dir_in descends. The source is left at -1, so its destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

std::string os_error(const std::error_code& ec) {
  // Both categories carry errno numbers here, so they share the wording of the integer overload;
  // other categories supply their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return ec.message();
}

// Splits on slashes and drops empty and "." parts: "src//./a.txt" gives "src" and "a.txt". An
// absolute path or a ".." part yields nullopt, even for "a/../b", which would stay inside. An
// empty string yields an empty list, not nullopt, so callers that need a name must check for that.
std::optional<std::vector<std::string>> relative_names(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") names.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

// Compares whole path components, so "/work/app2" is not inside "/work/app" although the text
// begins alike. The root counts as inside itself. Nothing is resolved here: both paths must
// already be free of links and "..".
bool lies_inside(const fs::path& resolved, const fs::path& root) {
  auto r = root.begin(), p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == resolved.end() || r->native() != p->native()) return false;
  }
  return true;
}

// Asks the kernel where the opened object is, which stays true of the descriptor even when the
// name used to open it now leads elsewhere.
Result<fs::path> fd_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return fail(os_error(ec));
  return real;
}

// Matches a component at any depth, so both "/p/.git" and "/p/sub/.git/config" are refused, while
// ".gitignore" passes.
Status refuse_git_dir(const fs::path& real) {
  for (const auto& name : real)
    if (name == ".git") return fail(std::string(kInsideGit));
  return {};
}

}  // namespace detail

using namespace detail;

namespace {

// Runs after the open, so the object judged is the one that will be used. On refusal the
// descriptor is closed as the parameter goes out of scope.
Result<UniqueFd> checked(UniqueFd fd, const fs::path& root) {
  auto real = VQ_TRY(fd_path(fd.get()));
  if (!lies_inside(real, root)) return fail(std::string(kOutside));
  return fd;
}

// The errno number is stored as text in the error code; open_entry_in compares it with ELOOP to
// recognise a link.
Error open_error(int err) { return Error(std::to_string(err), os_error(err)); }

Result<UniqueFd> open_final(const fs::path& root, const fs::path& path, int flags, mode_t mode) {
  // Only the last name is left to openat, and O_NOFOLLOW covers only that name; the folders above
  // it are guarded by the walk in open_dir_in.
  auto dir = VQ_TRY(open_dir_in(root, path.parent_path()));
  int fd = ::openat(dir.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(open_error(errno));
  return checked(UniqueFd(fd), root);
}

// Where a link at the last name leads: its target, when that lies inside the root.
Result<fs::path> link_target_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec || !lies_inside(target, root)) return fail(std::string(kOutside));
  return target;
}

// For "a.txt" this gives ".a.txt.", sixteen hex digits and ".tmp". If no random bytes are
// available the process id serves as the tag, and O_EXCL in the caller turns a clash into an
// error.
std::string temporary_name(std::string_view name) {
  auto noise = random_bytes(8);
  std::string tag = noise ? hex_encode(*noise) : std::to_string(::getpid());
  return fmt::format(".{}.{}.tmp", name, tag);
}

// Writes the bytes to a new file beside the name; its name, or the error.
Result<std::string> write_temporary(int dir, std::string_view name, std::string_view bytes, std::optional<mode_t> perms) {
  std::string tmp = temporary_name(name);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(open_error(errno));
  UniqueFd file(fd);
  int err = write_fully(fd, bytes);
  // fchmod sets the kept bits exactly, whereas the 0666 given at creation is narrowed by the
  // umask.
  if (!err && perms && ::fchmod(fd, *perms) != 0) err = errno;
  // The data is flushed before the caller renames the file, so that the final name does not come
  // to stand for contents still unwritten.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(open_error(err));
  }
  return tmp;
}

enum class Put { Replace, CreateNew };

// The permissions a replaced file keeps; nothing when the name is free. The file is opened for
// writing first, so that what could not be written before is not replaced now.
Result<std::optional<mode_t>> current_permissions(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and without O_TRUNC the existing
  // contents stay as they are.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<mode_t>();
  if (fd < 0) return fail(open_error(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(open_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("это не файл");
  return std::optional<mode_t>(st.st_mode & 07777);
}

// Finds the real target, checks it, writes a temporary file in the target's own folder and renames
// it into place. Using the same folder keeps the rename within one filesystem, so readers see
// either the old contents or the new.
Status put_file(const fs::path& root, const fs::path& path, std::string_view bytes, Put how) {
  fs::path target = path;
  struct stat st {};
  auto dir = VQ_TRY(open_dir_in(root, target.parent_path()));
  std::string name = target.filename().native();
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    // A link occupies the name even when it leads nowhere, so creation reports it as already
    // existing.
    if (how == Put::CreateNew) return fail(open_error(EEXIST));
    // Renaming over a link would replace the link itself, so the folder and name are switched to
    // those of the file it leads to.
    target = VQ_TRY(link_target_inside(root, path));
    dir = VQ_TRY(open_dir_in(root, target.parent_path()));
    name = target.filename().native();
  }
  // Checked after the link is resolved, since a harmless-looking name may lead into a .git folder.
  VQ_TRY_STATUS(refuse_git_dir(VQ_TRY(fd_path(dir.get())) / name));
  std::optional<mode_t> perms;
  if (how == Put::Replace) perms = VQ_TRY(current_permissions(dir.get(), name));
  std::string tmp = VQ_TRY(write_temporary(dir.get(), name, bytes, perms));
  // RENAME_NOREPLACE makes the test for a free name part of the rename, so a file that appeared
  // meanwhile gives EEXIST and is kept.
  unsigned flags = how == Put::CreateNew ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir.get(), tmp.c_str(), dir.get(), name.c_str(), flags) != 0) {
    // Saved first because unlinkat may overwrite errno.
    int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(open_error(err));
  }
  return {};
}

}  // namespace

Result<UniqueFd> open_dir_in(const fs::path& root, const fs::path& dir) {
  if (!lies_inside(dir, root)) return fail(std::string(kOutside));
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  UniqueFd current(fd);
  // For the root itself the relative path is ".", which is skipped, leaving the root's descriptor
  // as the answer.
  for (const auto& name : dir.lexically_relative(root)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(std::string(kOutside));
    int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // With O_DIRECTORY a link can be reported as merely not a directory, so the name is examined
      // to tell a link from other failures. errno is saved before that second call.
      int err = errno;
      struct stat st {};
      bool link = ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return fail(link ? std::string(kOutside) : os_error(err));
    }
    current = UniqueFd(next);
  }
  return checked(std::move(current), root);
}

// Tries the name without following links, and retries through the resolved target only when the
// error is ELOOP. Other errors are returned with their errno code intact.
Result<UniqueFd> open_entry_in(const fs::path& root, const fs::path& path, int flags, mode_t mode) {
  if (path == root) {
    // The root has no parent inside itself; it is opened as it is and checked like the rest.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return fail(open_error(errno));
    return checked(UniqueFd(fd), root);
  }
  auto first = open_final(root, path, flags, mode);
  if (first || first.error().code != std::to_string(ELOOP)) return first;
  // The last name is a link: follow it only to a target that lies inside the root, and open
  // that target by its own name so that a second swap is refused rather than followed.
  fs::path target = VQ_TRY(link_target_inside(root, path));
  auto second = open_final(root, target, flags, mode);
  if (!second && second.error().code == std::to_string(ELOOP)) return fail(std::string(kOutside));
  return second;
}

Status replace_file_in(const fs::path& root, const fs::path& path, std::string_view bytes) {
  return put_file(root, path, bytes, Put::Replace);
}

Status create_file_in(const fs::path& root, const fs::path& path, std::string_view bytes) {
  return put_file(root, path, bytes, Put::CreateNew);
}

// Returns fewer than limit bytes only when the end was reached. A full result cannot tell an exact
// fit from a longer file, so callers who care ask for one byte more than they accept.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status detail::write_all_fd(int fd, std::string_view bytes) {
  if (int err = write_fully(fd, bytes)) return fail(os_error(err));
  return {};
}

}  // namespace velquin::workbench
