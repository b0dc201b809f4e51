// The search's browser step: engine pages read by the browser worker become result lists through
// the HTTP chain's own readers, first on fixture markup, then through the real worker driving
// Chromium behind its checking proxy against the loopback search stand-in.
#include <gtest/gtest.h>

#include "browser/browser.h"
#include "support/test_paths.h"
#include "search_fixture.h"

namespace velquin::web_search {
namespace {

using fake_search::page;

// Two signals can disagree, and the table fixes which one wins. A worker's "blocked" beats markup
// that would read well, and its "readable" does not help when the engine's reader finds no list or
// the engine has no reader. A list supplied by the worker itself is kept. A sorry address alone
// marks Google's page as blocked, even when the markup says nothing of it.
TEST(BrowserResultPages, ReadsEachEngineFromItsMarkup) {
  struct Case {
    std::string name, engine;
    Json reply;
    bool readable, blocked;
    int results;  // -1: no list
  } cases[] = {
      {"ddg", "duckduckgo", {{"html", page("ddg_html.html")}, {"status", 200}}, true, false, 3},
      {"ddg_nothing", "duckduckgo", {{"html", page("ddg_empty.html")}}, true, false, 0},
      {"ddg_check", "duckduckgo", {{"html", page("ddg_anomaly.html")}}, false, true, -1},
      {"ddg_other_page", "duckduckgo", {{"html", "<p>hello</p>"}}, false, false, -1},
      {"bing", "bing", {{"html", page("bing.html")}}, true, false, 2},
      {"bing_nothing", "bing", {{"html", page("bing_empty.html")}}, true, false, 0},
      {"bing_check", "bing", {{"html", page("bing_captcha.html")}}, false, true, -1},
      {"worker_blocked", "bing", {{"html", page("bing.html")}, {"blocked", true}}, false, true, -1},
      {"google", "google", {{"html", page("google.html")}, {"readable", true}}, true, false, 4},
      {"google_plain", "google", {{"html", page("google_plain.html")}}, true, false, 2},
      {"google_nothing", "google", {{"html", page("google_empty.html")}}, true, false, 0},
      {"google_check", "google", {{"html", page("google_sorry.html")}, {"status", 429}}, false, true, -1},
      {"google_check_address", "google",
       {{"html", "<p>one moment</p>"}, {"url", "https://www.google.com/sorry/index?continue=x"}}, false, true, -1},
      {"google_other_page", "google", {{"html", page("bing.html")}, {"readable", true}}, false, false, -1},
      {"no_reader", "unknown", {{"html", page("google.html")}, {"readable", true}}, false, false, -1},
      {"worker_list", "google", {{"html", "<p/>"}, {"readable", true}, {"results", Json::array({Json{{"url", "u"}}})}},
       true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json page = read_browser_result_page(c.engine, c.reply);
    // The markup must be gone from the outcome in every case, refused pages included.
    EXPECT_FALSE(page.contains("html"));
    EXPECT_EQ(page.value("readable", false), c.readable) << page.dump();
    EXPECT_EQ(page.value("blocked", false), c.blocked);
    if (c.results < 0) {
      EXPECT_FALSE(page.contains("results"));
    } else {
      ASSERT_TRUE(page["results"].is_array());
      // A positive count is a lower bound, so a fixture may yield more entries than the table
      // says. Zero is exact, which the next check enforces.
      EXPECT_GE(static_cast<int>(page["results"].size()), c.results);
      if (c.results == 0) {
        EXPECT_TRUE(page["results"].empty());
      }
    }
  }
  // A reply without markup has nothing to convert and must come back unchanged.
  Json plain{{"readable", true}, {"text", "t"}};
  EXPECT_EQ(read_browser_result_page("bing", plain), plain);
}

// Tries two usual install paths first and otherwise returns the bare name, leaving it to the
// worker's start to find the program.
fs::path node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) return p;
  return "node";
}

// Runs the whole chain with three engines on one loopback server. DuckDuckGo's page is unknown
// markup and Google is served Bing's page, so both are passed over, and Bing, third in line,
// supplies the answer.
TEST(BrowserStep, ReadsResultsThroughTheRealWorker) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  fake_search::FakeSearchServer server;
  SearchSettings settings;
  // The worker's proxy resolves names itself, so the stand-in is reached by its address; the
  // worker lets this one loopback address through only because the test's settings say so.
  const std::string origin = fmt::format("http://127.0.0.1:{}", server.port());
  // All three endpoints differ only in path. Sharing a host matters further down, because an
  // access check on one engine then rests all of them.
  settings.endpoints.duckduckgo_html = origin + "/html/";
  settings.endpoints.google = origin + "/google/search";
  settings.endpoints.bing_web = origin + "/search";
  // Each read starts a Chromium; on a busy machine three of them outlast the product's budget.
  settings.timings.browser_budget = std::chrono::minutes(3);
  SearchState state(settings);
  browser::BrowserWorkerSettings worker;
  worker.node = node_program();
  worker.script = fs::path(VELQUIN_SOURCE_DIR) / "browser-worker" / "worker.mjs";
  worker.allowed_local_hosts = {"127.0.0.1"};
  auto read = browser::make_result_page_read(worker);
  // The lambda holds its own copy of the reader and passes on the address and the browser's name.
  state.browser_worker_read = [read](const std::string& u, const std::string& b) { return read(u, b); };

