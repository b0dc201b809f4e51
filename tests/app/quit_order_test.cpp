/*
 * Checks the order in which things end when the application quits while background tasks still use
 * its managed state. Both tests spawn a task from setup, ask for exit at once and let the builder
 * go out of scope. The first task is held back until after that and must still find its state
 * alive; the second waits on a sign-in channel that exit_cleanup has to close so that it can
 * finish in time.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "app_context/app_context.h"
#include "lib/account/account.h"
#include "support/support.h"
#include "app_framework/app_framework.h"

namespace velquin::app {
namespace {

// A state that says whether it is still alive, read by a task after the application ended.
struct Probe {
  // Atomic because the task reads it while the test's own thread may be building or destroying a
  // Probe.
  static inline std::atomic<int> alive{0};
  Probe() { ++alive; }
  ~Probe() { --alive; }
  int touched = 0;
};

app_framework::HostOptions browser_options() {
  app_framework::HostOptions options;
  options.kind = app_framework::HostKind::Browser;
  return options;
}

TEST(QuitOrder, AStateOutlivesATaskThatOutlastsTheExit) {
  // The promises live outside the block because the task uses them after the builder is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> seen_alive;
  {
    auto options = browser_options();
    options.exit_grace = std::chrono::milliseconds(0);  // the task is certain to outlast it
    app_framework::AppBuilder builder(options);
    builder.manage(std::make_unique<Probe>());
    builder.setup([&](platform::Shell& s) -> Status {
      auto& probe = s.states().get<Probe>();
      // The task keeps a bare reference to the state, so it does not itself extend the state's
      // life; whatever owns the state must outlast the task.
      s.runtime().spawn([&probe, released, &seen_alive] {
        released.wait();
        ++probe.touched;
        seen_alive.set_value(Probe::alive.load());
      });
      s.request_exit(0);
      return {};
    });
    ASSERT_TRUE(builder.run(app_context::build_application_context().value(), nullptr));
  }
  release.set_value();
  EXPECT_EQ(seen_alive.get_future().get(), 1);
}

TEST(QuitOrder, QuitEndsASignInWaitingForItsLinkBeforeItsStateGoes) {
  testing::TempDir home;
  testing::ScopedEnv env({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  struct Seen {
    account::RedirectChannel::Outcome outcome;
    bool after_run_returned;
  };
  std::promise<Seen> seen;
  std::atomic<bool> returned{false};
  {
    auto options = browser_options();
    options.exit_grace = std::chrono::minutes(1);  // joined as soon as the sign-in ends
    app_framework::AppBuilder builder(options);
    register_managed_state(builder);
    builder.setup([&](platform::Shell& s) -> Status {
      auto& auth = s.states().get<account::AuthState>();
      auto channel = std::make_shared<account::RedirectChannel>();
      auth.pending_sign_ins->lock()->insert_or_assign("state-1", account::RedirectSender(channel));
      // What a browser sign-in does: wait for the link, then clean its entry up in the state.
      s.runtime().spawn([&auth, channel, &seen, &returned] {
        account::RedirectResult got;
        // The five minutes exceed the one-minute exit grace, so running out of time cannot pass
        // for a prompt close: that would give another outcome than Closed.
        auto outcome = channel->wait_for(std::chrono::minutes(5), got);
        { auto lock = auth.pending_sign_ins->lock(); lock->erase("state-1"); }
        seen.set_value({outcome, returned.load()});
      });
      s.request_exit(0);
      return {};
    });
    auto code = builder.run(app_context::build_application_context().value(), [](platform::Shell& s, app_framework::RunEvent e) {
      if (e == app_framework::RunEvent::Exit) exit_cleanup(s);
    });
    ASSERT_TRUE(code);
    returned = true;
  }
  auto got = seen.get_future().get();
  EXPECT_EQ(got.outcome, account::RedirectChannel::Outcome::Closed);
  // The flag is set right after run returns, so false shows that the task had erased its entry
  // before then, while the state was still there.
  EXPECT_FALSE(got.after_run_returned);
}

}  // namespace
}  // namespace velquin::app
