/*
 * Checks the readers that turn saved engine pages into results, without any network. Link
 * unwrapping and attribute reading come first, since the page collectors depend on getting plain
 * addresses and values out of markup. The collectors return results in page order up to a limit,
 * and separate checks tell an empty answer from an access check or an unknown layout. Bing image
 * items go through one more step, keep_exact_size_images, which filters by size and drops repeats.
 */
#include <gtest/gtest.h>

#include "../../testing/fake-search/fake_search_server.h"
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

using fake_search::page;

TEST(ResultPages, LinkUnwrapping) {
  struct Case {
    std::string link;
    std::string target;
  };
  const Case cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fa%2Bb+c&rut=x", "https://example.org/a+b c"},
      {"https://duckduckgo.com/l/?kh=-1&uddg=https%3A%2F%2Fexample.org%2F", "https://example.org/"},
      {"/l/?uddg=", ""},
      {"/l/?kh=1", "/l/?kh=1"},
      {"//example.org/x", "https://example.org/x"},
      {"https://www.bing.com/ck/a?!&&p=1&u=a1aHR0cHM6Ly9iaW5nLmV4YW1wbGUub3JnL2dhcmRlbi1zb2ls&ntb=1",
       "https://bing.example.org/garden-soil"},
      {"https://bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I=", "https://example.com/a?b"},
      {"https://www.bing.com/ck/a?u=a1ZnRwOi8veC5leGFtcGxlLw", "https://www.bing.com/ck/a?u=a1ZnRwOi8veC5leGFtcGxlLw"},
      {"https://www.bing.com/ck/a?u=a1_w", "https://www.bing.com/ck/a?u=a1_w"},
      {"https://www.bing.com/ck/a?u=a1!!", "https://www.bing.com/ck/a?u=a1!!"},
      {"https://www.bing.com/ck/b?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I", "https://www.bing.com/ck/b?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I"},
      {"https://cn.bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I", "https://cn.bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I"},
      {"https://www.bing.com/ck/a?p=1", "https://www.bing.com/ck/a?p=1"},
      {"https://example.org/plain", "https://example.org/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(agent_tools::unwrap_result_link(c.link), c.target);
  }
}

TEST(ResultPages, TagAttributeValues) {
  // The functions take the inside of a tag without its angle brackets. This one mixes unquoted,
  // double-quoted and single-quoted values.
  const std::string link = R"(link rel=alternate type="application/rss+xml" href='/feed?a=1&amp;b=2')";
  // The bare download has no value, and reading it must not swallow the href that follows.
  const std::string anchor = "a download href=/files/x.pdf";
  struct Case {
    std::string tag, name;
    std::optional<std::string> value;
  };
  // Names match in any letter case and the first of two equal attributes wins. "href" alone has no
  // value, whereas "href=" has an empty one. An unclosed quote runs to the end of the tag. Unknown
  // entities and the surrogate &#xD800; stay as written, because neither stands for a character.
  const Case cases[] = {
      {link, "REL", "alternate"},
      {link, "type", "application/rss+xml"},
      {link, "href", "/feed?a=1&b=2"},
      {anchor, "download", std::nullopt},
      {anchor, "href", "/files/x.pdf"},
      {"a title=\"&bogus; &#xD800; &nbsp;&laquo;&#65;&#x42;&#+67;\"", "title", "&bogus; &#xD800;  \u00ABABC"},
      {"a title=\"AT&T & co\"", "title", "AT&T & co"},
      {"=x href=y", "href", "y"},
      {"a href=\"unclosed", "href", "unclosed"},
      {"a href=", "href", ""},
      {"a href", "href", std::nullopt},
      {"a b=1 b=2", "b", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " / " + c.name);
    EXPECT_EQ(agent_tools::tag_attribute_value(c.tag, c.name), c.value);
  }
}

