#include "agent_tools/html_document.h"

#include <algorithm>

#include "base/base.h"

namespace velquin::agent_tools {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string read_name(std::string_view s, std::size_t& i) {
  std::size_t b = i;
  while (i < s.size() && name_char(s[i])) ++i;
  return std::string(s.substr(b, i - b));
}

Selector::Attribute read_attribute(std::string_view s, std::size_t& i) {
  ++i;  // '['
  Selector::Attribute a;
  a.name = to_lower_ascii(read_name(s, i));
  if (i < s.size() && s[i] == '=') {
    ++i;
    char quote = i < s.size() ? s[i] : '\0';
    if (quote == '\'' || quote == '"') {
      auto end = s.find(quote, i + 1);
      a.value = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      a.value = read_name(s, i);
    }
  }
  if (i < s.size() && s[i] == ']') ++i;
  return a;
}

std::vector<Selector::Compound> parse_chain(std::string_view s) {
  std::vector<Selector::Compound> chain;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    Selector::Compound c;
    while (i < s.size() && s[i] != ' ') {
      if (s[i] == '#') c.id = read_name(s, ++i);
      else if (s[i] == '.') c.classes.push_back(read_name(s, ++i));
      else if (s[i] == '[') c.attributes.push_back(read_attribute(s, i));
      else if (name_char(s[i])) c.tag = to_lower_ascii(read_name(s, i));
      else ++i;
    }
    chain.push_back(std::move(c));
  }
  return chain;
}

std::string tag_name(const GumboNode* n) {
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return to_lower_ascii(std::string_view(piece.data, piece.length));
}

bool has_class(const GumboNode* n, std::string_view cls) {
  auto value = HtmlDocument::attribute(n, "class");
  if (!value) return false;
  std::size_t i = 0;
  const std::string& v = *value;
  while (i < v.size()) {
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    std::size_t b = i;
    while (i < v.size() && !std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    if (i > b && std::string_view(v).substr(b, i - b) == cls) return true;
  }
  return false;
}

bool matches_compound(const GumboNode* n, const Selector::Compound& c) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  if (!c.tag.empty() && tag_name(n) != c.tag) return false;
  if (!c.id.empty() && HtmlDocument::attribute(n, "id") != c.id) return false;
  for (const auto& cls : c.classes)
    if (!has_class(n, cls)) return false;
  for (const auto& a : c.attributes) {
    auto v = HtmlDocument::attribute(n, a.name);
    if (!v || (a.value && *v != *a.value)) return false;
  }
  return true;
}

bool matches_chain(const GumboNode* n, const std::vector<Selector::Compound>& chain) {
  if (chain.empty() || !matches_compound(n, chain.back())) return false;
  std::size_t want = chain.size() - 1;
  for (const GumboNode* p = n->parent; p && want > 0; p = p->parent)
    if (matches_compound(p, chain[want - 1])) --want;
  return want == 0;
}

bool is_block(const GumboNode* n) {
  static const std::set<std::string, std::less<>> kBlocks = {
      "address", "article", "aside",  "blockquote", "body",    "details", "dialog", "div", "dl",
      "fieldset", "figcaption", "figure", "footer", "form",   "h1",      "h2",      "h3",  "h4",
      "h5",      "h6",      "header", "hgroup",     "hr",     "main",    "nav",     "ol",  "p",
      "pre",     "section", "table",  "ul"};
  return kBlocks.contains(tag_name(n));
}

bool ends_line(GumboTag t) {
  return t == GUMBO_TAG_BR || t == GUMBO_TAG_LI || t == GUMBO_TAG_TR || t == GUMBO_TAG_DT || t == GUMBO_TAG_DD ||
         t == GUMBO_TAG_CAPTION;
}

void append_collapsed(std::string_view text, std::string& out) {
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
}

}  // namespace

