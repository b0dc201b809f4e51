#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "updater/updater.h"

namespace velquin::updater {

namespace {

constexpr const char* kSelf = "/proc/self/exe";

// Sockets and files opened without close-on-exec (the HTTP server's among them) must not
// outlive this run: the next one binds the same port.
void close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd >= first && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

fs::path running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink(kSelf, ec);
  return ec ? fs::path(kSelf) : path;
}

Relaunch::Relaunch() : executable_(running_executable()) {}

Status Relaunch::exec(const std::vector<std::string>& argv) const {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(kSelf));
  args.push_back(nullptr);
  close_on_exec_from(3);
  // The new run starts with the signals it expects, whatever this thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // The path taken at start-up names the new file after an update; /proc/self/exe still
  // names the replaced one, and is only the fallback.
  ::execv(executable_.c_str(), args.data());
  int first = errno;
  ::execv(kSelf, args.data());
  return fail(fmt::format("the application could not be started again: {} ({})", errno_text(first),
                          executable_.string()));
}

}  // namespace velquin::updater
