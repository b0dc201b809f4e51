#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include "lib/shell/env/env.h"
#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

// Input on its way to one terminal: terminal_write queues it, and the session's thread writes
// it whenever the terminal can take more, so a paste never blocks a caller or holds a lock.
struct InputQueue {
  std::mutex mu;
  std::string pending;
  UniqueFd wake;  // write end; one byte tells the thread that input waits
};

// One open terminal. The session's thread has its own copy of the master and a stop pipe, so
// that releasing the session always ends its output, even when a process that left the shell's
// tree still holds the terminal.
struct TerminalSession {
  UniqueFd master;
  UniqueFd stop;  // write end; closing it wakes the reader
  std::shared_ptr<InputQueue> input;
  platform::ChildProcess child;
  std::uint64_t serial = 0;
};

constexpr std::size_t kMaxPendingInput = 16 * 1024 * 1024;

using Registry = Guarded<std::map<std::string, std::unique_ptr<TerminalSession>, std::less<>>>;

Registry& terminal_registry() {
  static Registry registry;
  return registry;
}

std::atomic<std::uint64_t> terminal_serial_counter{1};

// Output threads still running; exit waits for them so none emits into a shell being torn down.
struct ReaderCount {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;
};

ReaderCount& reader_count() {
  static ReaderCount count;
  return count;
}

constexpr auto kReaderDrain = std::chrono::seconds(2);

winsize terminal_size(std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = std::max<std::uint16_t>(cols, 10);
  ws.ws_row = std::max<std::uint16_t>(rows, 2);
  return ws;
}

// Ends the shell with everything it started: on this platform a killed shell leaves its jobs
// running and holding the terminal.
void end_session(std::unique_ptr<TerminalSession> session) {
  if (!session) return;
  platform::end_process_tree(session->child, std::chrono::milliseconds(0));
  session.reset();
}

struct Started {
  UniqueFd master;
  int pid = -1;
};

Result<Started> start_shell(const TerminalShell& sh, const fs::path& cwd, winsize ws) {
  platform::SpawnSpec spec;
  spec.program = sh.program;
  spec.args = sh.args;
  // Everything else is inherited.
  spec.env_overrides = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  spec.cwd = shell::strip_verbatim_prefix(cwd.native());
  auto child = VQ_TRY(platform::spawn_in_terminal(spec, platform::TerminalSize{ws.ws_row, ws.ws_col}));
  return Started{UniqueFd(child.master_fd), child.process.pid};
}

void emit_output(platform::Shell& shell, const std::string& id, std::string& pending) {
  std::size_t take = sendable_prefix(pending);
  if (take == 0) return;
  std::string data = decode_lossy(std::string_view(pending).substr(0, take));
  pending.erase(0, take);
  shell.emit("terminal-output", Json{{"id", id}, {"data", std::move(data)}});
}

void remove_if_current(const std::string& id, std::uint64_t serial) {
  std::unique_ptr<TerminalSession> ended;
  {
    auto lock = terminal_registry().lock();
    if (lock.poisoned()) return;
    auto it = lock->find(id);
    if (it != lock->end() && it->second->serial == serial) {
      ended = std::move(it->second);
      lock->erase(it);
    }
  }
  // The shell has ended (or closed the terminal); reap it and whatever it left behind.
  end_session(std::move(ended));
}

struct SessionIo {
  UniqueFd terminal;  // the thread's copy of the master, non-blocking
  UniqueFd stop;
  UniqueFd wake;      // read end
  std::shared_ptr<InputQueue> input;
  std::string writing;  // taken from the queue, not yet accepted by the terminal
};

void take_input(SessionIo& io) {
  char buf[256];
  while (::read(io.wake.get(), buf, sizeof buf) > 0) {
  }
  if (!io.writing.empty()) return;
  std::lock_guard lk(io.input->mu);
  io.writing.swap(io.input->pending);
}

void write_some(SessionIo& io) {
  ssize_t n = ::write(io.terminal.get(), io.writing.data(), io.writing.size());
  if (n > 0) io.writing.erase(0, static_cast<std::size_t>(n));
  // The shell has gone: what it would have read goes with it, and the read side sees the end.
  else if (n < 0 && errno != EAGAIN && errno != EINTR) io.writing.clear();
}

