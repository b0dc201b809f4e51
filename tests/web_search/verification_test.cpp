/*
 * Checks how search candidates are confirmed by looking at the sources themselves. The first tests
 * feed hand-made page heads, dates and markup pieces to the separate readers and to verify_source,
 * which either returns an entry enriched with evidence or drops it. The later ones run
 * verify_search_results and search_engines against the loopback server, where candidates are
 * fetched, filtered, followed through feeds or download links, and merged by final address.
 * Filters come from real query text, so operator parsing takes part in nearly every check.
 */
#include <gtest/gtest.h>

#include "web_search/search_fixture.h"

namespace velquin::web_search {
namespace {

using fake_search::page;
using fake_search::Reply;
using testing::result_urls;
using testing::SearchFixture;

// Reports a query that does not parse and returns empty filters, so the calling test continues
// instead of reading a missing value.
SearchFilters filters_of(std::string_view query) {
  auto f = parse_query_operators(query);
  EXPECT_TRUE(f) << query;
  return f ? *f : SearchFilters{};
}

// The parameters are ordered for convenient defaults, with the body third, while SourceHead takes
// the body last. Keep the reordering below in step with both lists, because the fields are all
// strings and a swap would still compile.
SourceInspection head(std::string final_url, std::string content_type, std::string body,
                      std::string disposition = "", std::string last_modified = "") {
  return SourceInspection{SourceHead{std::move(final_url), std::move(content_type), std::move(disposition),
                                     std::move(last_modified), std::move(body)},
                          std::nullopt};
}

TEST(SourceEvidence, FileTypeOutcomes) {
  const std::string pdf = "%PDF-1.7\n...";
  struct Case {
    std::string name, query;
    SourceInspection inspection;
    // Both values stay empty in a row where the source must be dropped.
    std::optional<std::string> filetype, content_type;
  };
  // A PDF needs both the exact %PDF marker and a fitting content type. For octet-stream a file
  // name must agree too, taken from the address or the disposition, where "Report.PDF" matches in
  // any case. Broad types need a name as well: zip proves docx only for f.docx, and gzip proves gz
  // alone but tar.gz only with its name. For text/plain, data.csv gives csv and a bare address
  // gives txt. The reported type is cut at the semicolon and otherwise unchanged, so "Text/HTML ;
  // charset=x" leaves a trailing space.
  const Case cases[] = {
      {"pdf served as pdf", "x filetype:pdf", head("https://e.example/a", "application/pdf", pdf), "pdf", "application/pdf"},
      {"pdf bytes served as html", "x filetype:pdf", head("https://e.example/a.pdf", "text/html", pdf), {}, {}},
      {"lower-case marker", "x filetype:pdf", head("https://e.example/a.pdf", "application/pdf", "%pdf-1.7"), {}, {}},
      {"pdf as text/plain", "x filetype:pdf", head("https://e.example/a.pdf", "text/plain", pdf), {}, {}},
      {"pdf as octet-stream named by address", "x filetype:pdf",
       head("https://e.example/a.pdf", "application/octet-stream", pdf), "pdf", "application/octet-stream"},
      {"pdf as octet-stream named by disposition", "x filetype:pdf",
       head("https://e.example/get", "application/octet-stream", pdf, "attachment; filename=\"Report.PDF\""), "pdf",
       "application/octet-stream"},
      {"pdf as octet-stream without a name", "x filetype:pdf", head("https://e.example/get", "application/octet-stream", pdf), {}, {}},
      {"html with charset", "x filetype:html", head("https://e.example/", "text/html;charset=utf-8", "<p>"), "html", "text/html"},
      {"html in mixed case", "x filetype:htm", head("https://e.example/", "Text/HTML ; charset=x", "<p>"), "htm", "Text/HTML "},
      {"sniffed html never proves pdf", "x filetype:pdf",
       head("https://e.example/a.pdf", "", "  <!DOCTYPE html><html>"), {}, {}},
      {"text/plain proves txt", "x filetype:csv filetype:txt", head("https://e.example/data", "text/plain", "a,b"), "txt", "text/plain"},
      {"text/plain named csv", "x filetype:csv filetype:txt", head("https://e.example/data.csv", "text/plain", "a,b"), "csv", "text/plain"},
      {"zip named docx", "x filetype:docx", head("https://e.example/f.docx", "application/zip", "PK"), "docx", "application/zip"},
      {"zip not named docx", "x filetype:docx", head("https://e.example/f", "application/zip", "PK"), {}, {}},
      {"gzip proves gz", "x filetype:gz", head("https://e.example/f", "application/gzip", "\x1f\x8b"), "gz", "application/gzip"},
      {"gzip needs a name for tar.gz", "x filetype:tar.gz", head("https://e.example/f", "application/gzip", "\x1f\x8b"), {}, {}},
      {"gzip named tar.gz", "x filetype:tar.gz", head("https://e.example/f.tar.gz", "application/gzip", "\x1f\x8b"), "tar.gz", "application/gzip"},
      {"unknown mime subtype", "x filetype:epub", head("https://e.example/f", "application/epub", "PK"), "epub", "application/epub"},
      {"x- subtype", "x filetype:rar", head("https://e.example/f", "application/x-x-rar", "Rar!"), "rar", "application/x-x-rar"},
      {"json as generic text", "x filetype:yaml", head("https://e.example/f.yaml", "application/json", "{}"), "yaml", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = verify_source(filters_of(c.query), Json{{"url", "https://e.example/orig"}, {"title", "t"}}, c.inspection);
    // Compares kept with expected-to-be-kept first; an assertion here stops the test before a
    // missing value is read below.
    ASSERT_EQ(kept.has_value(), c.filetype.has_value()) << (kept ? kept->dump() : "dropped");
    if (!kept) continue;
    EXPECT_EQ((*kept)["filetype"], *c.filetype);
    EXPECT_EQ((*kept)["contentType"], *c.content_type);
    EXPECT_EQ((*kept)["typeVerified"], true);
    // The entry started at /orig, so this shows that its address is replaced by the one the page
    // was finally read from.
    EXPECT_EQ((*kept)["url"], c.inspection.page.final_url);
  }
}

TEST(SourceEvidence, DateOutcomes) {
  const std::string meta_2025 = R"(<meta property="article:published_time" content="2025-03-04T10:00:00Z">)";
  struct Case {
    std::string name, query, body, last_modified;
    Json entry;
    // All three are empty in a row where the entry must be dropped.
    std::optional<std::string> date, source, evidence;
  };
  const Json plain = {{"url", "https://e.example/a"}};
  // Stands for an entry found through a feed, which already carries a date and the address that
  // proves it.
  const Json feed_item = {{"url", "https://e.example/a"}, {"matchedDate", "2025-06-10"}, {"dateSource", "feed"},
                          {"dateEvidenceUrl", "https://e.example/feed.xml"}};
  // Evidence has an order: a page's meta tag wins over JSON-LD (2025-03-04 over 2019-01-01), and a
  // page date wins over the feed's. Both bounds exclude their own day, so a page of 2025-03-04
  // fails after:2025-03-04 and before:2025-03-04 but passes after:2025-03-03. Last-Modified can
  // support before:, since a page unchanged since 2006 existed by then.
  const Case cases[] = {
      {"meta published", "x after:2024-01-01", meta_2025, "", plain, "2025-03-04", "published", "https://e.example/a"},
      {"mixed-case issued key", "x after:2024-01-01", R"(<META NAME="DC.Date.Issued" CONTENT="2024-02-02">)", "", plain,
       "2024-02-02", "published", "https://e.example/a"},
      {"time without key is ignored", "x after:2024-01-01", R"(<time datetime="2025-01-01">)", "", plain, {}, {}, {}},
      {"tag beats json-ld", "x after:2024-01-01",
       meta_2025 + R"(<script type="application/ld+json">{"@type":"Article","datePublished":"2019-01-01"}</script>)", "",
       plain, "2025-03-04", "published", "https://e.example/a"},
      {"json-ld graph", "x after:2024-01-01",
       R"(<script type="APPLICATION/LD+JSON">{"@graph":[{"@type":"NewsArticle","datePublished":"2024-09-09"}]}</script>)",
       "", plain, "2024-09-09", "published", "https://e.example/a"},
      {"json-ld modified", "x after:2024-01-01",
       R"(<script type="application/ld+json">{"@type":"WebPage","dateModified":"Wed, 1 May 2024 10:00:00 GMT"}</script>)",
       "", plain, "2024-05-01", "modified", "https://e.example/a"},
      {"feed date keeps the feed's address", "x after:2024-01-01", "<p>no date</p>", "", feed_item, "2025-06-10", "feed",
       "https://e.example/feed.xml"},
      {"page date beats the feed", "x after:2024-01-01", meta_2025, "", feed_item, "2025-03-04", "published",
       "https://e.example/a"},
      {"date equal to after", "x after:2025-03-04", meta_2025, "", plain, {}, {}, {}},
      {"day after after", "x after:2025-03-03", meta_2025, "", plain, "2025-03-04", "published", "https://e.example/a"},
      {"date equal to before", "x before:2025-03-04", meta_2025, "", plain, {}, {}, {}},
      {"no date at all", "x after:2024-01-01", "<p>", "", plain, {}, {}, {}},
      // A dynamic page sends its fetch time as Last-Modified: that alone proves nothing for after:.
      {"last-modified alone with after", "x after:2024-01-01", "<p>", "Tue, 15 Dec 2026 10:00:00 GMT", plain, {}, {}, {}},
      {"last-modified alone with before", "x before:2025-01-01", "<p>", "Mon, 02 Jan 2006 15:04:05 GMT", plain,
       "2006-01-02", "last-modified", "https://e.example/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty fourth argument is the disposition; leaving it out would put the Last-Modified
    // text in its place.
    auto kept = verify_source(filters_of(c.query), c.entry, head("https://e.example/a", "text/html", c.body, "", c.last_modified));
    ASSERT_EQ(kept.has_value(), c.date.has_value()) << (kept ? kept->dump() : "dropped");
    if (!kept) continue;
    EXPECT_EQ((*kept)["matchedDate"], *c.date);
    EXPECT_EQ((*kept)["dateSource"], *c.source);
    EXPECT_EQ((*kept)["dateVerified"], true);
    // The evidence address names where the date was read: the feed when its date was used,
    // otherwise the page.
    EXPECT_EQ((*kept)["dateEvidenceUrl"], *c.evidence);
  }
}

TEST(SourceEvidence, RedirectOffTheAllowedSitesFails) {
  // The allowed and the excluded site are judged on the final address. Each entry below starts on
  // e.example, so its own address would pass.
  auto f = filters_of("x site:e.example -site:bad.example");
  EXPECT_TRUE(verify_source(f, Json{{"url", "https://e.example/a"}}, head("https://e.example/b", "text/html", "")));
  EXPECT_FALSE(verify_source(f, Json{{"url", "https://e.example/a"}}, head("https://elsewhere.example/b", "text/html", "")));
  // Without a list of allowed sites the exclusion still applies after a redirect.
  EXPECT_FALSE(verify_source(filters_of("x -site:bad.example"), Json{{"url", "https://e.example/a"}},
                             head("https://bad.example/b", "text/html", "")));
}

TEST(EvidenceDates, Forms) {
  struct Case {
    std::string text;
    std::optional<std::string> date;
  };
  // Two forms are read: year-month-day with an optional time, and day, three-letter month, year
  // with an optional weekday and time. The month name may be in any case, but full names are
  // refused. Days are checked against the calendar, so 30 February and 31 April fail. The ISO form
  // must start at the first character and keep two-digit fields, which is why " 2024-05-01" and
  // "2006-1-2" give nothing. The written day is kept: 23:59:59Z on 1 May stays 1 May.
  const Case cases[] = {
      {"2024-05-01", "2024-05-01"},         {"2024-05-01T23:59:59Z", "2024-05-01"},
      {"2024-02-30", {}},                   {"2024-05", {}},
      {" 2024-05-01", {}},                  {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02"},
      {"2 JAN 2006", "2006-01-02"},         {"Tue, 31 Apr 2024 10:00:00 GMT", {}},
      {"Wed, 1 May 2024", "2024-05-01"},    {"January 2, 2006", {}},
      {"02/01/2006", {}},                   {"2006-1-2", {}},
      {"02 January 2006", {}},              {"1 May +2024", "2024-05-01"},
      {"1 May 10000", {}},                  {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_evidence_date(c.text);
    // Turns the parsed date back into text, so a refused date and a wrong date both show up in one
    // comparison.
    EXPECT_EQ(d ? std::optional<std::string>(calendar_date_text(*d)) : std::nullopt, c.date);
  }
  // Returns "none" for a missing date, which keeps it distinct from any calendar text.
  auto ld = [](const char* text, const char* key) {
    auto d = json_ld_date(Json::parse(text), key);
    return d ? calendar_date_text(*d) : std::string("none");
  };
  // The first object has a date but no article type, so it is passed over in favour of the second.
  EXPECT_EQ(ld(R"([{"datePublished":"2020-01-01"},{"@type":"NewsArticle","datePublished":"2021-02-03"}])", "datePublished"),
            "2021-02-03");
  // Dates inside @graph win over the enclosing object's own, giving 2022 and not 2001.
  EXPECT_EQ(ld(R"({"@type":"Article","datePublished":"2001-01-01","@graph":[{"@type":"Article","datePublished":"2022-02-02"}]})",
               "datePublished"),
            "2022-02-02");
  // One article type in a list of types is enough.
  EXPECT_EQ(ld(R"({"@type":["Thing","BlogPosting"],"dateModified":"2023-03-03"})", "dateModified"), "2023-03-03");
  EXPECT_EQ(ld(R"({"@type":"Thing","datePublished":"2023-03-03"})", "datePublished"), "none");
  EXPECT_TRUE(is_article_schema_type("https://schema.org/NewsArticle"));
  // Type names are compared exactly after the schema.org address is removed: lower case, another
  // prefix or a trailing slash does not match.
  for (auto t : {"newsarticle", "schema:Article", "Article/"}) EXPECT_FALSE(is_article_schema_type(t));
  // The lookup is case-sensitive, so a caller must lower the type first. The "Text/HTML " row in
  // FileTypeOutcomes passes, which shows that verify_source does not depend on the server's
  // spelling.
  EXPECT_TRUE(mime_to_extensions("text/HTML").empty());
  EXPECT_EQ(mime_to_extensions("text/html"), (std::vector<std::string>{"html", "htm", "xhtml"}));
}

TEST(FeedsAndLinks, Readers) {
  const url::Url base = *url::parse("https://site.example/news/");
  // A piece is the text that follows "<item" or "<entry", so it begins with the rest of the
  // opening tag. The later pieces show that the closing tag may be missing.
  auto rss = parse_feed_items(
      "><title><![CDATA[ Fish &amp; Chips ]]></title><link>https://site.example/p/1</link>"
      "<pubDate>Tue, 10 Jun 2025 08:00:00 GMT</pubDate><description>Fresh</description></item>",
      base, "https://site.example/feed.xml");
  ASSERT_TRUE(rss);
  // The title loses its CDATA wrapper and outer blanks and has &amp; decoded. The feed address is
  // stored twice, as proof of the date and as the place of discovery.
  EXPECT_EQ(*rss, (Json{{"url", "https://site.example/p/1"}, {"title", "Fish & Chips"}, {"snippet", "Fresh"},
                        {"matchedDate", "2025-06-10"}, {"dateSource", "feed"},
                        {"dateEvidenceUrl", "https://site.example/feed.xml"},
                        {"discoveredFrom", "https://site.example/feed.xml"}}));
  // Atom keeps its address in href, and the relative /post/1 is resolved against the base.
  auto atom = parse_feed_items(R"(><link rel="self" href="/post/1"/><updated>2025-06-10T08:00:00Z</updated></entry>)",
                               base, "https://site.example/atom.xml");
  ASSERT_TRUE(atom);
  EXPECT_EQ((*atom)["url"], "https://site.example/post/1");
  EXPECT_EQ((*atom)["matchedDate"], "2025-06-10");
  // The publication date is preferred to the later update.
  EXPECT_EQ((*parse_feed_items("><link>/a</link><published>2025-01-01</published><updated>2025-06-10</updated>", base, "f"))["matchedDate"],
            "2025-01-01");
  // An unreadable pubDate drops the item; the valid updated date is not used in its place.
  EXPECT_FALSE(parse_feed_items("><link>/a</link><pubDate>soon</pubDate><updated>2025-06-10</updated>", base, "f"));
  EXPECT_FALSE(parse_feed_items("><link>/a</link>", base, "f"));
  EXPECT_FALSE(parse_feed_items("><link>javascript:alert(1)</link><updated>2025-06-10</updated>", base, "f"));
  // Feed text comes from outside, so an item may not lead to this machine or to a scheme such as
  // javascript.
  EXPECT_FALSE(parse_feed_items("><link>http://127.0.0.1/x</link><updated>2025-06-10</updated>", base, "f"));

  // Here a piece starts at the tag name itself, and attribute values may be unquoted, as
  // rel=alternate is.
  EXPECT_TRUE(discover_site_feeds(R"(link rel=alternate type="application/rss+xml" href="/rss")", base));
  // The type must match in full, so a charset parameter makes the link unrecognised. The next two
  // checks refuse an upper-case tag name and a link without an address.
  EXPECT_FALSE(discover_site_feeds(R"(link type="application/rss+xml; charset=utf-8" href="/rss")", base));
  EXPECT_FALSE(discover_site_feeds(R"(LINK type="application/rss+xml" href="/rss")", base));
  EXPECT_FALSE(discover_site_feeds(R"(link type="application/rss+xml")", base));

  auto f = filters_of("report filetype:pdf");
  // A piece is what follows "<a" in the page. The filters ask for pdf, so a link must hint at a
  // PDF or a download to be worth fetching.
  auto link = [&](std::string piece) { return discover_download_links(piece, base, f, "https://site.example/news/"); };
  EXPECT_EQ((*link(R"( href="/files/report.pdf">Report</a>)"))["url"], "https://site.example/files/report.pdf");
  // The address /get?id=5 gives no hint; the "(PDF)" in the link text is what qualifies it.
  EXPECT_EQ((*link(R"( href="/get?id=5">Annual report (PDF)</a>)"))["title"], "Annual report (PDF)");
  // Neither the address nor the text mentions pdf, but the download path makes it a candidate. Its
  // real type is left to verification.
  EXPECT_TRUE(link(R"( href="/download/7">Get</a>)"));
  EXPECT_FALSE(link(R"( href="/about">About</a>)"));
  // The file name fits, but the tag never closes, so there is no link text to read.
  EXPECT_FALSE(link(R"( href="/files/report.pdf")"));
  // This is what remains of "<abbr" after "<a" is cut off, and it must not be taken for a link.
  EXPECT_FALSE(link(R"(bbr title="x">abbr</abbr>)"));
}

TEST(ResultPasses, BatchesAndFeedItems) {
  auto f = filters_of("garden soil site:e.example");
  SeenSet seen;
  // Four of the six are taken. The second repeats the first address, while the two image records
  // differ by image and both count. The off-site page is refused, but a feed discovery record may
  // lie outside the wanted site.
  std::vector<Json> records{
      Json{{"url", "https://e.example/a"}, {"title", "one"}},
      Json{{"url", "https://e.example/a"}, {"title", "same url"}},
      Json{{"url", "https://e.example/a"}, {"image", "https://i.example/1.png"}},
      Json{{"url", "https://e.example/a"}, {"image", "https://i.example/2.png"}},
      Json{{"url", "https://other.example/"}, {"title", "off site"}},
      Json{{"url", "https://other.example/feed"}, {"feedDiscovery", true}},
  };
  auto batch = take_verification_batch(records, f, seen, 8);
  EXPECT_EQ(batch.size(), 4u);
  EXPECT_TRUE(take_verification_batch(records, f, seen, 8).empty());  // every key was taken before
  SeenSet fresh;
  // A fresh set makes the same records available again, so the limit of 1 is what ends the batch.
  EXPECT_EQ(take_verification_batch(records, f, fresh, 1).size(), 1u);

  auto dated = filters_of("garden soil after:2025-01-01");
  // The date filter leaves the first item: the second falls on the excluded bound, the third has
  // no date, and the fourth does not match the words.
  std::vector<Json> items{
      Json{{"url", "https://e.example/1"}, {"title", "Garden soil"}, {"matchedDate", "2025-06-10"}},
      Json{{"url", "https://e.example/2"}, {"title", "Garden soil"}, {"matchedDate", "2025-01-01"}},
      Json{{"url", "https://e.example/3"}, {"title", "Garden soil"}},
      Json{{"url", "https://e.example/4"}, {"title", "Bees"}, {"matchedDate", "2025-06-10"}},
  };
  auto kept = keep_dated_feed_items(items, dated);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["url"], "https://e.example/1");
  // Without a date filter an undated item is acceptable, so the word match alone decides and three
  // remain.
  EXPECT_EQ(keep_dated_feed_items(items, filters_of("garden soil")).size(), 3u);

  // A record refused by the filters does not take its address from a later one.
  SeenSet unique;
  // The -draft term refuses the first record by its title. The second has the same address and no
  // title, so it passes if the address is still free.
  auto pdf = filters_of("x filetype:pdf -draft");
  auto passed = keep_filtered_unique_results(
      {Json{{"url", "https://e.example/a.pdf"}, {"title", "draft copy"}}, Json{{"url", "https://e.example/a.pdf"}}}, pdf,
      unique, 5);
  EXPECT_EQ(passed.size(), 1u);
}

TEST(Verification, DatedSearchChecksTheSourcesThemselves) {
  SearchFixture fx;
  auto& s = fx.server;
  s.set_page("/html/", "ddg_dated.html");
  s.set_page("/search", "bing_empty.html");
  s.set_page("/article-new", "article_new.html");
  s.set_page("/article-old", "article_old.html");
  s.set_page("/article-jsonld", "article_jsonld.html");
  // This page has no date beyond its header, which cannot satisfy after:, so it must be absent
  // from the results.
  s.set("/lastmod-only", Reply{200, page("plain.html"), "text/html", {{"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}}});
  auto r = search_engines(fx.state, "garden soil after:2024-01-01", 8, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(result_urls(*r), (std::vector<std::string>{s.url("sources.test", "/article-new"),
                                                       s.url("sources.test", "/article-jsonld")}));
  EXPECT_EQ((*r)["results"][0]["matchedDate"], "2025-03-04");
  EXPECT_EQ((*r)["results"][1]["dateSource"], "published");
  // Counts the sources inspected, not those kept: five were looked at and two passed.
  EXPECT_EQ((*r)["sourcesChecked"], 5);
  // The bound is exclusive, so after:2024-01-01 becomes a range from the following day. The end is
  // left unchecked because it may depend on the day of the run.
  EXPECT_TRUE((*r)["dateRange"].get<std::string>().starts_with("2024-01-02.."));
  EXPECT_EQ((*r)["status"], "complete");
  EXPECT_TRUE((*r)["warnings"].back().get<std::string>().starts_with("Даты проверены"));
  // The range must also reach DuckDuckGo as the df field of the request body, so that the engine
  // narrows its own answer before sources are inspected.
  bool df = false;
  for (auto& seen : s.seen())
    if (seen.path == "/html/" && seen.body.find("df=2024-01-02..") != std::string::npos) df = true;
  EXPECT_TRUE(df);
  EXPECT_EQ(s.hits("/search"), 1u);  // Bing is always asked when sources must be verified
}

TEST(Verification, RedirectsToOnePageEndAsOneResult) {
  SearchFixture fx;
  auto& s = fx.server;
  s.redirect("/r1", s.url("sources.test", "/article-new"));
  s.redirect("/r2", s.url("sources.test", "/article-new"));
  s.set_page("/article-new", "article_new.html");
  auto f = filters_of("garden soil after:2024-01-01");
  // The two redirects have different addresses and cannot be merged beforehand; they become
  // duplicates once their final address is known. The third address does not answer.
  auto outcome = verify_search_results(fx.state.settings, f,
                                       {Json{{"url", s.url("sources.test", "/r1")}}, Json{{"url", s.url("sources.test", "/r2")}},
                                        Json{{"url", "http://127.0.0.1:1/refused"}}},
                                       8);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0]["url"], s.url("sources.test", "/article-new"));
  // A source that could not be read still uses up one check, hence 3 for a single result.
  EXPECT_EQ(outcome.sources_checked, 3u);
}

TEST(Verification, SiteFeedsLeadToDatedItems) {
  SearchFixture fx;
  auto& s = fx.server;
  // The site entry is written with https, which the stand-in does not speak (that inspection only
  // counts); its plain-http root comes in as a feed discovery candidate instead.
  s.set_page("/", "site_home.html");
  s.set_page("/feed.xml", "feed.xml", "application/rss+xml");
  s.set_page("/atom.xml", "atom.xml", "application/atom+xml");
  s.set_page("/posts/compost", "post_undated.html");
  s.set_page("/post/1", "article_new.html");
  // Both filters apply to what the feeds deliver, so an item needs a fitting date and an address
  // on sources.test.
  auto f = filters_of("garden soil after:2025-01-01 site:sources.test");
  std::vector<Json> candidates{Json{{"url", s.url("sources.test", "/")}, {"title", "Soil site"}, {"feedDiscovery", true}}};
  auto outcome = verify_search_results(fx.state.settings, f, candidates, 8);
  auto urls = std::vector<std::string>{};
  for (auto& r : outcome.results) urls.push_back(r["url"]);
  // The compost post has no date of its own and keeps the feed's; the atom post shows its own.
  ASSERT_EQ(urls, (std::vector<std::string>{s.url("sources.test", "/posts/compost"), s.url("sources.test", "/post/1")}));
  EXPECT_EQ(outcome.results[0]["dateSource"], "feed");
  // The feed was registered under its bare path, while the evidence keeps the full address that
  // was followed, including its query.
  EXPECT_EQ(outcome.results[0]["dateEvidenceUrl"], s.url("sources.test", "/feed.xml?x=1&y=2"));
  EXPECT_EQ(outcome.results[0]["discoveredFrom"], s.url("sources.test", "/feed.xml?x=1&y=2"));
  EXPECT_EQ(outcome.results[1]["dateSource"], "published");
  // The flag steers discovery and must not leak into the results, even though they descend from a
  // flagged candidate.
  for (auto& r : outcome.results) EXPECT_FALSE(r.contains("feedDiscovery"));
}

TEST(Verification, DownloadLinksAndTheSourceBudget) {
  SearchFixture fx;
  auto& s = fx.server;
  // Serves the same home page here for its download links, since this search asks for a file type
  // and not for dates.
  s.set_page("/downloads", "site_home.html");
  s.set("/files/report.pdf", Reply{200, "%PDF-1.4 report", "application/pdf"});
  s.set("/files/fake.pdf", Reply{200, "<!doctype html><p>not a pdf</p>", "text/html"});
  auto f = filters_of("garden soil filetype:pdf");
  // Neither candidate is itself a PDF: fake.pdf has the right name but serves HTML, and /downloads
  // is a page. The one result has to come from a link found while inspecting them.
  auto outcome = verify_search_results(fx.state.settings, f,
                                       {Json{{"url", s.url("sources.test", "/files/fake.pdf")}},
                                        Json{{"url", s.url("sources.test", "/downloads")}}},
                                       1);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0]["url"], s.url("sources.test", "/files/report.pdf"));
  EXPECT_EQ(outcome.results[0]["discoveredFrom"], s.url("sources.test", "/downloads"));
  EXPECT_EQ(outcome.results[0]["filetype"], "pdf");

  // Eleven acceptable candidates and nothing found on them: eight are inspected in the first
  // pass, and the other three never.
  std::vector<Json> many;
  // None of these paths is registered, so each fetch gets a 404 and cannot lead to further links.
  for (int i = 0; i < 11; ++i) many.push_back(Json{{"url", s.url("sources.test", fmt::format("/none/{}", i))}});
  auto budget = verify_search_results(fx.state.settings, f, many, 8);
  EXPECT_EQ(budget.sources_checked, 8u);
  // Candidates are taken from the front, so the one at index 10 lies past the budget and its path
  // is never requested.
  EXPECT_EQ(s.hits("/none/10"), 0u);
}

TEST(Verification, SourceHeads) {
  SearchFixture fx;
  auto& s = fx.server;
  // The body is 1000 bytes longer than the limit, so the size check below shows that the reader
  // cuts it.
  s.set("/big", Reply{200, std::string(kSourceHeadBytes + 1000, 'x'), "text/plain"});
  // The header value contains bytes outside ASCII. The fetch still succeeds, but the content type
  // is reported as empty.
  s.set("/odd", Reply{200, "x", "text/plain; name=\xC3\xA9"});
  s.redirect("/hop", s.url("sources.test", "/big"));
  auto big = fetch_source_head(fx.state.settings, s.url("sources.test", "/hop"));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->body.size(), kSourceHeadBytes);
  // The request went to /hop; the address after the redirect is the one the site and duplicate
  // checks must judge.
  EXPECT_EQ(big->final_url, s.url("sources.test", "/big"));
  EXPECT_EQ(fetch_source_head(fx.state.settings, s.url("sources.test", "/odd"))->content_type, "");
  // An error status becomes an error with its code and reason, so an error page is never read as
  // evidence.
  EXPECT_EQ(fetch_source_head(fx.state.settings, s.url("sources.test", "/absent")).error().message, "HTTP 404 Not Found");
  EXPECT_FALSE(fetch_source_head(fx.state.settings, ""));
  // Without the stand-in's policy the page reader refuses this machine's addresses.
  SearchSettings product;
  EXPECT_FALSE(fetch_source_head(product, s.url("sources.test", "/big")));
  // Both ends of a byte range are inclusive, so 0-524287 asks for 524288 bytes. Asking for a part
  // spares the transfer of large files.
  bool range = false;
  for (auto& seen : s.seen())
    if (seen.headers["Range"] == "bytes=0-524287") range = true;
  EXPECT_TRUE(range);
}

}  // namespace
}  // namespace velquin::web_search
