/*
 * Runs one text search across DuckDuckGo and Bing and merges the outcome into a single JSON
 * answer. Operators in the query become filters first, and an image size among them hands the
 * whole search to search_bing_images. Otherwise DuckDuckGo is asked, with its lite page as second
 * try, and Bing joins when results are short or need verification. Engine failures do not end the
 * text search: they show up in "enginesTried" and, where they matter, in warnings. Verification,
 * removal of duplicates and the cut to the limit come last, in that order.
 */
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

constexpr std::string_view kReserveExcluded = "Выдача резервного поисковика не соответствует запросу и исключена.";
// Like the next text, it tells the reader that an empty list does not prove that sources are
// absent.
constexpr std::string_view kNoUsableAnswer =
    "Поиск временно не вернул пригодную выдачу; это не доказывает отсутствие источников.";
constexpr std::string_view kUnconfirmed =
    "Не удалось подтвердить подходящие источники; это не доказывает их отсутствие. Заданные фильтры сохранены.";
constexpr std::string_view kDatesChecked =
    "Даты проверены по метаданным источников (matchedDate/dateSource); источники без подтверждаемой даты исключены. "
    "Поиск не заменяет чтение текста через web_fetch.";

// `count` is what the page reader found before any filter, so ok with 0 means a readable page
// without hits.
Json attempt(std::string_view engine, bool ok, std::size_t count) {
  return Json{{"engine", engine}, {"ok", ok}, {"count", count}};
}

// `ok` separates a page that reported no results (true, no entries) from a failed request or an
// unreadable page (false).
struct EngineAnswer {
  bool ok = false;
  std::vector<Json> entries;
};

// A bad address, a failed fetch and an unreadable page all become `ok == false`; the reason is
// dropped because the chain goes on to the next source.
EngineAnswer ask_duckduckgo(SearchState& state, const std::string& base, const url::Pairs& pairs,
                            const std::string& query) {
  auto address = build_engine_url(base, query, pairs);
  if (!address) return {};
  auto page = fetch_search_page(state, *address);
  if (!page) return {};
  auto entries = check_duckduckgo_page(*page);
  if (!entries) return {};
  return {true, std::move(*entries)};
}

}  // namespace

// Market, country and interface language switch together. An error means that the page could not
// be had or read, which the caller reports differently from an empty list.
Result<std::vector<Json>> search_bing_web(SearchState& state, std::string_view query, bool russian) {
  url::Pairs pairs{{"mkt", russian ? "ru-RU" : "en-US"}, {"cc", russian ? "RU" : "US"}, {"setlang", russian ? "ru" : "en"}};
  auto address = build_engine_url(state.settings.endpoints.bing_web, query, pairs);
  if (!address) return fail(fmt::format("поиск не ответил: {}", address.error().message));
  auto page = fetch_search_page(state, *address);
  if (!page) return fail(fmt::format("поиск не ответил: {}", page.error().message));
  auto entries = agent_tools::collect_bing_results(*page, 80);
  if (!entries.empty()) return entries;
  // This mark makes an empty list a real answer from Bing.
  if (page->find("b_no") != std::string::npos) return entries;
  return fail("не удалось прочитать выдачу Bing");
}

