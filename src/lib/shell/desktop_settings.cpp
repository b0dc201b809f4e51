// The desktop settings: launch at login (the autostart entry), keep-awake (a worker thread that
// holds an inhibitor), and whether the tray icon is wanted.
#include <pthread.h>

#include <condition_variable>

#include "lib/shell/shell.h"

namespace velquin::shell {

namespace {

constexpr std::string_view kRefusedPrefix = "Система отклонила защиту от сна: ";
// Linux keeps thread names to 15 bytes.
constexpr const char* kWorkerThreadName = "velquin-keep-aw";

}  // namespace

// State held jointly by the worker thread and its owner. The mutex guards stop, report and
// report_closed; finished is atomic because running() reads it without the lock. One condition
// variable serves both directions, so each waiter checks its own predicate.
struct KeepAwakeWorker::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::optional<Status> report;
  // Set on the way out of the thread even when inhibit() throws before reporting; otherwise
  // start() would wait forever.
  bool report_closed = false;
  std::atomic<bool> finished{false};

  void send_report(Status s) {
    std::lock_guard lk(mu);
    report = std::move(s);
    cv.notify_all();
  }
};

// Nothing is inhibited here: the returned function does it when the worker calls it, on the
// worker's thread.
SleepInhibit system_sleep_inhibit() {
  return [] { return platform::inhibit_idle_sleep(kLaunchEntryName, "keep-awake is switched on"); };
}

KeepAwakeWorker::KeepAwakeWorker(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

// Setting stop under the mutex keeps the worker from missing the wake-up between its check and its
// sleep. The join means the inhibitor has been released once destruction ends.
KeepAwakeWorker::~KeepAwakeWorker() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->stop = true;
    shared_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool KeepAwakeWorker::running() const { return thread_.joinable() && !shared_->finished.load(); }

// Starts the thread and blocks until it has reported or closed its report, so the caller learns at
// once whether the inhibitor was granted. The closure keeps its own reference to the shared state.
Result<std::unique_ptr<KeepAwakeWorker>> KeepAwakeWorker::start(SleepInhibit inhibit) {
  auto shared = std::make_shared<Shared>();
  std::thread thread;
  try {
    thread = std::thread([shared, inhibit = std::move(inhibit)]() mutable {
      pthread_setname_np(pthread_self(), kWorkerThreadName);
      std::shared_ptr<Shared> s = shared;
      try {
        auto held = inhibit();
        if (!held) {
          s->send_report(fail(std::string(kRefusedPrefix) + held.error().message));
        } else {
          // Success is reported before the wait, which lets start() return while this thread goes
          // on holding the inhibitor until stop is set.
          s->send_report({});
          std::unique_lock lk(s->mu);
          s->cv.wait(lk, [&] { return s->stop; });
          // Releasing the inhibitor needs no shared state, so the mutex is given up first.
          lk.unlock();
          held->reset();  // the system may sleep again
        }
      } catch (const std::exception& e) {
        log_error("keep-awake worker failed: {}", e.what());
      }
      {
        std::lock_guard lk(s->mu);
        s->report_closed = true;
        s->cv.notify_all();
      }
      s->finished = true;
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  // From here the worker owns the thread, so the failing returns below join it through the
  // destructor; destroying a joinable std::thread would terminate the process.
  std::unique_ptr<KeepAwakeWorker> worker(new KeepAwakeWorker(shared, std::move(thread)));
  std::optional<Status> report;
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->report.has_value() || shared->report_closed; });
    report = shared->report;
  }
  if (!report) return fail("receiving on a closed channel");
  if (!*report) return fail(report->error());
  return worker;
}

Result<Json> desktop_settings(DesktopState& state) {
  std::string logs = lossy_utf8(app_logs_dir().string());
  bool launch = false;
  // A failed autostart query is shown as "off" instead of failing the whole settings record; a
  // poisoned lock does fail it.
  if (auto enabled = platform::autostart_is_enabled(kAppIdentifier)) launch = *enabled;
  bool menu_bar = false;
  {
    auto lock = state.menu_bar.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    menu_bar = *lock;
  }
  bool keep_awake = false;
  {
    auto lock = state.keep_awake.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    // A worker whose thread has ended by itself is dropped here, so a filled slot means keep-awake
    // is running.
    if (*lock && !(*lock)->running()) lock->reset();
    keep_awake = *lock != nullptr;
  }
  return Json{{"keepAwake", keep_awake}, {"launchAtLogin", launch}, {"logsPath", logs}, {"menuBar", menu_bar}};
}

Result<bool> set_launch_at_login(bool enabled) {
  if (!enabled) {
    VQ_TRY_STATUS(platform::autostart_disable(kAppIdentifier));
    return false;
  }
  auto entry = VQ_TRY(app_launch_entry());
  VQ_TRY_STATUS(platform::autostart_enable(entry));
  return true;
}

// The lock is held across start(), so two simultaneous calls cannot both create a worker; other
// users of the slot wait until the inhibitor request is answered. Switching on twice keeps the
// running worker, and switching off an empty slot does nothing. The result is the state reached,
// not the one requested.
Result<bool> set_keep_awake(DesktopState& state, bool enabled) {
  auto lock = state.keep_awake.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  if (!enabled) {
    lock->reset();
    return false;
  }
  if (*lock) {
    if ((*lock)->running()) return true;
    lock->reset();
  }
  auto worker = VQ_TRY(KeepAwakeWorker::start(state.sleep_inhibit));
  if (!worker->running()) return false;  // ended on its own already; dropped here
  *lock = std::move(worker);
  return true;
}

// The wish is stored in its own scope, so the lock is free again before the tray is built or
// removed.
Result<bool> set_menu_bar(platform::Shell& shell, DesktopState& state, bool enabled) {
  {
    auto lock = state.menu_bar.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    *lock = enabled;
  }
  if (enabled) VQ_TRY_STATUS(build_tray(shell));
  else (void)shell.tray_remove(kTrayId);
  return enabled;
}

}  // namespace velquin::shell
