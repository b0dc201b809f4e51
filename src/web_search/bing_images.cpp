/*
 * Turns a Bing Images page into JSON records and runs the exact-size image search on top of them.
 * search_bing_images builds the address, fetches the page through the shared search state and
 * hands the markup to read_bing_image_page, which cuts it at each closing list tag and lets
 * read_image_item judge every piece. The surviving records are narrowed to the wanted size, and
 * date or file type filters send them through source verification as well. The page helpers keep
 * no state and answer with an empty value when a piece does not fit.
 */
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

// Counts accepted items, not pieces of markup, so list entries that are not images do not use it
// up.
constexpr std::size_t kMaxImageItems = 80;

// Gives the inside of each tag without its angle brackets: `<a href="u">t</a>` yields `a href="u"`
// and `/a`. The views point into `piece`, so the page text must outlive them.
std::vector<std::string_view> tags_of(std::string_view piece) {
  std::vector<std::string_view> tags;
  std::size_t at = 0;
  while ((at = piece.find('<', at)) != std::string_view::npos) {
    ++at;
    std::size_t next = piece.find('<', at);
    std::string_view part = piece.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    std::size_t close = part.find('>');
    if (close != std::string_view::npos) tags.push_back(part.substr(0, close));
  }
  return tags;
}

// Compares whole class words: "iusc" is found in "a iusc b" but not in "iuscx".
bool has_class_word(std::string_view tag, std::string_view word) {
  auto cls = agent_tools::tag_attribute_value(tag, "class");
  if (!cls) return false;
  std::string current;
  std::string_view text = *cls;
  // The bound is `<=` for one extra pass at the end of the text, where the last word is compared.
  for (std::size_t i = 0; i <= text.size();) {
    char32_t cp = 0;
    std::size_t n = i < text.size() ? utf8_decode(text, i, cp) : 0;
    if (i == text.size() || (n && is_unicode_space(cp))) {
      if (current == word) return true;
      current.clear();
      if (i == text.size()) break;
      i += n;
      continue;
    }
    // A byte that does not decode is kept as it is and stepped over; without this the loop would
    // stay in place.
    if (n == 0) n = 1;
    current.append(text.substr(i, n));
    i += n;
  }
  return false;
}

// Accepts digits with at most one leading "+", from 1 to 4294967295. "+12" gives 12, while "0",
// "-3", "1.5" and an empty text give nothing.
std::optional<std::uint32_t> positive_u32(std::string_view s) {
  std::string t = trim_unicode(s);
  std::string_view v = t;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `n` is at most 42949672959 before the test and cannot wrap in 64
    // bits.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The label has to be a size and nothing else: "800 x 600" gives 800 by 600, but "photo 800x600"
// fails because "photo 800" is no number.
std::optional<ImageSize> label_size(std::string_view label) {
  std::size_t x = label.find('x');
  std::size_t times = label.find("\u00D7");
  // npos is the largest value of its type, so the minimum is the earlier separator, or the only
  // one present.
  std::size_t at = std::min(x, times);
  if (at == std::string_view::npos) return std::nullopt;
  // The multiplication sign takes two bytes in UTF-8, the letter one.
  std::size_t len = at == x ? 1 : 2;
  auto w = positive_u32(label.substr(0, at));
  auto h = positive_u32(label.substr(at + len));
  if (!w || !h) return std::nullopt;
  return ImageSize{*w, *h};
}

// Needs both an image address (murl) and a page address (purl) that normalize_result_url accepts;
// a piece lacking either yields no item.
std::optional<Json> read_image_item(std::string_view piece) {
  auto tags = tags_of(piece);
  std::optional<Json> meta;
  for (std::string_view tag : tags) {
    if (!has_class_word(tag, "iusc")) continue;
    auto m = agent_tools::tag_attribute_value(tag, "m");
    if (!m) continue;
    auto parsed = parse_json(*m);
    if (!parsed) continue;
    // The first metadata that parses ends the search, even if it is not an object; the piece is
    // then rejected below.
    meta = std::move(*parsed);
    break;
  }
  if (!meta || !meta->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) { return record_text(*meta, key); };
  // contains() comes first because operator[] on a mutable object would insert a null under an
  // absent key.
  auto murl = meta->contains("murl") && (*meta)["murl"].is_string() ? normalize_result_url(text_of("murl")) : std::nullopt;
  auto purl = meta->contains("purl") && (*meta)["purl"].is_string() ? normalize_result_url(text_of("purl")) : std::nullopt;
  if (!murl || !purl) return std::nullopt;
  Json item{{"title", text_of("t")}, {"url", *purl}, {"image", *murl}, {"snippet", text_of("desc")}};
  // The thumbnail is optional: an unusable address leaves the key out and keeps the item.
  if (meta->contains("turl") && (*meta)["turl"].is_string())
    if (auto thumb = normalize_result_url(text_of("turl"))) item["thumbnail"] = *thumb;
  // The size comes from a visible label, not from the metadata. Without such a label the item goes
  // out with no width or height.
  for (std::string_view tag : tags) {
    auto label = agent_tools::tag_attribute_value(tag, "aria-label");
    if (!label) continue;
    if (auto size = label_size(*label)) {
      item["width"] = size->width;
      item["height"] = size->height;
      break;
    }
  }
  return item;
}

}  // namespace

