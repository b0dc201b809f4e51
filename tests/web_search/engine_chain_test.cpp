/*
 * Exercises the path from one page fetch up to a cached search, against a local server that plays
 * the engines. A test chooses the pages with fx.engines or server.set, calls fetch_search_page,
 * search_engines or cached_engine_search, then checks both the returned value and the requests the
 * server recorded. All three calls share fx.state, which holds the settings, host rests, spacing
 * slots and result cache, so an earlier call in a test can change what a later one does. Tests
 * about time replace state.now and move it by hand, which gives exact instants without waiting for
 * rests or expiry.
 */
#include <gtest/gtest.h>

#include "support/support.h"
#include "web_search/search_fixture.h"

namespace velquin::web_search {
namespace {

using testing::engines_tried;
using testing::result_urls;
using testing::SearchFixture;

TEST(EnginePages, RetryAfterSeconds) {
  struct Case {
    std::optional<std::string> header;
    std::uint32_t seconds;
  };
  // A whole number is kept within 1 to 300 seconds, so "0" becomes 1 and "1000" becomes 300, and a
  // leading plus is accepted. Everything else falls back to 60: a negative number, an HTTP date, a
  // missing header, a number with too many digits and a number followed by a space.
  const Case cases[] = {{"120", 120}, {"0", 1}, {"1000", 300}, {"+5", 5}, {"-5", 60}, {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
                        {std::nullopt, 60}, {"99999999999999", 60}, {"5 ", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(retry_after_seconds(c.header), c.seconds);
  }
}

TEST(EnginePages, EngineAddresses) {
  // The base address already has a query, so q has to be joined with & and the extra parameters
  // follow in the order given. Encoding is that of a form: the space turns into +, and a literal
  // plus has to become %2B or it would read back as a space.
  auto u = build_engine_url("https://e.example/search?x=1", "garden soil+ü", {{"mkt", "en-US"}, {"df", "2024-01-02..2024-06-30"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://e.example/search?x=1&q=garden+soil%2B%C3%BC&mkt=en-US&df=2024-01-02..2024-06-30");
  EXPECT_FALSE(build_engine_url("not a url", "q", {}));
}

TEST(EnginePages, DuckDuckGoIsPostedAndBingIsFetchedByLanguage) {
  SearchFixture fx;
  fx.engines("ddg_html.html", "", "bing.html");
  // fetch_search_page receives only the state and an address, so the language header has to be
  // worked out from the address itself.
  auto ddg = build_engine_url(fx.state.settings.endpoints.duckduckgo_html, "погода", {{"kl", "ru-ru"}});
  ASSERT_TRUE(fetch_search_page(fx.state, *ddg));
  auto bing = build_engine_url(fx.state.settings.endpoints.bing_web, "soil", {{"mkt", "en-US"}});
  ASSERT_TRUE(fetch_search_page(fx.state, *bing));
  auto seen = fx.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // The address is built like any GET address, but its query travels as the form body. The next
  // check on the target confirms that nothing of it stays in the request line.
  EXPECT_EQ(seen[0].body, ddg->query.value());
  EXPECT_EQ(seen[0].target, "/html/");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].headers["Accept-Language"], "ru-RU,ru;q=0.9,en;q=0.7");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].headers["Accept-Language"], "en-US,en;q=0.9");
}

TEST(EnginePages, FailuresAndRests) {
  SearchFixture fx;
  ::velquin::testing::ManualClock clock;
  // Time now moves only through clock.advance, which is what lets the ends of rests below be
  // compared for equality.
  fx.state.now = clock.clock();
  auto& server = fx.server;
  auto address = [&](const std::string& path) { return *url::parse(server.url("www.bing.test", path)); };
  server.set("/404", {404, "gone"});
  // 599 has no standard reason phrase, so the message must fall back to a placeholder rather than
  // end after the number.
  server.set("/599", {599, "odd"});
  // The size limit is 5 MiB inclusive: 5242880 bytes pass and one byte more is refused.
  server.set("/big", {200, std::string(5 * 1024 * 1024 + 1, 'a')});
  server.set("/exact", {200, std::string(5 * 1024 * 1024, 'a')});
  EXPECT_EQ(fetch_search_page(fx.state, address("/404")).error().message, "поисковик вернул HTTP 404 Not Found");
  EXPECT_EQ(fetch_search_page(fx.state, address("/599")).error().message, "поисковик вернул HTTP 599 <unknown status code>");
  EXPECT_EQ(fetch_search_page(fx.state, address("/big")).error().message, "слишком большой ответ поисковика");
  EXPECT_EQ(fetch_search_page(fx.state, address("/exact"))->size(), 5u * 1024 * 1024);

  // An access check rests the exact host: the html host rests, the lite host does not.
  server.set_page("/html/", "ddg_anomaly.html");
  server.set_page("/lite/", "ddg_lite.html");
  auto html = *url::parse(fx.state.settings.endpoints.duckduckgo_html);
  auto lite = *url::parse(fx.state.settings.endpoints.duckduckgo_lite);
  const auto before = fx.state.now();
  EXPECT_EQ(fetch_search_page(fx.state, html).error().message, "поисковик запросил проверку доступа");
  // No Retry-After: the host rests the default minute.
  EXPECT_EQ(fx.state.host_not_before.lock()->at("html.duckduckgo.test"), before + std::chrono::seconds(60));
  // The second call is refused from the recorded rest before anything is sent, which is why the
  // hit count below stays at 1.
  EXPECT_EQ(fetch_search_page(fx.state, html).error().message, "поисковик временно ограничил запросы; используется резерв");
  EXPECT_EQ(server.hits("/html/"), 1u);
  EXPECT_TRUE(fetch_search_page(fx.state, lite));

  // A 429 gives the same message as a check page, but here the header sets the length of the rest:
  // 5 seconds instead of 60.
  server.set("/limited", {429, "slow down", "text/plain", {{"Retry-After", "5"}}});
  // Moving the clock first shows that a rest is counted from the moment of the refusal, not from
  // the start of the test.
  clock.advance(std::chrono::seconds(7));
  const auto limited = fx.state.now();
  EXPECT_EQ(fetch_search_page(fx.state, address("/limited")).error().message, "поисковик запросил проверку доступа");
  EXPECT_EQ(fx.state.host_not_before.lock()->at("www.bing.test"), limited + std::chrono::seconds(5));
  // The rest ends when its time has come, and not a moment before.
  server.set("/limited", {200, "fine"});
  // At 4999 ms the host still rests and at exactly 5000 ms it is free, so the end of a rest is
  // exclusive. The refused call in between must not prolong the rest, or the last fetch would
  // fail.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(fetch_search_page(fx.state, address("/limited")).error().message,
            "поисковик временно ограничил запросы; используется резерв");
  clock.advance(std::chrono::milliseconds(1));
  auto fine = fetch_search_page(fx.state, address("/limited"));
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(*fine, "fine");
}

TEST(EnginePages, RequestsToOneHostAreSpacedAndDuckDuckGoHostsShareASlot) {
  SearchFixture fx;
  ::velquin::testing::ManualClock clock;
  fx.state.now = clock.clock();
  const auto spacing = std::chrono::milliseconds(20);
  fx.state.settings.timings.host_spacing = spacing;
  fx.engines("ddg_html.html", "ddg_lite.html", "bing.html");
  auto html = *url::parse(fx.state.settings.endpoints.duckduckgo_html);
  auto lite = *url::parse(fx.state.settings.endpoints.duckduckgo_lite);
  auto bing = *url::parse(fx.state.settings.endpoints.bing_web);
  const auto first = fx.state.now();
  // The clock stands still, so the three DuckDuckGo requests reserve 0, 20 and 40 ms and leave 60
  // ms as the next free moment. Both hosts are booked under duckduckgo.test, whereas rests are
  // kept under the full host name.
  ASSERT_TRUE(fetch_search_page(fx.state, html));
  ASSERT_TRUE(fetch_search_page(fx.state, lite));
  ASSERT_TRUE(fetch_search_page(fx.state, html));
  ASSERT_TRUE(fetch_search_page(fx.state, bing));
  // Three reservations in one slot: the next free moment lies three spacings past the first;
  // another host keeps a slot of its own.
  EXPECT_EQ(*fx.state.host_spacing.lock(), (std::map<std::string, SteadyClock::time_point>{
                                               {"duckduckgo.test", first + 3 * spacing},
                                               {"www.bing.test", first + spacing}}));
  // Once the clock has passed the slot, a request takes the moment it is made.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(fetch_search_page(fx.state, lite));
  // The stale slot at 60 ms is dropped rather than added to: 1000 ms plus one spacing gives 1020
  // ms.
  EXPECT_EQ(fx.state.host_spacing.lock()->at("duckduckgo.test"), first + std::chrono::seconds(1) + spacing);
}

TEST(EngineChain, FullDuckDuckGoAnswerAsksNothingElse) {
  SearchFixture fx;
  fx.engines("ddg_html.html", "ddg_lite.html", "bing.html");
  // The page holds four results, two of them with the same address, so three distinct ones remain.
  // That just fills the limit of 3, and neither the lite page nor Bing is needed.
  auto r = search_engines(fx.state, "  garden soil ", 3, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["query"], "garden soil");
  EXPECT_EQ((*r)["engine"], "duckduckgo");
  // Each entry reads name:answered:count. The count is what the page yielded before repeats were
  // removed, hence 4 here against three results.
  EXPECT_EQ(engines_tried(*r), (std::vector<std::string>{"duckduckgo:true:4"}));
  EXPECT_EQ(result_urls(*r), (std::vector<std::string>{"https://example.org/garden-soil", "https://soil.example.net/tests",
                                                       "https://garden.example.com/compost"}));
  EXPECT_EQ((*r)["status"], "complete");
  EXPECT_FALSE(r->contains("warnings"));
  // Without a language argument the language is guessed from the query; when one is passed, the
  // source reads "model" instead.
  EXPECT_EQ((*r)["languageSource"], "query");
  EXPECT_EQ((*r)["queryLanguage"], "en");
  EXPECT_EQ(fx.server.hits("/search"), 0u);
}

TEST(EngineChain, FallbacksAndWarnings) {
  // This warning quotes the fetch error, so it relies on the fixture answering 404 for an engine
  // whose page name is empty.
  const std::string unavailable =
      "Поисковые интерфейсы временно недоступны: поиск не ответил: поисковик вернул HTTP 404 Not Found. Можно читать "
      "известные первоисточники напрямую.";
  const std::string unconfirmed =
      "Не удалось подтвердить подходящие источники; это не доказывает их отсутствие. Заданные фильтры сохранены.";
  // Used when Bing answers with nothing after DuckDuckGo has failed; with every engine failing,
  // the warning above takes its place.
  const std::string no_usable = "Поиск временно не вернул пригодную выдачу; это не доказывает отсутствие источников.";
  const std::string excluded = "Выдача резервного поисковика не соответствует запросу и исключена.";
  struct Case {
    std::string name, html, lite, bing;
    std::string engine;
    std::vector<std::string> tried;
    std::size_t results;
    std::string status;
    std::vector<std::string> warnings;
  };
  // Lite is asked when the html page fails or is empty, and Bing when there are still too few
  // results. In the first case lite gives 2 and Bing 3, but one Bing result is off topic, so 4
  // remain. A failed engine makes the status partial only if nothing was found in the end. In the
  // last case the lite page is served at the html address: its 2 results are enough to skip lite,
  // while Bing's only result is dropped with a warning.
  const Case cases[] = {
      {"lite replaces a failed html page, Bing completes it", "ddg_anomaly.html", "ddg_lite.html", "bing.html",
       "duckduckgo-lite+bing", {"duckduckgo:false:0", "duckduckgo-lite:true:2", "bing:true:3"}, 4, "complete", {}},
      {"nothing anywhere is complete", "ddg_empty.html", "ddg_empty.html", "bing_empty.html", "duckduckgo",
       {"duckduckgo:true:0", "duckduckgo-lite:true:0", "bing:true:0"}, 0, "complete", {}},
      {"every engine fails", "", "", "", "duckduckgo",
       {"duckduckgo:false:0", "duckduckgo-lite:false:0", "bing:false:0"}, 0, "partial", {unavailable, unconfirmed}},
      {"DuckDuckGo fails and Bing is empty", "", "", "bing_empty.html", "duckduckgo",
       {"duckduckgo:false:0", "duckduckgo-lite:false:0", "bing:true:0"}, 0, "partial", {no_usable, unconfirmed}},
      {"Bing only", "", "ddg_empty.html", "bing.html", "bing",
       {"duckduckgo:false:0", "duckduckgo-lite:true:0", "bing:true:3"}, 2, "complete", {}},
      {"Bing off topic", "ddg_lite.html", "", "bing_unrelated.html", "duckduckgo",
       {"duckduckgo:true:2", "bing:true:1"}, 2, "complete", {excluded}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case matters: the check page in the first case puts the html host to
    // rest, and shared state would carry that rest into the next cases.
    SearchFixture fx;
    fx.engines(c.html, c.lite, c.bing);
    auto r = search_engines(fx.state, "garden soil", 8, "en");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["engine"], c.engine);
    EXPECT_EQ(engines_tried(*r), c.tried);
    EXPECT_EQ((*r)["results"].size(), c.results);
    EXPECT_EQ((*r)["status"], c.status);
    // The key is absent when there is nothing to warn about, so a missing list is read as an empty
    // one.
    EXPECT_EQ(r->value("warnings", std::vector<std::string>{}), c.warnings);
    EXPECT_EQ((*r)["languageSource"], "model");
  }
}

TEST(EngineChain, LimitsAndLanguage) {
  SearchFixture fx;
  fx.engines("ddg_html.html", "", "bing.html");
  // A limit of 0 is raised to 1, and further down 40 is cut to 15.
  EXPECT_EQ((*search_engines(fx.state, "garden soil", 0, std::nullopt))["results"].size(), 1u);
  auto r = search_engines(fx.state, "почва для сада", 40, "ru");
  ASSERT_TRUE(r);
  EXPECT_LE((*r)["results"].size(), 15u);
  EXPECT_EQ((*r)["queryLanguage"], "ru");
  auto seen = fx.server.seen();
  // The server has also recorded the English search above, so the loop looks for one matching
  // request per engine instead of relying on positions.
  bool russian_ddg = false, russian_bing = false;
  for (auto& s : seen) {
    if (s.path == "/html/" && s.body.find("kl=ru-ru") != std::string::npos) russian_ddg = true;
    if (s.path == "/search" && s.query.find("mkt=ru-RU") != std::string::npos && s.query.find("cc=RU") != std::string::npos &&
        s.query.find("setlang=ru") != std::string::npos)
      russian_bing = true;
  }
  EXPECT_TRUE(russian_ddg);
  EXPECT_TRUE(russian_bing);
  EXPECT_EQ(search_engines(fx.state, "x after:2024-13", 5, std::nullopt).error().message,
            "неверная дата «2024-13»: используйте YYYY-MM-DD");
}

TEST(EngineChain, ImageSearch) {
  SearchFixture fx;
  fx.server.set_page("/images/search", "bing_images.html");
  // The imagesize: operator switches the search to Bing Images alone. The answer then has a
  // different shape, without status or enginesTried, and exactly one request is made.
  auto r = search_engines(fx.state, "cats imagesize:1920x1080", 5, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["engine"], "bing-images");
  EXPECT_EQ((*r)["kind"], "images");
  EXPECT_EQ((*r)["imageSize"], "1920x1080");
  EXPECT_EQ(result_urls(*r), (std::vector<std::string>{"https://cats.example.org/gallery"}));
  EXPECT_FALSE(r->contains("status"));
  EXPECT_FALSE(r->contains("enginesTried"));
  auto seen = fx.server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The recorded query is in decoded form, so the space in q and the plus in qft appear as
  // themselves.
  EXPECT_NE(seen[0].query.find("q=cats 1920x1080"), std::string::npos);
  EXPECT_NE(seen[0].query.find("qft=+filterui:imagesize-custom_1920_1080"), std::string::npos);
  EXPECT_NE(seen[0].query.find("form=IRFLTR"), std::string::npos);

  // A page with neither images nor the no_results marker is an error, since the layout may have
  // changed; with the marker, the same lack of images is a valid empty answer.
  fx.server.set("/images/search", {200, "<html><body>changed</body></html>"});
  EXPECT_EQ(search_engines(fx.state, "dogs imagesize:800x600", 5, std::nullopt).error().message,
            "не удалось прочитать выдачу Bing Images");
  fx.server.set("/images/search", {200, "<html><div class=\"no_results\"></div></html>"});
  auto none = search_engines(fx.state, "birds imagesize:800x600", 5, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["results"].empty());
  fx.server.set("/images/search", {503, "busy"});
  EXPECT_EQ(search_engines(fx.state, "fish imagesize:800x600", 5, std::nullopt).error().message,
            "поиск изображений не ответил: поисковик запросил проверку доступа");
}

TEST(ResultCache, HitsExpiryAndWhatIsKept) {
  SearchFixture fx;
  fx.engines("ddg_html.html", "", "bing.html");
  auto clock = SteadyClock::now();
  // The lambda captures the local variable by reference, so adding to clock below moves the time
  // the state sees.
  fx.state.now = [&] { return clock; };

  auto first = cached_engine_search(fx.state, "garden soil", 20, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->contains("cached"));
  auto hits = fx.server.hits("/html/");
  // Limit 20 was cut to 15 and a missing language counts as "auto", so this call has the same key
  // as the first and sends no request.
  auto second = cached_engine_search(fx.state, "garden soil", 15, "auto");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["cached"], true);
  EXPECT_EQ(fx.server.hits("/html/"), hits);
  {
    // The braces release the lock before the next search, which needs the cache itself.
    auto cache = fx.state.search_cache.lock();
    ASSERT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->front().key, "15:auto:garden soil");
    // The mark is added to the copy handed out; the stored entry must stay without it.
    EXPECT_FALSE(cache->front().result.contains("cached"));
  }
  EXPECT_FALSE(cached_engine_search(fx.state, "garden soil", 15, "en")->contains("cached"));

