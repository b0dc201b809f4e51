/*
 * Follows a desktop link from its registration to the sign-in that waits for it. The LinkFeed
 * tests register a waiting channel under a state value, feed links in as a listener event or a
 * second launch, and then look at the channel and at what the fake shell was told to show or
 * announce. The remaining tests use the platform layer itself: the desktop entry that claims the
 * URL schemes, and the claim by which a later launch passes its arguments to the running one.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "lib/shell/shell.h"
#include "support/support.h"

namespace velquin::app {
namespace {

using account::RedirectChannel;
using account::RedirectResult;

class LinkFeed : public ::testing::Test {
 protected:
  // The code under test finds the waiting sign-ins through this managed state; the secret store is
  // in memory, so the user's real one is not touched.
  LinkFeed() { shell_.states().manage(std::make_unique<account::AuthState>(platform::make_memory_secret_store())); }

  account::PendingSignIns& pending() { return *shell_.states().get<account::AuthState>().pending_sign_ins; }

  // A sign-in waiting for the redirect that carries `state`.
  std::shared_ptr<RedirectChannel> wait_for(const std::string& state) {
    auto ch = std::make_shared<RedirectChannel>();
    pending().lock()->emplace(state, account::RedirectSender(ch));
    return ch;
  }
  static std::optional<std::string> received(RedirectChannel& ch) {
    RedirectResult r;
    // A zero wait only looks: the link must already have arrived when the call under test returns.
    // A timeout and a closed channel both read as nothing received.
    if (ch.wait_for(std::chrono::milliseconds(0), r) != RedirectChannel::Outcome::Value) return std::nullopt;
    return r.text;
  }

  testing::FakeShell shell_;
};

TEST_F(LinkFeed, TheListenerCompletesSignInsAndRevealsForMail) {
  // Mail completion must match exactly, so a trailing slash or a query makes it no match. A list
  // with one bad URL is dropped whole, even if a good link comes before it.
  struct Case {
    const char* name;
    Json payload;
    bool delivered;  // the sign-in waiting for state "s1" got the link
    int reveals;
  } cases[] = {
      {"sign-in redirect", Json::array({"velquin-desktop://auth/callback?code=c&state=s1"}), true, 1},
      {"the other scheme", Json::array({"velquin-quorvanta://auth/callback?state=s1"}), true, 1},
      {"mail completion", Json::array({"velquin-desktop://mail/complete"}), false, 1},
      {"mail completion with a slash", Json::array({"velquin-desktop://mail/complete/"}), false, 0},
      {"mail completion with a query", Json::array({"velquin-desktop://mail/complete?x=1"}), false, 0},
      {"another state", Json::array({"velquin-desktop://auth/callback?state=s2"}), false, 0},
      {"one invalid URL drops the event",
       Json::array({"velquin-desktop://auth/callback?state=s1", "not a url"}), false, 0},
      {"not an array", Json("velquin-desktop://auth/callback?state=s1"), false, 0},
      {"not texts", Json::array({1}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between rows because emplace does not replace an existing key: an "s1" left
    // undelivered by the last row would keep its old sender, and the new channel would hear
    // nothing.
    pending().lock()->clear();
    auto ch = wait_for("s1");
    // The shell is shared by all rows and its count keeps growing, so the difference is compared.
    int before = shell_.focus_count();
    on_deep_link_urls(shell_, pending(), c.payload);
    EXPECT_EQ(received(*ch).has_value(), c.delivered);
    EXPECT_EQ(shell_.focus_count() - before, c.reveals);
  }
}

TEST_F(LinkFeed, ASecondLaunchRevealsCompletesAndAnnouncesEachLink) {
  auto ch = wait_for("abc");
  std::string signin = "velquin-desktop://auth/callback?code=xyz&state=abc";
  std::string mail = "velquin-desktop://mail/complete";
  // The first argument is the program's own path and is not announced. The two accepted links give
  // two events, in argument order, each carrying a list of one.
  on_second_launch(shell_, {{"/usr/bin/velquin-desktop", signin, "VELQUIN-DESKTOP://auth/callback?state=q", mail}, "/"});
  EXPECT_EQ(received(*ch), signin);
  EXPECT_TRUE(pending().lock()->empty());
  EXPECT_TRUE(shell_.visible);
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);  // the capitalised scheme is not ours byte for byte
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"deep-link://new-url", Json::array({signin})}));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"deep-link://new-url", Json::array({mail})}));
}

TEST_F(LinkFeed, ALaunchWithoutLinksOnlyReveals) {
  on_second_launch(shell_, {{"/usr/bin/velquin-desktop"}, "/tmp"});
  EXPECT_TRUE(shell_.visible);
  EXPECT_TRUE(shell_.events().empty());
}

TEST(LinkSchemes, TheDesktopEntryNamesBothSchemesAndBecomesTheirHandler) {
  testing::TempDir dir;
  // The XDG directories keep the written files inside the temporary one. The two desktop variables
  // are cleared because xdg-mime uses them to pick a particular desktop's own way of storing
  // defaults.
  testing::ScopedEnv env{{"HOME", (dir / "home").string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                         {"XDG_CURRENT_DESKTOP", std::nullopt},
                         {"DESKTOP_SESSION", std::nullopt}};
  platform::LaunchEntry entry{"com.velquin.desktop", "Velquin Desktop", "/opt/Velquin Desktop/velquin-desktop", {}};
  auto st = platform::register_url_schemes(entry, {"velquin-desktop", "velquin-quorvanta"});
  ASSERT_TRUE(st) << st.error().message;
  auto text = read_file(dir / "data" / "applications" / "com.velquin.desktop.desktop");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/velquin-desktop;x-scheme-handler/velquin-quorvanta;\n"),
            std::string::npos)
      << *text;
  // The program's path contains a space, so it has to be quoted; %u is where the desktop puts the
  // link.
  EXPECT_NE(text->find("\nExec=\"/opt/Velquin Desktop/velquin-desktop\" %u\n"), std::string::npos) << *text;
  auto defaults = read_file(dir / "config" / "mimeapps.list");
  ASSERT_TRUE(defaults) << "xdg-mime wrote no defaults";
  EXPECT_NE(defaults->find("x-scheme-handler/velquin-desktop=com.velquin.desktop.desktop"), std::string::npos)
      << *defaults;
  EXPECT_NE(defaults->find("x-scheme-handler/velquin-quorvanta=com.velquin.desktop.desktop"), std::string::npos);

  // A scheme is written into a line of the entry, so a line break in it would start a line of its
  // own, here a second Exec.
  EXPECT_FALSE(platform::register_url_schemes(entry, {"bad scheme\nExec=/bin/evil"}));
}

TEST(SingleInstance, ALaterClaimHandsItsLaunchToTheFirst) {
  testing::TempDir dir;
  fs::path run = dir / "run";
  fs::create_directories(run);
  testing::ScopedEnv env{{"XDG_RUNTIME_DIR", run.string()}};
  auto first = platform::claim_single_instance("com.velquin.test", {{"velquin"}, "/"});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->listener);
  EXPECT_TRUE(fs::exists(run / "com.velquin.test" / "instance.sock"));
  EXPECT_EQ(fs::status(run / "com.velquin.test").permissions() & fs::perms::all, fs::perms::owner_all);

  std::promise<platform::SecondLaunch> got;
  // Started before the second claim so that something is there to receive the launch. The promise
  // carries it back to the test, which blocks on the future below.
  first->listener->start([&got](platform::SecondLaunch l) { got.set_value(std::move(l)); });
  // A lock is held per open file, so a second claim from this process is a later launch too.
  auto second = platform::claim_single_instance("com.velquin.test", {{"velquin", "velquin-desktop://x"}, "/work"});
  ASSERT_TRUE(second) << second.error().message;
  // The later claim succeeds but gets no listener, which is how a caller can tell it is not the
  // first.
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);
  auto launch = got.get_future().get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"velquin", "velquin-desktop://x"}));
  EXPECT_EQ(launch.cwd, "/work");

  // Once the first instance is gone, the next launch is the first again.
  first->listener.reset();
  auto third = platform::claim_single_instance("com.velquin.test", {{"velquin"}, "/"});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->listener);
}

}  // namespace
}  // namespace velquin::app
