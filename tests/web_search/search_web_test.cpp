/*
 * Drives search_web from request checks to final answer, with loopback pages for the HTTP engines
 * and a lent callback in place of a real browser. The tests read the route of a search from the
 * answer's attempt list and from the addresses the callback recorded. A search state carries its
 * cache and host rest times from one call to the next, so several tests run searches in a
 * deliberate order and change the query when a cached answer would hide the effect. Interface
 * messages are compared word for word.
 */
#include <gtest/gtest.h>

#include "web_search/search_fixture.h"

namespace velquin::web_search {
namespace {

using testing::engines_tried;
using testing::result_urls;
using testing::SearchFixture;

// The snippet is empty, so the title and address are what an entry offers for matching against the
// query.
Json entry(std::string url, std::string title) { return Json{{"url", url}, {"title", title}, {"snippet", ""}}; }

// A browser worker that answers per engine host and records what it was asked.
struct FakeWorker {
  // Holds one canned reply per host. An error stored here makes the worker itself fail, which is
  // different from a reply that reports a blocked page.
  std::map<std::string, Result<Json>> by_host;
  std::vector<std::string> asked;

  // The callback captures this, so the worker must stay in place while searches run. In return, a
  // test can change by_host or clear asked after lending it, and the next call sees the change.
  BrowserWorkerRead read() {
    return [this](const std::string& address, const std::string& browser) -> Result<Json> {
      asked.push_back(address + " " + browser);
      auto host = url::parse(address)->host.value_or("");
      auto it = by_host.find(host);
      // An unlisted host gives a readable page with an empty list, which search_web reports as a
      // failed attempt with count 0, such as "google:false:0".
      if (it == by_host.end()) return Json{{"readable", true}, {"results", Json::array()}};
      return it->second;
    };
  }
};

TEST(SearchWeb, RequestChecksInOrder) {
  SearchState state;
  struct Case {
    std::string query;
    std::optional<std::string> language, browser;
    std::string error;
  };
  // Some rows break two rules to fix which check comes first. "x after:nope" with opera reports
  // the browser, so that check precedes query parsing; 5000 letters plus an open quote report the
  // quote, so parsing precedes the length check. Names are case-sensitive: "Edge" and "EN" are
  // refused, although "edge" and "en" work in later tests.
  const Case cases[] = {
      {"x", std::nullopt, "Edge", "Неизвестный браузер поиска."},
      {"x after:nope", std::nullopt, "opera", "Неизвестный браузер поиска."},
      {std::string(5000, 'a') + " \"", std::nullopt, std::nullopt, "незакрытая кавычка в поисковом запросе"},
      {"   ", std::nullopt, std::nullopt, "добавьте слова для поиска"},
      {std::string(4097, 'a'), std::nullopt, std::nullopt, "Неверный поисковый запрос."},
      {"x", "EN", std::nullopt, "language должен быть en, ru или auto"},
      {"x", "Ru", std::nullopt, "language должен быть en, ru или auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = search_web(state, c.query, 8, c.language, c.browser);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(SearchWeb, HttpTransportAndAutomaticMode) {
  SearchFixture fx;
  fx.engines("ddg_html.html", "", "bing.html");
  // Reports a test failure from inside the callback, because automatic mode can recover from a
  // browser error and a returned error alone might go unnoticed.
  fx.state.browser_worker_read = [](const std::string&, const std::string&) -> Result<Json> {
    ADD_FAILURE() << "no browser wanted";
    return fail("unexpected");
  };
  auto http = search_web(fx.state, "garden soil", 3, std::nullopt, "http");
  ASSERT_TRUE(http) << http.error().message;
  // The transport field is absent when the caller names http and present when automatic mode made
  // the choice.
  EXPECT_FALSE(http->contains("transport"));
  // The changed query keeps a stored answer to the first search from standing in for this one.
  auto automatic = search_web(fx.state, "garden soil compost", 3, std::nullopt, std::nullopt);
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)["transport"], "http");

  // 4096 Cyrillic letters (8192 bytes) are still one query.
  std::string long_query;
  // Each letter takes two bytes in UTF-8, so the limit counts characters. Together with the
  // refused 4097-letter query above, this fixes the limit at 4096 inclusive.
  for (int i = 0; i < 4096; ++i) long_query += "я";
  EXPECT_TRUE(search_web(fx.state, long_query, 3, std::nullopt, "http"));
}

TEST(SearchWeb, AutomaticModeFallsBackToTheBrowserAndKeepsBothAttemptLists) {
  SearchFixture fx;
  fx.engines("ddg_empty.html", "ddg_empty.html", "bing_empty.html");
  FakeWorker worker;
  fx.state.browser_worker_read = worker.read();
  auto r = search_web(fx.state, "garden soil", 8, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  // The browser found nothing either, so the HTTP answer stays the one returned.
  EXPECT_EQ((*r)["transport"], "http");
  // Browser attempts are listed ahead of the HTTP ones. An empty list from the browser counts as a
  // failed attempt, while an empty results page read over HTTP counts as a successful one with
  // count 0.
  EXPECT_EQ(engines_tried(*r), (std::vector<std::string>{"duckduckgo:false:0", "google:false:0", "bing:false:0",
                                                         "duckduckgo:true:0", "duckduckgo-lite:true:0", "bing:true:0"}));
  EXPECT_EQ(worker.asked.size(), 3u);

  // A search state with no worker lent fails its browser step, and automatic mode keeps the HTTP answer.
  SearchFixture plain;
  plain.engines("ddg_empty.html", "ddg_empty.html", "bing_empty.html");
  auto fallback = search_web(plain.state, "garden soil", 8, std::nullopt, std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["transport"], "http");
  // A browser named by the caller has no HTTP fallback, so the worker's absence becomes the error
  // of the whole search.
  auto named = search_web(plain.state, "garden soil", 8, std::nullopt, "chrome");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "browser runtime unavailable");
}

TEST(SearchWeb, NamedBrowserSkipsBlockedHostsAndCachesResults) {
  SearchFixture fx;
  FakeWorker worker;
  // Blocked is a property of the reply and not a worker error, so the search records the attempt
  // and moves on to Google.
  worker.by_host["html.duckduckgo.test"] = Json{{"blocked", true}, {"readable", false}, {"status", 200}};
  worker.by_host["www.google.test"] =
      Json{{"readable", true},
           {"browser", "chrome"},
           {"results", {entry("https://g.example/soil", "Garden soil"), entry("https://g.example/cats", "Cats"),
                        entry("https://g.example/soil", "Garden soil again")}}};
  fx.state.browser_worker_read = worker.read();
  auto r = search_web(fx.state, "garden soil", 8, "en", "chrome");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "google");
  EXPECT_EQ((*r)["transport"], "browser");
  EXPECT_EQ((*r)["browser"], "chrome");
  EXPECT_EQ((*r)["languageSource"], "model");
  EXPECT_EQ((*r)["sourcesChecked"], 0);
  EXPECT_FALSE(r->contains("dateRange"));
  // Three entries came back and one remains: "Cats" does not match the query, and the last entry
  // repeats the first address.
  EXPECT_EQ(result_urls(*r), (std::vector<std::string>{"https://g.example/soil"}));
  // The count is taken before filtering, hence 3. Google produced a usable result, so Bing is not
  // asked.
  EXPECT_EQ(engines_tried(*r), (std::vector<std::string>{"duckduckgo:false:0", "google:true:3"}));
  EXPECT_EQ((*r)["enginesTried"][0]["blocked"], true);
  ASSERT_EQ(worker.asked.size(), 2u);
  EXPECT_NE(worker.asked[1].find("/google/search?q=garden+soil&hl=en"), std::string::npos);

