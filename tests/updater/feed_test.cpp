/*
 * Checks how a release feed turns into an offer, first with direct calls and then over HTTP.
 * parse_version and compare_versions decide whether a version is newer, read_feed applies that to
 * a feed body for one platform, and release_json gives the form the expectations compare.
 * Addresses and settings are tested apart from any server. The UpdaterCheck fixture then runs
 * check_for_update against a fake feed on a loopback socket, whose answers are set with control
 * before the check.
 */
#include <gtest/gtest.h>

#include "support/fake_update.h"
#include "support/support.h"
#include "updater/updater.h"
#include "app_framework/app_framework.h"

namespace velquin::updater {
namespace {

// Build metadata after a plus does not count, a pre-release sorts below its release, and fewer
// identifiers sort below more. The last row's major numbers are 2^64-1 and 2^64-2, which would
// look equal if they passed through a double.
TEST(UpdaterVersion, ComparesBySemanticVersionPrecedence) {
  struct Case {
    std::string a, b;
    int order;
  } cases[] = {
      {"0.0.17", "0.0.16", 1},
      {"v0.0.17", "0.0.16", 1},
      {"0.0.16", "v0.0.16", 0},
      {"0.0.16+build.9", "0.0.16", 0},
      {"0.10.0", "0.9.0", 1},  // numbers, not text
      {"10.0.0", "9.99.99", 1},
      {"0.0.16-beta.1", "0.0.16", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha-2", "1.0.0-alpha-10", 1},  // alphanumeric identifiers compare as text
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_versions(*a, *b), c.order);
    // Swapping the sides must flip the sign, which catches a comparison that is right in one
    // direction only.
    EXPECT_EQ(compare_versions(*b, *a), -c.order);
  }
}

// The major number 18446744073709551616 is 2^64, one above the largest accepted in the test
// before, so it must be refused and not wrap to 0. Leading zeros are refused in numeric
// pre-release identifiers as well (1.2.3-01), and only a lower-case v may come first.
TEST(UpdaterVersion, RefusesWhatIsNotASemanticVersion) {
  for (const char* text : {"", "v", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3+", "a.b.c", "1.2.3-be$ta", " 1.2.3", "18446744073709551616.0.0", "V1.2.3"}) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message.find("is not a semantic version"), std::string::npos);
  }
}

// The version is judged before the packages: a feed with 0.0.1 and no platforms means nothing to
// offer, while 0.0.17 without platforms is an error.
TEST(UpdaterFeed, OffersOnlyANewerReleaseWithAPackageForThisPlatform) {
  const std::string pkg = R"({"url": "https://dl.example.com/velquin-desktop-0.0.17", "signature": "c2ln"})";
  // Text in extra is spliced in between two members, so it has to end with its own comma. Doubled
  // braces are fmt's way of writing one literal brace.
  auto feed = [&](std::string version, std::string extra = "") {
    return fmt::format(R"({{"version": "{}", {} "platforms": {{"linux-x86_64": {}}}}})", version, extra, pkg);
  };
  struct Case {
    std::string name, body;
    std::optional<Json> offered;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"newer", feed("0.0.17", R"("notes": "Исправления", "pub_date": "2026-12-01T10:00:00Z",)"),
       Json{{"version", "0.0.17"}, {"currentVersion", "0.0.16"}, {"date", "2026-12-01T10:00:00Z"}, {"body", "Исправления"}}, ""},
      {"newer with a v, no notes or date", feed("v0.1.0"),
       Json{{"version", "0.1.0"}, {"currentVersion", "0.0.16"}, {"date", nullptr}, {"body", nullptr}}, ""},
      {"null notes", feed("0.0.17", R"("notes": null, "pub_date": null,)"),
       Json{{"version", "0.0.17"}, {"currentVersion", "0.0.16"}, {"date", nullptr}, {"body", nullptr}}, ""},
      {"same", feed("0.0.16"), Json(nullptr), ""},
      {"older", feed("0.0.15"), Json(nullptr), ""},
      {"pre-release of the running one", feed("0.0.16-rc.1"), Json(nullptr), ""},
      {"older, without platforms", R"({"version": "0.0.1"})", Json(nullptr), ""},
      {"no package for this platform",
       R"({"version": "0.0.17", "platforms": {"windows-x86_64": {"url": "https://x/y", "signature": "s"}}})",
       std::nullopt, "offers no package for linux-x86_64"},
      {"not JSON", "<html>", std::nullopt, "malformed: not JSON"},
      {"not an object", "[1]", std::nullopt, "malformed: not a JSON object"},
      {"no version", R"({"platforms": {}})", std::nullopt, "no \"version\" text"},
      {"version not semantic", feed("latest"), std::nullopt, "is not a semantic version"},
      {"notes not a text", feed("0.0.17", R"("notes": 5,)"), std::nullopt, "\"notes\" is not a text"},
      {"no platforms", R"({"version": "0.0.17"})", std::nullopt, "no \"platforms\" object"},
      {"no signature", R"({"version": "0.0.17", "platforms": {"linux-x86_64": {"url": "https://x/y"}}})",
       std::nullopt, "no \"signature\" text"},
      {"plain http package", R"({"version": "0.0.17", "platforms": {"linux-x86_64": {"url": "http://x/y", "signature": "s"}}})",
       std::nullopt, "package address is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = read_feed(c.body, "0.0.16", "linux-x86_64");
    // A case holding Json(nullptr) is still a set optional: the call succeeds and offers nothing.
    if (c.offered) {
      ASSERT_TRUE(release) << release.error().message;
      EXPECT_EQ(release_json(*release), *c.offered);
    } else {
      ASSERT_FALSE(release);
      EXPECT_NE(release.error().message.find(c.error), std::string::npos) << release.error().message;
    }
  }
}

TEST(UpdaterFeed, FillsTheEndpointPlaceholders) {
  EXPECT_EQ(target_key(), "linux-x86_64");
  // Both occurrences of the target placeholder must be replaced, not just the first. Here target
  // is linux alone, unlike target_key, which joins system and architecture with a dash.
  EXPECT_EQ(endpoint_url("https://h/{{target}}/{{arch}}/{{current_version}}/{{target}}.json", "0.0.16"),
            "https://h/linux/x86_64/0.0.16/linux.json");
  EXPECT_EQ(endpoint_url("https://h/desktop/updates/latest.json", "0.0.16"), "https://h/desktop/updates/latest.json");
}

// Plain http is taken only when the real host is loopback. A name that merely begins with the
// loopback address is another host, and the same digits before an @ are a user name, with the host
// after it. Host names compare without regard to case.
TEST(UpdaterFeed, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string address;
    bool accepted;
  } cases[] = {
      {"https://velquin.app/desktop/updates/latest.json", true},
      {"http://127.0.0.1:8080/desktop/updates/latest.json", true},
      {"http://localhost/desktop/updates/latest.json", true},
      {"http://LOCALHOST:9/x", true},
      {"http://velquin.app/desktop/updates/latest.json", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://velquin.app/x", false},
      {"file:///etc/passwd", false},
      {"no address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(checked_update_address(c.address).has_value(), c.accepted);
  }
}

TEST(UpdaterFeed, SettingsComeFromTheContextUnlessTheEnvironmentSaysOtherwise) {
  app_framework::AppContext ctx;
  ctx.version = "0.0.16";
  ctx.updater_endpoint = "https://velquin.app/desktop/updates/latest.json";
  ctx.updater_pubkey = "built-in";
  {
    // All four names are cleared, so that values set on the machine running the test cannot reach
    // the result. The block ends before the next ScopedEnv begins, which keeps the two from
    // overlapping.
    testing::ScopedEnv none({{"VELQUIN_UPDATER_ENDPOINT", std::nullopt}, {"VELQUIN_UPDATER_PUBKEY", std::nullopt},
                             {"VITE_VELQUIN_UPDATER_ENDPOINT", std::nullopt}, {"VITE_VELQUIN_UPDATER_PUBKEY", std::nullopt}});
    auto s = updater_settings(ctx);
    EXPECT_EQ(s.endpoint, ctx.updater_endpoint);
    EXPECT_EQ(s.pubkey, "built-in");
    EXPECT_EQ(s.current_version, "0.0.16");
    // Compares the file itself and not the path text, since /proc/self/exe is a link to the
    // running binary.
    EXPECT_TRUE(fs::equivalent(s.executable, "/proc/self/exe"));
  }
  testing::ScopedEnv set({{"VELQUIN_UPDATER_ENDPOINT", "http://127.0.0.1:1/feed.json"}, {"VELQUIN_UPDATER_PUBKEY", "k"}});
  auto s = updater_settings(ctx);
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:1/feed.json");
  EXPECT_EQ(s.pubkey, "k");
}

// The check against the fake feed over a real loopback socket.
class UpdaterCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.running()) << "the fake update feed did not start";
    settings_.endpoint = feed_.endpoint();
    settings_.current_version = "0.0.16";
  }
  testing::FakeUpdateFeed feed_;
  UpdaterSettings settings_;
};

// Status 204 has to mean nothing to offer even though the feed is set to the newer 0.0.17, while
// 404 and 500 are errors that name their number.
TEST_F(UpdaterCheck, ReadsTheFeedAndReportsItsFailures) {
  struct Case {
    std::string name;
    Json control;
    std::optional<Json> offered;
    std::string error;
  } cases[] = {
      {"newer", Json::object(),
       Json{{"version", "0.0.17"}, {"currentVersion", "0.0.16"}, {"date", "2026-12-01T10:00:00Z"},
            {"body", "Исправления и улучшения"}}, ""},
      {"older", {{"version", "0.0.15"}}, Json(nullptr), ""},
      {"nothing to offer", {{"version", "0.0.17"}, {"feedStatus", 204}}, Json(nullptr), ""},
      {"server error", {{"feedStatus", 500}}, std::nullopt, "the update feed could not be read (HTTP 500)"},
      {"not found", {{"feedStatus", 404}}, std::nullopt, "(HTTP 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings stay in force until changed, so each case starts from the same version and status
    // before its own are applied.
    feed_.control({{"version", "0.0.17"}, {"feedStatus", 200}});
    feed_.control(c.control);
    auto release = check_for_update(settings_);
    if (c.offered) {
      ASSERT_TRUE(release) << release.error().message;
      EXPECT_EQ(release_json(*release), *c.offered);
    } else {
      ASSERT_FALSE(release);
      EXPECT_NE(release.error().message.find(c.error), std::string::npos) << release.error().message;
    }
  }
}

TEST_F(UpdaterCheck, RefusesAFeedThatIsTooLargeOrUnreachableOrNotHttps) {
  auto small = settings_;
  small.max_feed_bytes = 16;
  auto big = check_for_update(small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "the update feed is larger than 16 bytes");

  auto closed = settings_;
  // Port 1 on loopback normally has no listener, so the connection fails at once. Only the start
  // of the message is fixed, as the rest describes the failed connection.
  closed.endpoint = "http://127.0.0.1:1/desktop/updates/latest.json";
  auto unreachable = check_for_update(closed);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("the update feed could not be read: ")) << unreachable.error().message;

  auto plain = settings_;
  plain.endpoint = "http://velquin.app/desktop/updates/latest.json";
  auto refused = check_for_update(plain);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("the update feed address is refused")) << refused.error().message;
}

}  // namespace
}  // namespace velquin::updater
