/*
 * Parses HTML with gumbo and answers selector queries and text requests on the tree. Before
 * parsing, a light scan of the markup tracks how deep the elements would nest and cuts the page
 * where a bound would be passed. Selectors are parsed once into alternatives of descendant chains
 * and matched from the candidate node upwards. Removing nodes just records them in a set: the tree
 * is left alone, and later queries and text walks skip the recorded subtrees. So unwanted parts
 * have to be removed before the text is taken.
 */
#include "agent_tools/html_document.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <iterator>

#include "base/base.h"

namespace velquin::agent_tools {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Advances i past the name. It gives an empty string and leaves i alone when no name character is
// there.
std::string read_name(std::string_view s, std::size_t& i) {
  std::size_t b = i;
  while (i < s.size() && name_char(s[i])) ++i;
  return std::string(s.substr(b, i - b));
}

// Called with i on the '['. `[rel='nofollow']` gives the name rel and the value nofollow, while
// `[charset]` leaves the value unset, which asks just for the attribute to be present.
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

// Splits one selector into its compounds, outermost first: "div.note p" gives {tag div, class
// note} and {tag p}. A space stands for any depth of descent. Tags are lowered to match the
// parser's names, while ids and classes keep their case.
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

// The name of an element gumbo does not know, read from its tag as written. Gumbo's own helper
// asserts on the empty or partial tags it records for some elements.
std::string tag_name(const GumboNode* n) {
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  const GumboStringPiece& piece = n->v.element.original_tag;
  // Elements the parser made up itself have no source text, and these give an empty name that
  // matches no tag selector.
  if (!piece.data || piece.length < 2 || piece.data[0] != '<') return {};
  std::string_view text(piece.data + 1, piece.length - 1);
  // An element can also be recorded from a closing tag, in which case the slash is not part of the
  // name.
  if (text.starts_with('/')) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && text[end] != '>' && text[end] != '/' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return to_lower_ascii(text.substr(0, end));
}

// Compares whole words of the class attribute, so "note" is not found in "notebook".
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

// Parts a compound leaves out are not tested, so an empty one matches any element. Template nodes
// have a type of their own and do not match.
bool matches_compound(const GumboNode* n, const Selector::Compound& c) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  if (!c.tag.empty() && tag_name(n) != c.tag) return false;
  // A missing id is an empty optional, which differs from any string, so the element fails here.
  if (!c.id.empty() && HtmlDocument::attribute(n, "id") != c.id) return false;
  for (const auto& cls : c.classes)
    if (!has_class(n, cls)) return false;
  for (const auto& a : c.attributes) {
    auto v = HtmlDocument::attribute(n, a.name);
    if (!v || (a.value && *v != *a.value)) return false;
  }
  return true;
}

// Checks the last compound on the node itself and the others on its ancestors. For "ul li a" want
// starts at 2, an li above lowers it to 1 and a ul above that to 0. Taking the nearest fitting
// ancestor is enough, because it leaves the most ancestors for the compounds still to be found.
bool matches_chain(const GumboNode* n, const std::vector<Selector::Compound>& chain) {
  if (chain.empty() || !matches_compound(n, chain.back())) return false;
  std::size_t want = chain.size() - 1;
  for (const GumboNode* p = n->parent; p && want > 0; p = p->parent)
    if (matches_compound(p, chain[want - 1])) --want;
  return want == 0;
}

// Elements set apart by blank lines in formatted text. List items and table rows are absent
// because ends_line gives them a single line break.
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

// Turns a run of whitespace into one space, and keeps a space at either end so that words in
// neighbouring inline elements do not join. Runs are not merged across calls: "a " followed by "
// b" gives two spaces. A no-break space is ordinary text here.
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

