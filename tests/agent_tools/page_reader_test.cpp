/*
 * Exercises read_web_page from argument checks to the returned record, with a local server for
 * pages and a lambda in place of the browser worker. A read is answered from the cache, by a
 * direct fetch or by the worker, depending on the page and the requested browser. The fixture logs
 * worker calls and drives the cache clock by hand, so tests can tell which road was taken. The
 * last test goes through the web_fetch command instead, to check who may call it and which
 * addresses it refuses.
 */
#include <gtest/gtest.h>

#include "agent_tools/page_server.h"
#include "lib/commands/commands.h"
#include "support/support.h"

namespace velquin::agent_tools {
namespace {

using testing::PageServer;

// The nav stands outside the article so that tests notice if menu text leaks into the result.
std::string article(std::string_view text) {
  return fmt::format("<html><head><title>Статья</title></head><body><nav>menu</nav><article>{}</article></body></html>",
                     text);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class PageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    auto page = [this](std::string path, std::string body, std::string type, int status = 200) {
      // The handler runs after SetUp returns, so it holds its own copies of body, type and status.
      server_.server().Get(path, [this, body, type, status](const httplib::Request&, httplib::Response& res) {
        server_.count();
        res.status = status;
        res.set_content(body, type);
      });
    };
    page("/article", article("Обычный текст статьи, достаточно длинный для чтения."), "text/html; charset=utf-8");
    page("/cp1251", "<html><body><article>\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xDD\xF2\xEE \xF1\xF2\xE0\xF2\xFC\xFF.</article></body></html>",
         "text/html; charset=windows-1251");
    page("/long", article(repeat("ж", 30000)), "text/html");
    page("/challenge", "<html><head><title>Just a moment...</title></head><body>checking</body></html>", "text/html", 403);
    page("/missing", article("Эта страница не найдена, но текст у неё есть."), "text/html", 404);
    page("/data.json", R"({"a": [1, 2]})", "application/json");
    page("/image.png", "\x89PNG....", "image/png");
    // Declared as plain bytes on purpose: only the leading %PDF- tells that this is a PDF.
    page("/doc", "%PDF-1.7 tiny", "application/octet-stream");
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/article");
    });
    s.Get("/big.pdf", [](const httplib::Request&, httplib::Response& res) {
      // The body is 3 MiB plus 15 bytes, just over the download limit for PDFs.
      res.set_content("%PDF-" + std::string(3 * 1024 * 1024 + 10, 'p'), "application/pdf");
    });
    s.Get("/changing", [this](const httplib::Request&, httplib::Response& res) {
      // Each request gets a new number, so two fetches never return the same text or the same
      // fingerprint.
      res.set_content(article(fmt::format("Версия страницы номер {} с текстом.", ++version_)), "text/html");
    });
    reader_.policy = testing::loopback_policy();
    reader_.browser_read = [this](const std::string& url, const std::optional<std::string>& browser) -> Result<Json> {
      worker_calls_.push_back({url, browser.value_or("<none>")});
      if (!worker_) return fail("browser worker is not running");
      return *worker_;
    };
  }

  Result<Json> read(std::string path, std::optional<std::string> browser = std::nullopt,
                    std::optional<std::uint64_t> offset = std::nullopt, std::optional<std::string> fp = std::nullopt,
                    std::optional<std::uint64_t> max_chars = std::nullopt) {
    // The request takes its fields in another order than this helper: max_chars comes second there
    // and last here.
    return read_web_page(reader_, {server_.url(path), max_chars, offset, std::move(fp), std::move(browser)});
  }

  // Lets the cached pages age past their lifetime.
  void forget() { now_ += std::chrono::seconds(120); }

  PageServer server_;
  std::chrono::steady_clock::time_point now_{};
  // now_ has to be declared before the cache that reads it, and the cache before the reader built
  // on it, since members are constructed in this order.
  PageCache cache_{[this] { return now_; }};
  PageReader reader_{cache_};
  std::optional<Json> worker_;
  std::vector<std::pair<std::string, std::string>> worker_calls_;
  int version_ = 0;
};

TEST_F(PageReaderTest, ReadsAnArticleAndPagesItFromTheCache) {
  auto first = read("/long");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["readable"], true);
  EXPECT_EQ((*first)["cached"], false);
  EXPECT_EQ((*first)["extraction"], "article");
  EXPECT_EQ((*first)["title"], "Статья");
  // Exactly the 30000 letters of the article are counted, so the menu is left out. The fingerprint
  // below covers this whole text, not just the 12000 characters returned, which is why it stays
  // valid for later slices.
  EXPECT_EQ((*first)["totalChars"], 30000);
  EXPECT_EQ(utf8_length((*first)["text"].get<std::string>()), 12000u);
  EXPECT_EQ((*first)["nextOffset"], 12000);
  EXPECT_EQ((*first)["fingerprint"], sha256_hex(repeat("ж", 30000)));
  EXPECT_TRUE(worker_calls_.empty());

  auto second = read("/long", std::nullopt, 12000, (*first)["fingerprint"].get<std::string>());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["cached"], true);
  EXPECT_EQ((*second)["offset"], 12000);
  EXPECT_EQ((*second)["nextOffset"], 24000);
  // Both slices came from one request to the server.
  EXPECT_EQ(server_.hits(), 1);
}