Selector Selector::parse(std::string_view text) {
  Selector sel;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto chain = parse_chain(text.substr(start, end - start));
    if (!chain.empty()) sel.alternatives.push_back(std::move(chain));
    start = end + 1;
  }
  return sel;
}

HtmlDocument::HtmlDocument(std::string_view html)
    : output_(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}

HtmlDocument::~HtmlDocument() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }

std::optional<std::string> HtmlDocument::attribute(const GumboNode* node, std::string_view name) {
  if (node->type != GUMBO_NODE_ELEMENT) return std::nullopt;
  std::string key(name);
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, key.c_str());
  if (!a) return std::nullopt;
  return std::string(a->value);
}

bool HtmlDocument::matches(const GumboNode* node, const Selector& sel) const {
  return std::any_of(sel.alternatives.begin(), sel.alternatives.end(),
                     [&](const auto& chain) { return matches_chain(node, chain); });
}

void HtmlDocument::collect(const GumboNode* node, const Selector& sel, std::vector<const GumboNode*>& out,
                           bool first_only) const {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT)
    return;
  if (removed_.contains(node)) return;
  if (node->type != GUMBO_NODE_DOCUMENT && matches(node, sel)) {
    out.push_back(node);
    if (first_only) return;
  }
  const GumboVector& kids = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    collect(static_cast<const GumboNode*>(kids.data[i]), sel, out, first_only);
    if (first_only && !out.empty()) return;
  }
}

std::vector<const GumboNode*> HtmlDocument::all(const Selector& sel, const GumboNode* scope) const {
  std::vector<const GumboNode*> out;
  const GumboNode* start = scope ? scope : output_->document;
  if (!scope) {
    collect(start, sel, out, false);
    return out;
  }
  if (removed_.contains(scope)) return out;
  for (unsigned i = 0; i < scope->v.element.children.length; ++i)
    collect(static_cast<const GumboNode*>(scope->v.element.children.data[i]), sel, out, false);
  return out;
}

const GumboNode* HtmlDocument::first(const Selector& sel, const GumboNode* scope) const {
  std::vector<const GumboNode*> out;
  if (scope) {
    auto found = all(sel, scope);
    return found.empty() ? nullptr : found.front();
  }
  collect(output_->document, sel, out, true);
  return out.empty() ? nullptr : out.front();
}

void HtmlDocument::remove_matching(const Selector& sel) {
  for (const GumboNode* n : all(sel)) removed_.insert(n);
}

void HtmlDocument::append_text(const GumboNode* node, std::string& out) const {
  if (removed_.contains(node)) return;
  switch (node->type) {
    case GUMBO_NODE_TEXT: case GUMBO_NODE_CDATA: case GUMBO_NODE_WHITESPACE:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE:
      for (unsigned i = 0; i < node->v.element.children.length; ++i)
        append_text(static_cast<const GumboNode*>(node->v.element.children.data[i]), out);
      return;
    default:
      return;
  }
}

std::string HtmlDocument::text_content(const GumboNode* node) const {
  std::string out;
  append_text(node, out);
  return out;
}

void HtmlDocument::append_formatted(const GumboNode* node, std::string& out, bool pre) const {
  if (removed_.contains(node)) return;
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
    if (pre) out += node->v.text.text;
    else append_collapsed(node->v.text.text, out);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  GumboTag tag = node->v.element.tag;
  bool block = is_block(node);
  if (block) out += "\n\n";
  bool inner_pre = pre || tag == GUMBO_TAG_PRE;
  for (unsigned i = 0; i < node->v.element.children.length; ++i)
    append_formatted(static_cast<const GumboNode*>(node->v.element.children.data[i]), out, inner_pre);
  if (block) out += "\n\n";
  else if (ends_line(tag)) out += "\n";
  else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) out += " ";
}

std::string HtmlDocument::formatted_text(const GumboNode* node) const {
  std::string out;
  append_formatted(node, out, false);
  return out;
}

}  // namespace velquin::agent_tools