TEST(ResultPages, DuckDuckGoHtmlPage) {
  auto results = agent_tools::collect_duckduckgo_results(page("ddg_html.html"), 80);
  ASSERT_EQ(results.size(), 4u);  // the advert and the relative link without a target are passed over
  EXPECT_EQ(results[0], (Json{{"title", "Garden soil guide"},
                              {"url", "https://example.org/garden-soil"},
                              {"snippet", "How to test garden soil at home."}}));
  EXPECT_EQ(results[1]["url"], "https://soil.example.net/tests");
  // The repeated address is kept here; repeats are removed later, when search_engines merges the
  // answers.
  EXPECT_EQ(results[2]["url"], "https://example.org/garden-soil");
  // No snippet element: the element after the anchor's parent stands in.
  EXPECT_EQ(results[3]["snippet"], "Compost improves garden soil structure.");
  EXPECT_EQ(agent_tools::collect_duckduckgo_results(page("ddg_html.html"), 2).size(), 2u);
}

TEST(ResultPages, DuckDuckGoLitePage) {
  // The same collector reads the lite layout, so callers need not say which of the two pages they
  // hold.
  auto results = agent_tools::collect_duckduckgo_results(page("ddg_lite.html"), 80);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (Json{{"title", "Soil testing basics"},
                              {"url", "https://lite.example.org/soil"},
                              {"snippet", "Basic garden soil testing explained."}}));
  EXPECT_EQ(results[1]["snippet"], "Measuring the pH of soil.");
}

