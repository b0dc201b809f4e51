#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "workbench/internal.h"

namespace velquin::workbench::detail {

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


std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return ec.message();
}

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

bool lies_inside(const fs::path& resolved, const fs::path& root) {
  auto r = root.begin(), p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == resolved.end() || r->native() != p->native()) return false;
  }
  return true;
}

Result<fs::path> fd_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return fail(os_error(ec));
  return real;
}

namespace {

Result<UniqueFd> checked(UniqueFd fd, const fs::path& root) {
  auto real = VQ_TRY(fd_path(fd.get()));
  if (!lies_inside(real, root)) return fail(std::string(kOutside));
  return fd;
}

Result<UniqueFd> open_final(const fs::path& root, const fs::path& path, int flags, mode_t mode) {
  auto dir = VQ_TRY(open_dir_in(root, path.parent_path()));
  int fd = ::openat(dir.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error(std::to_string(errno), os_error(errno)));
  return checked(UniqueFd(fd), root);
}

}  // namespace

Result<UniqueFd> open_dir_in(const fs::path& root, const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return checked(UniqueFd(fd), root);
}

Result<UniqueFd> open_entry_in(const fs::path& root, const fs::path& path, int flags, mode_t mode) {
  if (path == root) {
    // The root has no parent inside itself; it is opened as it is and checked like the rest.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error(std::to_string(errno), os_error(errno)));
    return checked(UniqueFd(fd), root);
  }
  auto first = open_final(root, path, flags, mode);
  if (first || first.error().code != std::to_string(ELOOP)) return first;
  // The last name is a link: follow it only to a target that lies inside the root, and open
  // that target by its own name so that a second swap is refused rather than followed.
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec || !lies_inside(target, root)) return fail(std::string(kOutside));
  auto second = open_final(root, target, flags, mode);
  if (!second && second.error().code == std::to_string(ELOOP)) return fail(std::string(kOutside));
  return second;
}

Status write_all_fd(int fd, std::string_view bytes) {
  if (int err = write_fully(fd, bytes)) return fail(os_error(err));
  return {};
}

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

}  // namespace velquin::workbench::detail
