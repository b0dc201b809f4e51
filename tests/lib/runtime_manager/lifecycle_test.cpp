#include <fstream>

#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

// A file that cannot be read gives "", so a log that does not exist yet just fails to match and
// can be polled again.
std::string read_text(const fs::path& p) { return read_file(p).value_or(""); }

TEST_F(RuntimeFixture, StartsItsOwnRuntimeWithItsEnvironmentAndStopsIt) {
  install_runtime();
  auto status = start_runtime_with_fallback(shell_, state_, options({{"contextLength", 8192}, {"memoryGuard", "off"},
                                                             {"logLevel", "trace"}}));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["state"], "running") << status->dump();
  EXPECT_EQ((*status)["managed"], true);
  EXPECT_EQ((*status)["endpointState"], "ready");
  // Rebuilt from the pid in the same status, so the two fields must agree: pid 4242 gives "pid
  // 4242".
  EXPECT_EQ((*status)["detail"], fmt::format("pid {}", (*status)["pid"].get<int>()));
  // Comparing env and cwd shows what the process was given, which a "running" state alone would
  // not.
  const Json& env = (*status)["system"]["env"];
  EXPECT_EQ(env["QUORVANTA_PORT"], std::to_string(port_));
  EXPECT_EQ(env["QUORVANTA_CTX_SIZE"], "8192");
  EXPECT_EQ(env["QUORVANTA_IDLE_TIMEOUT_SECONDS"], "600");
  EXPECT_EQ(env["QUORVANTA_AUTO_FIT"], "1");
  // The option is a guard and the variable is a permission, so the sense flips: memoryGuard "off"
  // becomes "1" here.
  EXPECT_EQ(env["QUORVANTA_ALLOW_MEMORY_OVERCOMMIT"], "1");
  // The requested "trace" must not reach the child; both level variables carry "info" instead.
  EXPECT_EQ(env["LOG_LEVEL"], "info");
  EXPECT_EQ(env["QUORVANTA_LOG_LEVEL"], "info");
  EXPECT_EQ(env["GOTRACEBACK"], "single");
  EXPECT_EQ(env["QUORVANTA_WORKER_BINARY"], (bin_dir() / "quorvanta-worker").string());
  EXPECT_EQ(env["QUORVANTA_MODELS_DIR"], (home_ / ".quorvanta" / "models").string());
  EXPECT_EQ(env["CORS_ORIGINS"], "velquin://localhost,http://velquin.localhost,https://velquin.localhost")
      << "only the application's own page may call the runtime";
  EXPECT_EQ((*status)["system"]["cwd"], bin_dir().string());
  EXPECT_TRUE(fs::is_directory(home_ / ".quorvanta" / "models"));
  std::string log = read_text(runtime_log_path());
  // Only the start is compared, because the child's own output follows the command line in the
  // same log.
  EXPECT_TRUE(log.starts_with("$ " + (bin_dir() / "quorvanta-runtime").string() + "\n")) << log;

  // A second start adopts the same runtime instead of launching another.
  int pid = (*status)["pid"];
  // These options lack the 8192 context of the first call, and the pid must still match: different
  // options alone do not cause a relaunch.
  auto again = start_runtime_with_fallback(shell_, state_, options());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["pid"], pid);

  EXPECT_TRUE(stop_runtime(state_, base_));
  // The snapshot is taken from the same state_ after the stop, so it also shows that the child
  // handle was let go: managed turns false.
  Json after = runtime_status_snapshot(state_, options());
  EXPECT_EQ(after["state"], "stopped") << after.dump();
  EXPECT_EQ(after["endpointState"], "vacant");
  EXPECT_EQ(after["managed"], false);
  EXPECT_EQ(after["pid"], nullptr);
}

