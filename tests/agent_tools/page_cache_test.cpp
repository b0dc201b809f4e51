/*
 * Checks how fetched pages are kept and cut up: PageCache holds page records under a key,
 * paginate_page_text turns a record into one slice of its text, and build_pdf_page_record makes
 * the record for a PDF. The records are plain Json, so the tests build them by hand and need no
 * network. Only the lifetime test replaces the clock; the other cache tests finish long before an
 * entry could age.
 */
#include <gtest/gtest.h>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

using std::chrono::seconds;

// The function from fn() keeps a pointer to this object, so the clock must stay in place and
// outlive the cache that uses it. Declaring it before the cache ensures that.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  PageCache::Clock fn() {
    return [this] { return now; };
  }
};

Json readable(std::string text) { return {{"readable", true}, {"text", std::move(text)}, {"fingerprint", "f"}}; }

TEST(PageCache, LifetimeAndReplacement) {
  FakeClock clock;
  PageCache cache(clock.fn());
  cache.put("a", readable("first"));
  clock.now += seconds(119);
  // An entry lives less than 120 seconds: it is served at 119 and gone at 120. The reads at 119 do
  // not extend its life, which counts from put.
  ASSERT_TRUE(cache.get("a"));
  EXPECT_EQ((*cache.get("a"))["text"], "first");
  clock.now += seconds(1);
  EXPECT_FALSE(cache.get("a"));

  cache.put("b", readable("old"));
  cache.put("b", readable("new"));
  EXPECT_EQ((*cache.get("b"))["text"], "new");
}

TEST(PageCache, SeventeenthKeyEvictsTheOldest) {
  PageCache cache;
  for (int i = 0; i < 16; ++i) cache.put(fmt::format("k{}", i), readable("x"));
  cache.put("k0", readable("again"));  // moves k0 to the newest place
  // The cache is full with k0 to k15, and after the second put of k0 the oldest entry is k1.
  // Adding k16 would make 17, so k1 is the one dropped.
  cache.put("k16", readable("x"));
  EXPECT_TRUE(cache.get("k0"));
  EXPECT_FALSE(cache.get("k1"));
  EXPECT_TRUE(cache.get("k16"));
}

TEST(PageCache, SizeLimitsAndUnreadablePages) {
  PageCache cache;
  cache.put("huge", readable(std::string(8 * 1024 * 1024, 'x')));
  EXPECT_FALSE(cache.get("huge"));
  // Each 5 MiB page fits alone, but the two together make 10 MiB, so storing the second pushes out
  // the first.
  cache.put("five", readable(std::string(5 * 1024 * 1024, 'a')));
  cache.put("five-more", readable(std::string(5 * 1024 * 1024, 'b')));
  EXPECT_FALSE(cache.get("five"));
  EXPECT_TRUE(cache.get("five-more"));

  cache.put("unreadable", Json{{"readable", false}, {"text", "t"}});
  cache.put("missing", Json{{"text", "t"}});
  // The number 1 does not count as readable; the field has to be the boolean true.
  cache.put("truthy", Json{{"readable", 1}, {"text", "t"}});
  EXPECT_FALSE(cache.get("unreadable"));
  EXPECT_FALSE(cache.get("missing"));
  EXPECT_FALSE(cache.get("truthy"));
}

TEST(Paging, SlicesByCharacters) {
  std::string cyrillic;
  for (int i = 0; i < 12000; ++i) cyrillic += "ж";
  struct Case {
    std::string text;
    std::size_t offset, max;
    bool body_cut;
    std::string want_text;
    std::size_t total;
    // Json rather than a number, because nextOffset is null when no text follows the slice.
    Json next;
    bool truncated;
  };
  // Offsets and lengths count characters, not bytes: from the five letters "абвгд", offset 1 and
  // max 2 give "бв" and a next offset of 3. A slice is marked truncated if the body was cut, if
  // text follows it, or if it starts past 0, even when it reaches the end.
  const Case cases[] = {
      {"hello world", 0, 1000, false, "hello world", 11, nullptr, false},
      {"hello world", 0, 1000, true, "hello world", 11, nullptr, true},
      {"hello world", 6, 1000, false, "world", 11, nullptr, true},
      {"hello world", 50, 1000, false, "", 11, nullptr, true},
      {"абвгд", 1, 2, false, "бв", 5, 3, true},
      {cyrillic, 0, 12000, false, cyrillic, 12000, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Json record = {{"text", c.text}, {"fingerprint", "fp"}, {"bodyTruncated", c.body_cut}, {"readable", true}};
    auto page = paginate_page_text(record, c.max, c.offset, std::nullopt, true);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["text"], c.want_text);
    EXPECT_EQ((*page)["totalChars"], c.total);
    // The requested offset comes back as given, so 50 stays 50 for a text of 11 characters.
    EXPECT_EQ((*page)["offset"], c.offset);
    EXPECT_EQ((*page)["nextOffset"], c.next);
    EXPECT_EQ((*page)["truncated"], c.truncated);
    EXPECT_EQ((*page)["cached"], true);
    EXPECT_EQ((*page)["fingerprint"], "fp");
  }
}

TEST(Paging, FingerprintMustMatchExactly) {
  std::string fp = sha256_hex("text");
  Json record = {{"text", "text"}, {"fingerprint", fp}};
  EXPECT_TRUE(paginate_page_text(record, 1000, 0, fp, false));
  // The same digest in capitals must be refused, as the comparison is by exact string and not by
  // hex value.
  std::string upper = to_lower_ascii(fp);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto changed = paginate_page_text(record, 1000, 0, upper, false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "Страница изменилась после прошлого чтения. Откройте её с offset=0 без прежнего fingerprint.");
  // A caller who expects a fingerprint is refused when the record has none to compare.
  EXPECT_FALSE(paginate_page_text(Json{{"text", "text"}}, 1000, 0, fp, false));
}

TEST(PdfRecord, CompleteAndCut) {
  std::string body = "%PDF-" + std::string(95, 'x');
  Json whole = build_pdf_page_record("https://x.test/a.pdf", 200, body, false, 7);
  EXPECT_EQ(whole["documentStatus"], "pending");
  EXPECT_EQ(whole["offset"], 7);
  EXPECT_EQ(whole["document"]["size"], 100);
  // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 is 136 characters.
  EXPECT_EQ(whole["document"]["base64"].get<std::string>().size(), 136u);
  EXPECT_EQ(whole["document"]["base64"], base64_encode(body));
  EXPECT_EQ(whole["document"]["sha256"], sha256_hex(body));
  EXPECT_FALSE(whole.contains("fingerprint"));
  EXPECT_FALSE(whole.contains("cached"));

  Json cut = build_pdf_page_record("https://x.test/a.pdf", 200, body, true, 0);
  EXPECT_EQ(cut["documentStatus"], "resource_limit");
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_FALSE(cut.contains("document"));
  EXPECT_TRUE(cut["text"].get<std::string>().starts_with("PDF превышает ограничение загрузки 3 MiB"));
}

}  // namespace
}  // namespace velquin::agent_tools
