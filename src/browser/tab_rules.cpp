/*
 * Checks and conversions used by the tab commands, with no state and no view of their own. Ids,
 * addresses and zoom factors are turned into checked values before they reach a view, and a page's
 * raw reply is turned back into plain text.
 */
#include <charconv>
#include <cmath>

#include "browser/browser.h"
#include "url/url.h"

namespace velquin::browser {

Result<std::string> browser_tab_label(std::string_view id) {
  // The limit is 80 bytes, and the ASCII-only alphabet below makes bytes and characters the same.
  if (id.empty() || id.size() > 80) return fail("неверный id вкладки браузера");
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail("неверный id вкладки браузера");
  }
  return "browser-" + std::string(id);
}

Result<std::string> check_browser_url(std::string_view text) {
  auto parsed = url::parse(trim_unicode(text));
  if (!parsed) return fail("неверный адрес");
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("открываются только адреса http и https");
  return parsed->href();
}

bool browser_navigation_allowed(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return false;
  for (const char* scheme : {"https", "http", "about", "data", "blob"})
    if (parsed->scheme == scheme) return true;
  return false;
}

Result<double> parse_zoom_factor(std::string_view action) {
  // Needs an action of at least five characters, which the caller's "zoom:" test ensures; substr
  // throws on a shorter one.
  std::string_view text = action.substr(5);
  double factor = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), factor);
  // Not-a-number would reach the view unclamped.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(factor))
    return fail("неверный масштаб");
  // 0.1 becomes 0.25 and 9 becomes 5; infinity is clamped too.
  return std::clamp(factor, 0.25, 5.0);
}

std::string unwrap_page_reply(std::string_view reply) {
  auto parsed = parse_json(reply);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return std::string(reply);
}

// Answers with a JSON string, which is why its reader unwraps before parsing.
const char kPageTextScript[] = R"JS((() => {
  const body = document.body;
  const raw = body ? body.innerText : "";
  const text = raw.replace(/\n{3,}/g, "\n\n").slice(0, 20000);
  return JSON.stringify({ url: location.href, title: document.title || "", text, truncated: raw.length > 20000 });
})())JS";

}  // namespace velquin::browser
