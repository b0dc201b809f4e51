#include <unicode/uchar.h>

#include <algorithm>

#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

constexpr std::string_view kUnclosedQuote = "незакрытая кавычка в поисковом запросе";
constexpr std::string_view kSiteUnparsed = "site: требует домен или домен/путь";
constexpr std::string_view kSiteShape = "site: требует домен или домен/путь без параметров и порта";
constexpr std::string_view kFiletype = "filetype: требует расширение файла, например pdf или tar.gz";
constexpr std::string_view kSizeShape = "imagesize: требует точный размер, например 1920x1080";
constexpr std::string_view kSizeNumber = "неверный размер imagesize:";
constexpr std::string_view kSizeZero = "размер imagesize: должен быть больше нуля";
constexpr std::string_view kSizeTwice = "указаны разные размеры imagesize:";
constexpr std::string_view kNoWords = "добавьте слова для поиска";
constexpr std::string_view kDateRange = "дата выходит за поддерживаемый календарный диапазон";
constexpr std::string_view kNoDayBetween = "между after: и before: нет ни одного дня";

bool leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Any month outside the listed ones gets 31, so callers have to check the month range themselves.
std::uint32_t month_length(std::int32_t y, std::uint32_t m) {
  switch (m) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return leap(y) ? 29 : 28;
    default: return 31;
  }
}

bool all_digits(std::string_view s) {
  // Empty text is refused explicitly, because all_of is true for an empty range. The std::stoi
  // calls below depend on that.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Splits at Unicode spaces outside double quotes. The quotes stay in the token, so `"red car"
// site:a.com` gives `"red car"` and `site:a.com`; removing them is left to the users of the token.
Result<std::vector<std::string>> split_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_quotes = false, escaped = false;
  for (std::size_t i = 0; i < query.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(query, i, cp);
    // An invalid byte counts as one replacement character for the tests, while the byte itself is
    // copied unchanged. Advancing by one keeps the loop from standing still.
    if (n == 0) n = 1, cp = 0xFFFD;
    std::string_view ch = query.substr(i, n);
    bool toggle = cp == U'"' && !escaped;
    if (is_unicode_space(cp) && !in_quotes) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.append(ch);
    }
    if (toggle) in_quotes = !in_quotes;
    // A backslash escapes just the next character. In `\\"` the second backslash is itself
    // escaped, so the quote after it still opens or closes a quotation.
    escaped = cp == U'\\' && !escaped;
    i += n;
  }
  if (in_quotes) return fail(std::string(kUnclosedQuote));
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

