/*
 * Fetches engine pages politely, tells result lists from access checks, and caches finished
 * searches. cached_engine_search is the outer step: it looks for a stored answer, otherwise runs
 * the engine chain, whose page requests come back here through build_engine_url and
 * fetch_search_page. The state shared between calls is the cache, the rest time per host and the
 * next free sending slot, each behind its own lock. No lock is held while a request waits or runs.
 * A poisoned cache is merely skipped, whereas poisoned rest or spacing data stops a fetch before
 * it is sent.
 */
#include <cstdlib>
#include <thread>

#include "loopback_http/loopback_http.h"
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

constexpr std::string_view kStateUnavailable = "search state unavailable";
constexpr std::string_view kHostResting = "поисковик временно ограничил запросы; используется резерв";
constexpr std::string_view kAccessCheck = "поисковик запросил проверку доступа";
constexpr std::string_view kTooLarge = "слишком большой ответ поисковика";
constexpr std::size_t kMaxPageBytes = 5 * 1024 * 1024;
constexpr std::array<std::string_view, 5> kAccessMarkers{"anomaly.js", "anomaly-modal", "b_captcha", "id=\"b_captcha",
                                                        "/cdn-cgi/challenge-platform/"};

// Tab and printable ASCII only. A byte from 0x80 up fails whether char is signed or not, and
// callers then treat the header as absent.
bool printable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Matches the domain itself and names below it: "html.duckduckgo.com" belongs to "duckduckgo.com",
// "notduckduckgo.com" does not. The size test must precede the index, which would otherwise wrap.
// An empty domain matches nothing.
bool in_domain(std::string_view host, std::string_view domain) {
  return !domain.empty() &&
         (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.'));
}

// A variable set to an empty text counts as not set.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

// When the DuckDuckGo addresses are overridden, the domain has to fit them. Otherwise
// fetch_search_page treats them as ordinary hosts, without POST and without a common sending slot.
SearchEndpoints SearchEndpoints::from_environment() {
  SearchEndpoints e;
  e.duckduckgo_html = env_or("VELQUIN_SEARCH_DUCKDUCKGO_HTML_URL", e.duckduckgo_html);
  e.duckduckgo_lite = env_or("VELQUIN_SEARCH_DUCKDUCKGO_LITE_URL", e.duckduckgo_lite);
  e.bing_web = env_or("VELQUIN_SEARCH_BING_URL", e.bing_web);
  e.bing_images = env_or("VELQUIN_SEARCH_BING_IMAGES_URL", e.bing_images);
  e.google = env_or("VELQUIN_SEARCH_GOOGLE_URL", e.google);
  e.duckduckgo_domain = env_or("VELQUIN_SEARCH_DUCKDUCKGO_DOMAIN", e.duckduckgo_domain);
  return e;
}

SearchState::SearchState(SearchSettings s) : settings(std::move(s)) {}

// A plain, case-sensitive substring search; one marker anywhere in the text is enough.
bool has_access_marker(std::string_view text) {
  return std::any_of(kAccessMarkers.begin(), kAccessMarkers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

Result<Json> browser_worker_unavailable(const std::string&, const std::string&) {
  return fail("browser runtime unavailable");
}

// A poisoned cache counts as a miss, so the search still runs.
std::optional<Json> cache_lookup(SearchState& state, const std::string& key) {
  auto cache = state.search_cache.lock();
  if (cache.poisoned()) return std::nullopt;
  auto now = state.now();
  auto lifetime = state.settings.timings.cache_lifetime;
  // Sweeps all entries, not just the wanted key. One whose age equals the lifetime is already
  // gone.
  std::erase_if(*cache, [&](const CacheEntry& e) { return now - e.stored >= lifetime; });
  for (const CacheEntry& e : *cache) {
    if (e.key != key) continue;
    // The mark goes on a copy, so the stored result stays as the search produced it.
    Json copy = e.result;
    copy["cached"] = true;
    return copy;
  }
  return std::nullopt;
}

// Entries stand in the order they were stored and lookups do not move them, so a full cache drops
// the oldest, not the least used.
void cache_store(SearchState& state, std::string key, const Json& result) {
  auto cache = state.search_cache.lock();
  if (cache.poisoned()) return;
  if (cache->size() >= kCacheCapacity) cache->pop_front();
  cache->push_back(CacheEntry{std::move(key), state.now(), result});
}

// Reads the header as whole seconds. An absent header, a date or any other text gives 60.
std::uint32_t retry_after_seconds(const std::optional<std::string>& header) {
  if (!header || !printable_header(*header)) return 60;
  std::string_view v = *header;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 60;
  std::uint64_t n = 0;
  for (char c : v) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFFFFull) return 60;  // an overflow is no number
  }
  // "0" becomes 1 and "900" becomes 300, so a host neither returns at once nor stays out for long.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 300));
}

// Parameters already in `base` stay in front: a base ending in "?a=1" with the query "cats"
// becomes "?a=1&q=cats", followed by the given pairs. Fails only if `base` does not parse.
Result<url::Url> build_engine_url(std::string_view base, std::string_view query, const url::Pairs& pairs) {
  url::Url u = VQ_TRY(url::parse(base));
  url::Pairs all{{"q", std::string(query)}};
  all.insert(all.end(), pairs.begin(), pairs.end());
  u.append_query_pairs(all);
  return u;
}

// Checks the host's rest, reserves a slot, waits, sends, and then judges the body before the
// status. Only a 200 page without an access marker is returned as text.
Result<std::string> fetch_search_page(SearchState& state, const url::Url& address) {
  const std::string host = address.host.value_or("");
  const auto& timings = state.settings.timings;
  {
    auto rests = state.host_not_before.lock();
    if (rests.poisoned()) return fail(std::string(kStateUnavailable));
    auto it = rests->find(host);
    // Fails at once instead of waiting, which lets the chain move on to another engine.
    if (it != rests->end() && it->second > state.now()) return fail(std::string(kHostResting));
  }
  const bool duckduckgo = in_domain(host, state.settings.endpoints.duckduckgo_domain);
  SteadyClock::time_point start;
  {
    auto spacing = state.host_spacing.lock();
    if (spacing.poisoned()) return fail(std::string(kStateUnavailable));
    // DuckDuckGo hosts share one slot by domain, while rests are kept per exact host: a rest on
    // one of them leaves the others open.
    std::string key = duckduckgo ? state.settings.endpoints.duckduckgo_domain : host;
    auto now = state.now();
    auto it = spacing->find(key);
    // The slot is reserved under the lock, so parallel callers get different times. With a spacing
    // of 2 s, calls at 0 s and 0.5 s start at 0 s and 2 s, and the next is free at 4 s.
    start = it == spacing->end() ? now : std::max(now, it->second);
    (*spacing)[key] = start + timings.host_spacing;
  }
  // Sleeps after the lock is released; other hosts can reserve meanwhile.
  if (auto wait = start - state.now(); wait > SteadyClock::duration::zero()) std::this_thread::sleep_for(wait);

  bool russian = false;
  // The first region pair decides, so the language header agrees with the region in the query:
  // "ru-ru" and "ru-RU" give Russian, "wt-wt" and "en-US" English.
  for (auto& [name, value] : address.query_pairs()) {
    if (name != "kl" && name != "mkt") continue;
    russian = value.starts_with("ru");
    break;
  }
  agent_tools::FetchRequest request{address};
  request.headers.push_back({"Accept-Language", russian ? "ru-RU,ru;q=0.9,en;q=0.7" : "en-US,en;q=0.9"});
  request.budget = timings.page_budget;
  // The query is already form-encoded and serves as the body unchanged. It is then removed from
  // the address so that it is not sent twice.
  if (duckduckgo) {
    request.method = "POST";
    request.body = address.query.value_or("");
    request.url.query.reset();
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  }
  auto response = VQ_TRY(agent_tools::fetch_page_bytes(std::move(request), state.settings.policy));
  std::string content_type;
  if (auto v = response.header("Content-Type"); v && printable_header(*v)) content_type = *v;
  std::uint32_t retry = retry_after_seconds(response.header("Retry-After"));
  // The extra byte reveals an oversized body: 5242880 bytes pass, 5242881 are refused.
  auto body = VQ_TRY(response.read_body(kMaxPageBytes + 1));
  if (body.bytes.size() > kMaxPageBytes) return fail(std::string(kTooLarge));
  std::string text = agent_tools::decode_html_bytes(body.bytes, content_type);
  int status = response.status();
  // Comes before the test for 200, because a page with a marker counts as an access check whatever
  // its status.
  if (has_access_marker(text) || status == 429 || status == 503) {
    auto rests = state.host_not_before.lock();
    // The rest is `retry` times the configured length of a second. If the table is poisoned the
    // rest is not recorded, but the caller gets the same error.
    if (!rests.poisoned()) (*rests)[host] = state.now() + retry * timings.retry_second;
    return fail(std::string(kAccessCheck));
  }
  if (status == 200) return text;
  std::string_view phrase = loopback_http::reason_phrase(status);
  return fail(fmt::format("поисковик вернул HTTP {} {}", status, phrase.empty() ? "<unknown status code>" : phrase));
}

// An empty list is returned only when the page says there are no results; without such a mark the
// page counts as unreadable.
Result<std::vector<Json>> check_duckduckgo_page(std::string_view page) {
  if (has_access_marker(page)) return fail("DuckDuckGo запросил проверку доступа");
  auto results = agent_tools::collect_duckduckgo_results(page, 80);
  if (!results.empty()) return results;
  if (page.find("no-results") != std::string_view::npos || page.find("result--no-result") != std::string_view::npos ||
      page.find("No more results") != std::string_view::npos)
    return results;
  return fail("не удалось прочитать выдачу DuckDuckGo");
}

std::optional<std::string> normalize_result_url(std::string_view link) {
  if (link.size() > 4096) return std::nullopt;
  auto u = url::parse(link);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host || !u->username.empty() ||
      !u->password.empty())
    return std::nullopt;
  return u->href();
}

Result<Json> cached_engine_search(SearchState& state, std::string_view query, std::uint64_t limit,
                                  const std::optional<std::string>& language) {
  std::uint64_t bounded = std::clamp<std::uint64_t>(limit, 1, 15);
  // The clamped limit goes into the key, so requests for 15 and 50 results share an entry. The
  // query is used untrimmed, so surrounding spaces make a separate one.
  std::string key = fmt::format("{}:{}:{}", bounded, language.value_or("auto"), query);
  if (auto hit = cache_lookup(state, key)) return *hit;
  Json result = VQ_TRY(search_engines(state, query, limit, language));
  // Empty answers are not stored, so a passing failure does not hide results for the whole cache
  // lifetime.
  auto it = result.find("results");
  if (it != result.end() && it->is_array() && !it->empty()) cache_store(state, std::move(key), result);
  return result;
}

}  // namespace velquin::web_search
