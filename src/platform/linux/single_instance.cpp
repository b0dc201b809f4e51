// One running instance per user. The first launch takes a lock file and listens on a Unix socket
// beside it; a later launch finds the lock held, connects, hands over its arguments and working
// folder as one JSON line and ends once the first instance has answered. Both ends check that the
// peer is the same user, so nobody else can feed links in or receive them.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "app_framework/app_framework.h"
#include "platform/platform.h"
#include "platform/instance/instance.h"

namespace velquin::platform {

using app_framework::Plugin;


namespace {

constexpr std::size_t kMaxMessage = 1u << 20;
// The limit applies to each wait in wait_ready, not to a whole message.
constexpr int kIoTimeoutMs = 10'000;
// The first instance may hold the lock a moment before it listens.
constexpr int kConnectTries = 50;
// 50 tries with 100 ms between them give a starting instance about 5 seconds to begin listening.
constexpr auto kConnectPause = std::chrono::milliseconds(100);

// Owns one descriptor and closes it on destruction; -1 means none. Declaring the moves rules out
// copies, so no descriptor is closed twice. Move assignment swaps, so the old descriptor is closed
// when the source object goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer. If they cannot be read, the peer counts
  // as a stranger.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// The folder must be ours and private: another user could otherwise put a socket there.
Status private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed at this path fails the folder test
  // below even if it leads to a folder of this user. Ownership is checked before the mode is
  // changed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(fmt::format("{} is not a folder of this user", dir.string()));
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The final zero byte must fit too. sun_path has 108 bytes on Linux, so a path of 107 is
  // accepted and one of 108 refused; the terminator comes from the zeroed struct.
  if (path.string().size() >= sizeof addr.sun_path) return fail("the instance socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  return addr;
}

bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, kIoTimeoutMs);
  while (rc < 0 && errno == EINTR);
  // poll also returns a positive count for a hangup or an error, so true does not promise data.
  // The send or recv that follows then reports what happened.
  return rc > 0;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT)) return fail("the other instance does not answer");
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; otherwise SIGPIPE would end the
    // process by default. send may take only part of the data, so the rest goes round again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to the first line feed.
Result<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    // Checked before each read, so out can exceed the limit by at most one buffer of 4096 bytes.
    if (out.size() > kMaxMessage) return fail("message too long");
    if (!wait_ready(fd, POLLIN)) return fail("the other end does not answer");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("the other end closed the connection");
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the line feed and whatever came after it, so "ok\n" is returned as "ok".
  out.resize(out.find('\n'));
  return out;
}

// args must be an array holding only strings, or the whole message is refused. cwd is optional: if
// it is missing or not a string, the field keeps its default.
Result<SecondLaunch> read_launch(int fd) {
  auto line = VQ_TRY(read_line(fd));
  auto json = VQ_TRY(parse_json(line));
  SecondLaunch launch;
  if (!json.is_object() || !json.contains("args") || !json["args"].is_array()) return fail("not a launch message");
  for (const auto& a : json["args"]) {
    if (!a.is_string()) return fail("not a launch message");
    launch.args.push_back(a.get<std::string>());
  }
  if (json.contains("cwd") && json["cwd"].is_string()) launch.cwd = json["cwd"].get<std::string>();
  return launch;
}

// Holds the lock and the listening socket of the first instance. The destructor removes the socket
// file before it unlocks, since afterwards the path could already belong to the next holder. It
// unlocks explicitly because the detached thread may keep the state, and with it the lock
// descriptor, open a little longer.
class SocketListener final : public InstanceListener {
 public:
  SocketListener(Fd lock, Fd sock, fs::path path)
      : state_(std::make_shared<State>(std::move(lock), std::move(sock), std::move(path))) {}
  ~SocketListener() override {
    // Wakes the accept loop; the socket file goes with the lock that owned it.
    ::shutdown(state_->sock.fd, SHUT_RDWR);
    ::unlink(state_->path.c_str());
    ::flock(state_->lock.fd, LOCK_UN);
  }