TEST_F(RuntimeFixture, ChildThatExitsAtOnceIsReportedWithItsCodeAndOutput) {
  install_runtime();
  // Has to stand before the spawn, since a process takes its environment at launch.
  testing::ScopedEnv mode({{"FAKE_RUNTIME_MODE", "exit"}, {"FAKE_RUNTIME_STDERR", "vulkan: boom\n"}});
  auto status = spawn_runtime_process(state_, options());
  // The Result holds a value even though the child died; the failure is told by state and error
  // inside the status.
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "error");
  EXPECT_EQ((*status)["error"], "Runtime stopped: exit code: 1");
  EXPECT_EQ((*status)["managed"], false);
  // The pumps finish once the child's streams close.
  std::string log;
  // The status can be back before the output is in the log, so this waits up to 100 x 20 ms, about
  // 2 seconds, and leaves early once "boom" shows.
  for (int i = 0; i < 100 && log.find("boom") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    log = read_text(runtime_log_path());
  }
  EXPECT_NE(log.find("vulkan: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("fake runtime starting"), std::string::npos) << log;
}

TEST_F(RuntimeFixture, SilentChildStaysManagedAndBlocksASecondLaunch) {
  install_runtime();
  // Lowers the number of readiness rounds for a child that will not answer; the expected message
  // names 15 seconds all the same.
  state_.settings.ready_rounds = 3;
  testing::ScopedEnv mode({{"FAKE_RUNTIME_MODE", "silent"}});
  auto status = spawn_runtime_process(state_, options());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["error"], "Runtime запущен, но не ответил на /api/system за 15 секунд.");
  // Silence is not taken for an exit: the child stays in state_, which is what lets the second
  // spawn below see it.
  EXPECT_EQ((*status)["managed"], true);
  auto second = spawn_runtime_process(state_, options());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["error"],
            fmt::format("Runtime уже запущен или запускается, но API пока не отвечает. Второй процесс не запущен. "
                        "Адрес: {}",
                        base_));
  // An unchanged pid shows that the refused launch neither replaced the first child nor dropped
  // it.
  EXPECT_EQ((*second)["pid"], (*status)["pid"]);
}

TEST_F(RuntimeFixture, RefusalsBeforeAnyProcessStarts) {
  // No binary anywhere.
  auto none = spawn_runtime_process(state_, options());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["error"], "Бинарник quorvanta-runtime не найден. Установите runtime через обновление.");
  // No log file means the refusal came before anything was prepared for a launch.
  EXPECT_FALSE(fs::exists(runtime_log_path()));

  install_runtime();
  // The runtime binary stays in place, so only the check of the pair can stop this launch.
  fs::remove(bin_dir() / "quorvanta-worker");
  auto no_worker = spawn_runtime_process(state_, options());
  ASSERT_TRUE(no_worker);
  EXPECT_EQ((*no_worker)["error"], "Не удалось проверить пару host/worker. Переустановите runtime целиком.");

  // Puts the worker back; without it the next call would stop at the pair check and not reach the
  // port check.
  install_runtime();
  // Holds the port until the test ends, so the remote case below also runs while the local port is
  // taken.
  ForeignListener holder(port_);
  auto held = spawn_runtime_process(state_, options());
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["endpointState"], "occupied");
  std::string reason = fmt::format(
      "Порт runtime занят, но /api/system не отвечает или не принадлежит Quorvanta. Второй процесс не запущен. "
      "Остановите прежний процесс перед повторным запуском. Адрес: {}",
      base_);
  EXPECT_EQ(last_error(), reason);
  // The stored reason is not repeated by the status.
  EXPECT_EQ((*held)["error"], reason);
  EXPECT_EQ((*held)["managed"], false);

  // Another machine: nothing is checked or started.
  auto remote = spawn_runtime_process(state_, {{"baseUrl", "http://192.0.2.1:8100"}});
  ASSERT_TRUE(remote);
  // The port refusal stored by the previous call has to be gone, although this call started
  // nothing itself.
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ((*remote)["endpointState"], "unknown");
}

TEST_F(RuntimeFixture, OutsideRuntimeIsAdoptedWhenItIsThisBuild) {
  install_runtime();
  start_outside_runtime();
  auto status = spawn_runtime_process(state_, options());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "running");
  // With no child handle of its own the manager shows this text where a managed runtime shows its
  // pid.
  EXPECT_EQ((*status)["detail"], "external process");
  EXPECT_EQ((*status)["managed"], false);
  EXPECT_EQ((*status)["error"], "");
}