  server.set("/html/", fake_search::Reply{200, "<p>nothing a reader knows</p>"});
  server.set_page("/google/search", "bing.html");
  server.set_page("/search", "bing.html");
  auto r = search_web(state, "garden soil", 8, "en", "chromium");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "bing");
  EXPECT_EQ((*r)["transport"], "browser");
  EXPECT_EQ((*r)["browser"], "chromium");
  // Each entry reads engine, success, number of results. Bing counts 3 here while the answer below
  // lists two addresses, so the two numbers need not agree.
  EXPECT_EQ(testing::engines_tried(*r), (std::vector<std::string>{"duckduckgo:false:0", "google:false:0", "bing:true:3"}));
  // An unreadable page is not an access check. Were it marked as blocked, the shared host would be
  // rested and Google and Bing would not be tried.
  EXPECT_EQ((*r)["enginesTried"][0]["blocked"], false);
  EXPECT_EQ(testing::result_urls(*r),
            (std::vector<std::string>{"https://bing.example.org/garden-soil", "https://www.bing.com/local/soil"}));
  // The engine page was asked for as a browser asks, query and parameter in the address.
  bool asked = false;
  // The same server also answers the other engines, so the whole request log is searched for
  // Bing's address. The space is sent as "+", and language "en" becomes the market en-US.
  for (const auto& s : server.seen()) asked |= s.method == "GET" && s.target == "/search?q=garden+soil&mkt=en-US";
  EXPECT_TRUE(asked);

  // An access check rests the engine's host (here every engine's) for the next search.
  server.set_page("/html/", "ddg_anomaly.html");
  auto checked = search_web(state, "garden soil guide", 8, "en", "chromium");
  // A search that meets an access check still returns a value, with the status "partial", rather
  // than an error.
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["status"], "partial");
  EXPECT_EQ((*checked)["enginesTried"][0]["blocked"], true);
  auto next = search_web(state, "garden soil tests", 8, "en", "chromium");
  ASSERT_TRUE(next) << next.error().message;
  // The empty list shows that the rest is remembered in the state between searches: no engine is
  // asked at all, and the call still succeeds.
  EXPECT_TRUE((*next)["enginesTried"].empty());
}