Result<SiteFilter> parse_site(std::string_view raw) {
  std::string value = trim_unicode(raw);
  // The URL parser needs a scheme, so a bare domain gets one. The scheme is only checked and does
  // not become part of the filter.
  std::string text = value.find("://") != std::string::npos ? value : "https://" + value;
  auto u = url::parse(text);
  if (!u) return fail(std::string(kSiteUnparsed));
  // A site filter is a host and a path. Anything else a URL can carry is refused, not silently
  // ignored.
  if ((u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty() || !u->username.empty() ||
      !u->password.empty() || u->port || u->query || u->fragment)
    return fail(std::string(kSiteShape));
  std::string host = *u->host;
  while (host.starts_with("www.")) host.erase(0, 4);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string path = u->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return SiteFilter{host, path};
}

Result<std::string> parse_filetype(std::string_view raw) {
  std::string value = trim_unicode(raw);
  // Leading dots are dropped, so ".tar.gz" and "tar.gz" mean the same. A value made of dots alone
  // becomes empty and is refused.
  std::size_t dots = value.find_first_not_of('.');
  value = dots == std::string::npos ? "" : value.substr(dots);
  if (value.empty() || value.size() > 40) return fail(std::string(kFiletype));
  value = to_lower_ascii(value);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = value.find('.', start);
    std::string_view piece = std::string_view(value).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Each part between dots must be non-empty, which refuses "tar..gz" and "pdf.".
    if (piece.empty()) return fail(std::string(kFiletype));
    for (char c : piece)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return fail(std::string(kFiletype));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit. The value before a step is at most 4294967295, so ten times that
    // plus a digit still fits in 64 bits and cannot wrap.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

Result<ImageSize> parse_size(std::string_view raw) {
  std::string value = to_lower_ascii(trim_unicode(raw));
  std::size_t x = value.find('x');
  std::size_t times = value.find("\u00D7");
  // Both "x" and the multiplication sign are accepted and the earlier one separates. A missing one
  // is npos, the largest value, so min picks the other, and npos remains only when neither is
  // there.
  std::size_t at = std::min(x, times);
  if (at == std::string::npos) return fail(std::string(kSizeShape));
  // "x" takes one byte and the multiplication sign two in UTF-8. For "1920x1080" the width is the
  // first 4 bytes and the height starts at byte 5. A second separator ends up in the height and
  // fails as a number.
  std::size_t width_len = at == x ? 1 : 2;
  auto w = parse_u32(std::string_view(value).substr(0, at));
  auto h = parse_u32(std::string_view(value).substr(at + width_len));
  if (!w || !h) return fail(std::string(kSizeNumber));
  if (*w == 0 || *h == 0) return fail(std::string(kSizeZero));
  return ImageSize{*w, *h};
}

bool is_word_char(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  return cp == U'_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Returns the character that ends just before `pos`, stepping back over UTF-8 continuation bytes
// (10xxxxxx) to its first byte. At the start of the text it returns 0, which is_word_char does not
// count as a word character.
char32_t char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  return utf8_decode(text, start, cp) ? cp : 0xFFFD;
}

}  // namespace

// Accepts YYYY, YYYY-MM or YYYY-MM-DD, with missing parts set to 1: "2024-05" becomes 2024-05-01.
// The widths are exact, so "2024-5-1" is refused.
Result<CalendarDate> parse_calendar_date(std::string_view value) {
  auto bad = [&] { return fail(fmt::format("неверная дата «{}»: используйте YYYY-MM-DD", value)); };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = value.find('-', start);
    parts.push_back(value.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() > 3 || parts[0].size() != 4 || !all_digits(parts[0])) return bad();
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i].size() != 2 || !all_digits(parts[i])) return bad();
  CalendarDate d;
  d.year = std::stoi(std::string(parts[0]));
  d.month = parts.size() > 1 ? static_cast<std::uint32_t>(std::stoi(std::string(parts[1]))) : 1;
  d.day = parts.size() > 2 ? static_cast<std::uint32_t>(std::stoi(std::string(parts[2]))) : 1;
  // The month is tested before month_length is called, since that function accepts any number.
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > month_length(d.year, d.month))
    return bad();
  return d;
}

