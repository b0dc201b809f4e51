// The web search: query operators and filters, relevance, the engine chain with its pacing,
// rests and result cache, the result page readers, the image search, the source checks that
// prove file types and dates, the browser transport and the `web_search` command.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent_tools/agent_tools.h"
#include "base/base.h"
#include "url/url.h"

namespace velquin::commands {
class CommandTable;
}
namespace velquin::platform {
struct Caller;
}

namespace velquin::web_search {

// ---- filters

struct CalendarDate {
  std::int32_t year = 1;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  auto operator<=>(const CalendarDate&) const = default;
};

struct SiteFilter {
  std::string host;
  std::string path;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

struct SearchFilters {
  std::string query;
  std::vector<SiteFilter> sites;
  std::vector<SiteFilter> excludedSites;
  std::vector<std::string> filetypes;
  std::vector<std::string> exclude;
  std::optional<CalendarDate> after;
  std::optional<CalendarDate> before;
  std::optional<ImageSize> imageSize;
};

Result<CalendarDate> parse_calendar_date(std::string_view value);
std::string calendar_date_text(const CalendarDate& d);
CalendarDate next_day(CalendarDate d);
CalendarDate previous_day(CalendarDate d);

Result<SearchFilters> parse_query_operators(std::string_view query);
Json apply_query_operators(const SearchFilters& filters);

bool url_matches_site(const SiteFilter& site, const url::Url& u);
bool url_matches_filetype(const url::Url& u, std::string_view filetype);
bool contains_excluded_word(const std::vector<std::string>& words, std::string_view lower_text);
bool result_passes_filters(const SearchFilters& filters, std::string_view page_url,
                           const std::optional<std::string>& image_url, std::string_view title,
                           std::string_view snippet, bool check_filetype);

// ---- language, dates and relevance

std::string guess_query_language(std::string_view text);
CalendarDate current_utc_date();
CalendarDate utc_date_of(std::int64_t unix_seconds);
std::optional<std::string> date_range_text(const SearchFilters& filters, const CalendarDate& today);
bool filter_query_stop_words(std::string_view term);
std::vector<std::string> query_terms(const SearchFilters& filters);
std::size_t count_query_term_matches(const SearchFilters& filters, std::string_view url, std::string_view title,
                                     std::string_view snippet);
bool result_matches_query(const SearchFilters& filters, std::string_view url, std::string_view title,
                          std::string_view snippet);

// ---- result records and their passes

// A member read as text: the empty text when missing or not a string.
std::string record_text(const Json& record, std::string_view key);

using SeenSet = std::unordered_set<std::string>;
std::vector<Json> keep_exact_size_images(std::vector<Json> records, std::uint32_t width, std::uint32_t height,
                                         const SearchFilters& filters, SeenSet& seen, std::size_t n);
std::vector<Json> take_verification_batch(std::vector<Json> records, const SearchFilters& filters, SeenSet& seen,
                                          std::size_t n);
std::vector<Json> keep_filtered_unique_results(std::vector<Json> records, const SearchFilters& filters,
                                               SeenSet& seen, std::size_t n);
std::vector<Json> keep_query_matches(std::vector<Json> records, const SearchFilters& filters);
std::vector<Json> keep_dated_feed_items(std::vector<Json> records, const SearchFilters& filters);
// One page's results through the filters, duplicates within the page removed.
std::vector<Json> collect_page_results(const SearchFilters& filters, std::vector<Json> raw, std::size_t count);
void dedupe_results_by_url(std::vector<Json>& results);

// ---- settings and shared state

struct SearchEndpoints {
  std::string duckduckgo_html = "https://html.duckduckgo.com/html/";
  std::string duckduckgo_lite = "https://lite.duckduckgo.com/lite/";
  std::string bing_web = "https://www.bing.com/search";
  std::string bing_images = "https://www.bing.com/images/search";
  std::string google = "https://www.google.com/search";
  // Hosts ending in this domain are posted to and share one pacing slot.
  std::string duckduckgo_domain = "duckduckgo.com";

  // VELQUIN_SEARCH_{DUCKDUCKGO_HTML,DUCKDUCKGO_LITE,BING,BING_IMAGES,GOOGLE}_URL and
  // VELQUIN_SEARCH_DUCKDUCKGO_DOMAIN replace the defaults.
  static SearchEndpoints from_environment();
};

struct SearchTimings {
  std::chrono::milliseconds cache_lifetime{120000};
  std::chrono::milliseconds host_spacing{1000};
  // One second of an engine's Retry-After.
  std::chrono::milliseconds retry_second{1000};
  std::chrono::milliseconds browser_rest{120000};
  std::chrono::milliseconds browser_budget{15000};
  std::chrono::milliseconds page_budget{8000};
  std::chrono::milliseconds source_budget{7000};
};

struct SearchSettings {
  SearchEndpoints endpoints = SearchEndpoints::from_environment();
  SearchTimings timings = {};
  agent_tools::AddressPolicy policy = {};
};

// Reads an engine's result page in an installed browser: (page address, browser name). The
// reply carries the worker's `blocked`, `status`, `readable` and `browser`, and either `results`
// or the page's rendered markup as `html`.
using BrowserWorkerRead = std::function<Result<Json>(const std::string& url, const std::string& browser)>;
// What the browser step answers when no browser worker is lent (a search state on its own).
Result<Json> browser_worker_unavailable(const std::string& url, const std::string& browser);
// A worker's reply with the engine page's results read from its markup by the engine's own reader
// ("duckduckgo", "google", "bing"); an access check or a page no reader knows is not readable.
// The markup is dropped.
Json read_browser_result_page(std::string_view engine, Json page);

using SteadyClock = std::chrono::steady_clock;

struct CacheEntry {
  std::string key;
  SteadyClock::time_point stored;
  Json result;
};

// The process-wide tables every search shares: the result cache, the engine rests and the
// request spacing. Each sits behind its own lock, never held across a request.
class SearchState {
 public:
  explicit SearchState(SearchSettings settings = {});