Result<Json> search_engines(SearchState& state, std::string_view raw_query, std::uint64_t raw_limit,
                            const std::optional<std::string>& language) {
  const std::string query = trim_unicode(raw_query);
  // 0 becomes 1 and 100 becomes 15. cached_engine_search clamps to the same range for its key, so
  // the two must change together.
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(raw_limit, 1, 15));
  SearchFilters filters = VQ_TRY(parse_query_operators(query));
  // Only "en" and "ru" are taken as given. Another value, such as "de", is replaced by a guess
  // from the query text, and "languageSource" then says "query".
  const bool named = language && (*language == "en" || *language == "ru");
  const std::string lang = named ? *language : guess_query_language(filters.query);
  if (filters.imageSize) return search_bing_images(state, query, filters, limit, lang);

  const bool russian = lang == "ru";
  const auto today = current_utc_date();
  const auto range = date_range_text(filters, today);
  url::Pairs ddg_pairs{{"kl", russian ? "ru-ru" : "wt-wt"}};
  // Only DuckDuckGo receives the range; the Bing request has no such pair, so its entries depend
  // on the verification below.
  if (range) ddg_pairs.push_back({"df", *range});

  Json attempts = Json::array();
  std::vector<std::string> warnings;
  std::string label = "duckduckgo";

  // DuckDuckGo: the HTML page, then the lite page when the first gave nothing.
  EngineAnswer html = ask_duckduckgo(state, state.settings.endpoints.duckduckgo_html, ddg_pairs, filters.query);
  // The count has to be read before the entries are moved out on the next line.
  attempts.push_back(attempt("duckduckgo", html.ok, html.entries.size()));
  std::vector<Json> ddg = std::move(html.entries);
  // Tried after a failure as well as after an honest empty page. The label changes only if the
  // lite page delivers.
  if (ddg.empty()) {
    EngineAnswer lite = ask_duckduckgo(state, state.settings.endpoints.duckduckgo_lite, ddg_pairs, filters.query);
    attempts.push_back(attempt("duckduckgo-lite", lite.ok, lite.entries.size()));
    if (!lite.entries.empty()) {
      ddg = std::move(lite.entries);
      label = "duckduckgo-lite";
    }
  }
  const std::size_t ddg_count = ddg.size();

  // Dates and file types are checked by verify_search_results, so in that case `selection` holds
  // no DuckDuckGo entries until then.
  const bool needs_verification = filters.after || filters.before || !filters.filetypes.empty();
  std::vector<Json> selection;
  if (!needs_verification) selection = collect_page_results(filters, ddg, limit);

  // With a limit of 10, seven usable results bring in Bing and ten do not; verification asks it
  // regardless, to widen the candidates.
  if (needs_verification || selection.size() < limit) {
    auto bing = search_bing_web(state, filters.query, russian);
    attempts.push_back(attempt("bing", bing.has_value(), bing ? bing->size() : 0));
    if (!bing) {
      // If DuckDuckGo did return entries, Bing's failure is visible only in "enginesTried".
      if (ddg_count == 0)
        warnings.push_back(fmt::format(
            "Поисковые интерфейсы временно недоступны: {}. Можно читать известные первоисточники напрямую.",
            bing.error().message));
    } else {
      // Taken before the move; it tells "Bing sent nothing" from "Bing sent only unrelated
      // entries".
      bool returned = !bing->empty();
      auto relevant = keep_query_matches(std::move(*bing), filters);
      if (returned && relevant.empty()) warnings.emplace_back(kReserveExcluded);
      if (!relevant.empty()) {
        label = ddg_count == 0 ? "bing" : label + "+bing";
        if (!needs_verification) relevant = collect_page_results(filters, std::move(relevant), limit);
        // Bing's entries follow DuckDuckGo's, and the list may exceed the limit here until the
        // final cut.
        for (Json& r : relevant) selection.push_back(std::move(r));
      }
    }
  }

  // Reached, for example, when the first DuckDuckGo page failed, the lite page gave nothing and
  // Bing answered with an empty list.
  if (ddg_count == 0 && !attempts[0]["ok"].get<bool>() && selection.empty() && warnings.empty())
    warnings.emplace_back(kNoUsableAnswer);

  std::optional<std::size_t> sources_checked;
  // A site filter that left nothing also gets here, giving the raw DuckDuckGo entries a second
  // chance.
  if (needs_verification || (selection.empty() && !filters.sites.empty())) {
    std::vector<Json> candidates = ddg;
    // No entry is added twice: `selection` is either empty or holds Bing's matches alone.
    for (Json& r : selection) candidates.push_back(std::move(r));
    auto outcome = verify_search_results(state.settings, filters, std::move(candidates), limit);
    selection = std::move(outcome.results);
    sources_checked = outcome.sources_checked;
  }

  // Duplicates go before the cut, or they would take up places: with a limit of 3, the addresses
  // a, b, a, c still leave room for c.
  dedupe_results_by_url(selection);
  if (selection.size() > limit) selection.resize(limit);

  std::string status = "complete";
  // An empty list stays "complete" only if nothing needed verification, no warning arose and
  // DuckDuckGo had no raw entries. Five raw entries that were all filtered out make it "partial".
  if (selection.empty() && (needs_verification || !warnings.empty() || ddg_count != 0)) {
    status = "partial";
    warnings.emplace_back(kUnconfirmed);
  }
  if (range) warnings.emplace_back(kDatesChecked);

  Json result = Json::object();
  result["query"] = query;
  result["engine"] = label;
  result["filters"] = apply_query_operators(filters);
  Json results = Json::array();
  for (Json& r : selection) results.push_back(std::move(r));
  result["results"] = std::move(results);
  result["status"] = status;
  result["enginesTried"] = attempts;
  result["queryLanguage"] = lang;
  result["languageSource"] = named ? "model" : "query";
  // Left out when verification did not run or checked no source.
  if (sources_checked && *sources_checked > 0) result["sourcesChecked"] = *sources_checked;
  if (range) result["dateRange"] = *range;
  if (!warnings.empty()) result["warnings"] = warnings;
  return result;
}

}  // namespace velquin::web_search