  // Entries live for 120 seconds: at 119.9 s the entry still serves, and at exactly 120 s it does
  // not. The hit in between does not renew it.
  clock += std::chrono::milliseconds(119900);
  EXPECT_EQ((*cached_engine_search(fx.state, "garden soil", 15, std::nullopt))["cached"], true);
  clock += std::chrono::milliseconds(100);
  EXPECT_FALSE(cached_engine_search(fx.state, "garden soil", 15, std::nullopt)->contains("cached"));

  // Nothing found is never kept.
  fx.engines("ddg_empty.html", "ddg_empty.html", "bing_empty.html");
  // Two equal searches must both reach the server, so the count grows by 2 from this baseline.
  hits = fx.server.hits("/html/");
  EXPECT_FALSE(cached_engine_search(fx.state, "nothing here", 5, std::nullopt)->contains("cached"));
  EXPECT_FALSE(cached_engine_search(fx.state, "nothing here", 5, std::nullopt)->contains("cached"));
  EXPECT_EQ(fx.server.hits("/html/"), hits + 2);
}

TEST(ResultCache, FullQueueDropsTheOldestAndAPoisonedLockIsAMiss) {
  SearchState state;
  // The queue holds 64 entries. The 65th, k64, pushes out k0, while k1 stays.
  for (int i = 0; i < 65; ++i) cache_store(state, fmt::format("k{}", i), Json{{"results", {1}}});
  EXPECT_FALSE(cache_lookup(state, "k0"));
  EXPECT_TRUE(cache_lookup(state, "k1"));
  EXPECT_TRUE(cache_lookup(state, "k64"));
  // After this the entry for k64 still exists, but a poisoned lock must read as a miss and not as
  // an error.
  state.search_cache.poison();
  EXPECT_FALSE(cache_lookup(state, "k64"));
}

}  // namespace
}  // namespace velquin::web_search