std::string calendar_date_text(const CalendarDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// Does not stop at year 9999, just as previous_day does not stop at year 1. parse_query_operators
// refuses the two dates that would step outside the calendar.
CalendarDate next_day(CalendarDate d) {
  if (d.day < month_length(d.year, d.month)) return {d.year, d.month, d.day + 1};
  if (d.month < 12) return {d.year, d.month + 1, 1};
  return {d.year + 1, 1, 1};
}

CalendarDate previous_day(CalendarDate d) {
  if (d.day >= 2) return {d.year, d.month, d.day - 1};
  if (d.month > 1) return {d.year, d.month - 1, month_length(d.year, d.month - 1)};
  return {d.year - 1, 12, 31};
}

Result<SearchFilters> parse_query_operators(std::string_view query) {
  auto tokens = VQ_TRY(split_tokens(query));
  SearchFilters f;
  std::vector<std::string> kept;
  for (const std::string& token : tokens) {
    std::size_t colon = token.find(':');
    std::string key = colon == std::string::npos ? "" : token.substr(0, colon);
    std::string value = colon == std::string::npos ? token : strip_quotes(std::string_view(token).substr(colon + 1));
    std::string lower = to_lower_ascii(key);
    if (lower == "site" || lower == "-site") {
      SiteFilter site = VQ_TRY(parse_site(value));
      // Site and file type operators go back into the query text in normalised form. Dates and
      // image sizes are left out of it and live only in the filters.
      kept.push_back(key + ":" + site.host + site.path);
      (lower[0] == '-' ? f.excludedSites : f.sites).push_back(std::move(site));
    } else if (lower == "filetype" || lower == "ext") {
      std::string ext = VQ_TRY(parse_filetype(value));
      kept.push_back("filetype:" + ext);
      f.filetypes.push_back(std::move(ext));
    } else if (lower == "after") {
      CalendarDate d = VQ_TRY(parse_calendar_date(value));
      // Repeated bounds narrow the range: the latest after: and the earliest before: win.
      f.after = f.after ? std::max(*f.after, d) : d;
    } else if (lower == "before") {
      CalendarDate d = VQ_TRY(parse_calendar_date(value));
      f.before = f.before ? std::min(*f.before, d) : d;
    } else if (lower == "imagesize") {
      ImageSize size = VQ_TRY(parse_size(value));
      // Repeating the same size is fine; two different sizes cannot both hold, so they are an
      // error.
      if (f.imageSize && !(*f.imageSize == size)) return fail(std::string(kSizeTwice));
      f.imageSize = size;
    } else {
      // "-word" and `-"two words"` become exclusions, while a lone "-" and "--flag" do not. The
      // word is lower-cased because result_passes_filters searches lower-cased text. The token
      // also stays in the query.
      if (token.size() > 1 && token[0] == '-' && token[1] != '-') {
        std::string word = lower_unicode(strip_quotes(std::string_view(token).substr(1)));
        if (!word.empty()) f.exclude.push_back(std::move(word));
      }
      kept.push_back(token);
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) f.query += (i ? " " : "") + kept[i];
  // A query made up of nothing but dates or an image size leaves no text to search for.
  if (f.query.empty()) return fail(std::string(kNoWords));
  // Has to come before the range check below, which calls next_day and previous_day on these
  // dates.
  if ((f.after && *f.after == CalendarDate{9999, 12, 31}) || (f.before && *f.before == CalendarDate{1, 1, 1}))
    return fail(std::string(kDateRange));
  // Both bounds are exclusive. after:2024-05-01 before:2024-05-02 compares 05-02 with 05-01 and is
  // refused; before:2024-05-03 leaves one day, 05-02.
  if (f.after && f.before && next_day(*f.after) > previous_day(*f.before)) return fail(std::string(kNoDayBetween));
  return f;
}

// Renders the parsed filters as JSON for the search answer. Unset dates and sizes become null and
// empty lists stay arrays, so the keys are the same for every query; the rebuilt query text is not
// included.
Json apply_query_operators(const SearchFilters& f) {
  auto sites = [](const std::vector<SiteFilter>& list) {
    Json a = Json::array();
    for (auto& s : list) a.push_back(s.host + s.path);
    return a;
  };
  Json out = Json::object();
  out["sites"] = sites(f.sites);
  out["excludedSites"] = sites(f.excludedSites);
  out["filetypes"] = f.filetypes;
  out["exclude"] = f.exclude;
  out["after"] = f.after ? Json(calendar_date_text(*f.after)) : Json(nullptr);
  out["before"] = f.before ? Json(calendar_date_text(*f.before)) : Json(nullptr);
  out["imageSize"] = f.imageSize ? Json(fmt::format("{}x{}", f.imageSize->width, f.imageSize->height)) : Json(nullptr);
  return out;
}

bool url_matches_site(const SiteFilter& site, const url::Url& u) {
  std::string host = u.host.value_or("");
  while (host.starts_with("www.")) host.erase(0, 4);
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The host must be equal or a subdomain. The dot before the suffix is required, so
  // "docs.example.com" matches "example.com" and "notexample.com" does not. The length test comes
  // first and keeps the index from wrapping.
  bool host_ok = host == site.host ||
                 (host.size() > site.host.size() && host.ends_with(site.host) &&
                  host[host.size() - site.host.size() - 1] == '.');
  if (!host_ok) return false;
  if (site.path.empty()) return true;
  std::string path = u.pathname();
  // The added slash keeps matches on whole path segments: "/docs" covers "/docs/a" but not
  // "/docs-old".
  return path == site.path || path.starts_with(site.path + "/");
}

bool url_matches_filetype(const url::Url& u, std::string_view filetype) {
  std::string ending = "." + std::string(filetype);
  std::string path;
  for (char c : u.pathname()) {
    // '&' and '+' are written as escapes first, so that the decoding step returns them as
    // themselves.
    if (c == '&') path += "%26";
    else if (c == '+') path += "%2B";
    else path += c;
  }
  if (lower_unicode(agent_tools::percent_decode_lossy(path)).ends_with(ending)) return true;
  // Many download addresses name the file in the query string. Name-like keys are tested by ending
  // (file=report.pdf), type-like keys by equality (format=pdf).
  for (auto& [name, value] : url::parse_form(u.query.value_or(""))) {
    std::string key = to_lower_ascii(name);
    if ((key == "file" || key == "path" || key == "filename" || key == "download") &&
        lower_unicode(value).ends_with(ending))
      return true;
    if ((key == "ext" || key == "type" || key == "format") && to_lower_ascii(value) == to_lower_ascii(filetype))
      return true;
  }
  return false;
}

// Finds excluded words as whole words. Case is not handled here, so both `words` and `text` have
// to arrive lower-cased.
bool contains_excluded_word(const std::vector<std::string>& words, std::string_view text) {
  for (const std::string& word : words) {
    // An empty word would match everywhere without moving `from` forward.
    if (word.empty()) continue;
    std::size_t from = 0;
    while (true) {
      std::size_t at = text.find(word, from);
      if (at == std::string_view::npos) break;
      // Moved on before the boundary tests, so a rejected hit is not found again. With "cat" in
      // "concat cat" the first hit fails because "n" precedes it, and the second one, at the end
      // of the text, counts.
      from = at + word.size();
      if (is_word_char(char_before(text, at))) continue;
      std::size_t end = at + word.size();
      if (end >= text.size()) return true;
      char32_t cp = 0;
      if (!utf8_decode(text, end, cp)) cp = 0xFFFD;
      if (!is_word_char(cp)) return true;
    }
  }
  return false;
}

// Applies the tests in turn: address form, wanted sites, excluded sites, file type, excluded
// words. An address that does not parse, is not http(s) or carries credentials fails whatever the
// filters say. Callers that cannot judge the file type yet pass false for `check_filetype`.
bool result_passes_filters(const SearchFilters& f, std::string_view page_url, const std::optional<std::string>& image_url,
                           std::string_view title, std::string_view snippet, bool check_filetype) {
  auto page = url::parse(page_url);
  if (!page || (page->scheme != "http" && page->scheme != "https") || !page->username.empty() || !page->password.empty())
    return false;
  if (!f.sites.empty() &&
      std::none_of(f.sites.begin(), f.sites.end(), [&](const SiteFilter& s) { return url_matches_site(s, *page); }))
    return false;
  for (auto& s : f.excludedSites)
    if (url_matches_site(s, *page)) return false;
  if (check_filetype && !f.filetypes.empty()) {
    std::optional<url::Url> image;
    if (image_url)
      if (auto parsed = url::parse(*image_url)) image = std::move(*parsed);
    // For image results the file type is that of the image, not of the page showing it. Without an
    // image address that parses, the page address is examined.
    const url::Url& examined = image ? *image : *page;
    if (std::none_of(f.filetypes.begin(), f.filetypes.end(),
                     [&](const std::string& ext) { return url_matches_filetype(examined, ext); }))
      return false;
  }
  // The parts are joined with spaces so that words from neighbouring fields do not run together.
  // The addresses are included, so an excluded word in a URL also rejects the result.
  std::string text = lower_unicode(fmt::format("{} {} {} {}", title, snippet, page_url, image_url.value_or("")));
  return !contains_excluded_word(f.exclude, text);
}

}  // namespace velquin::web_search
