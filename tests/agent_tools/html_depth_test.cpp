/*
 * Feeds generated HTML to extract_readable_text and checks which words survive in the returned
 * text. One test opens tags 50000 times without closing them and expects the words before the
 * nesting but not those inside it. The other repeats tags thousands of times while the tree stays
 * shallow, and expects the words at both ends of the page.
 */
#include <gtest/gtest.h>

#include "agent_tools/agent_tools.h"
#include "url/url.h"

namespace velquin::agent_tools {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const url::Url& base() {
  static const url::Url u = url::parse("https://example.com/page").value();
  return u;
}

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

TEST(HtmlDepth, AHostilePageIsReadUpToWhereItNestsTooDeep) {
  struct Case {
    std::string name;
    std::string open;
  } cases[] = {
      {"divs", "<div>"},
      {"formatting elements", "<b id=x>"},
      {"list items inside sections", "<li><section>"},
      {"spans", "<span>"},
      {"non-html elements", "<x-a>"},
      {"svg groups", "<svg><g>"},
      {"self-closed html elements", "<div/>"},
      {"cells inside nested tables", "<table><tr><td>"},
      {"mixed", "<div><b><p><i><em>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing closes the repeated tags, so they pile up ahead of "deep words". That holds for
    // <div/> too, because HTML ignores the slash on an element that is not void.
    std::string html = "<html><body><p>opening words</p>" + repeat(c.open, 50000) + "deep words</body></html>";
    auto r = extract_readable_text(html, base());
    EXPECT_TRUE(has(r.text, "opening words")) << r.text.substr(0, 200);
    EXPECT_FALSE(has(r.text, "deep words"));
  }
}

// High tag counts must not be mistaken for depth: a new li, p, option or a ends the one before it,
// and brackets in scripts, comments or quoted attributes open nothing. Only the last case really
// nests, with 500 divs inside body.
TEST(HtmlDepth, OrdinaryPagesAreReadWhole) {
  struct Case {
    std::string name;
    std::string html;
  } cases[] = {
      {"unclosed list items", "<ul>" + repeat("<li>item", 5000) + "</ul>"},
      {"unclosed paragraphs", repeat("<p>para <span>x</span>", 5000)},
      {"unclosed table cells", "<table>" + repeat("<tr><td>a<td>b", 3000) + "</table>"},
      {"unclosed options", "<select>" + repeat("<option>o", 3000) + "</select>"},
      {"definition lists", "<dl>" + repeat("<dt>t<dd>d", 3000) + "</dl>"},
      {"self-closing svg shapes", "<svg>" + repeat("<path d='M0 0'/>", 5000) + "</svg>"},
      {"links left open", repeat("<a href='/x'>link", 3000)},
      {"tags in scripts and comments", repeat("<script>var s = '<div><div><div>';</script><!-- <div><div> -->", 3000)},
      {"quoted brackets", repeat("<div title='a > b <div>'>t</div>", 3000)},
      {"nesting just inside the bound", repeat("<div>", 500) + "x" + repeat("</div>", 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_readable_text("<html><body><p>first words</p>" + c.html + "<p>closing words</p></body></html>", base());
    EXPECT_TRUE(has(r.text, "first words"));
    // Shows the last 200 bytes on failure. The size check keeps a shorter text from wrapping the
    // unsigned subtraction, which would make substr throw.
    EXPECT_TRUE(has(r.text, "closing words")) << r.text.substr(r.text.size() > 200 ? r.text.size() - 200 : 0);
  }
}

}  // namespace
}  // namespace velquin::agent_tools