TEST_F(PageReaderTest, ArgumentLimits) {
  struct Case {
    std::optional<std::uint64_t> max_chars;
    std::size_t want_chars;
  };
  // A limit of 500 is raised to 1000, no limit means 12000, and 2000 is taken as it is. 100000
  // returns the page's full 30000 characters.
  for (const Case& c : {Case{500, 1000}, Case{100000, 30000}, Case{std::nullopt, 12000}, Case{2000, 2000}}) {
    SCOPED_TRACE(c.max_chars.value_or(0));
    auto r = read("/long", "http", std::nullopt, std::nullopt, c.max_chars);
    ASSERT_TRUE(r);
    std::size_t got = utf8_length((*r)["text"].get<std::string>());
    EXPECT_EQ(got, c.want_chars);
  }
  // 3145728 is 3 * 1024 * 1024, the largest offset accepted. It lies far past the end of this page
  // and is still no error; one more is refused.
  EXPECT_TRUE(read("/long", "http", 3145728));
  const std::string bad_offset = "Неверное смещение или fingerprint страницы.";
  EXPECT_EQ(read("/long", "http", 3145729).error().message, bad_offset);
  EXPECT_EQ(read("/long", "http", 0, "abc").error().message, bad_offset);
  // The right length is not enough: g is not a hex digit.
  EXPECT_EQ(read("/long", "http", 0, std::string(64, 'g')).error().message, bad_offset);
  EXPECT_EQ(read("/long", "opera").error().message, "Неизвестный браузер поиска.");
  EXPECT_EQ(read_web_page(reader_, {"http://192.168.0.1/"}).error().message, kRefusedAddress);
}

TEST_F(PageReaderTest, DecodesTheDeclaredCharset) {
  auto r = read("/cp1251");
  ASSERT_TRUE(r);
  // The page bytes are not valid UTF-8, so this text appears only if the charset in the
  // Content-Type header is used.
  EXPECT_EQ((*r)["text"], "Привет, мир! Это статья.");
}

TEST_F(PageReaderTest, ChallengeGoesToTheWorkerAndFallsBackWhenItIsMissing) {
  auto r = read("/challenge");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["blocked"], true);
  EXPECT_EQ((*r)["readable"], false);
  EXPECT_EQ((*r)["status"], 403);
  // No browser was named, so a missing worker does not fail the read. The caller gets the directly
  // fetched record, with the reason added.
  EXPECT_EQ((*r)["browserFallback"], (Json{{"status", "unavailable"}, {"reason", "browser worker is not running"}}));
  ASSERT_EQ(worker_calls_.size(), 1u);
  EXPECT_EQ(worker_calls_[0].first, server_.url("/challenge"));
  EXPECT_EQ(worker_calls_[0].second, "<none>");
}

TEST_F(PageReaderTest, WorkerPageIsFingerprintedCachedAndPaged) {
  worker_ = Json{{"url", server_.url("/challenge")}, {"readable", true}, {"text", "Текст из браузера"}, {"title", "T"}};
  auto r = read("/challenge");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["text"], "Текст из браузера");
  // The worker's answer has no fingerprint; the reader adds it from the text, so that later slices
  // can be checked like those of a fetched page.
  EXPECT_EQ((*r)["fingerprint"], sha256_hex("Текст из браузера"));
  EXPECT_EQ((*r)["cached"], false);
  EXPECT_FALSE(r->contains("browserFallback"));
  auto again = read("/challenge");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["cached"], true);
  EXPECT_EQ(worker_calls_.size(), 1u);
}

TEST_F(PageReaderTest, BrowserChoiceDecidesTheRoad) {
  struct Case {
    std::string path;
    std::optional<std::string> browser;
    bool asks_worker;
  };
  // "http" keeps even a challenge or an image away from the worker. "auto" or no choice turns to
  // it when the direct fetch gives nothing readable, as with the 404 page. "edge" asks it for an
  // ordinary article, but not for a PDF.
  const Case cases[] = {
      {"/challenge", "http", false}, {"/image.png", "http", false}, {"/article", "auto", false},
      {"/article", "edge", true},    {"/doc", "edge", false},       {"/missing", std::nullopt, true},
      {"/image.png", "auto", true},  {"/data.json", "auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.browser.value_or("<none>"));
    worker_calls_.clear();
    // /article appears twice; a stored copy from the "auto" case must not answer the "edge" case.
    forget();
    (void)read(c.path, c.browser);
    EXPECT_EQ(!worker_calls_.empty(), c.asks_worker);
  }
  worker_calls_.clear();
  auto named = read("/article", "firefox");
  // A browser asked for by name has no fallback: the worker's failure becomes the error, although
  // a direct fetch would have worked.
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "browser worker is not running");
  ASSERT_EQ(worker_calls_.size(), 1u);
  EXPECT_EQ(worker_calls_[0].second, "firefox");
}

