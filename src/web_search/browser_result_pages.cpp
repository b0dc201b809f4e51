// The result list of an engine page read in an installed browser. The worker hands back the
// rendered markup, and the HTTP chain's own readers take the results out of it.
#include "web_search/web_search.h"

namespace velquin::web_search {

namespace {

constexpr std::size_t kMaxPageResults = 80;

Json as_array(std::vector<Json> list) {
  Json a = Json::array();
  for (Json& j : list) a.push_back(std::move(j));
  return a;
}

// None when the page is not a result list the engine's reader knows.
std::optional<std::vector<Json>> engine_page_results(std::string_view engine, std::string_view html) {
  if (engine == "duckduckgo") {
    auto results = check_duckduckgo_page(html);
    if (!results) return std::nullopt;
    return std::move(*results);
  }
  if (engine == "bing") {
    auto results = agent_tools::collect_bing_results(html, kMaxPageResults);
    if (results.empty() && html.find("b_no") == std::string_view::npos) return std::nullopt;
    return results;
  }
  if (engine == "google") {
    auto results = agent_tools::collect_google_results(html, kMaxPageResults);
    if (results.empty() && !agent_tools::google_found_nothing(html)) return std::nullopt;
    return results;
  }
  return std::nullopt;
}

bool shows_access_check(std::string_view engine, std::string_view html, const Json& page) {
  if (has_access_marker(html)) return true;
  if (engine != "google") return false;
  auto address = page.find("url");
  return agent_tools::google_asks_access_check(html, address != page.end() && address->is_string()
                                                         ? address->get_ref<const std::string&>()
                                                         : std::string_view());
}

}  // namespace

Json read_browser_result_page(std::string_view engine, Json page) {
  if (!page.is_object()) return Json::object();
  auto html = page.find("html");
  if (html == page.end()) return page;
  std::string markup = html->is_string() ? html->get<std::string>() : std::string();
  page.erase("html");
  auto given = page.find("results");
  if (given != page.end() && given->is_array()) return page;
  auto blocked = page.find("blocked");
  if ((blocked != page.end() && *blocked == true) || shows_access_check(engine, markup, page)) {
    page["blocked"] = true;
    page["readable"] = false;
    return page;
  }
  auto results = engine_page_results(engine, markup);
  page["readable"] = results.has_value();
  if (results) page["results"] = as_array(std::move(*results));
  return page;
}

}  // namespace velquin::web_search
