/*
 * Runs a web search from command to JSON answer. The registered command checks the caller, then
 * search_web parses the query and picks a transport: plain HTTP on request or for image sizes,
 * HTTP first and the browser second in automatic mode, or the browser alone. The browser path
 * tries engines in a fixed order until one gives results that survive filtering. SearchState is
 * shared between searches and holds the cache, the settings and the time before which a host must
 * not be asked again.
 */
#include "agent_command_access/agent_command_access.h"
#include "lib/commands/commands.h"
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

constexpr std::string_view kBrowserEmpty =
    "Браузер не вернул подтверждённые результаты. Проверки доступа не обходятся; это не доказывает отсутствие "
    "источников.";

struct BrowserEngine {
  std::string_view label;
  std::string base;
  url::Pairs pairs;
};

// The list order is the order in which the engines are tried. Each entry carries the region or
// language parameter in that engine's own form.
std::vector<BrowserEngine> browser_engines(const SearchEndpoints& e, bool russian) {
  return {
      {"duckduckgo", e.duckduckgo_html, {{"kl", russian ? "ru-ru" : "wt-wt"}}},
      {"google", e.google, {{"hl", russian ? "ru" : "en"}}},
      {"bing", e.bing_web, {{"mkt", russian ? "ru-RU" : "en-US"}}},
  };
}

bool json_true(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool status_is(const Json& obj, int code) {
  auto it = obj.find("status");
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(code);
  if (it->is_number_integer()) return it->get<std::int64_t>() == code;
  return false;
}

Json to_array(std::vector<Json> list) {
  Json a = Json::array();
  for (Json& j : list) a.push_back(std::move(j));
  return a;
}

}  // namespace

