/*
 * Judges how well results fit the words of a query and supplies the language and date range
 * reported with a search. query_terms reduces the rebuilt query to its meaningful lower-case
 * words, count_query_term_matches looks for them in a result, and result_matches_query sets the
 * number needed. These are plain substring heuristics for English and Russian, without stemming or
 * ranking.
 */
#include <algorithm>
#include <array>

#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    if (n == 0) {
      // Invalid bytes are kept as part of the word, so no input text is lost.
      current += text[i++];
      continue;
    }
    if (is_unicode_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, n));
    }
    i += n;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Operator tokens left in the query, such as site:a.com or -word, say nothing about language or
// topic.
bool skipped_word(std::string_view w) { return w.find(':') != std::string_view::npos || w.starts_with("-"); }

}  // namespace

std::string guess_query_language(std::string_view text) {
  std::size_t cyrillic = 0, latin = 0;
  for (const std::string& word : split_unicode_space(text)) {
    if (skipped_word(word)) continue;
    for (std::size_t i = 0; i < word.size();) {
      char32_t cp = 0;
      std::size_t n = utf8_decode(word, i, cp);
      if (n == 0) {
        ++i;
        continue;
      }
      if (cp >= 0x400 && cp <= 0x4FF) ++cyrillic;
      else if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) ++latin;
      i += n;
    }
  }
  // The larger letter count wins, and a tie, including text with no letters of either kind, gives
  // "en". "Rust для начинающих" has 4 Latin and 13 Cyrillic letters, so it gives "ru".
  return cyrillic > latin ? "ru" : "en";
}

CalendarDate utc_date_of(std::int64_t unix_seconds) {
  if (unix_seconds < 0) return {1970, 1, 1};
  // Days to civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
  std::int64_t z = unix_seconds / 86400 + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The year is counted from March here, so the leap day falls at its end and month lengths follow
  // one formula. `mp` 0 is March and 10 is January.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year. For second 86400 the steps give y 1969,
  // mp 10, m 1 and d 2, and this line makes it 1970-01-02.
  if (m <= 2) ++y;
  return {static_cast<std::int32_t>(y), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

CalendarDate current_utc_date() { return utc_date_of(unix_seconds()); }

std::optional<std::string> date_range_text(const SearchFilters& f, const CalendarDate& today) {
  if (!f.after && !f.before) return std::nullopt;
  // The filter bounds are exclusive and the text is inclusive: after:2024-05-01 before:2024-05-10
  // gives "2024-05-02..2024-05-09".
  CalendarDate from = f.after ? next_day(*f.after) : CalendarDate{1, 1, 1};
  CalendarDate to = f.before ? previous_day(*f.before) : today;
  // With after: alone, today can lie before the first allowed day; the range then shrinks to that
  // one day instead of running backwards.
  if (to < from) to = from;
  return calendar_date_text(from) + ".." + calendar_date_text(to);
}

// Returns true for a term worth keeping, false for stop words and terms under three characters.
// The list is lower-case, so the term must be too.
bool filter_query_stop_words(std::string_view term) {
  static constexpr std::array<std::string_view, 23> kStopWords{
      "the", "and", "for", "how", "what", "with", "from", "this", "that", "find", "about", "search",
      "как", "что", "для", "или", "это", "про", "при", "все", "найти", "поиск", "информация"};
  if (utf8_length(term) < 3) return false;
  return std::find(kStopWords.begin(), kStopWords.end(), term) == kStopWords.end();
}

std::vector<std::string> query_terms(const SearchFilters& f) {
  std::vector<std::string> terms;
  for (const std::string& word : split_unicode_space(f.query)) {
    if (skipped_word(word)) continue;
    std::string_view w = word;
    while (!w.empty() && w.front() == '"') w.remove_prefix(1);
    while (!w.empty() && w.back() == '"') w.remove_suffix(1);
    std::string term = lower_unicode(w);
    if (filter_query_stop_words(term)) terms.push_back(std::move(term));
  }
  return terms;
}

std::size_t count_query_term_matches(const SearchFilters& f, std::string_view url, std::string_view title,
                                     std::string_view snippet) {
  auto terms = query_terms(f);
  // With no usable terms nothing can be judged, so the answer is 1 and callers asking for at least
  // one match keep the result.
  if (terms.empty()) return 1;
  std::string haystack =
      lower_unicode(fmt::format("{} {} {}", title, snippet, agent_tools::percent_decode_lossy(url)));
  std::size_t count = 0;
  for (const std::string& term : terms) {
    // Terms of six or more characters also match by their first five, which tolerates word
    // endings: "kernels" is found through "kerne" in "kernel". Shorter terms have to appear whole.
    if (haystack.find(term) != std::string::npos ||
        (utf8_length(term) >= 6 && haystack.find(utf8_prefix(term, 5)) != std::string::npos))
      ++count;
  }
  return count;
}

bool result_matches_query(const SearchFilters& f, std::string_view url, std::string_view title,
                          std::string_view snippet) {
  std::size_t n = query_terms(f).size();
  if (n == 0) return true;
  // Up to three terms need one match, longer queries two, so that a single common word does not
  // carry a long query.
  return count_query_term_matches(f, url, title, snippet) >= (n > 3 ? 2u : 1u);
}

}  // namespace velquin::web_search
