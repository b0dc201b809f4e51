// Result-page reading and filtering (pages per second) and the whole web search against the
// loopback engine stand-in, with an empty and with a warm result cache.
#include <benchmark/benchmark.h>

#include "../testing/fake-search/fake_search_server.h"
#include "web_search/web_search.h"

namespace {

using namespace velquin;
using namespace velquin::web_search;

// The stored page is loaded before the loop, so its reading stays outside the times. DoNotOptimize
// keeps the otherwise unused results from being optimised away.
void BM_ReadDuckDuckGoPage(benchmark::State& st) {
  const std::string page = fake_search::page("ddg_html.html");
  for (auto _ : st) benchmark::DoNotOptimize(agent_tools::collect_duckduckgo_results(page, 80));
  // Each pass reads one page, so the reported items per second are pages per second.
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("items = pages");
}
BENCHMARK(BM_ReadDuckDuckGoPage);

void BM_ReadBingPage(benchmark::State& st) {
  const std::string page = fake_search::page("bing.html");
  for (auto _ : st) benchmark::DoNotOptimize(agent_tools::collect_bing_results(page, 80));
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("items = pages");
}
BENCHMARK(BM_ReadBingPage);

void BM_ReadGooglePage(benchmark::State& st) {
  const std::string page = fake_search::page("google.html");
  for (auto _ : st) benchmark::DoNotOptimize(agent_tools::collect_google_results(page, 80));
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("items = pages");
}
BENCHMARK(BM_ReadGooglePage);

// Google's reader climbs from each heading to its block, so a full page of 80 is the costly case.
void BM_ReadLargeGooglePage(benchmark::State& st) {
  std::string page = "<html><body><div id=\"search\"><div id=\"rso\">";
  // `i % 7` spreads the results over seven hosts, site0 to site6, while `i` itself keeps each
  // address different: i = 10 gives site3.example/garden-soil/10.
  for (int i = 0; i < 80; ++i)
    page += fmt::format(
        "<div class=\"g\"><div><div><span><a href=\"/url?q=https://site{}.example/garden-soil/{}&amp;sa=U\"><h3>Garden "
        "soil page {}</h3><cite>site{}.example</cite></a></span></div><div><span>Notes on garden soil, number "
        "{}.</span></div></div></div>",
        i % 7, i, i, i % 7, i);
  page += "</div></div></body></html>";
  for (auto _ : st) benchmark::DoNotOptimize(agent_tools::collect_google_results(page, 80));
  // An item is still a whole page here: multiply the rate by 80 for results per second.
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("items = pages of 80 results");
}
BENCHMARK(BM_ReadLargeGooglePage);

// A page of 80 results read, unwrapped, filtered by operators and kept by relevance.
void BM_ReadAndFilterLargePage(benchmark::State& st) {
  std::string page = "<html><body><div class=\"results\">";
  // Each link is a redirect with its target percent-encoded in `uddg`, so the reader's unwrapping
  // is part of the measured work.
  for (int i = 0; i < 80; ++i)
    page += fmt::format(
        "<div class=\"result\"><div class=\"links_main\"><h2><a class=\"result__a\" "
        "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite{}.example%2Fgarden%2Dsoil%2F{}&amp;rut=x\">Garden soil "
        "page {}</a></h2><a class=\"result__snippet\">Notes on garden soil and compost, number {}.</a></div></div>",
        i % 7, i, i, i);
  page += "</div></body></html>";
  // Parsed once, outside the times. The excluded host is that of 11 of the 80 results (i = 3, 10,
  // … 73); the word "clay" occurs nowhere in the page.
  auto filters = *parse_query_operators("garden soil compost -clay -site:site3.example");
  for (auto _ : st) {
    // Read anew on each pass, because the filter below takes `raw` by move and leaves nothing to
    // reuse.
    auto raw = agent_tools::collect_duckduckgo_results(page, 80);
    auto kept = collect_page_results(filters, keep_query_matches(std::move(raw), filters), 15);
    benchmark::DoNotOptimize(kept);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("items = pages of 80 results");
}
BENCHMARK(BM_ReadAndFilterLargePage);

// The search state with its engine addresses pointed at the loopback server. `server` is declared
// before `state`, so it exists when the constructor asks it for addresses and is destroyed only
// after the state.
struct Engines {
  fake_search::FakeSearchServer server;
  SearchState state;
  Engines() {
    state.settings.endpoints.duckduckgo_html = server.url("html.duckduckgo.test", "/html/");
    state.settings.endpoints.duckduckgo_lite = server.url("lite.duckduckgo.test", "/lite/");
    state.settings.endpoints.bing_web = server.url("www.bing.test", "/search");
    state.settings.endpoints.duckduckgo_domain = "duckduckgo.test";
    // With a wait between requests to one host, the benches would time that wait instead of the
    // search.
    state.settings.timings.host_spacing = std::chrono::milliseconds(0);
    state.settings.policy = server.policy();
    server.set_page("/html/", "ddg_html.html");
    server.set_page("/search", "bing.html");
  }
};

// Limit 3 fills from DuckDuckGo alone: one request. Limit 8 asks Bing as well: two.
void BM_WebSearchColdCache(benchmark::State& st) {
  Engines e;
  for (auto _ : st) {
    // Without this, passes after the first could be answered from the cache. The lock is a
    // temporary released at the end of this statement, before the search starts; the clearing
    // itself is inside the times.
    e.state.search_cache.lock()->clear();
    auto r = search_web(e.state, "garden soil", static_cast<std::uint64_t>(st.range(0)), std::nullopt, "http");
    // A failed search marks the benchmark as failed, so a quick error does not pass for a fast
    // search.
    if (!r) st.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_WebSearchColdCache)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

// One untimed search fills the cache first. The timed calls repeat its query, limit and other
// arguments exactly, since a different request could miss the cache and go to the engines.
void BM_WebSearchWarmCache(benchmark::State& st) {
  Engines e;
  (void)search_web(e.state, "garden soil", 8, std::nullopt, "http");
  for (auto _ : st) benchmark::DoNotOptimize(search_web(e.state, "garden soil", 8, std::nullopt, "http"));
}
BENCHMARK(BM_WebSearchWarmCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
