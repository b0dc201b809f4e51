/*
 * Tests the updater and process commands at two levels. UpdaterPluginTest hands commands straight
 * to a plugin built with fixed settings and a fake shell, which records the events it emits.
 * ProcessPluginTest runs the program's browser host on a second thread, learns its port and token
 * from the listening callback, and sends commands by HTTP. There the host must be told to exit or
 * restart, and its thread joined, before the exit code and the relaunch request are read.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/app.h"
#include "app_context/app_context.h"
#include "support/fake_update.h"
#include "support/support.h"
#include "updater/updater.h"
#include "app_framework/app_framework.h"

namespace velquin::updater {
namespace {

using testing::Answer;

// handle only says whether the plugin knows the command; the result comes through respond, so the
// future is waited on here. EXPECT is used because ASSERT cannot stand in a function that returns
// a value.
Answer call(app_framework::Plugin& plugin, platform::Shell& shell, std::string_view command, const Json& args) {
  auto pending = testing::make_call(std::string(command), args);
  EXPECT_TRUE(plugin.handle(shell, command, args, pending.invocation.respond));
  return pending.answer.get();
}

class UpdaterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.running());
    ASSERT_TRUE(atomic_write_file(dir_ / "velquin-desktop", "old", fs::perms(0755)));
    UpdaterSettings s;
    s.endpoint = feed_.endpoint();
    s.pubkey = feed_.pubkey();
    s.current_version = "0.0.16";
    s.executable = dir_ / "velquin-desktop";
    plugin_ = make_updater_plugin(s);
    plugin_->start(shell_);
  }
  testing::FakeUpdateFeed feed_;
  testing::TempDir dir_;
  testing::FakeShell shell_;
  // Declared last and so destroyed first, while the shell, folder and feed it works with still
  // exist.
  std::unique_ptr<app_framework::Plugin> plugin_;
};

TEST_F(UpdaterPluginTest, ChecksThenInstallsWithProgressUnderTheGivenEventName) {
  auto found = call(*plugin_, shell_, "check", Json::object());
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value["version"], "0.0.17");
  EXPECT_EQ(found.value["currentVersion"], "0.0.16");

  auto done = call(*plugin_, shell_, "download_and_install", {{"progressEvent", "updater://progress/Run-1"}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value, nullptr);
  EXPECT_EQ(read_file(dir_ / "velquin-desktop").value(), "#!/bin/sh\necho velquin-desktop 0.0.17\n");
  std::vector<std::string> kinds;
  for (const auto& [name, payload] : shell_.events()) {
    EXPECT_EQ(name, "updater://progress/Run-1");
    kinds.push_back(payload["event"]);
  }
  // The installed package is 38 bytes, far below one 64 KiB step, so a single Progress event
  // covers it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Started", "Progress", "Finished"}));
}

TEST_F(UpdaterPluginTest, RefusesAMalformedProgressEventBeforeAnythingRuns) {
  // Names are held to one prefix and a limited tail, so a caller cannot have progress sent under
  // another event's name such as tray-action. The tail may have up to 64 characters: 65 are
  // refused here and 64 accepted below. The entry ending in a newline catches a check that stops
  // at the line end.
  const Json bad[] = {Json::object(),
                      {{"progressEvent", nullptr}},
                      {{"progressEvent", 5}},
                      {{"progressEvent", ""}},
                      {{"progressEvent", "updater://progress/"}},
                      {{"progressEvent", "updater://progress/a b"}},
                      {{"progressEvent", "updater://progress/a/../b"}},
                      {{"progressEvent", "updater://progress/" + std::string(65, 'a')}},
                      {{"progressEvent", "tray-action"}},
                      {{"progressEvent", "updater://progress/x\n"}},
                      Json::array()};
  for (const auto& args : bad) {
    SCOPED_TRACE(args.dump());
    auto refused = call(*plugin_, shell_, "download_and_install", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid progressEvent")) << refused.value;
  }
  EXPECT_TRUE(valid_progress_event("updater://progress/" + std::string(64, 'Z')));
  // No request, no event and an unchanged file together show that the name is checked before the
  // download begins.
  EXPECT_TRUE(feed_.requests().empty());
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(read_file(dir_ / "velquin-desktop").value(), "old");
}

TEST_F(UpdaterPluginTest, AFailedInstallRejectsWithItsText) {
  feed_.control({{"badSignature", true}});
  auto failed = call(*plugin_, shell_, "download_and_install", {{"progressEvent", "updater://progress/1"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "the update package was not installed: the signature does not match the package");
  EXPECT_EQ(read_file(dir_ / "velquin-desktop").value(), "old");
  // The next try is not refused as one already running.
  feed_.control({{"badSignature", false}});
  EXPECT_TRUE(call(*plugin_, shell_, "download_and_install", {{"progressEvent", "updater://progress/2"}}).ok);
}

// A known but unavailable command is handled and rejected with a not_built text, whereas an
// unknown one makes handle return false.
TEST_F(UpdaterPluginTest, AnswersTheCommandsItDoesNotBuildHonestly) {
  for (const char* command : {"download", "install"}) {
    auto answer = call(*plugin_, shell_, command, Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("not_built: ")) << answer.value;
  }
  auto pending = testing::make_call("x", Json::object());
  EXPECT_FALSE(plugin_->handle(shell_, "no_such_command", Json::object(), pending.invocation.respond));
}

// The whole program's browser host with its own plugins, as the front end reaches it.
class ProcessPluginTest : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    // HOME points into the temporary folder, and the XDG variables, which by convention take
    // precedence over it, are cleared, so the program keeps away from the user's own data.
    env.insert(env.end(), {{"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    // An initializer_list cannot be built from a vector at run time, hence one ScopedEnv per
    // variable. They are set before the thread starts, as changing the environment while another
    // thread reads it is a data race.
    for (const auto& [k, v] : env) env_.push_back(std::make_unique<testing::ScopedEnv>(
                                       std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{k, v}}));
    relaunch_ = std::make_shared<Relaunch>(fs::path("/bin/false"));
    std::promise<std::string> url;
    auto url_f = url.get_future();
    thread_ = std::thread([this, url = std::move(url)]() mutable {
      app_framework::HostOptions options;
      options.kind = app_framework::HostKind::Browser;
      options.on_listening = [&url](const std::string& u) { url.set_value(u); };
      app_framework::AppBuilder builder(options);
      app::register_plugins(builder, nullptr, relaunch_);
      app::register_managed_state(builder);
      auto ctx = app_context::build_application_context();
      auto code = builder.run(std::move(*ctx), [this](platform::Shell&, app_framework::RunEvent e) {
        if (e == app_framework::RunEvent::Exit) exit_cleanup_ran_ = true;
      });
      // A failed run gives -1, which no test here expects. The plain int needs no lock, because it
      // is read only after join.
      exit_code_ = code.value_or(-1);
    });
    std::string u = url_f.get();
    // The port follows the last colon, and stoi stops at the first character that is not a digit:
    // an ending of :4321/?token=abc would give 4321 and abc. The 6 below is the length of token=.
    port_ = std::stoi(u.substr(u.rfind(':') + 1));
    token_ = u.substr(u.find("token=") + 6);
  }

  Json invoke(const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto res = c.Post("/__bridge/invoke",
                      {{"X-Velquin-Token", token_}, {"Origin", fmt::format("http://127.0.0.1:{}", port_)}},
                      body.dump(), "application/json");
    return res ? Json::parse(res->body) : Json();
  }

  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the whole process. A test that has
    // joined it already skips this.
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  testing::TempDir home_;
  std::shared_ptr<Relaunch> relaunch_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;
  std::atomic<bool> exit_cleanup_ran_{false};
  int exit_code_ = -1;
};

TEST_F(ProcessPluginTest, RestartAnswersThenExitsThroughTheCleanUpAndAsksForARelaunch) {
  start();
  EXPECT_EQ(invoke({{"cmd", "plugin:process|restart"}, {"args", Json::object()}}), (Json{{"ok", true}, {"value", nullptr}}));
  thread_.join();
  EXPECT_TRUE(relaunch_->requested());
  EXPECT_TRUE(exit_cleanup_ran_);
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(ProcessPluginTest, ExitEndsWithTheGivenCodeAndNoRelaunch) {
  start();
  EXPECT_EQ(invoke({{"cmd", "plugin:process|exit"}, {"args", {{"code", "seven"}}}})["ok"], false);
  // 2^40 does not fit in a 32-bit int and its low 32 bits are all zero, so cutting it down would
  // turn it into exit code 0. The refused calls must leave the program running, as the next one
  // still needs an answer.
  EXPECT_EQ(invoke({{"cmd", "plugin:process|exit"}, {"args", {{"code", 1ll << 40}}}})["ok"], false);
  EXPECT_EQ(invoke({{"cmd", "plugin:process|exit"}, {"args", {{"code", 7}}}}), (Json{{"ok", true}, {"value", nullptr}}));
  thread_.join();
  EXPECT_EQ(exit_code_, 7);
  EXPECT_FALSE(relaunch_->requested());
  EXPECT_TRUE(exit_cleanup_ran_);
}

TEST_F(ProcessPluginTest, TheUpdaterFollowsTheEnvironmentsFeedOverTheBridge) {
  testing::FakeUpdateFeed feed;
  ASSERT_TRUE(feed.running());
  // The feed has to run before this, since its address and key reach the program through the
  // environment.
  start({{"VELQUIN_UPDATER_ENDPOINT", feed.endpoint()}, {"VELQUIN_UPDATER_PUBKEY", feed.pubkey()}});
  auto found = invoke({{"cmd", "plugin:updater|check"}, {"args", Json::object()}});
  EXPECT_EQ(found["value"]["version"], "0.0.17") << found;
  EXPECT_EQ(found["value"]["currentVersion"], "0.0.16");
  auto refused = invoke({{"cmd", "plugin:updater|download_and_install"}, {"args", {{"progressEvent", "x"}}}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(invoke({{"cmd", "plugin:process|exit"}, {"args", Json::object()}})["ok"], true);
  thread_.join();
  EXPECT_EQ(exit_code_, 0);
}

}  // namespace
}  // namespace velquin::updater