TEST_F(RuntimeFixture, OutsideRuntimeOfAnotherBuildIsReplacedUnlessBusy) {
  install_runtime();
  // A queue depth of 2 is what makes the process count as busy.
  start_outside_runtime({{"FAKE_RUNTIME_QUEUE_DEPTH", "2"}});
  // Rewritten after the process is up, so the files on disk no longer match the build it was
  // started from. Writing it earlier would make this the adoption case.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "quorvanta-worker", "worker v2"));
  auto busy = spawn_runtime_process(state_, options());
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["error"],
            "Запущена другая сборка runtime, но она занята. Перезапустите runtime после завершения текущей задачи.");
  EXPECT_EQ((*busy)["detail"], "external process");
  // The refusal left the busy process running, and it has to free the port before the idle one can
  // start.
  for (auto& c : outside_) platform::end_process_tree(c);
  outside_.clear();

  // The same order again without a queue: start on "worker v1", then put "worker v2" on disk. An
  // idle process may be replaced.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "quorvanta-worker", "worker v1"));
  start_outside_runtime();
  ASSERT_TRUE(atomic_write_file(bin_dir() / "quorvanta-worker", "worker v2"));
  auto replaced = spawn_runtime_process(state_, options());
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["state"], "running") << replaced->dump();
  // True only if the new process is the manager's own child; an adopted one would show false, as
  // above.
  EXPECT_EQ((*replaced)["managed"], true);
}

TEST_F(RuntimeFixture, StopOfAnOutsideRuntimeAsksItToShutDown) {
  install_runtime();
  start_outside_runtime();
  // state_ holds no child here, so the stop has only the address to work with. The vacant port
  // then confirms the process really went away.
  EXPECT_TRUE(stop_runtime(state_, base_));
  EXPECT_EQ(probe_port_state(state_.settings, base_), PortState::Vacant);
}

TEST_F(RuntimeFixture, StopLeavesForeignProcessesAlone) {
  ForeignListener holder(port_);
  EXPECT_FALSE(stop_runtime(state_, base_));
  // The listener must survive the refused stop, so false here means "left alone" and not "tried
  // and failed".
  EXPECT_EQ(probe_port_state(state_.settings, base_), PortState::Occupied);
  EXPECT_FALSE(stop_runtime(state_, "http://192.0.2.1:8100"));
}

TEST_F(RuntimeFixture, StopUnconfirmedWhenTheRuntimeIgnoresShutdown) {
  install_runtime();
  start_outside_runtime({{"FAKE_RUNTIME_MODE", "ignore-shutdown"}});
  // Limits how often the port is checked, because this runtime will not release it.
  state_.settings.port_wait_checks = 3;
  EXPECT_FALSE(stop_runtime(state_, base_));
  // The runtime still answers within a second, so the false above told the truth: a request to
  // stop is not reported as a stop.
  EXPECT_TRUE(probe_runtime_api(base_, milliseconds(1000)));
}

TEST_F(RuntimeFixture, ChildPollRecordsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string error;
  };
  // A non-zero code is recorded as text, while a zero exit has to clear the field. "earlier" is
  // planted before each case so that a field left untouched would fail both.
  for (const Case& c : {Case{"exit 3", "Runtime stopped: exit code: 3"}, Case{"exit 0", ""}}) {
    SCOPED_TRACE(c.script);
    *state_.last_error.lock() = "earlier";
    platform::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", c.script};
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child);
    *state_.child.lock() = *child;
    while (testing::process_alive(child->pid) && runtime_child_poll(state_)) std::this_thread::sleep_for(milliseconds(5));
    // Whether the loop ended on a dead pid or on a false poll, one more poll must say false, leave
    // the handle empty and keep the recorded error.
    EXPECT_FALSE(runtime_child_poll(state_));
    EXPECT_FALSE(state_.child.lock()->has_value());
    EXPECT_EQ(last_error(), c.error);
  }
}

}  // namespace
}  // namespace velquin::runtime_manager