  void start(std::function<void(SecondLaunch)> deliver) override {
    // The thread shares ownership of the state, so its descriptors stay valid even if the listener
    // is destroyed while it still runs. deliver is called on this thread.
    std::thread([state = state_, deliver = std::move(deliver)] { accept_loop(*state, deliver); }).detach();
  }

 private:
  struct State {
    State(Fd l, Fd s, fs::path p) : lock(std::move(l)), sock(std::move(s)), path(std::move(p)) {}
    Fd lock, sock;
    fs::path path;
  };

  static void accept_loop(State& state, const std::function<void(SecondLaunch)>& deliver) {
    for (;;) {
      int c = ::accept4(state.sock.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // This is also the way out after the destructor has shut the socket down.
        return;
      }
      Fd conn(c);
      if (!peer_is_this_user(conn.fd)) {
        log_warn("a second launch from another user was refused");
        continue;
      }
      auto launch = read_launch(conn.fd);
      if (!launch) {
        log_warn("a second launch sent no readable message: {}", launch.error().message);
        // The connection closes without an "ok", so the sender's read_line fails and the launch is
        // not taken as handed over.
        continue;
      }
      deliver(std::move(*launch));
      (void)write_all(conn.fd, "ok\n");
    }
  }

  std::shared_ptr<State> state_;
};

// Call only while holding the instance lock: the unlink would otherwise take the socket path away
// from a running instance. It is needed because bind fails when the file already exists.
Result<Fd> listen_on(const fs::path& path) {
  auto addr = VQ_TRY(socket_address(path));
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return fail(errno_text(errno));
  ::unlink(path.c_str());  // left by an instance that crashed; the lock says none runs now
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
  if (::listen(sock.fd, 8) != 0) return fail(errno_text(errno));
  return sock;
}

Result<Fd> connect_to(const fs::path& path) {
  auto addr = VQ_TRY(socket_address(path));
  std::string last = "no instance answers";
  for (int i = 0; i < kConnectTries; ++i) {
    // Each try uses a fresh socket, as the state of a socket after a failed connect is not to be
    // relied on.
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return fail(errno_text(errno));
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
    last = errno_text(errno);
    std::this_thread::sleep_for(kConnectPause);
  }
  return fail(last);
}

Status hand_over(const fs::path& path, const SecondLaunch& launch) {
  Fd sock = VQ_TRY(connect_to(path));
  // Checked before anything is written, so arguments and working folder do not reach another
  // user's process.
  if (!peer_is_this_user(sock.fd)) return fail("the instance socket belongs to another user");
  Json message = {{"args", launch.args}, {"cwd", launch.cwd}};
  VQ_TRY_STATUS(write_all(sock.fd, dump_json(message) + "\n"));
  auto answer = VQ_TRY(read_line(sock.fd));
  if (answer != "ok") return fail("the running instance refused the launch");
  return {};
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(std::unique_ptr<InstanceListener> listener, std::function<void(Shell&, const SecondLaunch&)> fn)
      : listener_(std::move(listener)), on_second_(std::move(fn)) {}
  std::string_view name() const override { return "single-instance"; }
  void start(Shell& shell) override {
    // Without a listener the plugin does nothing.
    if (!listener_) return;
    listener_->start([&shell, fn = on_second_](SecondLaunch launch) {
      // The listener calls from its own thread, so the launch is passed on through post_main.
      // shell is captured by reference and must outlive both the listener's thread and the posted
      // call.
      shell.post_main([&shell, fn, launch = std::move(launch)] { fn(shell, launch); });
    });
  }

 private:
  std::unique_ptr<InstanceListener> listener_;
  std::function<void(Shell&, const SecondLaunch&)> on_second_;
};

}  // namespace

// A runtime folder is usable when it is a folder of this user that nobody else can write to.
static bool usable_runtime_dir(const fs::path& dir) {
  struct stat st {};
  // Mode 0755 passes, since 0755 & 0022 is 0; 0775 leaves 0020 and fails. A symbolic link fails
  // the folder test.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0022) == 0;
}

