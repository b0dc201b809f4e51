/*
 * Turns an HTML document into a title, cleaned text, links and flags for challenge pages and
 * script-only shells. extract_readable_text drives it: it gathers signals from the full tree,
 * strips page furniture, picks one container element, and takes text and links from it. Article
 * text embedded as JSON-LD replaces the visible text when that is short. The document tree is
 * changed in place, so the order of these steps matters.
 */
#include <set>

#include "agent_tools/agent_tools.h"
#include "agent_tools/html_document.h"

namespace velquin::agent_tools {
namespace {

constexpr int kMaxJsonDepth = 12;
constexpr std::size_t kMaxLinks = 40;
constexpr std::size_t kMaxLinkTitle = 300;
constexpr std::size_t kMinCandidateBytes = 19;  // a candidate needs more than this
// Embedded article text is considered only when the visible text has at most this many characters,
// and it must then be longer by more than the margin. Against 100 visible characters it needs at
// least 141.
constexpr std::size_t kStructuredCeiling = 179;
constexpr std::size_t kStructuredMargin = 40;
constexpr std::size_t kShellTextChars = 80;

const char* const kChallengeElements = "#challenge-form, #b_captcha, .anomaly-modal, .g-recaptcha, .cf-turnstile";
const char* const kChallengeTitles[] = {"checking your browser", "verify you are human", "just a moment..."};
const char* const kFurniture =
    "script, style, noscript, template, svg, iframe, head, nav, footer, form, button, [role='navigation'], "
    "[hidden], [aria-hidden='true'], .mw-editsection, .mw-jump-link, .vector-language-button, "
    ".vector-page-toolbar, .navbox, .sidebar, #toc, .toc, #siteNotice, .cookie-banner";
const char* const kWikiContent[] = {"#mw-content-text .mw-parser-output", "#mw-content-text"};
const char* const kArticleCandidates = "article, main, [role='main'], [itemprop='articleBody']";

std::string join_words(std::string_view line) {
  std::string out;
  std::string word;
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(line, i, cp);
    // An undecodable byte is stepped over singly, as a zero step would loop forever. The raw byte
    // itself is kept in the word.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    if (is_unicode_space(cp)) {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(line.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The whole title must match, so an article that merely contains one of these phrases is not taken
// for a challenge page.
bool is_challenge_title(const std::string& title) {
  std::string t = trim(to_lower_ascii(title));
  for (const char* c : kChallengeTitles)
    if (t == c) return true;
  return false;
}

std::string longer_or_later(std::optional<std::string> best, const std::string& candidate) {
  // Compares byte lengths; on a tie the later candidate wins.
  if (!best || candidate.size() >= best->size()) return candidate;
  return *best;
}

std::optional<std::string> structured_text(const HtmlDocument& doc) {
  std::optional<std::string> best;
  for (const GumboNode* script : doc.all(Selector::parse("script[type='application/ld+json']"))) {
    auto parsed = parse_json(doc.text_content(script));
    // A script block that does not parse is skipped, and the others still count.
    if (!parsed) continue;
    if (auto found = find_json_ld_article_body(*parsed)) best = longer_or_later(best, *found);
  }
  return best;
}

// The node is null when the document offers no match, not even a body; users of it check for that.
struct Container {
  const GumboNode* node = nullptr;
  std::string extraction;
};

// Tries wiki content first, then the longest article-like element, then the body. Only the first
// match of each wiki selector is looked at, and a blank one is passed over.
Container choose_container(const HtmlDocument& doc) {
  for (const char* sel : kWikiContent) {
    const GumboNode* n = doc.first(Selector::parse(sel));
    if (n && !trim(doc.text_content(n)).empty()) return {n, "article"};
  }
  const GumboNode* best = nullptr;
  std::size_t best_len = 0;
  for (const GumboNode* n : doc.all(Selector::parse(kArticleCandidates))) {
    std::size_t len = doc.text_content(n).size();
    if (!best || len >= best_len) {
      best = n;
      best_len = len;
    }
  }
  // Measured in bytes after trimming: 19 fails and 20 passes. Ten Cyrillic letters, at two bytes
  // each in UTF-8, are enough.
  if (best && trim(doc.text_content(best)).size() > kMinCandidateBytes) return {best, "article"};
  return {doc.first(Selector::parse("body")), "body"};
}

std::optional<Json> build_page_link(const HtmlDocument& doc, const GumboNode* a, const url::Url& base,
                                    std::set<std::string>& taken) {
  auto href = HtmlDocument::attribute(a, "href");
  if (!href) return std::nullopt;
  auto address = resolve_link_href(base, *href);
  // Insertion doubles as the duplicate test: the first link to a resolved address keeps its title,
  // and later ones are dropped.
  if (!address || !taken.insert(*address).second) return std::nullopt;
  std::string title = utf8_prefix(normalize_readable_text(doc.text_content(a)), kMaxLinkTitle);
  return Json{{"title", title}, {"url", *address}};
}

Json collect_links(const HtmlDocument& doc, const GumboNode* container, const url::Url& base) {
  Json links = Json::array();
  if (!container) return links;
  std::set<std::string> taken;
  for (const GumboNode* a : doc.all(Selector::parse("a[href]"), container)) {
    // The limit counts accepted links, so duplicates and unresolvable ones use up none of it.
    if (links.size() >= kMaxLinks) break;
    if (auto link = build_page_link(doc, a, base, taken)) links.push_back(std::move(*link));
  }
  return links;
}

}  // namespace

// Collapses white space within lines and runs of blank lines to a single one, with none at either
// end. The lines "a", "", "", " b" become "a", "", "b".
std::string normalize_readable_text(std::string_view text) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The equal case handles the empty line after a final newline; start then moves past the size
  // and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string joined = join_words(line);
    // A blank line is kept only after a non-blank one, which drops leading blanks and shortens
    // runs.
    if (!joined.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(std::move(joined));
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> find_json_ld_article_body(const Json& value, int depth) {
  if (depth > kMaxJsonDepth) return std::nullopt;
  std::optional<std::string> best;
  if (value.is_object()) {
    auto body = value.find("articleBody");
    // A string articleBody ends the search in this object, so its other members are not compared.
    // An articleBody of another type is searched like the rest.
    if (body != value.end() && body->is_string()) return body->get<std::string>();
    for (const auto& [name, member] : value.items())
      if (auto found = find_json_ld_article_body(member, depth + 1)) best = longer_or_later(best, *found);
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (auto found = find_json_ld_article_body(element, depth + 1)) best = longer_or_later(best, *found);
  }
  return best;
}

ReadableText extract_readable_text(std::string_view html, const url::Url& base) {
  HtmlDocument doc(html);
  ReadableText out;
  if (const GumboNode* title = doc.first(Selector::parse("title")))
    out.title = normalize_readable_text(doc.text_content(title));
  out.blocked = doc.first(Selector::parse(kChallengeElements)) != nullptr ||
                html.find("/cdn-cgi/challenge-platform/") != std::string_view::npos || is_challenge_title(out.title);
  auto structured = structured_text(doc);
  // Only remembered here; it matters at the end, if little text turns up.
  bool app_root = doc.first(Selector::parse("#__next, #root, #app")) != nullptr;
  // The title, the JSON-LD scripts and challenge forms sit in elements this removes, so everything
  // above has to run first.
  doc.remove_matching(Selector::parse(kFurniture));

  Container container = choose_container(doc);
  out.extraction = container.extraction;
  out.text = container.node ? normalize_readable_text(doc.formatted_text(container.node)) : "";
  std::size_t chars = utf8_length(out.text);
  if (structured && chars <= kStructuredCeiling) {
    std::string normalized = normalize_readable_text(*structured);
    if (utf8_length(normalized) > chars + kStructuredMargin) {
      out.text = std::move(normalized);
      out.extraction = "structured_data";
    }
  }
  // Judged on the final text, so a long enough JSON-LD body clears the flag. With an app root, 79
  // characters set it and 80 do not.
  out.requires_javascript = app_root && !out.blocked && utf8_length(out.text) < kShellTextChars;
  // Links come from the chosen container even when the text was replaced by structured data.
  out.links = collect_links(doc, container.node, base);
  return out;
}

}  // namespace velquin::agent_tools