// ---------------------------------------------------------------------------------------------
// Depth bound. The parser's memory grows with the square of the nesting depth, and a page can
// nest as deep as it likes, so the markup is cut before the tag that would pass the bound. The
// scan follows the tree builder's main rules (void elements, implied ends, raw text, foreign
// content) closely enough to over-count rather than under-count.

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_void(std::string_view n) {
  return in_list(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                     "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool is_formatting(std::string_view n) {
  return in_list(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Elements whose content is text to the parser. A "<div>" inside a script must not count as
// nesting, so the scan jumps over such content.
bool is_raw_text(std::string_view n) {
  return in_list(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// The special category of the HTML standard. Such an element stops the end tag of an ordinary
// element like span from closing anything outside it.
bool is_special(std::string_view n) {
  return in_list(n, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
                     "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
                     "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
                     "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img",
                     "input", "keygen", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed",
                     "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script", "section",
                     "select", "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot",
                     "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"});
}

// Elements that stop the search for a matching open element, so a stray </p> in a table cell
// cannot close a paragraph around the table.
bool is_scope_boundary(std::string_view n) {
  return in_list(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
}

// Start tags that end an open paragraph. Table is not listed, as the parser's choice there depends
// on quirks mode, and leaving the paragraph open gives the larger count.
bool closes_p(std::string_view n) {
  return in_list(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                     "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol",
                     "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form",
                     "li", "dd", "dt", "plaintext", "hr", "xmp"});
}

bool is_heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// HTML tags that cannot live in svg or math and throw the parser back to the HTML around them.
bool leaves_foreign(std::string_view n) {
  return is_heading(n) ||
         in_list(n, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed",
                     "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s",
                     "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"});
}

// Elements within svg and math where HTML rules apply again. The names are in lower case because
// the scan lowers them, so foreignObject is found as "foreignobject".
bool integration_point(std::string_view n) {
  return in_list(n, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

// Keeps the stack of open elements the tree builder would have at this point in the markup.
// Formatting elements closed by a parent wait in reopen_ until the next insertion that brings them
// back. In `<p><b>x<p>y` the second p closes the first, b moves to reopen_, and the depth is 2; an
// <i> next makes the stack p, b, i.
class DepthScan {
 public:
  // Waiting formatting elements count already, because the next insertion may put them all back on
  // the stack at once.
  std::size_t depth() const { return open_.size() + reopen_.size(); }

  // `tag` is the start tag as written, attributes included.
  void start(const std::string& name, std::string_view tag, bool self_closing) {
    if (in_foreign()) {
      if (!leaves_foreign(name)) {
        // The self-closing slash is honoured in foreign content only; in HTML `<div/>` still opens
        // a div.
        if (!self_closing) open_.push_back({name, true, {}});
        return;
      }
      while (!open_.empty() && open_.back().foreign) open_.pop_back();
    }
    if (name == "svg" || name == "math") {
      if (!self_closing) open_.push_back({name, true, {}});
      return;
    }
    // Void elements hold no children, and a repeated html, head or body tag merges into the
    // element that is already there, so neither adds depth.
    if (is_void(name) || name == "html" || name == "head" || name == "body") return;
    if (is_formatting(name)) {
      // These two do not nest in themselves: a second <a> first closes the one still open.
      if (name == "a" || name == "nobr") forget_formatting(name);
      reopen();
      open_.push_back({name, false, std::string(tag)});
      return;
    }
    // Must run before anything is reopened or pushed, since it can both shorten the stack and add
    // to the formatting elements that wait.
    close_implied(name);
    // Blocks and table parts are inserted where they are; the rest go inside the formatting
    // elements an earlier close left to be reopened.
    if (!closes_p(name) && !is_heading(name) && !in_list(name, {"table", "caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th"}))
      reopen();
    add_implied_table_parts(name);
    open_.push_back({name, false, {}});
  }

  void end(const std::string& name) {
    if (is_formatting(name)) {
      // Just the formatting element goes, and whatever was opened inside it stays on the stack.
      forget_formatting(name);
      return;
    }
    // Two kinds of boundary apply. With div, table, tbody, tr and td open, </div> stops at the td
    // and closes nothing. Foreign elements are no boundary in either case, so an end tag can close
    // an svg left open inside its element.
    bool scoped = closes_p(name) || is_heading(name) || in_list(name, {"button", "table", "tbody", "thead", "tfoot",
                                                                       "tr", "td", "th", "caption", "select"});
    pop_to({name}, [scoped](const Open& o) {
      return !o.foreign && (scoped ? is_scope_boundary(o.name) : is_special(o.name));
    });
  }

  // Meant to be asked right after start, when the element is on top of the stack. Foreign content
  // is tokenised as markup even where a name, such as style, is raw text in HTML.
  bool raw_text_follows(const std::string& name) const { return !in_foreign() && is_raw_text(name); }

 private:
  struct Open {
    std::string name;
    bool foreign;
    std::string formatting;  // the start tag of a formatting element, else empty
  };

  bool in_foreign() const { return !open_.empty() && open_.back().foreign && !integration_point(open_.back().name); }

  template <class List>
  static bool erase_last(List& list, const std::string& name) {
    // Requires the stored start tag, so a foreign element that shares the name, such as an svg a,
    // is passed over.
    auto it = std::find_if(list.rbegin(), list.rend(), [&](const Open& o) { return !o.formatting.empty() && o.name == name; });
    if (it == list.rend()) return false;
    // next(it).base() is the forward iterator to the element the reverse iterator stands on;
    // it.base() would be the one after it.
    list.erase(std::next(it).base());
    return true;
  }

  void forget_formatting(const std::string& name) {
    // A waiting element is dropped only if none of that name is open, because the innermost open
    // one is what the end tag refers to.
    if (!erase_last(open_, name)) erase_last(reopen_, name);
  }

  // Formatting elements closed by another element come back at the next insertion; the tree
  // builder keeps at most three alike (same tag and attributes).
  void pop_from(std::size_t k) {
    for (std::size_t i = k; i < open_.size(); ++i) {
      const Open& o = open_[i];
      if (o.formatting.empty()) continue;
      auto alike = std::count_if(reopen_.begin(), reopen_.end(), [&](const Open& r) { return r.formatting == o.formatting; });
      // The limit keeps a page from growing the list by repeating one tag: of five identical <b>
      // in a closed paragraph, three come back.
      if (alike < 3) reopen_.push_back(o);
    }
    open_.resize(k);
  }

  void reopen() {
    // Appended in the order they were opened, so they nest as before.
    open_.insert(open_.end(), reopen_.begin(), reopen_.end());
    reopen_.clear();
  }

  template <class Boundary>
  void pop_to(std::initializer_list<std::string_view> names, Boundary boundary) {
    // Searches from the innermost element outwards and closes the first match with all inside it.
    // The name is tested before the boundary, so </table> can close a table although a table is
    // itself a boundary. If a boundary or the bottom comes first, nothing changes.
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (open_[k].formatting.empty() && in_list(open_[k].name, names)) {
        pop_from(k);
        return;
      }
      if (boundary(open_[k])) return;
    }
  }

  void close_implied(const std::string& name) {
    // div, address and p do not shield an open item, so in `<li><div><li>` the second li closes
    // the first. A ul does shield it, which lets nested lists nest.
    auto list_item_boundary = [](const Open& o) {
      return o.foreign || (is_special(o.name) && !in_list(o.name, {"address", "div", "p"}));
    };
    // Stops at the nearest table, so a cell of an inner table leaves the cell around that table
    // open.
    auto table_boundary = [](const Open& o) { return o.foreign || o.name == "table" || o.name == "template"; };
    if (closes_p(name)) pop_to({"p"}, [](const Open& o) { return o.foreign || is_scope_boundary(o.name) || o.name == "button"; });
    if (name == "li") pop_to({"li"}, list_item_boundary);
    if (name == "dd" || name == "dt") pop_to({"dd", "dt"}, list_item_boundary);
    if (name == "td" || name == "th") pop_to({"td", "th"}, table_boundary);
    // Closing the row takes its open cell along, as pop_to drops all that lies above the match.
    if (name == "tr") pop_to({"tr"}, table_boundary);
    if (name == "tbody" || name == "thead" || name == "tfoot") pop_to({"tbody", "thead", "tfoot"}, table_boundary);
    if (is_heading(name) && !open_.empty() && is_heading(open_.back().name)) open_.pop_back();
    if ((name == "option" || name == "optgroup") && !open_.empty() && open_.back().name == "option") open_.pop_back();
    if (name == "optgroup" && !open_.empty() && open_.back().name == "optgroup") open_.pop_back();
  }

  // A row or cell straight inside a table gets the section and row the tree builder adds.
  void add_implied_table_parts(const std::string& name) {
    bool cell = name == "td" || name == "th";
    if (!cell && name != "tr") return;
    // For `<table><td>` this adds tbody and the next line adds tr, so the cell ends up at depth 4.
    // The order matters, as the second test looks at what the first one pushed.
    if (!open_.empty() && open_.back().name == "table") open_.push_back({"tbody", false, {}});
    if (cell && !open_.empty() && in_list(open_.back().name, {"tbody", "thead", "tfoot"})) open_.push_back({"tr", false, {}});
  }

  std::vector<Open> open_;
  std::vector<Open> reopen_;
};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of a tag's attributes: the '>' outside quoted values, or npos.
std::size_t tag_end(std::string_view html, std::size_t i) {
  // A '>' inside a quoted value does not end the tag: in `<a title="x>y">` the search jumps from
  // one quote to the other. An unclosed quote gives npos.
  while (i < html.size() && html[i] != '>') {
    if (html[i] == '=') {
      ++i;
      while (i < html.size() && (html[i] == ' ' || html[i] == '\t' || html[i] == '\n' || html[i] == '\r' || html[i] == '\f')) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        i = html.find(html[i], i + 1);
        if (i == std::string_view::npos) return i;
      }
    }
    ++i;
  }
  return i < html.size() ? i : std::string_view::npos;
}

// Where raw text opened by `name` ends: at its end tag, whatever the case.
std::size_t raw_text_end(std::string_view html, std::size_t i, const std::string& name) {
  if (name == "plaintext") return html.size();
  std::string closing = "</" + name;
  // Gives the position of the '<', so the main loop reads the end tag itself and takes the element
  // off the stack. Without an end tag the rest of the page is raw text.
  for (std::size_t at = html.find("</", i); at != std::string_view::npos; at = html.find("</", at + 2))
    if (to_lower_ascii(html.substr(at, closing.size())) == closing) return at;
  return html.size();
}

// The length of the longest prefix of `html` that nests no deeper than `max_depth`.
std::size_t depth_bounded_length(std::string_view html, std::size_t max_depth) {
  DepthScan scan;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // i moves past the '<' at once, so the loop makes progress even when no tag follows.
    std::size_t lt = i++;
    if (html.substr(lt, 4) == "<!--") {
      std::size_t close = html.find("-->", lt + 4);
      // An unclosed comment swallows the rest of the page, so no further element can open and the
      // whole length is fine.
      if (close == std::string_view::npos) return html.size();
      i = close + 3;
      continue;
    }
    if (i < html.size() && (html[i] == '!' || html[i] == '?')) {
      i = html.find('>', i);
      if (i == std::string_view::npos) return html.size();
      continue;
    }
    bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    // A '<' not followed by a letter, as in "a < b", is text.
    if (i >= html.size() || !ascii_alpha(html[i])) continue;
    std::size_t name_start = i;
    while (i < html.size() && html[i] != '>' && html[i] != '/' && !std::isspace(static_cast<unsigned char>(html[i]))) ++i;
    std::string name = to_lower_ascii(html.substr(name_start, i - name_start));
    std::size_t gt = tag_end(html, i);
    // A tag cut off by the end of the page opens nothing.
    if (gt == std::string_view::npos) return html.size();
    i = gt + 1;
    if (closing) {
      scan.end(name);
      continue;
    }
    scan.start(name, html.substr(lt, gt + 1 - lt), html[gt - 1] == '/');
    // Cuts in front of the tag that went too deep. With a bound of 2, `<div><div><div>` reaches
    // depth 3 at the third tag and gives 10. End tags need no such test because they do not raise
    // the depth.
    if (scan.depth() > max_depth) return lt;
    if (scan.raw_text_follows(name)) i = raw_text_end(html, i, name);
  }
  return html.size();
}

// Documents keep their children in a different member of the union than elements and templates.
// Other nodes have none and give null, which the walk in collect takes as the end of a branch.
const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

const GumboNode* child(const GumboVector& kids, unsigned i) { return static_cast<const GumboNode*>(kids.data[i]); }

// A page that is too deep is read up to the cut and not rejected. The caller owns the output and
// must destroy it with the same options.
GumboOutput* parse_bounded(std::string_view html) {
  std::size_t length = depth_bounded_length(html, kMaxHtmlDepth);
  if (length < html.size())
    log_warn("the page nests its elements deeper than {}; read up to byte {} of {}", kMaxHtmlDepth, length, html.size());
  return gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), length);
}

}  // namespace