// Tries the folder named by XDG_RUNTIME_DIR, then creating it, then a per-user folder under the
// temporary directory. The last case changes the environment of the whole process, so call this
// before other threads read it.
Result<fs::path> prepare_runtime_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string asked = run ? run : "";
  if (!asked.empty() && fs::path(asked).is_absolute()) {
    if (usable_runtime_dir(asked)) return fs::path(asked);
    // A session that named the folder but did not make it: make it, where the parent allows.
    if (::mkdir(asked.c_str(), 0700) == 0 && usable_runtime_dir(asked)) return fs::path(asked);
  }
  fs::path fallback = fs::temp_directory_path() / fmt::format("velquin-runtime-{}", ::getuid());
  if (auto st = private_folder(fallback); !st)
    return fail(fmt::format("XDG_RUNTIME_DIR {} is {}, and the fallback folder {} could not be made: {}",
                            asked.empty() ? "(unset)" : asked, asked.empty() ? "not set" : "not a usable folder",
                            fallback.string(), st.error().message));
  log_warn("XDG_RUNTIME_DIR {} is {}; {} is used instead", asked.empty() ? "(unset)" : asked,
           asked.empty() ? "not set" : "missing or not private", fallback.string());
  // The toolkit, the bus and the children read the same variable.
  ::setenv("XDG_RUNTIME_DIR", fallback.c_str(), 1);
  return fallback;
}

// Only computes the path and creates nothing. For identifier "app" and user 1000, a runtime folder
// /run/user/1000 gives /run/user/1000/app/instance.sock; without one, a temporary directory /tmp
// gives /tmp/app-1000/instance.sock. Two launches meet only if they compute the same path.
fs::path instance_socket_path(std::string_view identifier) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir = run && *run && fs::path(run).is_absolute()
                     ? fs::path(run) / std::string(identifier)
                     : fs::temp_directory_path() / fmt::format("{}-{}", identifier, ::getuid());
  return dir / "instance.sock";
}

Result<fs::path> private_runtime_folder(std::string_view identifier) {
  // Must come first, as it may change XDG_RUNTIME_DIR, which the next line reads.
  VQ_TRY_STATUS(prepare_runtime_dir());
  fs::path dir = instance_socket_path(identifier).parent_path();
  if (auto st = private_folder(dir); !st)
    return fail(fmt::format("the folder {} could not be made private: {}", dir.string(), st.error().message));
  return dir;
}

// Success has two forms: a listener, when this process is the first instance, or handed_over, when
// a running one has accepted the launch. The listener accepts nothing until its start() is called;
// until then later launches wait in the socket's queue.
Result<InstanceClaim> claim_single_instance(std::string_view identifier, const SecondLaunch& launch) {
  fs::path path = instance_socket_path(identifier);
  if (auto st = private_folder(path.parent_path()); !st)
    return fail(fmt::format("the instance folder {} could not be made: {}", path.parent_path().string(),
                            st.error().message));
  fs::path lock_path = path.parent_path() / "instance.lock";
  // The lock belongs to the open file, so a child that inherited the descriptor could keep it held
  // after this process ends; O_CLOEXEC prevents that. The file itself is left in place, as only
  // the lock on it counts.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return fail(fmt::format("the instance lock could not be opened: {}", errno_text(errno)));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
    // If listening fails, the early return destroys lock, which frees the claim for another
    // launch.
    Fd sock = VQ_TRY(listen_on(path));
    InstanceClaim claim;
    claim.listener = std::make_unique<SocketListener>(std::move(lock), std::move(sock), path);
    return claim;
  }
  if (errno != EWOULDBLOCK) return fail(fmt::format("the instance lock could not be taken: {}", errno_text(errno)));
  if (auto st = hand_over(path, launch); !st)
    return fail(fmt::format("the running instance could not be reached: {}", st.error().message));
  InstanceClaim claim;
  claim.handed_over = true;
  return claim;
}

}  // namespace velquin::platform

namespace velquin::app_framework {

using platform::Shell;
using platform::SecondLaunch;
using platform::InstanceListener;

std::unique_ptr<Plugin> make_single_instance_plugin(std::unique_ptr<InstanceListener> listener,
                                                    std::function<void(Shell&, const SecondLaunch&)> on_second) {
  return std::make_unique<platform::SingleInstancePlugin>(std::move(listener), std::move(on_second));
}

}  // namespace velquin::app_framework
