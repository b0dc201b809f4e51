/*
 * Covers the judgements made around an engine's answer: which language a query is in, which date
 * range to ask for, and whether a result has anything to do with the query. Queries pass through
 * parse_query_operators first, so range and matching work on filters rather than raw text, while
 * the language guess takes the raw query. Decoding of percent escapes is tested here because
 * addresses are matched in decoded form.
 */
#include <gtest/gtest.h>

#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

// EXPECT is used because ASSERT cannot return from a function with a result; a bad query is
// reported and the test goes on with empty filters.
SearchFilters filters_of(std::string_view query) {
  auto f = parse_query_operators(query);
  EXPECT_TRUE(f) << query;
  return f ? *f : SearchFilters{};
}

TEST(Relevance, LanguageGuess) {
  struct Case {
    std::string query;
    std::string language;
  };
  // Russian needs more Cyrillic letters than Latin ones, so the tie "ab аб" is English. Operators,
  // excluded words and addresses are left out of the count: with "weather" counted, 7 letters
  // would beat the 6 of "погода".
  const Case cases[] = {
      {"погода в москве", "ru"},
      {"weather in moscow", "en"},
      {"2024 12345", "en"},
      {"ab аб", "en"},
      {"site:example.com погода", "ru"},
      {"-weather погода", "ru"},
      {"https://example.com/weather погода", "ru"},
      {"ёжик hedgehog", "en"},
      {"", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(guess_query_language(c.query), c.language);
  }
}

TEST(Relevance, DateRangeText) {
  const CalendarDate today{2024, 6, 30};
  struct Case {
    std::string query;
    std::optional<std::string> range;
  };
  // The operators exclude their own day but the range includes both ends, so after:2024-05-01
  // starts on 05-02. An open end is today, an open start is 0001-01-01. If the start lies after
  // today, the end is moved up to it.
  const Case cases[] = {
      {"x", std::nullopt},
      {"x after:2024-05-01", "2024-05-02..2024-06-30"},
      {"x before:2024", "0001-01-01..2023-12-31"},
      {"x after:2024-02-28 before:2024-03-01", "2024-02-29..2024-02-29"},
      {"x after:2023-12-31", "2024-01-01..2024-06-30"},
      {"x after:2025-01-01", "2025-01-02..2025-01-02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(date_range_text(filters_of(c.query), today), c.range);
  }
  EXPECT_EQ(calendar_date_text(utc_date_of(0)), "1970-01-01");
  // Times before the epoch are held at its first day.
  EXPECT_EQ(calendar_date_text(utc_date_of(-5)), "1970-01-01");
  EXPECT_EQ(calendar_date_text(utc_date_of(951782400)), "2000-02-29");
  EXPECT_EQ(calendar_date_text(utc_date_of(1719705600)), "2024-06-30");
}

TEST(Relevance, PercentDecodeLossy) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Broken escapes stay as typed, while bytes that are not valid UTF-8 become the replacement
  // character.
  const Case cases[] = {
      {"a+b%20c", "a b c"}, {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"%D0%BF", "п"},
      {"%D0", "\uFFFD"},    {"%2b", "+"},     {"x%", "x%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(agent_tools::percent_decode_lossy(c.in), c.out);
  }
}

TEST(Relevance, TermsAndMatches) {
  EXPECT_EQ(query_terms(filters_of("how to find the best laptop")), (std::vector<std::string>{"best", "laptop"}));
  EXPECT_EQ(query_terms(filters_of("site:example.com -beta \"Garden Soil\"")),
            (std::vector<std::string>{"garden", "soil"}));
  EXPECT_EQ(query_terms(filters_of("how to find garden soil tests site:x.org -beta")),
            (std::vector<std::string>{"garden", "soil", "tests"}));
  EXPECT_TRUE(query_terms(filters_of("\"Поиск\" to of")).empty());

  struct Case {
    std::string query;
    std::string url, title, snippet;
    bool matches;
  };
  // One matching term is enough for three terms but not for four, which need two. Word endings may
  // differ, yet "greed" does not match "green". A query made only of stop words has no terms and
  // accepts every result.
  const Case cases[] = {
      {"how to find the best laptop", "https://shop.example/", "Laptops on sale", "", true},
      {"alpha beta gamma delta", "https://x.example/", "alpha only", "", false},
      {"alpha beta gamma delta", "https://x.example/", "alpha and beta", "", true},
      {"alpha beta gamma", "https://x.example/", "gamma", "", true},
      {"to of in", "https://x.example/", "anything", "", true},
      {"погода", "https://x.example/", "Погоду на завтра", "", true},
      {"green", "https://x.example/", "greed", "", false},
      {"программа", "https://x.example/%D0%BF%D1%80%D0%BE%D0%B3%D1%80%D0%B0%D0%BC%D0%BC%D0%B0", "", "", true},
      {"programming", "https://x.example/", "A program", "", true},
      {"cats", "https://x.example/", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.title);
    EXPECT_EQ(result_matches_query(filters_of(c.query), c.url, c.title, c.snippet), c.matches);
  }
}

TEST(Relevance, StopWords) {
  for (std::string dropped : {"the", "информация", "поиск", "to", "ок"}) EXPECT_FALSE(filter_query_stop_words(dropped));
  for (std::string kept : {"soil", "ёжи", "best"}) EXPECT_TRUE(filter_query_stop_words(kept));
}

}  // namespace
}  // namespace velquin::web_search