TEST(BrowserStep, DuckDuckGoPageThroughTheRealWorker) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  fake_search::FakeSearchServer server;
  SearchSettings settings;
  // Only DuckDuckGo's endpoint is redirected and the others keep their defaults, so this page has
  // to satisfy the search alone.
  settings.endpoints.duckduckgo_html = fmt::format("http://127.0.0.1:{}/html/", server.port());
  SearchState state(settings);
  browser::BrowserWorkerSettings worker;
  worker.node = node_program();
  worker.script = fs::path(VELQUIN_SOURCE_DIR) / "browser-worker" / "worker.mjs";
  worker.allowed_local_hosts = {"127.0.0.1"};
  auto read = browser::make_result_page_read(worker);
  state.browser_worker_read = [read](const std::string& u, const std::string& b) { return read(u, b); };
  server.set_page("/html/", "ddg_html.html");
  auto r = search_web(state, "garden soil", 2, "en", "chromium");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "duckduckgo");
  // The third argument of search_web caps the list: the same fixture gives at least three results
  // in the table test above, and a limit of 2 leaves two.
  EXPECT_EQ(testing::result_urls(*r).size(), 2u);
  EXPECT_EQ(testing::result_urls(*r)[0], "https://example.org/garden-soil");

  // Without the test's loopback allowance the worker read is refused before any browser starts.
  worker.allowed_local_hosts.clear();
  // The first reader was made while the allowance was still in place, so a new one is built from
  // the changed settings. It goes into a new state, so that nothing remembered from the first
  // search can affect the refusal.
  auto strict = browser::make_result_page_read(worker);
  SearchState closed(settings);
  closed.browser_worker_read = [strict](const std::string& u, const std::string& b) { return strict(u, b); };
  auto refused = search_web(closed, "garden soil", 2, "en", "chromium");
  ASSERT_FALSE(refused);
  // The fragment is Russian for "addresses of this computer". It is matched literally, so a change
  // to the message's wording or language must be made here too.
  EXPECT_NE(refused.error().message.find("адреса этого компьютера"), std::string::npos) << refused.error().message;
}

// Covers the middle of the engine order: DuckDuckGo gives nothing, Google gives a list, and Bing
// must then not be tried.
TEST(BrowserStep, GooglePageThroughTheRealWorker) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  fake_search::FakeSearchServer server;
  SearchSettings settings;
  const std::string origin = fmt::format("http://127.0.0.1:{}", server.port());
  settings.endpoints.duckduckgo_html = origin + "/html/";
  settings.endpoints.google = origin + "/google/search";
  // Two pages are read in this test, and the budget has to cover a browser start for each of them.
  settings.timings.browser_budget = std::chrono::minutes(2);
  SearchState state(settings);
  browser::BrowserWorkerSettings worker;
  worker.node = node_program();
  worker.script = fs::path(VELQUIN_SOURCE_DIR) / "browser-worker" / "worker.mjs";
  worker.allowed_local_hosts = {"127.0.0.1"};
  auto read = browser::make_result_page_read(worker);
  state.browser_worker_read = [read](const std::string& u, const std::string& b) { return read(u, b); };
  // Every engine is this one host here, so DuckDuckGo's page is one no reader knows rather than
  // an access check, which would rest Google too.
  server.set("/html/", fake_search::Reply{200, "<p>nothing a reader knows</p>"});
  server.set_page("/google/search", "google.html");
  auto r = search_web(state, "garden soil", 8, "en", "chromium");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "google");
  // The list is compared as a whole, so a third entry for Bing would fail the test, as would a
  // different order.
  EXPECT_EQ(testing::engines_tried(*r), (std::vector<std::string>{"duckduckgo:false:0", "google:true:4"}));
  EXPECT_EQ(testing::result_urls(*r), (std::vector<std::string>{"https://example.org/garden-soil",
                                                                "https://soil.example.net/tests?bed=1",
                                                                "https://compost.example.com/soil",
                                                                "https://www.gardening.example/soil"}));
  bool asked = false;
  // Google takes the language as hl=en, where Bing's address carries a market code. Other requests
  // in the log are ignored.
  for (const auto& s : server.seen()) asked |= s.method == "GET" && s.target == "/google/search?q=garden+soil&hl=en";
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace velquin::web_search