// Splits at commas: "h1, .title" gives two alternatives, and either is enough for a match. Empty
// pieces are dropped, so an empty text gives a selector that matches nothing.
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

// Gumbo keeps pointers into `html` for tags as they were written, and tag_name reads them for
// unknown elements. The text must therefore outlive the document.
HtmlDocument::HtmlDocument(std::string_view html) : output_(parse_bounded(html)) {}

// Frees the whole tree, so node pointers returned by the queries are valid no longer than the
// document.
HtmlDocument::~HtmlDocument() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }

// Returns a copy, with character references already decoded by the parser. An attribute without a
// value gives an empty string, and none means it is absent. The node must not be null.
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

// The walks keep their own stacks: the tree is as deep as the page makes it.
void HtmlDocument::collect(const GumboNode* node, const Selector& sel, std::vector<const GumboNode*>& out,
                           bool first_only) const {
  // A stack gives document order because children are pushed last to first and the first one is
  // popped next.
  std::vector<const GumboNode*> todo{node};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    const GumboVector* kids = children_of(n);
    // Skipping a removed node here also hides everything below it, since its children are not
    // pushed.
    if (!kids || removed_.contains(n)) continue;
    if (n->type != GUMBO_NODE_DOCUMENT && matches(n, sel)) {
      out.push_back(n);
      if (first_only) return;
    }
    for (unsigned i = kids->length; i-- > 0;) todo.push_back(child(*kids, i));
  }
}

