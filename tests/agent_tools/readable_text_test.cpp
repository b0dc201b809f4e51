/*
 * Checks how the bytes of a page become readable text and a list of links. The decoding,
 * whitespace, JSON-LD and query helpers are called directly with small inputs, while
 * extract_readable_text runs on whole pages against one shared base URL. Tables of cases name
 * their row through SCOPED_TRACE, so a failure says which row broke. Many rows sit close to a
 * limit or pit two rules against each other, so a changed limit or precedence fails here.
 */
#include <gtest/gtest.h>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CharsetDecode, ChoosesTheEncoding) {
  const std::string privet_1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет"
  const std::string privet_koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";
  const std::string privet_utf16le = std::string("\xFF\xFE\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x04", 14);
  const std::string privet_utf16be = std::string("\xFE\xFF\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42", 14);
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string want;
  };
  // The rows fix an order: a byte order mark beats the header, the header beats a meta tag, and
  // UTF-8 is used when no known encoding is named. Byte 0x80 tells windows-1252, where it is the
  // euro sign, from ISO-8859-1, where it is a control code. "a\xFF" "b" is split because a hex
  // escape swallows the hex digits after it, and b is one.
  const Case cases[] = {
      {"utf-8 by default", "Привет", "", "Привет"},
      {"quoted charset parameter in any case", privet_1251, "text/html; Charset='windows-1251'", "Привет"},
      {"double quotes, spaces around the parameter", privet_koi8, "text/html; charset=\"KOI8-R\" ", "Привет"},
      {"a space before = is no charset parameter", privet_koi8, "text/html; charset =koi8-r", lossy_utf8(privet_koi8)},
      {"label alias", privet_1251, "text/html; charset=x-cp1251", "Привет"},
      {"latin1 label means windows-1252", "caf\xE9 \x80", "text/plain; charset=iso-8859-1", "café €"},
      {"unknown label decodes as utf-8", "Привет", "text/html; charset=no-such-thing", "Привет"},
      {"utf-16le mark wins over the header", privet_utf16le, "text/html; charset=windows-1251", "Привет"},
      {"utf-16be mark", privet_utf16be, "", "Привет"},
      {"utf-8 mark is removed", "\xEF\xBB\xBFПривет", "text/html; charset=windows-1251", "Привет"},
      {"meta charset", "<meta charset=\"windows-1251\"><p>" + privet_1251, "text/html", "<meta charset=\"windows-1251\"><p>Привет"},
      {"header wins over meta", "<meta charset=koi8-r>" + privet_1251, "text/html; charset=cp1251",
       "<meta charset=koi8-r>Привет"},
      {"malformed utf-8 becomes replacement", "a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_html_bytes(c.body, c.content_type), c.want);
  }
}

TEST(CharsetDecode, MetaAfterTheFirst4096BytesIsNotSeen) {
  // The tag is 27 bytes long and starts at 4100, so the page stays UTF-8 and the lone 0xCF, a lead
  // byte with nothing after it, becomes U+FFFD. What precedes it is ASCII, so 4100 + 27 is the
  // right offset before and after decoding.
  std::string late = std::string(4100, ' ') + "<meta charset=windows-1251>\xCF";
  EXPECT_EQ(decode_html_bytes(late, "text/html").substr(4100 + 27), "\xEF\xBF\xBD");
  // With the tag at the start, 0xCF decodes as П although it lies past 4096: the limit bounds the
  // search for the tag, not the decoding.
  std::string early = "<meta charset=windows-1251>" + std::string(4100, ' ') + "\xCF";
  EXPECT_EQ(decode_html_bytes(early, "text/html").substr(27 + 4100), "П");
}

