/*
 * Copies folder trees, reads and replaces whole files, and turns errno values into text. Replacing
 * a file goes through a temporary file beside the target that is written, synced and then renamed
 * over it, so readers find either the old content or the new. The low-level write loop returns an
 * errno value, which the callers here wrap into a Status. The clock helpers at the end count from
 * the Unix epoch.
 */
#include "base/base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace velquin {

// Recurses into folders and overwrites files already in the target. The skipped names apply at
// every depth, and a failure leaves what was copied so far in place.
Status copy_tree(const fs::path& source, const fs::path& target, std::span<const std::string_view> skip_names) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(source, ec), end;
  if (ec) return fail(ec.message());
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::find(skip_names.begin(), skip_names.end(), name) != skip_names.end()) continue;
    std::error_code sec;
    // symlink_status looks at the link itself, so links are skipped and the copy cannot be led out
    // of the tree or round in a circle.
    auto st = it->symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    fs::path to = target / it->path().filename();
    if (fs::is_directory(st)) {
      VQ_TRY_STATUS(copy_tree(it->path(), to, skip_names));
      continue;
    }
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, sec);
    if (sec) return fail(sec.message());
  }
  return {};
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  return strerror_r(err, buf, sizeof buf);
}

namespace {
Status write_all(int fd, std::string_view bytes) {
  if (int err = write_fully(fd, bytes)) return fail(errno_text(err));
  return {};
}
}  // namespace

std::string os_error(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

// Returns 0 or the errno of the failed write. A write may take just part of the bytes, so the rest
// is offered again.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status atomic_write_file(const fs::path& path, std::string_view bytes) {
  return atomic_write_file(path, bytes, fs::perms::none);
}

Status atomic_write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  // The temporary file shares the target's folder because rename cannot cross file systems. A bare
  // file name has no parent, hence ".".
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string name = ".";
  name.append(path.filename().string()).append(".tmp-XXXXXX");
  std::string tmpl = (dir / name).string();
  // mkostemp fills in the XXXXXX inside tmpl itself, so cleanup and rename see the real name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  auto cleanup = [&] { ::unlink(tmpl.c_str()); };
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    cleanup();
    return w;
  }
  // mkostemp gives 0600; none keeps that.
  if (mode != fs::perms::none && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    cleanup();
    return fail(errno_text(e));
  }
  // Syncing before the rename keeps a crash from leaving the final name on unwritten data.
  if (::fsync(fd) != 0) {
    // errno is saved first, since close and unlink may change it.
    int e = errno;
    ::close(fd);
    cleanup();
    return fail(errno_text(e));
  }
  ::close(fd);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return fail(errno_text(e));
  }
  // The rename is durable only once the folder entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so failing to open the folder is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(errno_text(errno));
  return ss.str();
}

std::int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 yields 0 here, while unix_millis() returns the negative value.
  return s < 0 ? 0 : s;
}

}  // namespace velquin