  // The same query, language and browser are answered from the cache, so the worker's call count
  // stays at 2.
  auto again = search_web(fx.state, "garden soil", 8, "en", "chrome");
  EXPECT_EQ((*again)["cached"], true);
  EXPECT_EQ(worker.asked.size(), 2u);

  // The blocked host rests: another search skips it without an attempt.
  auto other = search_web(fx.state, "garden soil tips", 8, "en", "chrome");
  ASSERT_TRUE(other);
  // A resting host leaves no entry in the list, so Google moves up to index 0. The query differs
  // from the earlier one because the cached answer would still begin with DuckDuckGo.
  EXPECT_EQ((*other)["enginesTried"][0]["engine"], "google");
}

// The worker hands back rendered markup; Google's is read by its own reader, and its check page
// rests the host like any other engine's.
TEST(SearchWeb, GoogleMarkupFromTheBrowser) {
  // These replies carry html where the previous test gave ready results, so the engine readers
  // have to extract the entries.
  SearchFixture fx;
  FakeWorker worker;
  worker.by_host["html.duckduckgo.test"] = Json{{"readable", true}, {"html", fake_search::page("ddg_empty.html")}};
  worker.by_host["www.google.test"] =
      Json{{"readable", true}, {"status", 200}, {"browser", "edge"}, {"html", fake_search::page("google.html")}};
  fx.state.browser_worker_read = worker.read();
  auto r = search_web(fx.state, "garden soil", 3, "en", "edge");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "google");
  EXPECT_EQ((*r)["browser"], "edge");
  // Four entries are read from Google's page, while the answer stops at the requested limit of 3.
  EXPECT_EQ(engines_tried(*r), (std::vector<std::string>{"duckduckgo:false:0", "google:true:4"}));
  EXPECT_EQ(result_urls(*r), (std::vector<std::string>{"https://example.org/garden-soil",
                                                       "https://soil.example.net/tests?bed=1",
                                                       "https://compost.example.com/soil"}));
  EXPECT_EQ(worker.asked.size(), 2u);