TEST_F(PageReaderTest, RecordsOfPagesThatAreNotArticles) {
  auto json = read("/data.json", "http");
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["extraction"], "text");
  EXPECT_EQ((*json)["text"], R"({"a": [1, 2]})");
  EXPECT_EQ((*json)["readable"], true);

  auto image = read("/image.png", "http");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["text"], "Это не текстовая страница (image/png), прочитать её так нельзя.");
  EXPECT_EQ((*image)["readable"], false);
  // The notice in text is not page content, so it does not count towards the total.
  EXPECT_EQ((*image)["totalChars"], 0);

  auto missing = read("/missing", "http");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], 404);
  // The body has article text, but the 404 status makes the page unreadable all the same.
  EXPECT_EQ((*missing)["readable"], false);

  auto pdf = read("/doc");  // found by its first bytes
  ASSERT_TRUE(pdf);
  EXPECT_EQ((*pdf)["format"], "pdf");
  EXPECT_EQ((*pdf)["document"]["base64"], base64_encode(std::string_view("%PDF-1.7 tiny")));

  // Even with a named browser, a PDF over the limit stays with the direct fetch and comes back
  // without its document.
  auto big = read("/big.pdf", "edge");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["documentStatus"], "resource_limit");
  EXPECT_FALSE(big->contains("document"));
  EXPECT_TRUE(worker_calls_.empty());

  auto moved = read("/moved", "http");
  ASSERT_TRUE(moved);
  // The record names the address that finally answered, not the one requested.
  EXPECT_EQ((*moved)["url"], server_.url("/article"));
}

TEST_F(PageReaderTest, ChangedPageIsRefused) {
  const std::string changed =
      "Страница изменилась после прошлого чтения. Откройте её с offset=0 без прежнего fingerprint.";
  auto first = read("/changing", "http");
  ASSERT_TRUE(first);
  std::string fp = (*first)["fingerprint"];
  forget();  // the cached copy would still match
  EXPECT_EQ(read("/changing", "http", 0, fp).error().message, changed);

  // With "auto" the worker reads the page and its text is held to the same fingerprint.
  forget();
  worker_ = Json{{"readable", true}, {"text", "другой текст"}};
  EXPECT_EQ(read("/changing", std::nullopt, 0, fp).error().message, changed);
  worker_ = std::nullopt;
  forget();
  // With no worker to consult, the mismatch found by the direct fetch stands as the error.
  EXPECT_EQ(read("/changing", std::nullopt, 0, fp).error().message, changed);
  worker_ = Json{{"readable", true}, {"text", "другой текст"}};
  forget();
  // The direct fetch gives another version here too, but the worker's text matches the fingerprint
  // and that settles it.
  EXPECT_TRUE(read("/changing", std::nullopt, 0, sha256_hex("другой текст")));
}

TEST_F(PageReaderTest, FailedFetchTexts) {
  auto closed = read_web_page(reader_, {"http://127.0.0.1:1/", std::nullopt, std::nullopt, std::nullopt, "http"});
  ASSERT_FALSE(closed);
  // Only the prefix is compared, as the rest describes the connection failure.
  EXPECT_TRUE(closed.error().message.starts_with("страница не открылась: ")) << closed.error().message;
}

TEST(WebFetchCommand, RefusesOtherCallersAndPrivateAddresses) {
  velquin::testing::FakeShell shell;
  shell.states().manage(std::make_unique<AgentToolsState>());
  commands::CommandTable table;
  register_agent_tools_commands(table);
  auto call = [&](Json args, platform::Caller caller) {
    auto pending = velquin::testing::make_call("web_fetch", std::move(args), std::move(caller));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  // The address is public, so the refusal can only be due to the caller.
  auto other = call({{"url", "http://8.8.8.8/"}}, platform::Caller{true, "browser-tab", false});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, "Kernel is available only to the main local webview");

  // Now the caller is accepted and the address decides: unlike the fixture above, nothing here
  // installs a policy that admits the loopback address.
  auto local = call({{"url", "http://127.0.0.1:9/"}}, platform::Caller{true, "main", true});
  EXPECT_FALSE(local.ok);
  EXPECT_EQ(local.value, kRefusedAddress);
}

}  // namespace
}  // namespace velquin::agent_tools
