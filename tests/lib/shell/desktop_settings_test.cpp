/*
 * Runs the desktop settings commands by name and checks both the JSON answer and the effect behind
 * it: the autostart entry on disk, the sleep inhibitor held by a worker, the tray icon on the fake
 * shell. `ok` gives the value of a command that succeeded, `refused` the text of one that failed.
 * Tests that turn keep-awake on first replace `state().sleep_inhibit`, since the worker calls
 * whatever factory is stored there at that moment. Folders are looked up below `home_`, so an
 * entry written by hand and one written by a command are the same file.
 */
#include "lib/shell/desktop_fixture.h"

namespace velquin::shell {
namespace {

using Settings = DesktopFixture;

// An inhibitor that tells when the system may sleep again.
struct InhibitLog {
  // Counts calls of the factory, while `held` counts live inhibitors. Both are atomic because the
  // keep-awake worker changes them and the test thread reads them.
  std::atomic<int> taken{0};
  std::atomic<int> held{0};
};

class LoggedInhibitor final : public platform::SleepInhibitor {
 public:
  // Constructor and destructor are a pair, so `held` falls back to 0 only when the inhibitor has
  // really been destroyed, not when somebody merely reports it off.
  explicit LoggedInhibitor(std::shared_ptr<InhibitLog> log) : log_(std::move(log)) { ++log_->held; }
  ~LoggedInhibitor() override { --log_->held; }
  std::string_view service() const override { return "test"; }