std::vector<Json> read_bing_image_page(std::string_view page) {
  std::vector<Json> items;
  std::size_t start = 0;
  while (true) {
    if (items.size() >= kMaxImageItems) break;
    // The text after the last closing tag is tried too, so a page without any list still gets one
    // pass.
    std::size_t end = page.find("</li>", start);
    std::string_view piece = page.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto item = read_image_item(piece)) items.push_back(std::move(*item));
    if (end == std::string_view::npos) break;
    start = end + 5;
  }
  return items;
}

// `filters.imageSize` must be set; search_engines comes here only in that case.
Result<Json> search_bing_images(SearchState& state, std::string_view query, const SearchFilters& filters,
                                std::size_t limit, std::string_view language) {
  const ImageSize size = *filters.imageSize;
  const bool russian = language == "ru";
  // For 800 by 600 the filter value reads "+filterui:imagesize-custom_800_600". It is form-encoded
  // later, which keeps its plus from being read as a space.
  url::Pairs pairs{{"qft", fmt::format("+filterui:imagesize-custom_{}_{}", size.width, size.height)},
                   {"form", "IRFLTR"},
                   {"mkt", russian ? "ru-RU" : "en-US"}};
  auto address = build_engine_url(state.settings.endpoints.bing_images,
                                  fmt::format("{} {}x{}", filters.query, size.width, size.height), pairs);
  if (!address) return fail(fmt::format("поиск изображений не ответил: {}", address.error().message));
  auto page = fetch_search_page(state, *address);
  if (!page) return fail(fmt::format("поиск изображений не ответил: {}", page.error().message));
  auto items = read_bing_image_page(*page);
  // An empty list counts as an answer only when the page carries a no-results mark. Otherwise it
  // is an error, so that markup the reader cannot follow is not reported as "nothing found".
  if (items.empty() && page->find("no_results") == std::string::npos && page->find("b_no") == std::string::npos)
    return fail("не удалось прочитать выдачу Bing Images");
  SeenSet seen;
  auto kept = keep_exact_size_images(std::move(items), size.width, size.height, filters, seen, limit);

  Json result = Json::object();
  result["query"] = query;
  result["engine"] = "bing-images";
  result["kind"] = "images";
  result["filters"] = apply_query_operators(filters);
  result["imageSize"] = fmt::format("{}x{}", size.width, size.height);
  result["queryLanguage"] = language;
  result["warnings"] =
      Json::array({"Размер взят из метаданных поисковика; исходные файлы не загружены и не декодированы."});
  // Only this branch sets "status" and "sourcesChecked"; a search by size alone returns neither
  // key.
  if (filters.after || filters.before || !filters.filetypes.empty()) {
    auto outcome = verify_search_results(state.settings, filters, std::move(kept), limit);
    kept = std::move(outcome.results);
    result["sourcesChecked"] = outcome.sources_checked;
    result["status"] = kept.empty() ? "partial" : "complete";
  }
  Json results = Json::array();
  for (Json& r : kept) results.push_back(std::move(r));
  result["results"] = std::move(results);
  return result;
}

}  // namespace velquin::web_search