// With a scope, the search covers what lies below it and not the scope node itself. Ancestors
// above the scope still count in matching, so "div p" finds a p whose div is outside. The scope
// must be an element or template, as its children are read directly.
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
    // A scoped search collects all matches and keeps the first; the search without a scope stops
    // as soon as it has one.
    auto found = all(sel, scope);
    return found.empty() ? nullptr : found.front();
  }
  collect(output_->document, sel, out, true);
  return out.empty() ? nullptr : out.front();
}

void HtmlDocument::remove_matching(const Selector& sel) {
  // The matches are gathered in full before the first insertion, so the set does not change during
  // the walk that reads it.
  for (const GumboNode* n : all(sel)) removed_.insert(n);
}

// Joins the text nodes below the node with nothing between them, so `<p>a</p><p>b</p>` gives "ab".
// Script and style text is included unless those elements were removed. A document node gives
// nothing, as its children are not entered.
void HtmlDocument::append_text(const GumboNode* node, std::string& out) const {
  std::vector<const GumboNode*> todo{node};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (removed_.contains(n)) continue;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      out += n->v.text.text;
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) todo.push_back(child(kids, i));
  }
}

std::string HtmlDocument::text_content(const GumboNode* node) const {
  std::string out;
  append_text(node, out);
  return out;
}