void terminal_reader_thread(platform::Shell* shell, std::string id, std::uint64_t serial, SessionIo io) {
  std::string pending;
  char buf[8192];
  while (true) {
    short want = static_cast<short>(POLLIN | (io.writing.empty() ? 0 : POLLOUT));
    pollfd fds[3] = {{io.terminal.get(), want, 0}, {io.stop.get(), POLLIN, 0}, {io.wake.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[2].revents) take_input(io);
    if (fds[0].revents & POLLOUT) {
      write_some(io);
      if (io.writing.empty()) take_input(io);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(io.terminal.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    emit_output(*shell, id, pending);
  }
  remove_if_current(id, serial);
  shell->emit("terminal-exit", Json{{"id", id}});
  auto& count = reader_count();
  std::lock_guard lk(count.mu);
  --count.running;
  count.done.notify_all();
}

Status check_id(std::string_view id) {
  if (is_blank_unicode(id) || id.size() > 120) return fail("terminal id is required");
  return {};
}

}  // namespace

TerminalShell choose_terminal_shell() {
  const char* sh = std::getenv("SHELL");
  if (sh && *sh && valid_utf8(sh)) return {sh, {}};
  if (auto bash = shell::augmented_path("bash")) return {path_text(*bash), {}};
  return {"/bin/sh", {}};
}

Result<Json> terminal_open(platform::Shell& shell, std::string_view id, std::string_view cwd, std::uint16_t cols,
                           std::uint16_t rows) {
  VQ_TRY_STATUS(check_id(id));
  fs::path dir = VQ_TRY(check_project_root(cwd));
  terminal_close(id);
  Started started = VQ_TRY(start_shell(choose_terminal_shell(), dir, terminal_size(cols, rows)));
  auto session = std::make_unique<TerminalSession>();
  session->child.pid = started.pid;
  session->master = std::move(started.master);
  SessionIo io;
  int stop_pipe[2] = {-1, -1}, wake_pipe[2] = {-1, -1};
  int reader = ::fcntl(session->master.get(), F_DUPFD_CLOEXEC, 0);
  io.terminal = UniqueFd(reader);
  if (reader < 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
      ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK) != 0) {
    int err = errno;
    for (int fd : {stop_pipe[0], stop_pipe[1], wake_pipe[0], wake_pipe[1]})
      if (fd >= 0) ::close(fd);
    end_session(std::move(session));
    return fail(os_error(err));
  }
  io.stop = UniqueFd(stop_pipe[0]);
  session->stop = UniqueFd(stop_pipe[1]);
  io.wake = UniqueFd(wake_pipe[0]);
  io.input = std::make_shared<InputQueue>();
  io.input->wake = UniqueFd(wake_pipe[1]);
  session->input = io.input;
  session->serial = terminal_serial_counter.fetch_add(1);
  std::uint64_t serial = session->serial;
  {
    auto lock = terminal_registry().lock();
    if (lock.poisoned()) {
      end_session(std::move(session));
      return fail(std::string(kPoisonedLock));
    }
    auto& slot = (*lock)[std::string(id)];
    std::swap(slot, session);
  }
  end_session(std::move(session));
  {
    std::lock_guard lk(reader_count().mu);
    ++reader_count().running;
  }
  try {
    std::thread(terminal_reader_thread, &shell, std::string(id), serial, std::move(io)).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(reader_count().mu);
      --reader_count().running;
    }
    // Without a reader nobody would ever see the session end: take it back.
    terminal_close(id);
    return fail(e.what());
  }
  return Json(true);
}

Result<Json> terminal_write(std::string_view id, std::string_view data) {
  std::shared_ptr<InputQueue> input;
  {
    auto lock = terminal_registry().lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    auto it = lock->find(id);
    if (it == lock->end()) return fail("терминал закрыт");
    input = it->second->input;
  }
  {
    std::lock_guard lk(input->mu);
    if (input->pending.size() + data.size() > kMaxPendingInput) return fail("терминал не успевает принять ввод");
    input->pending.append(data);
  }
  char one = 1;
  // A full pipe means the thread is already due to look at the queue.
  (void)!::write(input->wake.get(), &one, 1);
  return Json(true);
}

Result<Json> terminal_resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  auto lock = terminal_registry().lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  auto it = lock->find(id);
  if (it == lock->end()) return Json(false);
  winsize ws = terminal_size(cols, rows);
  if (::ioctl(it->second->master.get(), TIOCSWINSZ, &ws) != 0) return fail(os_error(errno));
  return Json(true);
}

bool terminal_close(std::string_view id) {
  std::unique_ptr<TerminalSession> removed;
  {
    auto lock = terminal_registry().lock();
    if (lock.poisoned()) return false;
    auto it = lock->find(id);
    if (it == lock->end()) return false;
    removed = std::move(it->second);
    lock->erase(it);
  }
  end_session(std::move(removed));
  return true;
}

void terminal_close_all() {
  {
    auto lock = terminal_registry().lock();
    if (lock.poisoned()) return;
    for (auto& [id, session] : *lock) end_session(std::move(session));
    lock->clear();
  }
  auto& count = reader_count();
  std::unique_lock lk(count.mu);
  count.done.wait_for(lk, kReaderDrain, [&] { return count.running == 0; });
}

}  // namespace velquin::workbench
