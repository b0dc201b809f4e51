/*
 * Runs a test command in a child shell and reports its output and its end as events. tests_run()
 * checks the request, ends the panel's earlier run, spawns the shell and registers it, then leaves
 * the work to two pipe readers and a waiter thread. The waiter learns the exit code, joins the
 * readers, reaps the shell and sends the closing event. The registry maps a panel id to its
 * current run; a waiter that no longer finds its own run there reports it as stopped.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "test_runner/test_runner.h"
#include "workbench/workbench.h"

namespace velquin::test_runner {

namespace {

struct RunChild {
  platform::ChildProcess process;
};
using ChildSlot = Guarded<RunChild>;

// The registry and the waiter share the child slot, so it outlives removal from the registry. The
// serial tells this run from a later one under the same panel id.
struct TestRun {
  std::shared_ptr<ChildSlot> child;
  std::uint64_t serial = 0;
};

using Registry = Guarded<std::map<std::string, TestRun>>;

Registry& test_runs() {
  static Registry registry;
  return registry;
}

std::atomic<std::uint64_t>& next_run_serial() {
  static std::atomic<std::uint64_t> serial{1};
  return serial;
}

struct Output {
  platform::Shell* shell;
  std::shared_ptr<std::atomic<std::size_t>> counter;
  std::size_t limit;
  std::string id, run;
};

void send(const Output& o, std::string& pending, std::size_t n) {
  std::string data = lossy_utf8(std::string_view(pending).substr(0, n));
  pending.erase(0, n);
  o.shell->emit("tests-output", Json{{"id", o.id}, {"run", o.run}, {"data", data}});
}

void tests_output_reader_thread(int fd, Output o) {
  char buf[8192];
  std::string pending;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t before = o.counter->fetch_add(static_cast<std::size_t>(n));
    // Past the limit, which stdout and stderr share, the bytes are dropped but reading goes on,
    // since a full pipe would block the tests. The count before this read decides, so the read
    // that crosses the limit still goes out.
    if (before > o.limit) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t ready = sendable_prefix(pending);
    if (ready > 0) send(o, pending, ready);
  }
  if (!pending.empty()) send(o, pending, pending.size());
  ::close(fd);
}

// Exit code as a signed number; a signal death is reported as the shell would, 128 + signal.
std::optional<int> exit_code(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return std::nullopt;
}

// Learns the shell's exit without reaping it: while the shell waits as a zombie its process
// group keeps its id, so that a stop can still end what the shell left running.
std::optional<int> wait_for_exit(ChildSlot& slot, std::chrono::milliseconds poll) {
  for (;;) {
    {
      auto lock = slot.lock();
      if (lock.poisoned()) return std::nullopt;
      platform::ChildProcess& p = lock->process;
      // A stop reaps the child itself, and its status is gone with it.
      if (p.pid <= 0) return std::nullopt;
      // With WNOHANG a shell that is still running also gives 0, but si_pid then stays 0, so the
      // pid comparison below tells the two apart.
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == p.pid) return exit_code(info);
      if (r < 0 && errno != EINTR) {
        // The status cannot be learned any more; -1 makes reap() leave the process alone.
        p.pid = -1;
        return std::nullopt;
      }
    }
    // The sleep is outside the lock, so a stop can take the slot between two polls.
    std::this_thread::sleep_for(poll);
  }
}

// The output has ended, so nothing of the run holds its pipes: the shell can go.
void reap(ChildSlot& slot) {
  auto lock = slot.lock();
  if (!lock.poisoned() && lock->process.pid > 0) platform::wait_child(lock->process);
}

struct Waiter {
  platform::Shell* shell;
  std::shared_ptr<ChildSlot> child;
  std::thread out, err;
  std::string id, run;
  std::chrono::steady_clock::time_point started;
  std::uint64_t serial;
  std::chrono::milliseconds poll;
};

void tests_exit_waiter_thread(Waiter w) {
  std::optional<int> code = wait_for_exit(*w.child, w.poll);
  // A reader normally runs until the pipe's last writer has closed it, so a background process
  // left by the shell delays the exit event. Joining before reap() keeps the shell a zombie, and
  // its group id valid, until then.
  if (w.out.joinable()) w.out.join();
  if (w.err.joinable()) w.err.join();
  reap(*w.child);
  bool stopped = false;
  {
    auto lock = test_runs().lock();
    if (!lock.poisoned()) {
      auto it = lock->find(w.id);
      // Example: run 5 is replaced by run 6 under the same id. The waiter of 5 finds serial 6,
      // leaves that entry alone and reports its own run as stopped.
      if (it != lock->end() && it->second.serial == w.serial)
        lock->erase(it);
      else
        stopped = true;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w.started).count();
  w.shell->emit("tests-exit", Json{{"id", w.id},
                                   {"run", w.run},
                                   {"code", code ? Json(*code) : Json(nullptr)},
                                   {"stopped", stopped},
                                   {"ms", static_cast<std::uint64_t>(ms)}});
}

void kill_test_process(TestRun& run) {
  auto lock = run.child->lock();
  if (lock.poisoned()) return;
  shell::kill_process_tree(lock->process);
}

Status check_run_input(const std::string& id, const std::string& run, std::string_view command) {
  if (trim_unicode(id).empty() || id.size() > 120) return fail("нет id панели тестов");
  if (run.empty() || run.size() > 80) return fail("нет имени запуска");
  std::string trimmed = trim_unicode(command);
  if (trimmed.empty()) return fail("команда тестов не задана");
  if (trimmed.size() > 4000) return fail("команда слишком длинная");
  return {};
}

platform::SpawnSpec test_command(const TestRunnerSettings& settings, const fs::path& cwd, const std::string& command) {
  platform::SpawnSpec spec = shell::hidden_command(settings.shell);
  spec.args = {"-c", command};
  spec.cwd = shell::strip_verbatim_prefix(cwd.string());
  // A test that reads its input gets end of file at once instead of waiting for an answer nobody
  // can give.
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  for (auto [k, v] : {std::pair{"CI", "1"}, {"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}, {"TERM", "dumb"}, {"PAGER", "cat"},
                      {"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}})
    spec.env_overrides.emplace_back(k, v);
  return spec;
}

}  // namespace

// Decodes whole characters from the front; what stops the scan is either a character still
// arriving or bytes that cannot decode. Example: 41 E2 82 gives 1, because E2 announces three
// bytes and only two are there; 41 FF gives 2, since FF starts no character.
std::size_t sendable_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(bytes, i, cp);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return i;
  auto lead = static_cast<unsigned char>(bytes[i]);
  std::size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  std::size_t rest = bytes.size() - i;
  // With enough bytes there that still do not decode, waiting would not help: everything goes, and
  // lossy_utf8() deals with it.
  if (want == 0 || rest >= want) return bytes.size();
  for (std::size_t k = 1; k < rest; ++k) {
    auto b = static_cast<unsigned char>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return bytes.size();
    // Some leads narrow the second byte: E0 80 would be an overlong form, ED A0 a surrogate, and
    // F4 90 lies beyond U+10FFFF. Holding such a pair back would wait for a character that cannot
    // come.
    if (k == 1 && ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b > 0x9F) || (lead == 0xF0 && b < 0x90) ||
                   (lead == 0xF4 && b > 0x8F)))
      return bytes.size();
  }
  return i;
}

Result<Json> tests_run(platform::Shell& shell, const std::string& id, const std::string& run, std::string_view cwd,
                       std::string_view command, const TestRunnerSettings& settings) {
  VQ_TRY_STATUS(check_run_input(id, run, command));
  fs::path folder = VQ_TRY(workbench::check_project_root(cwd));
  // This comes after the checks, so a refused request leaves the panel's running tests alone.
  tests_stop(id);
  platform::SpawnSpec spec = test_command(settings, folder, trim_unicode(command));
  auto started = std::chrono::steady_clock::now();
  auto spawned = platform::spawn_process(spec);
  if (!spawned) return fail("команда не запустилась: " + spawned.error().message);
  std::uint64_t serial = next_run_serial().fetch_add(1);
  int out_fd = std::exchange(spawned->stdout_fd, -1);
  int err_fd = std::exchange(spawned->stderr_fd, -1);
  auto child = std::make_shared<ChildSlot>();
  child->lock()->process = *spawned;
  {
    // The run is registered before its waiter starts: a waiter that found no entry would report a
    // finished run as stopped.
    auto lock = test_runs().lock();
    if (lock.poisoned()) {
      ::close(out_fd);
      ::close(err_fd);
      shell::kill_process_tree(child->lock()->process);
      return fail(std::string(kPoisonedLock));
    }
    (*lock)[id] = TestRun{child, serial};
  }
  Output o{&shell, std::make_shared<std::atomic<std::size_t>>(0), settings.output_limit, id, run};
  Waiter w{&shell, child, std::thread(tests_output_reader_thread, out_fd, o), std::thread(tests_output_reader_thread, err_fd, o),
           id, run, started, serial, settings.poll};
  // The threads keep a plain pointer to the shell object, which must therefore outlive them.
  std::thread(tests_exit_waiter_thread, std::move(w)).detach();
  return Json(true);
}

bool tests_stop(const std::string& id) {
  std::optional<TestRun> taken;
  {
    auto lock = test_runs().lock();
    if (lock.poisoned()) return false;
    auto it = lock->find(id);
    if (it == lock->end()) return false;
    taken = std::move(it->second);
    lock->erase(it);
  }
  // The kill comes after the registry lock is released, so other panels are not held up while this
  // tree ends.
  kill_test_process(*taken);
  return true;
}

void tests_stop_all() {
  std::map<std::string, TestRun> taken;
  {
    auto lock = test_runs().lock();
    if (lock.poisoned()) return;
    taken.swap(*lock);
  }
  for (auto& [id, run] : taken) kill_test_process(run);
}

void register_test_runner_commands(commands::CommandTable& table) {
  table.on("tests_run", [](commands::Call& c) {
    return tests_run(c.shell(), c.text("id"), c.text("run"), c.text("cwd"), c.text("command"));
  });
  table.on("tests_stop", [](commands::Call& c) -> Result<Json> { return Json(tests_stop(c.text("id"))); });
}

}  // namespace velquin::test_runner
