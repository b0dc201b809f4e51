/*
 * Opens the reports folder and reads a report from it without following a symbolic link in the
 * final name. open_report_dir yields a descriptor, and read_report_at looks names up relative to
 * it, so replacing the folder's path afterwards does not redirect the read.
 */
#include "diagnostics_report/report_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin::diagnostics_report {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Clears fd_ first so the destructor cannot close the same number again. A handle that holds
// nothing counts as success.
bool Fd::close() {
  int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

Result<Fd> open_report_dir(const fs::path& dir) {
  struct stat seen{};
  if (::lstat(dir.c_str(), &seen) != 0) return fail_text(kStorageUnavailable);
  if (!S_ISDIR(seen.st_mode)) return fail_text(kInvalidDirectory);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail_text(errno == ELOOP || errno == ENOTDIR ? kInvalidDirectory : kStorageUnavailable);
  // The folder may have been swapped for a link between the look and the open.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return fail_text(kStorageUnavailable);
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return fail_text(kInvalidDirectory);
  return fd;
}

// Borrows `dir` and leaves it open. A missing file is an empty optional, not an error.
Result<std::optional<std::string>> read_report_at(int dir, const std::string& name) {
  // O_NONBLOCK: a FIFO planted under the report's name must not hang the reader.
  Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail_text(kInvalidReport);
    return fail_text(kStorageUnavailable);
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail_text(kStorageUnavailable);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxReportBytes)
    return fail_text(kInvalidReport);
  // One byte more than the limit, so a file that grew after fstat is noticed: 65536 bytes pass,
  // while a 65537th makes the check below refuse it.
  std::string text(kMaxReportBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    // A signal before any data arrived is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(kStorageUnavailable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxReportBytes) return fail_text(kInvalidReport);
  text.resize(got);
  if (!valid_utf8(text)) return fail_text(kInvalidReport);
  return std::optional<std::string>(std::move(text));
}

}  // namespace velquin::diagnostics_report