  // A check page (here known by its address) counts as blocked, rests Google and leads to Bing.
  worker.by_host["www.google.test"] =
      Json{{"readable", true}, {"status", 200}, {"url", fx.server.url("www.google.test", "/sorry/index?continue=x")},
           {"html", fake_search::page("google_sorry.html")}};
  worker.by_host["www.bing.test"] = Json{{"readable", true}, {"html", fake_search::page("bing.html")}};
  worker.asked.clear();
  auto checked = search_web(fx.state, "garden soil guide", 8, "en", "edge");
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["engine"], "bing");
  // DuckDuckGo is asked again although its last page was empty: an empty page does not rest a
  // host, while a block does.
  EXPECT_EQ(engines_tried(*checked),
            (std::vector<std::string>{"duckduckgo:false:0", "google:false:0", "bing:true:3"}));
  EXPECT_EQ((*checked)["enginesTried"][1]["blocked"], true);
  worker.asked.clear();
  auto next = search_web(fx.state, "garden soil care", 8, "en", "edge");
  ASSERT_TRUE(next);
  // Google is now missing from the list instead of showing as a failed attempt, which shows that
  // the check page rested it.
  EXPECT_EQ(engines_tried(*next), (std::vector<std::string>{"duckduckgo:false:0", "bing:true:3"}));
  EXPECT_EQ(worker.asked.size(), 2u);

  // Google's page for a query that matched nothing is read as an empty list, not a failure.
  SearchFixture empty;
  FakeWorker quiet;
  quiet.by_host["www.google.test"] = Json{{"readable", true}, {"html", fake_search::page("google_empty.html")}};
  empty.state.browser_worker_read = quiet.read();
  auto none = search_web(empty.state, "zzqxgarden soil", 8, "en", "edge");
  ASSERT_TRUE(none);
  EXPECT_EQ(engines_tried(*none), (std::vector<std::string>{"duckduckgo:false:0", "google:false:0", "bing:false:0"}));
  // Keeps an empty Google page apart from a check page: both count as false:0, but this one is not
  // marked as blocked.
  EXPECT_EQ((*none)["enginesTried"][1]["blocked"], false);
  // A search without results still succeeds as a call and says so through its status.
  EXPECT_EQ((*none)["status"], "partial");
}

TEST(SearchWeb, NamedBrowserWithoutResultsAndWorkerFailures) {
  SearchFixture fx;
  FakeWorker worker;
  // An error from the worker ends the search at the first host with that same message; a blocked
  // or empty page would lead to the next engine.
  worker.by_host["html.duckduckgo.test"] = fail("all browsers are busy");
  fx.state.browser_worker_read = worker.read();
  auto busy = search_web(fx.state, "garden soil", 8, std::nullopt, "firefox");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "all browsers are busy");
  EXPECT_EQ(worker.asked.size(), 1u);

  worker.by_host.clear();
  worker.asked.clear();
  // The entry is read and counted but does not match the query, so the search goes on to Google
  // and Bing.
  worker.by_host["html.duckduckgo.test"] = Json{{"readable", true}, {"results", {entry("https://x.example/", "Cats")}}};
  auto none = search_web(fx.state, "garden soil", 8, std::nullopt, "firefox");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["status"], "partial");
  EXPECT_TRUE((*none)["results"].empty());
  EXPECT_EQ(engines_tried(*none), (std::vector<std::string>{"duckduckgo:true:1", "google:false:0", "bing:false:0"}));
  EXPECT_EQ((*none)["warnings"][0],
            "Браузер не вернул подтверждённые результаты. Проверки доступа не обходятся; это не доказывает отсутствие "
            "источников.");
  EXPECT_FALSE(none->contains("engine"));
  // The same query and browser were used for the failed search above, and neither that failure nor
  // this empty answer may be served from the cache.
  EXPECT_FALSE(none->contains("cached"));

  // Every engine host resting: no attempt at all.
  {
    // The inner block releases the lock before search_web needs the same table. Times come from
    // the state's own clock, which the search compares against.
    auto rests = fx.state.host_not_before.lock();
    for (auto host : {"html.duckduckgo.test", "www.google.test", "www.bing.test"})
      (*rests)[host] = fx.state.now() + std::chrono::minutes(1);
  }
  auto resting = search_web(fx.state, "garden soil", 8, std::nullopt, "firefox");
  ASSERT_TRUE(resting);
  // Having no host left to ask gives a successful answer with an empty attempt list, not an error.
  EXPECT_TRUE((*resting)["enginesTried"].empty());

  // Poisoning comes last because the state cannot search afterwards. The search must turn the
  // unusable table into an ordinary error.
  fx.state.host_not_before.poison();
  EXPECT_EQ(search_web(fx.state, "garden soil", 8, std::nullopt, "firefox").error().message, "search unavailable");
}

TEST(SearchWeb, ImageQueriesAlwaysGoOverHttp) {
  SearchFixture fx;
  fx.server.set_page("/images/search", "bing_images.html");
  FakeWorker worker;
  fx.state.browser_worker_read = worker.read();
  // The imagesize operator selects the image engine, which overrides the named browser: the worker
  // is never asked and no transport is reported.
  auto r = search_web(fx.state, "cats imagesize:1920x1080", 8, std::nullopt, "chrome");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "bing-images");
  EXPECT_FALSE(r->contains("transport"));
  EXPECT_TRUE(worker.asked.empty());
}

}  // namespace
}  // namespace velquin::web_search