Result<Json> search_web(SearchState& state, const std::string& query, std::uint64_t limit,
                        const std::optional<std::string>& language, const std::optional<std::string>& browser) {
  VQ_TRY_STATUS(agent_tools::parse_search_browser(browser));
  SearchFilters filters = VQ_TRY(parse_query_operators(query));
  if (utf8_length(query) > 4096) return fail("Неверный поисковый запрос.");
  std::string lang;
  // The guess uses the rebuilt query, in which dates and image sizes no longer appear.
  if (!language || *language == "auto") lang = guess_query_language(filters.query);
  else if (*language == "en" || *language == "ru") lang = *language;
  else return fail("language должен быть en, ru или auto");

  // Image size searches take the HTTP path even when a browser was named. The original limit is
  // passed on here, not the clamped one.
  if (filters.imageSize || browser == "http") return cached_engine_search(state, query, limit, language);

  const std::string browser_name = browser.value_or("auto");
  // A limit of 0 becomes 1 and 50 becomes 15. The cache key uses this value, so limits of 20 and
  // 50 share one entry.
  const std::size_t effective = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 15));
  const std::string key = fmt::format("browser:{}:{}:{}:{}", browser_name, lang, effective, query);
  if (auto hit = cache_lookup(state, key)) return *hit;

  const bool automatic = browser_name == "auto";
  std::optional<Json> fallback;
  if (automatic) {
    // An error from the HTTP search ends the whole call; the browser is tried only after an HTTP
    // search that succeeded without finding anything.
    Json http = VQ_TRY(cached_engine_search(state, query, effective, language));
    http["transport"] = "http";
    auto results = http.find("results");
    if (results != http.end() && results->is_array() && !results->empty()) return http;
    // Set on every automatic run that gets past this point, which is why it can be dereferenced
    // after the loop without a check.
    fallback = std::move(http);
  }

  // Started after the HTTP attempt, so that time does not count against the browser budget.
  const auto started = SteadyClock::now();
  Json attempts = Json::array();
  std::optional<Error> worker_error;
  // Dates and file types often cannot be judged from a result list, so these filters send the
  // candidates through source verification.
  const bool verify = filters.after || filters.before || !filters.filetypes.empty();
  for (const BrowserEngine& engine : browser_engines(state.settings.endpoints, lang == "ru")) {
    // Checked between engines only. A read already running is not cut short, so the total can
    // exceed the budget.
    if (SteadyClock::now() - started > state.settings.timings.browser_budget) break;
    auto address = build_engine_url(engine.base, query, engine.pairs);
    if (!address) {
      worker_error = address.error();
      break;
    }
    const std::string host = address->host.value_or("");
    {
      // The block around this lock ends before the browser read, so other searches are not held up
      // while a page loads.
      auto rests = state.host_not_before.lock();
      if (rests.poisoned()) return fail("search unavailable");
      auto it = rests->find(host);
      // A resting host is skipped without an entry in `attempts`.
      if (it != rests->end() && it->second > state.now()) continue;
    }
    auto reply = state.browser_worker_read(address->href(), browser_name);
    if (!reply) {
      // The engines share one worker, so its failure ends the loop instead of moving on to the
      // next engine.
      worker_error = reply.error();
      break;
    }
    Json page = read_browser_result_page(engine.label, std::move(*reply));
    const bool blocked = json_true(page, "blocked");
    // A blocked page or status 429 or 503 puts the host to rest for later searches as well. A
    // poisoned lock is tolerated here, since the page just read can still be used.
    if (blocked || status_is(page, 429) || status_is(page, 503)) {
      auto rests = state.host_not_before.lock();
      if (!rests.poisoned()) (*rests)[host] = state.now() + state.settings.timings.browser_rest;
    }
    std::vector<Json> candidates;
    if (json_true(page, "readable") && page.contains("results") && page["results"].is_array())
      for (const Json& r : page["results"]) candidates.push_back(r);
    // Recorded before filtering: `ok` and `count` describe what the engine returned, so an entry
    // can say ok although none of its results were kept.
    attempts.push_back(Json{{"engine", engine.label},
                            {"transport", "browser"},
                            {"ok", !candidates.empty()},
                            {"count", candidates.size()},
                            {"blocked", blocked}});
    auto relevant = keep_query_matches(std::move(candidates), filters);
    std::vector<Json> results;
    std::size_t checked = 0;
    if (verify) {
      auto outcome = verify_search_results(state.settings, filters, std::move(relevant), effective);
      results = std::move(outcome.results);
      checked = outcome.sources_checked;
    } else {
      results = collect_page_results(filters, std::move(relevant), effective);
    }
    // Nothing survived the filters, so the next engine gets its turn.
    if (results.empty()) continue;

    Json result = Json::object();
    result["query"] = query;
    result["queryLanguage"] = lang;
    result["languageSource"] = language && *language != "auto" ? "model" : "query";
    result["engine"] = engine.label;
    result["transport"] = "browser";
    result["browser"] = page.contains("browser") ? page["browser"] : Json(nullptr);
    result["filters"] = apply_query_operators(filters);
    result["results"] = to_array(std::move(results));
    result["status"] = "complete";
    // Includes the engines that failed before this one.
    result["enginesTried"] = attempts;
    result["sourcesChecked"] = checked;
    if (auto range = date_range_text(filters, current_utc_date())) result["dateRange"] = *range;
    // Only a browser answer with results is stored. The empty and fallback answers below are not,
    // so a repeated query tries again.
    cache_store(state, key, result);
    return result;
  }

  if (automatic) {
    // In automatic mode the empty HTTP answer is returned, with the browser attempts listed ahead
    // of its own. A worker error is not reported in this case.
    Json out = std::move(*fallback);
    Json tried = attempts;
    if (out.contains("enginesTried") && out["enginesTried"].is_array())
      for (const Json& a : out["enginesTried"]) tried.push_back(a);
    out["enginesTried"] = std::move(tried);
    out["transport"] = "http";
    return out;
  }
  // The browser was asked for explicitly, so its failure is passed to the caller. Without one, the
  // answer is an empty "partial" result with a warning.
  if (worker_error) return std::unexpected(std::move(*worker_error));
  Json empty = Json::object();
  empty["query"] = query;
  empty["queryLanguage"] = lang;
  empty["languageSource"] = language && *language != "auto" ? "model" : "query";
  empty["results"] = Json::array();
  empty["filters"] = apply_query_operators(filters);
  empty["status"] = "partial";
  empty["transport"] = "browser";
  empty["enginesTried"] = attempts;
  empty["warnings"] = Json::array({kBrowserEmpty});
  return empty;
}

Result<Json> run_web_search(SearchState& state, const SearchRequest& request) {
  return search_web(state, request.query, request.limit.value_or(8), request.language, request.browser);
}

Result<Json> web_search_checked(SearchState& state, const platform::Caller& caller, const SearchRequest& request) {
  // Has to stay ahead of the search: a refused caller must not cause network traffic or touch the
  // shared state.
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  return run_web_search(state, request);
}

void register_web_search_commands(commands::CommandTable& table) {
  table.on("web_search", [](commands::Call& c) -> Result<Json> {
    // Limit, language and browser may be absent. run_web_search then uses a limit of 8, and
    // search_web treats a missing language or browser as "auto".
    SearchRequest request{c.text("query"), c.opt_u64("limit"), c.opt_text("language"), c.opt_text("browser")};
    return web_search_checked(c.state<SearchState>(), c.caller(), request);
  });
}

}  // namespace velquin::web_search