 private:
  std::shared_ptr<InhibitLog> log_;
};

SleepInhibit logged(std::shared_ptr<InhibitLog> log) {
  // The lambda owns a share of the log, so a worker still running can count into it whatever
  // happens to the caller's copy.
  return [log]() -> Result<std::unique_ptr<platform::SleepInhibitor>> {
    ++log->taken;
    return std::make_unique<LoggedInhibitor>(log);
  };
}

TEST_F(Settings, TheDefaultsAndTheLogFolder) {
  // The logs path lies under `data`, while the autostart entry of the next tests lies under
  // `config`: two separate base folders.
  EXPECT_EQ(ok("desktop_settings_get"),
            (Json{{"keepAwake", false},
                  {"launchAtLogin", false},
                  {"logsPath", (home_ / "data" / "com.velquin.desktop" / "logs").string()},
                  {"menuBar", true}}));
}

TEST_F(Settings, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  fs::path entry = home_ / "config" / "autostart" / "com.velquin.desktop.desktop";
  EXPECT_EQ(ok("desktop_launch_at_login_set", {{"enabled", true}}), Json(true));
  auto text = read_file(entry);
  ASSERT_TRUE(text) << text.error().message;
  // The entry must start the running program, so the expected path is asked of the platform and
  // not written down here.
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  // The header may open the file and so is searched without a leading line feed. The keys below
  // have one, which pins them to the start of a line: "GenericName=" would not pass for "Name=".
  EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text->find("\nName=Velquin Desktop\n"), std::string::npos);
  // Compares with the raw path, which holds as long as that path has no character the Exec value
  // escapes, such as % or $.
  EXPECT_NE(text->find("\nExec=\"" + exe->string() + "\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
  EXPECT_EQ(ok("desktop_settings_get")["launchAtLogin"], Json(true));

  // The answer is the new state, so switching off successfully gives false.
  EXPECT_EQ(ok("desktop_launch_at_login_set", {{"enabled", false}}), Json(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(ok("desktop_settings_get")["launchAtLogin"], Json(false));
  EXPECT_EQ(ok("desktop_launch_at_login_set", {{"enabled", false}}), Json(false));  // nothing to remove
}

TEST_F(Settings, AnEntryTheDesktopWouldSkipIsNotEnabled) {
  // A present file is not enough to count as enabled. Hidden=true counts in the [Desktop Entry]
  // group alone: the last body has it under [Other] and still reads as on.
  struct Case {
    std::string body;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\nExec=x\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  fs::path entry = home_ / "config" / "autostart" / "com.velquin.desktop.desktop";
  // No command has run yet that would make the autostart folder.
  fs::create_directories(entry.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The temporary stream truncates the previous body and closes at the end of this statement, so
    // the command reads the whole new text.
    std::ofstream(entry) << c.body;
    EXPECT_EQ(ok("desktop_settings_get")["launchAtLogin"], Json(c.enabled));
  }
}

TEST_F(Settings, AnAutostartFolderThatCannotBeMadeRejectsAndReadsAsOff) {
  // A plain file where the config folder should be makes creating anything below it fail, even for
  // a user whom permissions would not stop.
  std::ofstream(home_ / "config-file") << "x";
  testing::ScopedEnv env{{"XDG_CONFIG_HOME", (home_ / "config-file").string()}};
  EXPECT_NE(refused("desktop_launch_at_login_set", {{"enabled", true}}).find("autostart folder"), std::string::npos);
  // Reading does not pass the broken folder on as an error; no readable entry means off.
  EXPECT_EQ(ok("desktop_settings_get")["launchAtLogin"], Json(false));
}

TEST(DesktopExecValue, QuotesAndEscapesEachArgument) {
  // `exec` without a value means the program must be refused, as for a relative path or one with a
  // line feed. A single backslash in the path ends as four: quoting makes it two, the string
  // escape doubles both. A percent sign is doubled too, since it starts a field code in Exec.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> exec;
  } cases[] = {
      {"/usr/bin/velquin-desktop", {}, "\"/usr/bin/velquin-desktop\""},
      {"/opt/My Apps/velquin", {"--flag"}, "\"/opt/My Apps/velquin\" \"--flag\""},
      {"/opt/100%/v", {}, "\"/opt/100%%/v\""},
      // Quoting escapes first (\" \$ \` \\), then the string escape doubles each backslash.
      {"/opt/a\"b$c`d\\e", {}, "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\""},
      {"relative/velquin", {}, std::nullopt},
      {"/opt/line\nbreak", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto got = platform::desktop_exec_value(c.program, c.args);
    if (c.exec) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.exec);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST_F(Settings, KeepAwakeStartsOneWorkerAndLetsTheSystemSleepWhenOff) {
  auto log = std::make_shared<InhibitLog>();
  state().sleep_inhibit = logged(log);
  EXPECT_EQ(ok("desktop_keep_awake_set", {{"enabled", false}}), Json(false));  // off stays off
  EXPECT_EQ(log->taken, 0);

  // The second request finds the worker running and must not call the factory again, hence `taken`
  // is 1 after two answers. Reading the counters right here needs the worker to hold its inhibitor
  // before the command answers.
  EXPECT_EQ(ok("desktop_keep_awake_set", {{"enabled", true}}), Json(true));
  EXPECT_EQ(ok("desktop_keep_awake_set", {{"enabled", true}}), Json(true));
  EXPECT_EQ(log->taken, 1);
  EXPECT_EQ(log->held, 1);
  EXPECT_EQ(ok("desktop_settings_get")["keepAwake"], Json(true));

  EXPECT_EQ(ok("desktop_keep_awake_set", {{"enabled", false}}), Json(false));
  // The worker has let go and been joined before the answer.
  EXPECT_EQ(log->held, 0);
  EXPECT_EQ(ok("desktop_settings_get")["keepAwake"], Json(false));
}

// The system services can take seconds to answer: the window's thread must not wait for them.
TEST_F(Settings, KeepAwakeIsAskedOffTheCallersThread) {
  std::promise<void> release;
  // The factory is kept in a copyable `SleepInhibit`, so what it captures must be copyable as
  // well; a plain std::future is not.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> dispatched{false};
  std::atomic<bool> asked_after_dispatch{false};
  auto log = std::make_shared<InhibitLog>();
  state().sleep_inhibit = [&, released]() -> Result<std::unique_ptr<platform::SleepInhibitor>> {
    // The limit keeps a regression from hanging the test. Were the factory called on the caller's
    // thread, it would wait here in vain, go on after ten seconds and find `dispatched` still
    // false.
    released.wait_for(std::chrono::seconds(10));
    asked_after_dispatch = dispatched.load();
    return std::make_unique<LoggedInhibitor>(log);
  };
  auto pending = testing::make_call("desktop_keep_awake_set", Json{{"enabled", true}});
  EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
  // Must come before the release, or the factory could wake and read false although the dispatcher
  // had returned.
  dispatched = true;
  release.set_value();
  // Waits for the worker's report, after which `asked_after_dispatch` has its final value.
  auto answer = pending.answer.get();
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(asked_after_dispatch);
  EXPECT_EQ(ok("desktop_keep_awake_set", {{"enabled", false}}), Json(false));
  EXPECT_EQ(log->held, 0);
}

TEST_F(Settings, KeepAwakeFailuresLeaveNoWorker) {
  // The first factory returns an error, whose message is put after the command's own text. The
  // second throws, so the worker ends without reporting and the waiting side sees its channel
  // closed. `expected_prefix` is compared with the whole text.
  struct Case {
    const char* name;
    SleepInhibit inhibit;
    std::string expected_prefix;
  } cases[] = {
      {"refused",
       []() -> Result<std::unique_ptr<platform::SleepInhibitor>> { return fail("logind: access denied"); },
       "Система отклонила защиту от сна: logind: access denied"},
      {"no report",
       []() -> Result<std::unique_ptr<platform::SleepInhibitor>> { throw std::runtime_error("worker failed"); },
       "receiving on a closed channel"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().sleep_inhibit = c.inhibit;
    EXPECT_EQ(refused("desktop_keep_awake_set", {{"enabled", true}}), c.expected_prefix);
    EXPECT_EQ(ok("desktop_settings_get")["keepAwake"], Json(false));
    // Nothing may stay stored after a failure, or the next request to switch on would take it for
    // a running worker.
    EXPECT_FALSE(*state().keep_awake.lock());
  }
}

TEST_F(Settings, PoisonedLocksReject) {
  state().menu_bar.poison();
  // One poisoned lock refuses the whole answer; no partial settings are returned.
  EXPECT_EQ(refused("desktop_settings_get"), kPoisonedLock);
  EXPECT_EQ(refused("desktop_menu_bar_set", {{"enabled", false}}), kPoisonedLock);
  // A fresh state has only its `keep_awake` lock poisoned, so the refusals below cannot come from
  // the `menu_bar` lock above. It is passed directly because the commands use the fixture's state.
  DesktopState other;
  other.keep_awake.poison();
  EXPECT_EQ(set_keep_awake(other, true).error().message, kPoisonedLock);
  EXPECT_EQ(desktop_settings(other).error().message, kPoisonedLock);
}

TEST_F(Settings, TheTraySwitchRemovesAndRebuildsTheIcon) {
  // Switching on must find an icon already there, so that the count below can show that none is
  // added.
  ASSERT_TRUE(build_tray(shell_));
  EXPECT_EQ(ok("desktop_menu_bar_set", {{"enabled", true}}), Json(true));
  EXPECT_EQ(shell_.trays_created, 1);  // the icon was there: no second one

  EXPECT_EQ(ok("desktop_menu_bar_set", {{"enabled", false}}), Json(false));
  EXPECT_EQ(ok("desktop_menu_bar_set", {{"enabled", false}}), Json(false));
  EXPECT_FALSE(shell_.tray);
  EXPECT_EQ(ok("desktop_settings_get")["menuBar"], Json(false));

  EXPECT_EQ(ok("desktop_menu_bar_set", {{"enabled", true}}), Json(true));
  ASSERT_TRUE(shell_.tray);
  EXPECT_EQ(shell_.tray->menu.size(), 2u);

  // Takes the icon away without the command, so that switching on has to build one and runs into
  // the failure set next.
  shell_.tray.reset();
  shell_.tray_failure = "the tray icon could not be created";
  EXPECT_EQ(refused("desktop_menu_bar_set", {{"enabled", true}}), "the tray icon could not be created");
  // The setting was on before the failed rebuild and stays on, though there is no icon now.
  EXPECT_EQ(ok("desktop_settings_get")["menuBar"], Json(true));
}

TEST_F(Settings, AHostWithoutADesktopSaysSoForTheTray) {
  shell_.desktop = false;
  auto text = refused("desktop_menu_bar_set", {{"enabled", true}});
  EXPECT_NE(text.find("needs the desktop window"), std::string::npos) << text;
  EXPECT_EQ(build_tray(shell_).error().code, platform::kNoDesktop);
}

}  // namespace
}  // namespace velquin::shell