TEST(ReadableText, Normalizes) {
  struct Case {
    std::string in, want;
  };
  // Runs of blanks shrink to one space, with no-break and em spaces counted as blanks; three or
  // more line breaks shrink to two, and both ends are trimmed.
  const Case cases[] = {
      {"a  b\r\n\r\n\r\n c", "a b\n\nc"},
      {"\n\n  lead\n", "lead"},
      {"x\u00a0\u2003y\t z", "x y z"},
      {"one\n\n\n\ntwo\n \n", "one\n\ntwo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_readable_text(c.in), c.want);
  }
}

TEST(ReadableText, JsonLdArticleBody) {
  Json nested = Json{{"articleBody", "deep"}};
  for (int i = 0; i < 12; ++i) nested = Json::array({nested});
  EXPECT_EQ(find_json_ld_article_body(nested), "deep");  // found at depth 12
  EXPECT_EQ(find_json_ld_article_body(Json::array({nested})), std::nullopt);

  // The candidates are 5, 10 and 10 characters long, so the longest alone does not settle it.
  Json graph = {{"@graph", {{{"articleBody", "short"}}, {{"articleBody", "longer one"}}}},
                {"zz", {{"articleBody", "same size!"}}}};
  EXPECT_EQ(find_json_ld_article_body(graph), "same size!");  // equal length: the later wins
  // An object's own articleBody is the answer even when empty; the longer "more" nested beside it
  // is not preferred.
  EXPECT_EQ(find_json_ld_article_body(Json{{"articleBody", ""}, {"x", {{"articleBody", "more"}}}}), "");
  EXPECT_EQ(find_json_ld_article_body(Json{{"articleBody", 5}}), std::nullopt);
}

// Relative links resolve against this: other.html lands under /world/, /p39 at the root of the
// host, and //cdn.example.org/lib takes its https.
const url::Url kBase = *url::parse("https://news.example.com/world/story.html");

TEST(ReadableText, ChallengeAndApplicationShell) {
  struct Case {
    const char* name;
    std::string html;
    bool blocked, requires_javascript;
  };
  // The challenge title must match as a whole once trimmed and compared without case, so extra
  // words make it an ordinary title. An empty root element asks for JavaScript, but a challenge on
  // the same page takes precedence and leaves requires_javascript false.
  const Case cases[] = {
      {"title in any case with space", "<title>  JUST A MOMENT...  </title><body>wait</body>", true, false},
      {"title with more words", "<title>Just a moment... please</title><body>wait</body>", false, false},
      {"challenge form", "<body><form id=challenge-form></form></body>", true, false},
      {"turnstile", "<body><div class='x cf-turnstile'></div></body>", true, false},
      {"challenge script path", "<script src='/cdn-cgi/challenge-platform/h/b'></script>", true, false},
      {"empty application root", "<body><div id=root></div><script>boot()</script></body>", false, true},
      {"root with challenge", "<body><div id=root></div><form id=challenge-form></form></body>", true, false},
      {"root with text", "<body><div id=app>" + repeat("word ", 20) + "</div></body>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_readable_text(c.html, kBase);
    EXPECT_EQ(r.blocked, c.blocked);
    EXPECT_EQ(r.requires_javascript, c.requires_javascript);
  }
}

TEST(ReadableText, ContainerChoiceAndStructuredData) {
  std::string text100 = repeat("abcdefghi ", 10);  // 100 characters with the last space trimmed away
  std::string text180 = repeat("abcdefghi ", 18) + "xx";
  std::string body2000 = repeat("z", 2000);
  std::string ld = "<script type='application/ld+json'>{\"articleBody\": \"" + body2000 + "\"}</script>";
  struct Case {
    const char* name;
    std::string html;
    std::string extraction;
    std::string text_starts;
  };
  // Against the same 2000-character JSON-LD body, an article of 99 characters after trimming gives
  // way and one of 182 stays. Between containers the longer text wins, here 39 characters over 29.
  // The wiki container skips that contest: its 4 characters beat an article of 129, and it too is
  // reported as "article".
  const Case cases[] = {
      {"short container gives way to JSON-LD", "<body><article>" + text100 + "</article>" + ld + "</body>",
       "structured_data", "zzz"},
      {"180 characters stay", "<body><article>" + text180 + "</article>" + ld + "</body>", "article", "abc"},
      {"longer candidate wins",
       "<body><main>main text that is long enough</main><article>the article text, which is longer still</article>"
       "</body>",
       "article", "the article"},
      {"candidate of 19 bytes falls back to the body", "<body><p>outside</p><article>0123456789012345678</article></body>",
       "body", "outside"},
      {"wiki content first",
       "<body><article>" + repeat("long article ", 10) +
           "</article><div id=mw-content-text><div class=mw-parser-output>wiki</div></div></body>",
       "article", "wiki"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_readable_text(c.html, kBase);
    EXPECT_EQ(r.extraction, c.extraction);
    EXPECT_TRUE(r.text.starts_with(c.text_starts)) << r.text;
  }
}

TEST(ReadableText, FurnitureLeavesTextAndLinks) {
  // Links to a fragment, to mailto or javascript, to local or private hosts and with
  // secret-looking parameter names are dropped. "Other again" goes as a duplicate, because the
  // first link loses its #part. The q=sk- link stays, since the parameter's name is judged and not
  // its value.
  std::string html =
      "<html><head><title> The  Story </title></head><body>"
      "<nav><a href='/nav'>Nav link</a></nav>"
      "<article><h1>Head</h1><p>First <b>para</b><br>next line</p>"
      "<ul><li>one</li><li>two</li></ul>"
      "<footer>foot text</footer><form><a href='/in-form'>form link</a></form>"
      "<div hidden>hidden text</div><span aria-hidden='true'>aria</span><div class='navbox'>box</div>"
      "<a href='other.html#part'>Other</a> <a href='other.html'>Other again</a>"
      "<a href='#top'>Top</a><a href='mailto:a@b.c'>Mail</a><a href='javascript:alert(1)'>JS</a>"
      "<a href='http://localhost/x'>Local</a><a href='http://10.0.0.1/'>Private</a>"
      "<a href='https://x.test/?access_token=1'>T</a><a href='https://x.test/?API-Key=1'>K</a>"
      "<a href='https://x.test/?sig=1'>S</a><a href='https://x.test/?apikey=1'>A</a>"
      "<a href='https://x.test/?q=sk-12345secretlooking'>Kept</a>"
      "<a href='//cdn.example.org/lib'>" + repeat("Я", 500) + "</a>"
      "</article></body></html>";
  auto r = extract_readable_text(html, kBase);
  EXPECT_EQ(r.title, "The Story");
  EXPECT_EQ(r.extraction, "article");
  EXPECT_TRUE(r.text.starts_with("Head\n\nFirst para\nnext line\n\none\ntwo")) << r.text;
  for (const char* gone : {"Nav link", "foot text", "form link", "hidden text", "aria", "box"})
    EXPECT_EQ(r.text.find(gone), std::string::npos) << gone;
  ASSERT_EQ(r.links.size(), 3u) << r.links.dump();
  EXPECT_EQ(r.links[0], (Json{{"title", "Other"}, {"url", "https://news.example.com/world/other.html"}}));
  EXPECT_EQ(r.links[1]["url"], "https://x.test/?q=sk-12345secretlooking");
  EXPECT_EQ(r.links[2]["url"], "https://cdn.example.org/lib");
  // The link text is 500 letters of two bytes each; the cut at 300 counts characters, so it cannot
  // split a letter.
  EXPECT_EQ(utf8_length(r.links[2]["title"].get<std::string>()), 300u);
}

TEST(ReadableText, AtMostFortyLinks) {
  std::string html = "<body><article>";
  // The 50 addresses all differ, so the limit and not the removal of duplicates brings them down
  // to 40, and the first in page order are kept.
  for (int i = 0; i < 50; ++i) html += fmt::format("<a href='/p{}'>link {}</a> ", i, i);
  auto r = extract_readable_text(html + "</article></body>", kBase);
  ASSERT_EQ(r.links.size(), 40u);
  EXPECT_EQ(r.links[39]["url"], "https://news.example.com/p39");
}

TEST(PageLinks, SecretLookingQueries) {
  struct Case {
    std::optional<std::string> query;
    bool secret;
  };
  // Names are compared without case and values are ignored, so q=token passes. A bare apikey
  // without = still counts as a name, and parameters after the first are checked too. auth is
  // caught but author is not, so a matching beginning is not enough.
  const Case cases[] = {
      {std::nullopt, false},       {"", false},           {"q=token", false},   {"access_token=x", true},
      {"API-KEY=1", true},       {"X-Api-Key=1", false},       {"SIG=1", true},       {"apikey", true},     {"a=1&Password=2", true},
      {"my%5Fsecret=1", true},     {"auth=1", true},      {"author=1", false},  {"keys=1", false},
      {"x+credential=1", true},    {"Authorization=b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    EXPECT_EQ(query_has_secret_param(c.query), c.secret);
  }
}

}  // namespace
}  // namespace velquin::agent_tools
