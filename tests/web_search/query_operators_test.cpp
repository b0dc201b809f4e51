/*
 * Pins down how a typed query becomes an engine query plus filters, and how those filters then
 * judge a result. parse_query_operators does the reading and either returns SearchFilters or
 * refuses with a message meant for the user; apply_query_operators renders the filters as JSON,
 * and result_passes_filters applies them to a page address, image address and text. Most tests are
 * tables, with the input traced on failure. The date helpers are also tested alone, because the
 * exclusive bounds of after: and before: depend on them.
 */
#include <gtest/gtest.h>

#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

// Puts the outcome on one line, whether filters or an error, so that a query which should have
// been refused shows what it was parsed into.
std::string filters_json(std::string_view query) {
  auto f = parse_query_operators(query);
  return f ? f->query + " | " + apply_query_operators(*f).dump() : "error: " + f.error().message;
}

TEST(QueryOperators, EngineQueryAndFiltersByQuery) {
  struct Case {
    std::string query;
    // Site and file type operators stay in this text in normalized form, because the engine
    // understands them. Dates and image sizes are taken out and live only in the filters.
    std::string engine_query;
    Json filters;  // only the keys that differ from the empty filters
  };
  const Case cases[] = {
      {"garden soil", "garden soil", {}},
      {"a \t  \"soil  tests\"  b", "a \"soil  tests\" b", {}},
      {"docs Site:WWW.Example.COM/Docs/", "docs Site:example.com/Docs", {{"sites", {"example.com/Docs"}}}},
      {"x site:https://www.www.example.com./", "x site:example.com", {{"sites", {"example.com"}}}},
      {"x -site:ads.example.com", "x -site:ads.example.com", {{"excludedSites", {"ads.example.com"}}}},
      {"report ext:.PDF", "report filetype:pdf", {{"filetypes", {"pdf"}}}},
      {"dump filetype:tar.gz", "dump filetype:tar.gz", {{"filetypes", {"tar.gz"}}}},
      {"soil -Clay -\"Red Sand\"", "soil -Clay -\"Red Sand\"", {{"exclude", {"clay", "red sand"}}}},
      {"a - --word", "a - --word", {}},
      {"a -filetype:pdf", "a -filetype:pdf", {{"exclude", {"filetype:pdf"}}}},
      {"news after:2024-01-10 after:2024-03-01", "news", {{"after", "2024-03-01"}}},
      {"news before:2024-03-01 before:2024-01-10", "news", {{"before", "2024-01-10"}}},
      {"news after:2024", "news", {{"after", "2024-01-01"}}},
      {"cats imagesize:1920X1080", "cats", {{"imageSize", "1920x1080"}}},
      {"cats imagesize:1920\u00D71080 imagesize:1920x1080", "cats", {{"imageSize", "1920x1080"}}},
      {"say \\\"hi there", "say \\\"hi there", {}},
      {"site:example.com", "site:example.com", {{"sites", {"example.com"}}}},
      {"see http://example.com/x", "see http://example.com/x", {}},
      {"x after:2024-12-31 before:2025-01-02", "x", {{"after", "2024-12-31"}, {"before", "2025-01-02"}}},
      {"x after:2024-02-28 before:2024-03-01", "x", {{"after", "2024-02-28"}, {"before", "2024-03-01"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto f = parse_query_operators(c.query);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->query, c.engine_query);
    // The expectation starts from every key with its empty value, so a filter that appears without
    // being listed in the row fails the comparison.
    Json expected = {{"sites", Json::array()}, {"excludedSites", Json::array()}, {"filetypes", Json::array()},
                     {"exclude", Json::array()}, {"after", nullptr}, {"before", nullptr}, {"imageSize", nullptr}};
    for (auto& [k, v] : c.filters.items()) expected[k] = v;
    EXPECT_EQ(apply_query_operators(*f), expected);
  }
}

TEST(QueryOperators, RefusedQueriesByText) {
  struct Case {
    std::string query;
    std::string error;
  };
  // Filters alone are not a search: a query with only a date or size is refused for lack of words.
  // Both date bounds are exclusive, so after:2024-05-01 before:2024-05-02 leaves no day, and
  // neither does 28 February to 1 March in 2023, which has no 29th. 9999-12-31 has no following
  // day and 0001-01-01 no preceding one, hence the range error. Repeating imagesize: is an error
  // only when the sizes differ.
  const Case cases[] = {
      {"", "добавьте слова для поиска"},
      {" \t ", "добавьте слова для поиска"},
      {"after:2024", "добавьте слова для поиска"},
      {"imagesize:800x600", "добавьте слова для поиска"},
      {"say \"hi", "незакрытая кавычка в поисковом запросе"},
      {"x site:", "site: требует домен или домен/путь"},
      {"x site:example.com:8080", "site: требует домен или домен/путь без параметров и порта"},
      {"x site:example.com/?q=1", "site: требует домен или домен/путь без параметров и порта"},
      {"x site:ftp://example.com", "site: требует домен или домен/путь без параметров и порта"},
      {"x site:user@example.com", "site: требует домен или домен/путь без параметров и порта"},
      {"x filetype:pdf.", "filetype: требует расширение файла, например pdf или tar.gz"},
      {"x filetype:tar..gz", "filetype: требует расширение файла, например pdf или tar.gz"},
      {"x filetype:docx?", "filetype: требует расширение файла, например pdf или tar.gz"},
      {"x filetype:пдф", "filetype: требует расширение файла, например pdf или tar.gz"},
      {"x filetype:" + std::string(41, 'a'), "filetype: требует расширение файла, например pdf или tar.gz"},
      {"x after:2024-5-1", "неверная дата «2024-5-1»: используйте YYYY-MM-DD"},
      {"x after:2023-02-29", "неверная дата «2023-02-29»: используйте YYYY-MM-DD"},
      {"x before:0000", "неверная дата «0000»: используйте YYYY-MM-DD"},
      {"x before:2024-", "неверная дата «2024-»: используйте YYYY-MM-DD"},
      {"x after:2024-05-01-2", "неверная дата «2024-05-01-2»: используйте YYYY-MM-DD"},
      {"x after:9999-12-31", "дата выходит за поддерживаемый календарный диапазон"},
      {"x before:0001-01-01", "дата выходит за поддерживаемый календарный диапазон"},
      {"x after:2024-05-01 before:2024-05-02", "между after: и before: нет ни одного дня"},
      {"x after:2023-02-28 before:2023-03-01", "между after: и before: нет ни одного дня"},
      {"x after:2024-12-31 before:2025-01-01", "между after: и before: нет ни одного дня"},
      {"x imagesize:1920", "imagesize: требует точный размер, например 1920x1080"},
      {"x imagesize:1920x1080x2", "неверный размер imagesize:"},
      {"x imagesize:-1x5", "неверный размер imagesize:"},
      {"x imagesize:99999999999x5", "неверный размер imagesize:"},
      {"x imagesize:0x5", "размер imagesize: должен быть больше нуля"},
      {"x imagesize:800x600 imagesize:600x800", "указаны разные размеры imagesize:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto f = parse_query_operators(c.query);
    // The query is parsed again only for the failure text.
    ASSERT_FALSE(f) << filters_json(c.query);
    EXPECT_EQ(f.error().message, c.error);
  }
}

TEST(QueryOperators, ResultFilterTable) {
  struct Case {
    std::string query;
    std::string page;
    std::optional<std::string> image;
    std::string title;
    // When false, the file type filter is skipped and a.html passes filetype:pdf; the other
    // filters still apply.
    bool filetype_check;
    bool passes;
  };
  // A site covers its subdomains but only at a dot, so badexample.com fails, and a path only at a
  // slash, so /docs2 fails. Addresses with a user name, another scheme or no valid form are
  // refused even without filters. The file type is taken from the end of the decoded path, from
  // the file or format parameter, or from the image address; name and type do not count. Excluded
  // words match whole words in any letter case, so "words and swords" passes -word.
  const Case cases[] = {
      {"x site:example.com", "https://docs.example.com/a", std::nullopt, "", false, true},
      {"x site:example.com", "https://badexample.com/a", std::nullopt, "", false, false},
      {"x site:example.com", "https://www.www.example.com./a", std::nullopt, "", false, true},
      {"x site:example.com/docs", "https://example.com/docs", std::nullopt, "", false, true},
      {"x site:example.com/docs", "https://example.com/docs/a", std::nullopt, "", false, true},
      {"x site:example.com/docs", "https://example.com/docs2", std::nullopt, "", false, false},
      {"x -site:example.com", "https://example.com/a", std::nullopt, "", false, false},
      {"x", "https://user@example.com/a", std::nullopt, "", false, false},
      {"x", "ftp://example.com/a", std::nullopt, "", false, false},
      {"x", "not a url", std::nullopt, "", false, false},
      {"x filetype:pdf", "https://example.com/a.html", std::nullopt, "", true, false},
      {"x filetype:pdf", "https://example.com/a.html", std::nullopt, "", false, true},
      {"x filetype:png", "https://example.com/a.html", "https://img.example.com/a.png", "", true, true},
      {"x filetype:pdf", "https://example.com/files/Report.PDF", std::nullopt, "", true, true},
      {"x filetype:pdf", "https://example.com/files/doc%2Epdf", std::nullopt, "", true, true},
      {"x filetype:pdf", "https://example.com/get?file=Manual.pdf", std::nullopt, "", true, true},
      {"x filetype:pdf", "https://example.com/get?id=7&format=PDF", std::nullopt, "", true, true},
      {"x filetype:pdf", "https://example.com/report.pdf/view", std::nullopt, "", true, false},
      {"x filetype:pdf", "https://example.com/get?name=a.pdf", std::nullopt, "", true, false},
      {"x filetype:pdf", "https://example.com/get?type=application/pdf", std::nullopt, "", true, false},
      {"x -word", "https://example.com/", std::nullopt, "A Word.", false, false},
      {"x -word", "https://example.com/", std::nullopt, "(word)", false, false},
      {"x -word", "https://example.com/", std::nullopt, "words and swords", false, true},
      {"x -word", "https://example.com/word_list", std::nullopt, "", false, true},
      {"x -\"red sand\"", "https://example.com/", std::nullopt, "Red Sand beach", false, false},
      {"x -песок", "https://example.com/", std::nullopt, "Речной Песок", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.page + " " + c.title);
    auto f = parse_query_operators(c.query);
    ASSERT_TRUE(f);
    EXPECT_EQ(result_passes_filters(*f, c.page, c.image, c.title, "", c.filetype_check), c.passes);
  }
}

TEST(QueryOperators, CalendarDateForms) {
  // A missing month or day is read as 1, so a bare year means 1 January.
  EXPECT_EQ(calendar_date_text(*parse_calendar_date("2024")), "2024-01-01");
  EXPECT_EQ(calendar_date_text(*parse_calendar_date("2024-05")), "2024-05-01");
  EXPECT_EQ(calendar_date_text(*parse_calendar_date("2024-02-29")), "2024-02-29");
  // The year needs four digits and the month two. 1900 was not a leap year, because a century year
  // must divide by 400, and even in 2000 February ended on the 29th.
  for (std::string bad : {"24-05-01", "2024-13", "2000-02-30", "1900-02-29", "2024-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_calendar_date(bad));
  }
  // These steps cross a year end and a leap day, where simple day arithmetic would go wrong.
  EXPECT_EQ(calendar_date_text(next_day({2023, 12, 31})), "2024-01-01");
  EXPECT_EQ(calendar_date_text(previous_day({2024, 3, 1})), "2024-02-29");
  EXPECT_EQ(calendar_date_text(previous_day({2024, 1, 1})), "2023-12-31");
}

}  // namespace
}  // namespace velquin::web_search
