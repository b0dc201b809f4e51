/*
 * Turns the result pages of Bing, DuckDuckGo and Google into title, url and snippet records, and
 * recognises Google's check page and its empty result page. The three collectors share one path:
 * parse the page, select result links, unwrap the engine's redirect address, drop entries without
 * an http address or a title, and collapse white space. The snippet helpers climb from the link
 * through the parsed tree, since the describing text sits beside the link and not inside it. Other
 * helpers decode character references, percent escapes and attributes straight from strings.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "agent_tools/agent_tools.h"
#include "agent_tools/html_document.h"

namespace velquin::agent_tools {
namespace {

constexpr std::string_view kDuckDuckGoHost = "duckduckgo.com";
constexpr std::string_view kBingHost = "bing.com";
// Put in front of Bing links that begin with a slash, so that they can be parsed as full
// addresses.
constexpr std::string_view kBingOrigin = "https://www.bing.com";

// Phrases of Google's check page and of its page for a query that matched nothing, in the two
// languages the search asks for.
constexpr std::array<std::string_view, 4> kGoogleCheckMarkers = {
    "unusual traffic from your computer network", "id=\"captcha-form\"", "/sorry/index",
    "подозрительный трафик"};
constexpr std::array<std::string_view, 5> kGoogleNothingMarkers = {
    "did not match any documents", "No results found for", "No results containing all your search terms",
    "ничего не найдено", "не найдено ни одного документа"};

// Returns -1 for a character that is not a hex digit; callers test for a negative value before
// using it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four bytes. U+2013 takes the three-byte branch: E0 with 2 gives
// E2, the middle six bits are 0 and give 80, and the low bits 13 give 93. Range and surrogates are
// not checked here; named_reference rejects those beforehand.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text split at runs of Unicode white space and joined by single spaces.
std::string collapse_space(std::string_view text) {
  std::string out;
  // A space is written only once another character follows, so leading and trailing white space
  // vanish and a run gives one space.
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    // A byte that does not decode is copied unchanged and stepped over alone, so the loop still
    // advances.
    if (n == 0) {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out += text[i++];
      continue;
    }
    if (is_unicode_space(cp)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Takes what stands between the ampersand and the semicolon. Listed names match exactly, case
// included; the rest must be numeric, so "#x41" gives 4 * 16 + 1 = 65, the letter A. An empty
// optional tells decode_references to leave the source text as it is.
std::optional<std::string> named_reference(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kNames{{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"#39", "'"}, {"nbsp", " "},
      {"ndash", "\u2013"}, {"mdash", "\u2014"}, {"laquo", "\u00AB"}, {"raquo", "\u00BB"}, {"hellip", "\u2026"},
  }};
  for (auto& [n, v] : kNames)
    if (n == name) return std::string(v);
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  bool hex = name[1] == 'x' || name[1] == 'X';
  std::string_view digits = name.substr(hex ? 2 : 1);
  // One plus sign before the digits is tolerated, so "#+65" also gives A.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Surrogates and values past the end of Unicode have no valid UTF-8 form, so they are refused
  // before append_utf8.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(value));
  return out;
}

// A single pass whose output is not scanned again: an escaped ampersand followed by "lt;" becomes
// the text of a reference, not an angle bracket.
std::string decode_references(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] != '&') {
      out += value[i++];
      continue;
    }
    std::size_t semi = value.find(';', i + 1);
    // A reference may have at most ten characters between ampersand and semicolon. Beyond that the
    // ampersand is taken literally, as in a query string with a semicolon much further on.
    if (semi == std::string_view::npos || semi - i > 11) {
      out += value[i++];
      continue;
    }
    if (auto decoded = named_reference(value.substr(i + 1, semi - i - 1))) {
      out += *decoded;
      i = semi + 1;
    } else {
      out += value[i++];
    }
  }
  return out;
}

bool attr_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Accepts null and returns null above the root element, so calls can be nested and climbing loops
// end by themselves.
const GumboNode* element_parent(const GumboNode* node) {
  const GumboNode* p = node ? node->parent : nullptr;
  return p && p->type == GUMBO_NODE_ELEMENT ? p : nullptr;
}

// Skips text and comment nodes. The document node keeps its children in a different union member
// from elements, hence the choice of vector.
const GumboNode* next_element_sibling(const GumboNode* node) {
  const GumboNode* p = node ? node->parent : nullptr;
  if (!p || (p->type != GUMBO_NODE_ELEMENT && p->type != GUMBO_NODE_DOCUMENT)) return nullptr;
  const GumboVector& kids = p->type == GUMBO_NODE_ELEMENT ? p->v.element.children : p->v.document.children;
  for (unsigned i = node->index_within_parent + 1; i < kids.length; ++i) {
    auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT) return k;
  }
  return nullptr;
}

// Adds no separator between nodes; white space is collapsed later by the callers.
std::string text_of_all(const HtmlDocument& doc, const std::vector<const GumboNode*>& nodes) {
  std::string out;
  for (auto* n : nodes) out += doc.text_content(n);
  return out;
}

std::string duckduckgo_snippet(const HtmlDocument& doc, const GumboNode* anchor) {
  // The selectors are static so that each is parsed once, on the first call, and not again for
  // every result.
  static const Selector kLiteLink = Selector::parse(".result-link");
  static const Selector kLiteSnippet = Selector::parse(".result-snippet");
  static const Selector kSnippet = Selector::parse(".result__snippet");
  static const Selector kResult = Selector::parse(".result");
  if (doc.matches(anchor, kLiteLink)) {
    // In the lite layout the snippet is not around the link: go up two elements from the anchor,
    // then look in the next sibling element.
    const GumboNode* row = element_parent(element_parent(anchor));
    const GumboNode* next = next_element_sibling(row);
    return next ? text_of_all(doc, doc.all(kLiteSnippet, next)) : "";
  }
  const GumboNode* el = element_parent(anchor);
  // Looks in up to four ancestors, nearest first. The enclosing .result is searched before the
  // loop stops at it, and going further up could pick up a neighbouring result's snippet.
  for (int step = 0; step < 4 && el; ++step) {
    std::string text = text_of_all(doc, doc.all(kSnippet, el));
    if (!trim_unicode(text).empty()) return text;
    if (doc.matches(el, kResult)) break;
    el = element_parent(el);
  }
  // With no marked snippet nearby, the element following the anchor's parent supplies the text, or
  // nothing does.
  const GumboNode* next = next_element_sibling(element_parent(anchor));
  return next ? doc.text_content(next) : "";
}

// Strict: a node is not its own ancestor, and a null node has none.
bool is_ancestor(const GumboNode* ancestor, const GumboNode* node) {
  for (const GumboNode* p = node ? node->parent : nullptr; p; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

// "google." and a country ending: "com", "ru", "co.uk", "com.br"; "www." in front or not.
bool is_google_host(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (!host.starts_with("google.")) return false;
  std::string_view rest = host.substr(7);
  auto letters = [](std::string_view label, std::size_t min, std::size_t max) {
    return label.size() >= min && label.size() <= max &&
           std::all_of(label.begin(), label.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
  };
  // Two-part endings are tested first, because the dot in "co.uk" would fail the plain letter
  // test. "google.co" has no second dot and passes the last line. Letters must be lower case, and
  // another subdomain such as "maps." fails the prefix test above.
  if (rest.starts_with("co.")) return letters(rest.substr(3), 2, 2);
  if (rest.starts_with("com.")) return letters(rest.substr(4), 2, 2);
  return letters(rest, 2, 3);
}

// Links that lead back into the engine itself: its other searches, maps, images and ads.
bool google_internal_link(const std::string& link) {
  auto parsed = url::parse(link);
  // An address that cannot be parsed or has no host counts as internal, so the collector drops it.
  if (!parsed || !parsed->host) return true;
  const std::string& host = *parsed->host;
  return is_google_host(host) || host == "googleadservices.com" || host.ends_with(".googleadservices.com");
}

// Checks the ancestors only, not the node itself. The data-text-ad attribute counts by its
// presence, whatever its value.
bool inside_google_ad(const GumboNode* node) {
  for (const GumboNode* p = element_parent(node); p; p = element_parent(p)) {
    auto id = HtmlDocument::attribute(p, "id");
    if (id && (*id == "tads" || *id == "tadsb" || *id == "bottomads")) return true;
    if (HtmlDocument::attribute(p, "data-text-ad")) return true;
  }
  return false;
}

// The text of `node` without the subtree `skip`, block elements kept apart.
void text_without(const HtmlDocument& doc, const GumboNode* node, const GumboNode* skip, std::string& out) {
  if (node == skip) return;
  // A branch that does not contain the skipped node is written out whole. Only the nodes on the
  // path down to it are opened child by child, so just that subtree is left out.
  if (!is_ancestor(node, skip)) {
    out += doc.formatted_text(node);
    return;
  }
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    text_without(doc, static_cast<const GumboNode*>(kids.data[i]), skip, out);
  }
}

// A result block is the widest element around its heading link that holds no other heading;
// what it says besides the link is the snippet.
std::string google_snippet(const HtmlDocument& doc, const GumboNode* heading_link, const Selector& headings) {
  static const std::array<std::string_view, 4> kContainers = {"rso", "search", "center_col", "main"};
  const GumboNode* block = heading_link;
  // Widens the block one parent at a time, for at most ten steps. It halts below body and below
  // the page-wide containers, which matters on a page with a single result: there the heading
  // count alone would not stop the climb.
  for (int step = 0; step < 10; ++step) {
    const GumboNode* parent = element_parent(block);
    if (!parent || parent->v.element.tag == GUMBO_TAG_BODY || parent->v.element.tag == GUMBO_TAG_HTML) break;
    auto id = HtmlDocument::attribute(parent, "id");
    if (id && std::find(kContainers.begin(), kContainers.end(), *id) != kContainers.end()) break;
    if (doc.all(headings, parent).size() > 1) break;
    block = parent;
  }
  std::string out;
  // If the first parent already ended the climb, there is no surrounding text and the snippet is
  // empty.
  if (block != heading_link) text_without(doc, block, heading_link, out);
  return out;
}

}  // namespace

// Decodes form-style text: plus becomes a space, and "%D0%9F" becomes the two bytes of one
// Cyrillic letter. A percent sign without two hex digits after it stays, so "100%" is unchanged.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Runs on the collected bytes, since one character can be spread over several escapes.
  return lossy_utf8(bytes);
}

// The first "u" parameter decides, even if its value is empty. A leading "a1" is cut off, so
// "a1aHR0" returns "aHR0".
std::optional<std::string> bing_target_parameter(std::string_view query) {
  for (auto& [key, value] : url::parse_form(query)) {
    if (key != "u") continue;
    if (value.size() >= 2 && value.starts_with("a1")) return value.substr(2);
    return value;
  }
  return std::nullopt;
}

// Trailing padding is removed first, so padded and unpadded forms reach the decoder alike.
std::optional<std::string> decode_bing_target(std::string_view encoded) {
  while (!encoded.empty() && encoded.back() == '=') encoded.remove_suffix(1);
  return base64url_decode_strict(encoded);
}

// Finds the destination behind a DuckDuckGo or Bing redirect. Whenever a step does not fit, the
// link itself comes back, with https added if it began with two slashes, so callers need no error
// path.
std::string unwrap_result_link(std::string_view input) {
  std::string link(input);
  if (link.starts_with("//")) link = "https:" + link;
  if (link.find(std::string(kDuckDuckGoHost) + "/l/") != std::string::npos || link.starts_with("/l/")) {
    std::size_t start = 0;
    while (start <= link.size()) {
      // Splitting at both "?" and "&" makes each parameter a piece, with the path as the first.
      // From "uddg=a%2Fb&x=1" the piece is "uddg=a%2Fb" and the result "a/b".
      std::size_t end = link.find_first_of("?&", start);
      std::string_view piece = std::string_view(link).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (piece.starts_with("uddg=")) return percent_decode_lossy(piece.substr(5));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  auto parsed = url::parse(link);
  if (!parsed || !parsed->host) return link;
  if (*parsed->host != kBingHost && *parsed->host != "www." + std::string(kBingHost)) return link;
  if (parsed->pathname() != "/ck/a") return link;
  auto target = bing_target_parameter(parsed->query.value_or(""));
  if (!target) return link;
  auto bytes = decode_bing_target(*target);
  // Decoded data may be arbitrary bytes; it replaces the link only if it is valid UTF-8 and parses
  // as an http or https address.
  if (!bytes || !valid_utf8(*bytes)) return link;
  auto decoded = url::parse(*bytes);
  if (!decoded || (decoded->scheme != "http" && decoded->scheme != "https")) return link;
  return *bytes;
}

// The Google counterpart of unwrap_result_link, which likewise hands the link back when no target
// is found. collect_google_results then drops what still points at Google.
std::string unwrap_google_link(std::string_view input) {
  std::string link(input);
  if (link.starts_with("//")) link = "https:" + link;
  std::string query;
  // The root-relative form has no host to check, so its query is cut out directly; the prefix is
  // five characters long.
  if (link.starts_with("/url?")) {
    query = link.substr(5);
  } else {
    auto parsed = url::parse(link);
    if (!parsed || !parsed->host || !is_google_host(*parsed->host) || parsed->pathname() != "/url") return link;
    query = parsed->query.value_or("");
  }
  // "q" on the plain pages, "url" (with an empty "q") on the scripted ones.
  for (auto& [key, value] : url::parse_form(query)) {
    if ((key != "q" && key != "url") || value.empty()) continue;
    auto target = url::parse(value);
    // A value that is not a web address, such as plain search words, does not end the search; a
    // later parameter may still fit.
    if (target && (target->scheme == "http" || target->scheme == "https")) return value;
  }
  return link;
}

// Scans the raw text of one tag from left to right. For "a class=big href=x" and the wanted name
// "href", the tag name has no value and is passed over, "class" is read and skipped, and "x" is
// returned. The first match wins, and names are compared without regard to ASCII case.
std::optional<std::string> tag_attribute_value(std::string_view tag, std::string_view wanted) {
  std::size_t i = 0;
  const std::size_t n = tag.size();
  while (true) {
    while (i < n && (attr_space(tag[i]) || tag[i] == '/' || tag[i] == '<' || tag[i] == '>')) ++i;
    if (i >= n) return std::nullopt;
    std::size_t name_start = i;
    while (i < n && !attr_space(tag[i]) && tag[i] != '/' && tag[i] != '=' && tag[i] != '>') ++i;
    if (i == name_start) {  // a stray "="
      // The name is empty here, so without this step the loop would stay on the same character
      // forever.
      ++i;
      continue;
    }
    if (i >= n) return std::nullopt;
    std::string_view name = tag.substr(name_start, i - name_start);
    while (i < n && attr_space(tag[i])) ++i;
    if (i >= n) return std::nullopt;
    // A name without "=" is passed over even if it is the wanted one, so an attribute with no
    // value is reported as absent.
    if (tag[i] != '=') continue;
    ++i;
    while (i < n && attr_space(tag[i])) ++i;
    std::string_view value;
    if (i >= n) {
      value = {};
    } else if (tag[i] == '"' || tag[i] == '\'') {
      char q = tag[i++];
      std::size_t close = tag.find(q, i);
      // An unclosed quote takes the rest of the text as its value.
      if (close == std::string_view::npos) close = n;
      value = tag.substr(i, close - i);
      i = close < n ? close + 1 : n;
    } else {
      // An unquoted value ends at white space or a closing bracket but not at a slash, so paths
      // stay whole.
      std::size_t start = i;
      while (i < n && !attr_space(tag[i]) && tag[i] != '>') ++i;
      value = tag.substr(start, i - start);
    }
    // Compared only after the value has been consumed, so text like "href=" inside another
    // attribute's quotes is never taken for a name.
    if (to_lower_ascii(name) == to_lower_ascii(wanted)) return decode_references(value);
  }
}

std::string html_fragment_to_text(std::string_view fragment) {
  if (fragment.empty()) return "";
  // The extractor needs a base for resolving links, but only the text is used here, so this
  // address never reaches the result.
  static const url::Url kPlaceholder = *url::parse("https://fragment.invalid/");
  std::string text = extract_readable_text(fragment, kPlaceholder).text;
  // Newlines are swapped one for one, so a blank line between paragraphs leaves two spaces.
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::vector<Json> collect_bing_results(std::string_view page, std::size_t max) {
  static const Selector kBlock = Selector::parse(".b_algo");
  static const Selector kAnchor = Selector::parse("h2 a[href]");
  static const Selector kParagraphs = Selector::parse(".b_caption p, p");
  HtmlDocument doc(page);
  std::vector<Json> out;
  for (const GumboNode* block : doc.all(kBlock)) {
    // Tested before each block, so a maximum of 0 gives an empty list and skipped blocks do not
    // count.
    if (out.size() >= max) break;
    auto anchors = doc.all(kAnchor, block);
    if (anchors.empty()) continue;
    // The address comes from the first heading link, while the title joins the text of them all.
    std::string href = HtmlDocument::attribute(anchors.front(), "href").value_or("");
    if (href.starts_with("/")) href = std::string(kBingOrigin) + href;
    std::string link = unwrap_result_link(href);
    std::string title = collapse_space(text_of_all(doc, anchors));
    if (link.size() < 4 || !link.starts_with("http") || title.empty()) continue;
    std::string snippet = collapse_space(text_of_all(doc, doc.all(kParagraphs, block)));
    out.push_back(Json{{"title", title}, {"url", link}, {"snippet", snippet}});
  }
  return out;
}

std::vector<Json> collect_duckduckgo_results(std::string_view page, std::size_t max) {
  static const Selector kAnchors = Selector::parse("a.result__a, a.result-link");
  HtmlDocument doc(page);
  std::vector<Json> out;
  // Advertising links are recognised by this path. The test runs on the unwrapped link, so an ad
  // address carried inside a redirect is caught as well.
  const std::string ad_marker = std::string(kDuckDuckGoHost) + "/y.js";
  for (const GumboNode* anchor : doc.all(kAnchors)) {
    if (out.size() >= max) break;
    auto href = HtmlDocument::attribute(anchor, "href");
    if (!href) continue;
    std::string link = unwrap_result_link(*href);
    if (link.find(ad_marker) != std::string::npos || link.size() < 4 || !link.starts_with("http")) continue;
    std::string title = collapse_space(doc.text_content(anchor));
    if (title.empty()) continue;
    std::string snippet = collapse_space(duckduckgo_snippet(doc, anchor));
    out.push_back(Json{{"title", title}, {"url", link}, {"snippet", snippet}});
  }
  return out;
}

std::vector<Json> collect_google_results(std::string_view page, std::size_t max) {
  static const Selector kHeadings = Selector::parse("h3");
  static const Selector kLink = Selector::parse("a[href]");
  static const Selector kNoise = Selector::parse("script, style, cite");
  HtmlDocument doc(page);
  // Scripts carry markup of their own, and the cited address only repeats the link.
  doc.remove_matching(kNoise);
  std::vector<Json> out;
  for (const GumboNode* heading : doc.all(kHeadings)) {
    if (out.size() >= max) break;
    // The heading sits inside its link on today's pages and around it on older ones.
    const GumboNode* link = nullptr;
    // Climbs at most five elements from the heading; the nearest link wins.
    const GumboNode* p = element_parent(heading);
    for (int step = 0; step < 5 && p && !link; ++step, p = element_parent(p))
      if (doc.matches(p, kLink)) link = p;
    // Marks the element that holds both heading and link, whichever is outside. google_snippet
    // starts from it and leaves it out, so the title is not repeated in the snippet.
    const GumboNode* outer = link;
    if (!link) {
      link = doc.first(kLink, heading);
      outer = heading;
    }
    if (!link || inside_google_ad(link)) continue;
    std::string address = unwrap_google_link(HtmlDocument::attribute(link, "href").value_or(""));
    // Judged after unwrapping, so a redirect to another site is kept while links that still lead
    // to Google are dropped.
    if (address.size() < 4 || !address.starts_with("http") || google_internal_link(address)) continue;
    // Taken from the heading, because a link around it may hold further text.
    std::string title = collapse_space(doc.text_content(heading));
    if (title.empty()) continue;
    std::string snippet = collapse_space(google_snippet(doc, outer, kHeadings));
    out.push_back(Json{{"title", title}, {"url", address}, {"snippet", snippet}});
  }
  return out;
}

bool google_asks_access_check(std::string_view page, std::string_view final_url) {
  // The final address is enough by itself; the page text is consulted only when the path does not
  // match. The collector is then asked for just one result, as a single one rules the check page
  // out.
  if (auto parsed = url::parse(final_url); parsed && parsed->pathname().starts_with("/sorry/")) return true;
  bool marked = std::any_of(kGoogleCheckMarkers.begin(), kGoogleCheckMarkers.end(),
                            [&](std::string_view m) { return page.find(m) != std::string_view::npos; });
  // A search about the check itself quotes its words in the snippets of a real result list.
  return marked && collect_google_results(page, 1).empty();
}

// A case-sensitive search of the raw page for any one phrase. Unlike google_asks_access_check, it
// does not consult the result list.
bool google_found_nothing(std::string_view page) {
  for (std::string_view marker : kGoogleNothingMarkers)
    if (page.find(marker) != std::string_view::npos) return true;
  return false;
}

}  // namespace velquin::agent_tools