void HtmlDocument::append_formatted(const GumboNode* node, std::string& out, bool pre) const {
  // An element is put on the stack twice, once to enter it and once to leave it, because its line
  // breaks belong on both sides of its content.
  struct Step {
    const GumboNode* node;
    bool pre;
    bool leaving;
  };
  std::vector<Step> todo{{node, pre, false}};
  while (!todo.empty()) {
    Step step = todo.back();
    todo.pop_back();
    const GumboNode* n = step.node;
    if (step.leaving) {
      GumboTag tag = n->v.element.tag;
      // Breaks are added without regard to those already there, so two neighbouring paragraphs are
      // four newlines apart. Table cells get a space, which keeps "a" and "b" in one row from
      // joining.
      if (is_block(n)) out += "\n\n";
      else if (ends_line(tag)) out += "\n";
      else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) out += " ";
      continue;
    }
    if (removed_.contains(n)) continue;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      if (step.pre) out += n->v.text.text;
      else append_collapsed(n->v.text.text, out);
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    if (is_block(n)) out += "\n\n";
    // Whitespace is kept for everything inside a pre, at any depth, because children inherit the
    // flag.
    bool inner_pre = step.pre || n->v.element.tag == GUMBO_TAG_PRE;
    // Pushed before the children, so it is popped after all of them.
    todo.push_back({n, step.pre, true});
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) todo.push_back({child(kids, i), inner_pre, false});
  }
}

// Starts with whitespace collapsed, even if the node given lies inside a pre; a pre at or below
// the node turns it off.
std::string HtmlDocument::formatted_text(const GumboNode* node) const {
  std::string out;
  append_formatted(node, out, false);
  return out;
}

}  // namespace velquin::agent_tools
