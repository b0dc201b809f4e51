/*
 * Sends the runtime manager's commands through the dispatcher, so that payload parsing, the busy
 * flag and the answer are tested together. SetUp registers the commands in table_, and call()
 * builds an invocation, dispatches it and returns its answer. The tests and the commands share one
 * state: a test sets busy by hand to play a running operation, or reads it afterwards to see that
 * a command gave it back.
 */
#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

class RuntimeCommands : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    register_runtime_manager_commands(table_);
  }
  RuntimeState& state() { return state_; }

  // A true from the dispatcher means only that it took the command. Whether the command succeeded
  // is in the answer's ok, and on a refusal its value is the error text.
  testing::Answer call(const std::string& name, Json args) {
    auto c = testing::make_call(name, std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(c.invocation)));
    return c.answer.get();
  }

  commands::CommandTable table_;
};

TEST_F(RuntimeCommands, BusyFlagKeepsChangingCommandsApart) {
  state().busy = true;
  for (const char* name : {"runtime_manager_start", "runtime_manager_stop", "runtime_manager_restart"}) {
    SCOPED_TRACE(name);
    auto a = call(name, {{"payload", options()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Установка или запуск runtime уже идёт");
    // A refused command must leave the flag alone, because it belongs to the operation that set
    // it; clearing it would let the next command in too early.
    EXPECT_TRUE(state().busy);
  }
  // The status never takes the flag.
  EXPECT_TRUE(call("runtime_manager_status", {{"payload", options()}}).ok);
  state().busy = false;
  // Nothing was started in this test, and stopping still succeeds with the state "stopped".
  auto stop = call("runtime_manager_stop", {{"payload", options()}});
  ASSERT_TRUE(stop.ok) << stop.value.dump();
  EXPECT_EQ(stop.value["state"], "stopped");
  EXPECT_FALSE(state().busy);
}

TEST_F(RuntimeCommands, MalformedPayloadIsRefusedBeforeTheFlag) {
  // A flag left set by a refused payload would block the later start, stop and restart commands.
  auto a = call("runtime_manager_start", {{"payload", {{"contextLength", -1}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(state().busy);
}

TEST_F(RuntimeCommands, StartRestartAndStopThroughTheCommands) {
  install_runtime();
  auto start = call("runtime_manager_start", {{"payload", options()}});
  ASSERT_TRUE(start.ok) << start.value.dump();
  EXPECT_EQ(start.value["state"], "running");
  int first = start.value["pid"];
  auto restart = call("runtime_manager_restart", {{"payload", options()}});
  ASSERT_TRUE(restart.ok) << restart.value.dump();
  EXPECT_EQ(restart.value["state"], "running");
  EXPECT_NE(restart.value["pid"], first);
  // A new pid alone would not prove that the old process ended, so this is checked separately.
  EXPECT_FALSE(testing::process_alive(first));
  auto stop = call("runtime_manager_stop", {{"payload", options()}});
  ASSERT_TRUE(stop.ok);
  EXPECT_EQ(stop.value["state"], "stopped");
  EXPECT_EQ(stop.value["error"], "");
  EXPECT_FALSE(state().busy);
}

TEST_F(RuntimeCommands, RemoteAddressIsNeverStopped) {
  // The address belongs to a block reserved for documentation, so no real host should answer. The
  // calls still succeed, and the refusal is told in the error field of the returned status.
  Json remote = {{"baseUrl", "http://192.0.2.1:8100"}};
  auto stop = call("runtime_manager_stop", {{"payload", remote}});
  ASSERT_TRUE(stop.ok);
  EXPECT_EQ(stop.value["error"],
            "Не удалось подтвердить остановку runtime: порт занят или процесс не отвечает. Другие процессы "
            "принудительно не завершались.");
  auto restart = call("runtime_manager_restart", {{"payload", remote}});
  ASSERT_TRUE(restart.ok);
  EXPECT_EQ(restart.value["error"],
            "Runtime не остановился или порт занят неотвечающим процессом. Второй процесс не запущен.");
}

TEST_F(RuntimeCommands, OpenFolderCreatesTheRuntimeFolder) {
  auto a = call("runtime_manager_open_folder", Json::object());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, (home_ / ".quorvanta").string());
  EXPECT_TRUE(fs::is_directory(home_ / ".quorvanta"));
  // The shell records what it was asked to open, and the last entry must be the folder just
  // created.
  EXPECT_EQ(shell_.opened_urls().back(), (home_ / ".quorvanta").string());
}

}  // namespace
}  // namespace velquin::runtime_manager
