/*
 * Starts a helper process, keeps it running, sends it commands and stops it. A request and the
 * supervisor thread work alike on one guarded slot: under its lock they drop a process that has
 * ended and start another if the slot is empty, then they copy the connection out and talk to the
 * process without the lock. A start goes through the private directory, file lock, lease, spawn,
 * writer thread, native transport, reader thread and handshake in that order. Once the process
 * object exists, its destructor undoes a start that fails.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "agent_kernel/agent_kernel.h"
#include "lib/shell/env/env.h"
#include "platform/desktop/desktop.h"

namespace velquin::agent_kernel {

namespace {

// Uses lstat, so the entry itself is looked at and a link to a missing target still counts. A path
// that cannot be examined gives false, which leaves the error to the open or create that follows.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The 32 hex digits of 16 random bytes are cut 8-4-4-4-12, the layout of a UUID; no version or
// variant bits are set.
Result<std::string> make_lease_nonce() {
  auto bytes = random_bytes(16);
  if (!bytes) return fail("Kernel ownership identity unavailable");
  std::string hex = hex_encode(*bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it for as
// long as it owns the directory.
Result<int> take_ownership_lock(const fs::path& private_dir) {
  fs::path path = private_dir / "service.native-lock";
  if (is_link(path)) return fail("Kernel ownership file is invalid");
  // O_CLOEXEC keeps the started program from inheriting the descriptor, and with it a share of the
  // lock that would outlive this owner.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Kernel ownership unavailable");
  // LOCK_NB turns a second owner away at once instead of leaving it waiting for the first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail("Kernel: owner_busy");
  }
  return fd;
}

// Call it with the ownership lock held: it overwrites whatever lease the previous owner left.
Status write_lease(const fs::path& private_dir, const std::string& nonce) {
  fs::path path = private_dir / "service.native-lease";
  if (is_link(path)) return fail("Kernel ownership identity is invalid");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Kernel ownership identity unavailable");
  std::string lease = fmt::format(R"({{"nonce":"{}","pid":{}}})", nonce, ::getpid());
  // The file is emptied first, as a shorter lease (pid 812 after pid 40213) would otherwise keep
  // the tail of the old one. The steps are chained, so a failure in one skips the rest and fails
  // the lease.
  bool ok = ::ftruncate(fd, 0) == 0 && write_fully(fd, lease) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("Kernel ownership identity unavailable");
  return {};
}

std::vector<std::pair<std::string, std::string>> kernel_environment() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", ec ? std::string("/tmp") : tmp.string()}};
  if (const char* root = std::getenv("SystemRoot")) env.emplace_back("SystemRoot", root);
  return env;
}

// The types are tested before the values are read, because get_ref throws on a value of another
// type. A version written as 1.0 is a float and is refused.
bool is_handshake(const Json& result) {
  if (!result.is_object()) return false;
  auto engine = result.find("engine");
  auto version = result.find("protocolVersion");
  return engine != result.end() && engine->is_string() && engine->get_ref<const std::string&>() == kKernelEngine &&
         version != result.end() && version->is_number_integer() && version->get<std::int64_t>() == kKernelProtocolVersion;
}

}  // namespace

KernelHost default_kernel_host() {
  KernelHost host;
  host.executable_path = [] { return platform::current_executable(); };
  host.resource_dir = []() -> Result<fs::path> {
    // A variable that is set but empty counts as unset, and the executable's own directory is
    // used.
    if (const char* dir = std::getenv("VELQUIN_RESOURCE_DIR"); dir && *dir) return fs::path(dir);
    auto exe = platform::current_executable();
    if (!exe || !exe->has_parent_path()) return fail("Kernel resources unavailable");
    return exe->parent_path();
  };
  host.app_data_dir = []() -> Result<fs::path> { return shell::app_data_dir(); };
  return host;
}

// Finds the program beside the executable and its script under the resource directory. A host
// callback that was left empty counts as a failed lookup, and both files must exist before a start
// is tried.
Result<KernelInstallation> resolve_kernel_installation(const KernelHost& host) {
  auto exe = host.executable_path ? host.executable_path() : fail("no executable");
  if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return fail("Kernel installation unavailable");
  KernelInstallation found{exe->parent_path() / "velquin-agent-node", {}};
  auto resources = host.resource_dir ? host.resource_dir() : fail("no resources");
  if (!resources) return fail("Kernel resources unavailable");
  found.script = *resources / "agent-kernel" / "service.mjs";
  std::error_code ec1, ec2;
  if (!fs::is_regular_file(found.node, ec1) || !fs::is_regular_file(found.script, ec2))
    return fail("Kernel runtime is missing from this installation; reinstall the app");
  return found;
}

// Takes over lock_fd: from here the stop sequence unlocks and closes it, and the caller must not.
KernelProcess::KernelProcess(platform::ChildProcess child, int lock_fd, KernelConnection connection,
                             std::shared_ptr<NativeTransport> native, std::chrono::milliseconds shutdown_wait)
    : child_(child), lock_fd_(lock_fd), connection_(std::move(connection)), native_(std::move(native)),
      shutdown_wait_(shutdown_wait) {}

KernelProcess::~KernelProcess() { send_kernel_shutdown(); }

// Also true while the process still runs but its reader has given up, since nothing could be
// answered any more. Dropping the slot then runs the stop sequence on it.
bool KernelProcess::exited() {
  if (reaped_ || child_.pid <= 0) return true;
  if (!connection_.wire->alive.load()) return true;
  // Not reaped: the group id stays ours until the stop sequence has ended the group.
  return platform::child_has_ended(child_);
}

// May run twice, as an explicit call is followed by the destructor: the reset transport, reaped_
// and the -1 in lock_fd_ make the second run skip what is done. It blocks the caller for up to
// about shutdown_wait_ while the process leaves by itself.
void KernelProcess::send_kernel_shutdown() {
  if (native_) {
    native_->close();
    native_.reset();
  }
  if (!reaped_ && child_.pid > 0) {
    // A kernel that stopped reading takes no shutdown frame: it is asked to leave by a signal,
    // and gets the same time to do so.
    if (connection_.wire->stopped_reading.load()) ::kill(child_.pid, SIGTERM);
    else connection_.writer.try_send(std::string(kShutdownFrame));
    // The wait polls every 10 ms and stops as soon as the process has ended, so shutdown_wait_ is
    // the upper limit and not a fixed delay.
    auto deadline = std::chrono::steady_clock::now() + shutdown_wait_;
    while (!platform::child_has_ended(child_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Whatever the kernel started in its group goes with it.
    ::kill(-child_.pid, SIGKILL);
    // Reaping has to follow the group kill. Once the process is reaped its id may be given to
    // another one, and the negative id could then name a foreign group.
    platform::wait_child(child_);
    reaped_ = true;
  }
  // The kernel is gone: what it never took from its input was not delivered.
  if (input_) input_->settle_final();
  platform::close_child_pipes(child_);
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    // The number may soon belong to another open file, so a second run must not find it here.
    lock_fd_ = -1;
  }
}

namespace {

// Returns a process that has answered the handshake, or an error with everything it had acquired
// given back.
Result<std::unique_ptr<KernelProcess>> start_kernel(const KernelInstallation& installation, const fs::path& private_dir,
                                                    const KernelHost& host) {
  // Checked ahead of create_directories, which is content with a link that leads to a directory.
  if (is_link(private_dir)) return fail("Kernel private directory is invalid");
  std::error_code ec;
  fs::create_directories(private_dir, ec);
  if (ec || !fs::is_directory(private_dir, ec)) return fail("Kernel private directory unavailable");

  // The lock comes before the lease, so a process that loses the race cannot overwrite the lease
  // of the one that holds the directory. On failure nothing has been acquired yet and the early
  // return is enough.
  int lock_fd = VQ_TRY(take_ownership_lock(private_dir));
  // For use only until KernelProcess takes lock_fd over; after that it would close the descriptor
  // a second time.
  auto release_lock = [&] {
    ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
  };
  auto nonce = make_lease_nonce();
  // A failed nonce is turned into a failed lease, so one branch below unlocks for both, and past
  // it *nonce is known to hold a value.
  Status leased = nonce ? write_lease(private_dir, *nonce) : Status(std::unexpected(nonce.error()));
  if (!leased) {
    release_lock();
    return std::unexpected(leased.error());
  }

  platform::SpawnSpec spec;
  spec.program = installation.node.string();
  // The same nonce stands in the lease file, so the process can compare the two.
  spec.args = {installation.script.string(), "--directory", private_dir.string(), "--native-lease", *nonce};
  spec.env = kernel_environment();
  spec.in = platform::Stdio::Pipe;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) {
    release_lock();
    return fail("Bundled kernel could not start");
  }

  auto channel = make_frame_channel(kWriterQueueFrames);
  KernelConnection connection{channel.sender, std::make_shared<PendingReplies>(), host.settings.reply_wait};
  // Long enough for the kernel to be found stalled, asked to leave and ended.
  connection.settle_wait = host.settings.reply_wait + host.settings.shutdown_wait + host.settings.supervisor_tick;
  // Each pipe end gets a single owner: KernelInput takes stdin and the reader thread closes
  // stdout. The -1 left in child keeps the copy held by KernelProcess from naming them too.
  int stdin_fd = std::exchange(child->stdin_fd, -1);
  int stdout_fd = std::exchange(child->stdout_fd, -1);
  // From here on every failure discards the kernel, which runs the stop sequence and unlocks.
  auto kernel = std::make_unique<KernelProcess>(*child, lock_fd, connection, nullptr, host.settings.shutdown_wait);
  if (stdin_fd < 0) {
    if (stdout_fd >= 0) ::close(stdout_fd);
    return fail("Kernel input unavailable");
  }
  auto input = std::make_shared<KernelInput>(stdin_fd);
  // Set before the writer starts, so a failure further down can still settle through input_ what
  // was not delivered.
  kernel->set_input(input);
  std::thread(kernel_stdin_writer_thread, std::move(channel.receiver), input, connection.wire,
              KernelWatch{child->pid, host.settings.write_stall}, host.health)
      .detach();

  // Needed before the reader thread, which passes requests on to it. Until that thread runs,
  // stdout_fd still belongs to this function and is closed by hand on failure.
  auto native = host.native_transport ? host.native_transport(private_dir) : unbuilt_native_transport()(private_dir);
  if (!native) {
    if (stdout_fd >= 0) ::close(stdout_fd);
    return std::unexpected(native.error());
  }
  kernel->set_native_transport(*native);
  if (stdout_fd < 0) return fail("Kernel output unavailable");
  std::thread(kernel_reader_thread, connection.writer, *native, connection.pending, stdout_fd, connection.wire).detach();

  // A kernel that ends before it greets (a service whose files are incomplete fails as it loads)
  // is replaced by no other: its handshake fails with its output instead of waiting out the reply.
  KernelConnection greeting = connection;
  greeting.settle_wait = std::chrono::milliseconds::zero();
  // The handshake blocks until a reply, the end of the output or the reply deadline. The callers
  // hold the supervisor lock meanwhile, so other requests wait for its result.
  auto handshake = send_kernel_request(greeting, Json{{"command", "Attach"}, {"version", kKernelProtocolVersion}});
  if (!handshake) return std::unexpected(handshake.error());
  if (!is_handshake(*handshake)) return fail("Kernel handshake failed; saved state retained");
  return kernel;
}

}  // namespace

// Records each outcome in the health object. The failure count it raises is how a waiting request
// learns that a start failed in the meantime.
Result<std::unique_ptr<KernelProcess>> start_kernel_service(const KernelInstallation& installation,
                                                            const fs::path& private_dir, const KernelHost& host) {
  auto started = start_kernel(installation, private_dir, host);
  if (host.health) {
    if (started) host.health->started();
    else host.health->failed(started.error().message);
  }
  return started;
}

Result<Json> kernel_request_blocking_task(const KernelRequestContext& context, const KernelHost& host,
                                          const std::shared_ptr<Guarded<KernelSupervisor>>& supervisor) {
  // A command the kernel never took is sent once more, to the kernel that replaced it.
  for (int attempt = 0;; ++attempt) {
    std::optional<KernelConnection> connection;
    // A request made when 3 starts had failed and finding 4 once it has the lock gets that
    // failure's text instead of starting again. The second attempt takes the count afresh.
    auto failed_before = attempt == 0 ? context.failed_starts : host.health ? host.health->failures() : 0;
    {
      auto lock = supervisor->lock();
      if (lock.poisoned()) return fail("Kernel supervisor unavailable");
      if (lock->shutting_down) return fail("Kernel is shutting down");
      if (lock->slot && lock->slot->exited()) lock->slot.reset();
      // A start that failed while this request waited for the lock answers it too: another one
      // at once would keep the page waiting out a second start (up to the handshake's wait and the
      // stop sequence) for the same answer. A request that comes later tries again.
      auto failure = host.health && host.health->failures() != failed_before ? host.health->failure() : std::nullopt;
      if (!lock->slot && failure) return fail(*failure);
      if (!lock->slot) lock->slot = VQ_TRY(start_kernel_service(context.installation, context.private_dir, host));
      // Copied out so that the lock is free while the command waits for its reply.
      connection = lock->slot->connection();
    }
    auto outcome = send_kernel_request(*connection, std::string_view(context.command_text));
    // Only a command known not to have been taken may be sent again; after another error the
    // process may already have acted on it.
    if (outcome || outcome.error().code != kNotDeliveredCode || attempt > 0) return outcome;
  }
}

namespace {

void kernel_supervisor_thread(std::weak_ptr<Guarded<KernelSupervisor>> weak, KernelInstallation installation,
                              fs::path private_dir, KernelHost host) {
  // Refers to the thread's own copy of host, which lives as long as the loop.
  const KernelSettings& s = host.settings;
  auto last_wall_clock = s.wall_clock();
  auto restart_not_before = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(s.supervisor_tick);
    std::optional<KernelConnection> wake;
    {
      // The strong reference lasts for this block only. During the sleep the owner can let go of
      // the state, and the thread then ends at its next tick.
      auto supervisor = weak.lock();
      if (!supervisor) return;
      auto lock = supervisor->lock();
      if (lock.poisoned() || lock->shutting_down) return;
      auto wall = s.wall_clock();
      // Sleeping should take about one tick, so a larger jump of the clock means the machine was
      // suspended: with a gap of 10 s, a reading 60 s after the last one counts as waking. A clock
      // set back does not.
      bool woke = wall > last_wall_clock && wall - last_wall_clock > s.wake_gap;
      last_wall_clock = wall;
      if (lock->slot && lock->slot->exited()) lock->slot.reset();
      // The backoff holds back this thread alone; a request that finds the slot empty starts a
      // process without regard to it.
      if (!lock->slot && std::chrono::steady_clock::now() >= restart_not_before) {
        auto started = start_kernel_service(installation, private_dir, host);
        if (started) lock->slot = std::move(*started);
        else restart_not_before = std::chrono::steady_clock::now() + s.restart_backoff;
      }
      if (woke && lock->slot) wake = lock->slot->connection();
    }
    // Sent after the lock is released, as the call waits for a reply. The outcome is dropped: a
    // process that has ended is noticed at a later tick.
    if (wake) (void)send_kernel_request(*wake, Json{{"command", "OwnerWake"}});
  }
}

}  // namespace

// The thread is detached and nobody joins it, so it gets copies of its own and a weak pointer that
// does not keep the state alive.
void spawn_kernel_supervisor_thread(std::weak_ptr<Guarded<KernelSupervisor>> supervisor,
                                    KernelInstallation installation, fs::path private_dir, KernelHost host) {
  std::thread(kernel_supervisor_thread, std::move(supervisor), std::move(installation), std::move(private_dir),
              std::move(host))
      .detach();
}

// Waits for a start in progress, since that runs under the same lock. The flag is set before the
// stop and is not cleared here, so neither a request nor the supervisor fills the slot again.
void shutdown_kernel_on_exit(AgentKernelState& state) {
  auto lock = state.supervisor->lock();
  if (lock.poisoned()) return;
  lock->shutting_down = true;
  if (lock->slot) {
    lock->slot->send_kernel_shutdown();
    lock->slot.reset();
  }
}

}  // namespace velquin::agent_kernel
