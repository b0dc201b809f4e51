// The rules of tab ids, addresses, navigations, zoom and page replies, and the tab commands'
// answer in a shell without child web views.
#include <gtest/gtest.h>

#include "browser/browser.h"
#include "lib/commands/commands.h"
#include "support/support.h"

namespace velquin::browser {
namespace {

// An id may be 1 to 80 characters long: 80 letters pass, 81 and none are refused. Letters, digits,
// underscore and hyphen pass, while a space, a dot, a slash or Cyrillic text is refused.
TEST(BrowserTabRules, TabIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(80, 'a'), true}, {std::string(81, 'a'), false}, {"", false},       {"a b", false},
      {"a.b", false},               {"вкладка", false},            {"Tab_1-x", true}, {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto label = browser_tab_label(c.id);
    EXPECT_EQ(label.has_value(), c.ok);
    // The id goes into the label unchanged, capitals included, so "Tab_1-x" becomes
    // "browser-Tab_1-x".
    if (label) EXPECT_EQ(*label, "browser-" + c.id);
    else EXPECT_EQ(label.error().message, "неверный id вкладки браузера");
  }
}

// An accepted address comes back normalised: outer spaces go, scheme and host turn lower case, and
// an empty path becomes "/". Without a scheme, "example.com" is not an address at all, which is a
// different error from a refused scheme.
TEST(BrowserTabRules, Addresses) {
  struct Case {
    // A leading "!" marks an expected error message; any other text is the expected normalised
    // address.
    std::string in, out;
  } cases[] = {
      {"  https://Example.COM  ", "https://example.com/"},
      {"HTTP://example.com/a?b", "http://example.com/a?b"},
      {"example.com", "!неверный адрес"},
      {"ftp://example.com/", "!открываются только адреса http и https"},
      {"file:///etc/passwd", "!открываются только адреса http и https"},
      {"velquin://localhost/", "!открываются только адреса http и https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = check_browser_url(c.in);
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.out.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.out);
    }
  }
}

// Besides http and https, a page may move to about:blank, data: and blob: addresses. The empty
// address is refused too.
TEST(BrowserTabRules, NavigationsFollowOnlyWebSchemes) {
  struct Case {
    std::string address;
    bool allowed;
  } cases[] = {
      {"https://a.example/", true}, {"http://a.example/", true},      {"about:blank", true},
      {"data:text/html,x", true},   {"blob:https://a.example/1", true}, {"file:///etc/passwd", false},
      {"mailto:a@b.c", false},      {"velquin://localhost/", false},  {"ftp://a.example/", false},
      {"javascript:alert(1)", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_navigation_allowed(c.address), c.allowed) << c.address;
}

// Numbers out of range are clamped to 0.25 to 5, not refused: 10 gives 5, and 0 and -3 both give
// 0.25. Text after the colon that is missing, is no number, starts with a space or reads "nan" is
// an error.
TEST(BrowserTabRules, ZoomFactors) {
  struct Case {
    std::string action;
    // A negative mark cannot clash with a real result, since the smallest accepted factor is 0.25.
    double factor;  // < 0: refused
  } cases[] = {
      {"zoom:10", 5.0}, {"zoom:0", 0.25}, {"zoom:-3", 0.25}, {"zoom:1.5", 1.5},
      {"zoom:", -1},    {"zoom:abc", -1}, {"zoom: 1", -1},   {"zoom:nan", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = parse_zoom_factor(c.action);
    if (c.factor < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "неверный масштаб");
    } else {
      ASSERT_TRUE(r);
      EXPECT_DOUBLE_EQ(*r, c.factor);
    }
  }
}

// Only a reply that is a JSON string is decoded. Numbers, null and objects come back as the JSON
// text they were.
TEST(BrowserTabRules, PageRepliesUnwrapStringsOnly) {
  EXPECT_EQ(unwrap_page_reply("\"abc\""), "abc");
  EXPECT_EQ(unwrap_page_reply("42"), "42");
  EXPECT_EQ(unwrap_page_reply("null"), "null");
  EXPECT_EQ(unwrap_page_reply("{\"a\":1}"), "{\"a\":1}");
  // Just one layer comes off: a string that itself holds JSON yields that JSON as text, {"a":1},
  // and is not parsed further.
  EXPECT_EQ(unwrap_page_reply("\"{\\\"a\\\":1}\""), "{\"a\":1}");
}

testing::Answer call(testing::FakeShell& shell, const commands::CommandTable& table, const std::string& name,
                     const Json& args) {
  // The invocation is moved into the dispatcher, while the answer stays in pending to be collected
  // once the command has replied.
  auto pending = testing::make_call(name, args);
  commands::invoke_dispatcher(shell, table, std::move(pending.invocation));
  return pending.answer.get();
}

// Without a desktop window every tab command says why, after checking its id.
TEST(BrowserTabCommands, NeedTheDesktopWindow) {
  testing::FakeShell shell;
  commands::CommandTable table;
  register_browser_commands(table);
  // The two bad ids show that the id check comes before the window check. Other arguments are not
  // judged first: the action "Start" and the overlay source "bad" still get the answer about
  // missing child web views.
  struct Case {
    std::string name;
    Json args;
    std::string error;
  } cases[] = {
      {"browser_open", {{"id", "t1"}, {"url", "https://example.com"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}},
       std::string(platform::kNoChildWebViews)},
      {"browser_open", {{"id", "t 1"}, {"url", "https://example.com"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}},
       "неверный id вкладки браузера"},
      {"browser_navigate", {{"id", "t1"}, {"url", "https://example.com"}}, std::string(platform::kNoChildWebViews)},
      {"browser_close", {{"id", "t1"}}, std::string(platform::kNoChildWebViews)},
      {"browser_eval", {{"id", "t1"}, {"script", "1"}}, std::string(platform::kNoChildWebViews)},
      {"browser_read_text", {{"id", "t1"}}, std::string(platform::kNoChildWebViews)},
      {"browser_snapshot", {{"id", "t1"}}, std::string(platform::kNoChildWebViews)},
      {"browser_action", {{"id", "t1"}, {"action", "back"}}, std::string(platform::kNoChildWebViews)},
      {"browser_inspect", {{"id", "t1"}, {"action", "start"}}, std::string(platform::kNoChildWebViews)},
      {"browser_inspect", {{"id", "t1"}, {"action", "Start"}}, std::string(platform::kNoChildWebViews)},
      {"browser_inspect", {{"id", ""}, {"action", "start"}}, "неверный id вкладки браузера"},
      {"browser_overlay", {{"id", "t1"}, {"overlay", {{"src", "bad"}}}}, std::string(platform::kNoChildWebViews)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(shell, table, c.name, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(c.error));
  }
}

}  // namespace
}  // namespace velquin::browser