  SearchSettings settings;
  BrowserWorkerRead browser_worker_read = browser_worker_unavailable;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

  Guarded<std::deque<CacheEntry>> search_cache;
  Guarded<std::map<std::string, SteadyClock::time_point>> host_not_before;
  Guarded<std::map<std::string, SteadyClock::time_point>> host_spacing;
};

inline constexpr std::size_t kCacheCapacity = 64;

// The cache under one key: a copy marked `cached` while younger than the lifetime. Expired
// entries are dropped on the way; a poisoned lock gives a miss.
std::optional<Json> cache_lookup(SearchState& state, const std::string& key);
void cache_store(SearchState& state, std::string key, const Json& result);

// ---- engine pages

// Whether a page shows one of the engines' access checks.
bool has_access_marker(std::string_view text);

// Whole seconds of a Retry-After value: 1 to 300, 60 when missing or not a plain number.
std::uint32_t retry_after_seconds(const std::optional<std::string>& header);
Result<url::Url> build_engine_url(std::string_view base, std::string_view query, const url::Pairs& pairs);
Result<std::string> fetch_search_page(SearchState& state, const url::Url& address);
Result<std::vector<Json>> check_duckduckgo_page(std::string_view page);
std::optional<std::string> normalize_result_url(std::string_view link);

// ---- engines

Result<std::vector<Json>> search_bing_web(SearchState& state, std::string_view query, bool russian);
std::vector<Json> read_bing_image_page(std::string_view page);
Result<Json> search_bing_images(SearchState& state, std::string_view query, const SearchFilters& filters,
                                std::size_t limit, std::string_view language);
Result<Json> search_engines(SearchState& state, std::string_view query, std::uint64_t limit,
                            const std::optional<std::string>& language);
Result<Json> cached_engine_search(SearchState& state, std::string_view query, std::uint64_t limit,
                                  const std::optional<std::string>& language);

// ---- source inspection

struct SourceHead {
  std::string final_url;
  std::string content_type;
  std::string content_disposition;
  std::string last_modified;
  std::string body;
};

struct SourceInspection {
  SourceHead page;
  std::optional<SourceHead> image;
};

inline constexpr std::size_t kSourceHeadBytes = 524288;

Result<SourceHead> fetch_source_head(const SearchSettings& settings, std::string_view address);
Result<SourceInspection> inspect_source_thread(const SearchSettings& settings, const Json& candidate,
                                               const SearchFilters& filters);
std::vector<Result<SourceInspection>> inspect_sources_in_parallel(const SearchSettings& settings,
                                                                  const std::vector<Json>& candidates,
                                                                  const SearchFilters& filters);
std::vector<std::string> mime_to_extensions(std::string_view mime);
std::optional<CalendarDate> parse_evidence_date(std::string_view text);
bool is_article_schema_type(std::string_view type);
std::optional<CalendarDate> json_ld_date(const Json& value, std::string_view key);

// ---- feeds and download links

std::optional<std::string> feed_element_text(std::string_view item, std::string_view name);
std::optional<Json> parse_feed_items(std::string_view item, const url::Url& base, std::string_view feed_address);
std::optional<Json> discover_site_feeds(std::string_view tag, const url::Url& base);
std::optional<Json> discover_download_links(std::string_view piece, const url::Url& base,
                                            const SearchFilters& filters, std::string_view page_address);
std::vector<Json> site_feed_discovery_result(const std::vector<std::string>& addresses);
// Every candidate a fetched page leads to: feed items, download links, announced feeds.
std::vector<Json> discover_from_page(const SourceHead& page, const SearchFilters& filters);

// ---- verification

std::optional<Json> verify_source(const SearchFilters& filters, Json entry, const SourceInspection& inspection);

struct VerificationOutcome {
  std::vector<Json> results;
  std::size_t sources_checked = 0;
};
VerificationOutcome verify_search_results(const SearchSettings& settings, const SearchFilters& filters,
                                          std::vector<Json> candidates, std::size_t wanted);

// ---- the search

struct SearchRequest {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> language;
  std::optional<std::string> browser;
};

Result<Json> search_web(SearchState& state, const std::string& query, std::uint64_t limit,
                        const std::optional<std::string>& language, const std::optional<std::string>& browser);
Result<Json> run_web_search(SearchState& state, const SearchRequest& request);
Result<Json> web_search_checked(SearchState& state, const platform::Caller& caller, const SearchRequest& request);

void register_web_search_commands(commands::CommandTable& table);

}  // namespace velquin::web_search