TEST(ResultPages, DuckDuckGoPageCheck) {
  // Four outcomes are told apart: results, a page that says there are none, an access check, and
  // markup that is not recognised. Only the first two are successes, and the words "No more
  // results" are enough for the second.
  EXPECT_EQ(check_duckduckgo_page(page("ddg_html.html"))->size(), 4u);
  auto empty = check_duckduckgo_page(page("ddg_empty.html"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(check_duckduckgo_page("<html><p>No more results</p></html>")->size(), 0u);
  EXPECT_EQ(check_duckduckgo_page(page("ddg_anomaly.html")).error().message, "DuckDuckGo запросил проверку доступа");
  EXPECT_EQ(check_duckduckgo_page("<html><body>changed layout</body></html>").error().message,
            "не удалось прочитать выдачу DuckDuckGo");
}

TEST(ResultPages, BingPage) {
  auto results = agent_tools::collect_bing_results(page("bing.html"), 80);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (Json{{"title", "Garden soil from Bing"},
                              {"url", "https://bing.example.org/garden-soil"},
                              {"snippet", "Everything about garden soil."}}));
  // A link to Bing's own host that is not a redirect is kept as a result.
  EXPECT_EQ(results[1]["url"], "https://www.bing.com/local/soil");
  EXPECT_EQ(results[2]["url"], "https://unrelated.example.com/cats");
  // Blocks that give nothing do not use up the limit.
  auto two = agent_tools::collect_bing_results(page("bing.html"), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["url"], "https://www.bing.com/local/soil");

  std::string many = "<html><body>";
  // The limit has to stop the reading itself: of 100 valid blocks only 80 come back.
  for (int i = 0; i < 100; ++i)
    many += fmt::format("<li class=\"b_algo\"><h2><a href=\"https://e.example/{}\">r{}</a></h2></li>", i, i);
  EXPECT_EQ(agent_tools::collect_bing_results(many, 80).size(), 80u);
}

TEST(ResultPages, BingImagePage) {
  auto items = read_bing_image_page(page("bing_images.html"));
  ASSERT_EQ(items.size(), 5u);  // the ftp image is refused
  EXPECT_EQ(items[0], (Json{{"title", "Cat wallpaper"},
                            {"url", "https://cats.example.org/gallery"},
                            {"image", "https://img.example.org/cat-1920.jpg"},
                            {"snippet", "A cat"},
                            {"thumbnail", "https://tse.example.net/th?id=1"},
                            {"width", 1920},
                            {"height", 1080}}));
  // Without both numbers the item is still returned, but it carries no size and so can never pass
  // an exact size filter.
  EXPECT_FALSE(items[2].contains("width"));  // "1920 × 1080 · jpg": the right side is no number
  EXPECT_EQ(items[3]["url"], "https://cats.example.org/wide");  // the tag whose m is not JSON is passed over
  EXPECT_EQ(items[3]["height"], 1200);
  EXPECT_FALSE(items[4].contains("width"));

  auto f = parse_query_operators("cats imagesize:1920x1080");
  // The set is filled by the call below and remembers what was kept.
  SeenSet seen;
  // Of the five items two have no usable size and one is 1200 high. The remaining two show the
  // same image, so one is kept.
  auto kept = keep_exact_size_images(items, 1920, 1080, *f, seen, 15);
  ASSERT_EQ(kept.size(), 1u);  // the second item repeats the first one's image
  EXPECT_EQ(kept[0]["url"], "https://cats.example.org/gallery");

  // Only the width changes, to the same number as a float: sizes must be JSON integers to count as
  // exact.
  Json floating = items[0];
  floating["width"] = 1920.0;
  // A fresh set is needed, because the used one already knows this image and would drop it as a
  // repeat, hiding the reason under test.
  SeenSet fresh;
  EXPECT_TRUE(keep_exact_size_images({floating}, 1920, 1080, *f, fresh, 15).empty());
}

TEST(ResultPages, GoogleLinkUnwrapping) {
  struct Case {
    std::string link;
    std::string target;
  };
  const Case cases[] = {
      {"/url?q=https://example.org/a%3Fb%3D1&sa=U&ved=2", "https://example.org/a?b=1"},
      {"/url?q=https%3A%2F%2Fexample.org%2Fa+b&sa=U", "https://example.org/a b"},
      {"/url?sa=t&q=&url=http%3A%2F%2Fexample.org%2F", "http://example.org/"},
      {"https://www.google.com/url?q=https://example.org/&sa=U", "https://example.org/"},
      {"//www.google.ru/url?q=https://example.ru/", "https://example.ru/"},
      {"https://google.co.uk/url?url=https://example.co.uk/", "https://example.co.uk/"},
      {"https://www.google.com.br/url?q=https://example.com.br/", "https://example.com.br/"},
      // Not a way out to another site: left as it is.
      {"/url?q=ftp://example.org/file", "/url?q=ftp://example.org/file"},
      {"/url?q=/search%3Fq%3Dsoil", "/url?q=/search%3Fq%3Dsoil"},
      {"/url?sa=U", "/url?sa=U"},
      {"https://www.google.com/search?q=https://example.org/", "https://www.google.com/search?q=https://example.org/"},
      {"https://google.example.com/url?q=https://example.org/", "https://google.example.com/url?q=https://example.org/"},
      {"https://www.google.com.evil.example/url?q=https://example.org/",
       "https://www.google.com.evil.example/url?q=https://example.org/"},
      {"//example.org/x", "https://example.org/x"},
      {"https://example.org/plain", "https://example.org/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(agent_tools::unwrap_google_link(c.link), c.target);
  }
}

TEST(ResultPages, GooglePages) {
  struct Case {
    std::string fixture;
    // Rows list the expected results in page order. The last one feeds a Bing page to the Google
    // reader, which must find nothing rather than take foreign markup for results.
    std::vector<Json> results;
  } cases[] = {
      // Ads, the engine's own links (images, maps, related searches) and an empty heading give
      // nothing; the cited address and scripts stay out of the snippets.
      {"google.html",
       {{{"title", "Garden soil guide"},
         {"url", "https://example.org/garden-soil"},
         {"snippet", "How to test garden soil at home."}},
        {{"title", "Soil tests for gardens"},
         {"url", "https://soil.example.net/tests?bed=1"},
         {"snippet", "12 Mar 2024 — Lab soil tests for every garden bed."}},
        {{"title", "Compost and garden soil"},
         {"url", "https://compost.example.com/soil"},
         {"snippet", "Compost improves garden soil structure."}},
        {{"title", "Soil for beds and borders"},
         {"url", "https://www.gardening.example/soil"},
         {"snippet", "Clay soil · Sandy soil"}}}},
      {"google_plain.html",
       {{{"title", "Garden soil guide"},
         {"url", "https://example.org/garden-soil"},
         {"snippet", "How to test garden soil at home."}},
        {{"title", "Почва для сада"}, {"url", "https://ru.example.org/почва"}, {"snippet", "Как проверить почву."}}}},
      {"google_empty.html", {}},
      {"google_sorry.html", {}},
      {"bing.html", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto results = agent_tools::collect_google_results(page(c.fixture), 80);
    EXPECT_EQ(Json(results), Json(c.results));
  }
  // The limit counts accepted results, so the second is still the soil tests page.
  auto two = agent_tools::collect_google_results(page("google.html"), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["url"], "https://soil.example.net/tests?bed=1");

  std::string many = "<html><body><div id=\"rso\">";
  for (int i = 0; i < 100; ++i)
    many += fmt::format("<div class=\"g\"><a href=\"https://e.example/{}\"><h3>r{}</h3></a><span>s{}</span></div>", i, i, i);
  auto eighty = agent_tools::collect_google_results(many, 80);
  ASSERT_EQ(eighty.size(), 80u);
  // The number in the snippet equals the index, which shows that each result took the text of its
  // own block.
  EXPECT_EQ(eighty[79]["snippet"], "s79");
}

TEST(ResultPages, GooglePageKinds) {
  struct Case {
    // An empty final_url means the address is unknown, and then the markup alone has to give the
    // check away. The other way round, a final address under /sorry/ is enough by itself.
    std::string name, markup, final_url;
    // The two answers are independent, and both may be false. That holds for ordinary results, for
    // a consent page, and for a result whose snippet merely quotes the traffic warning, which must
    // not be taken for the check itself.
    bool check, nothing;
  } cases[] = {
      {"results", page("google.html"), "https://www.google.com/search?q=garden+soil", false, false},
      {"check page", page("google_sorry.html"), "https://www.google.com/sorry/index?continue=x", true, false},
      {"check markup", page("google_sorry.html"), "", true, false},
      {"check address", "<html><body>Подтвердите, что вы не робот</body></html>", "https://www.google.ru/sorry/index",
       true, false},
      {"check in Russian", "<p>Наши системы зарегистрировали подозрительный трафик из вашей сети.</p>", "", true,
       false},
      {"results about the check",
       "<div class=\"g\"><a href=\"https://help.example/traffic\"><h3>Unusual traffic</h3></a><span>Why a page "
       "says it saw unusual traffic from your computer network.</span></div>",
       "https://www.google.com/search?q=unusual+traffic", false, false},
      {"nothing", page("google_empty.html"), "https://www.google.com/search?q=zzqx", false, true},
      {"nothing in Russian", "<p>По запросу <em>ззкх</em> ничего не найдено.</p>", "", false, true},
      {"consent", "<form action=\"https://consent.example/save\">Before you continue</form>", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_tools::google_asks_access_check(c.markup, c.final_url), c.check);
    EXPECT_EQ(agent_tools::google_found_nothing(c.markup), c.nothing);
  }
}

TEST(ResultPages, NormalizedResultAddresses) {
  // Scheme and host are lowercased and the space is escaped, so the same page written in two ways
  // gives one address to compare.
  EXPECT_EQ(normalize_result_url("HTTPS://Example.ORG/a b"), "https://example.org/a%20b");
  EXPECT_FALSE(normalize_result_url("ftp://example.org/"));
  // Any user part is refused, with or without a password.
  EXPECT_FALSE(normalize_result_url("https://u:p@example.org/"));
  EXPECT_FALSE(normalize_result_url("https://u@example.org/"));
  // At 4120 characters this otherwise valid address is over the length limit.
  EXPECT_FALSE(normalize_result_url("https://example.org/" + std::string(4100, 'a')));
}

TEST(ResultPages, FragmentText) {
  EXPECT_EQ(agent_tools::html_fragment_to_text("Fish &amp; Chips"), "Fish & Chips");
  std::string two = agent_tools::html_fragment_to_text("<p>One</p><p>Two</p>");
  // Paragraphs are joined without a line break, because titles and snippets have to stay on one
  // line.
  EXPECT_EQ(two.find('\n'), std::string::npos);
  EXPECT_NE(two.find("One"), std::string::npos);
  EXPECT_NE(two.find("Two"), std::string::npos);
  EXPECT_EQ(agent_tools::html_fragment_to_text(""), "");
}

}  // namespace
}  // namespace velquin::web_search
