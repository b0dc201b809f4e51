// A parsed HTML document (gumbo) with the few CSS selector forms the reader uses: type, #id,
// .class, [attr] and [attr='value'] compounds, descendant chains and comma lists.
#pragma once

#include <gumbo.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::agent_tools {

struct Selector {
  struct Attribute {
    std::string name;
    std::optional<std::string> value;
  };
  struct Compound {
    std::string tag;
    std::string id;
    std::vector<std::string> classes;
    std::vector<Attribute> attributes;
  };
  // Each alternative is a descendant chain, outermost first.
  std::vector<std::vector<Compound>> alternatives;

  static Selector parse(std::string_view text);
};

// Deeper markup is cut before the tag that would pass this (browsers stop nesting near it too).
inline constexpr std::size_t kMaxHtmlDepth = 512;

class HtmlDocument {
 public:
  // Parses at most the part of `html` that nests no deeper than kMaxHtmlDepth.
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const GumboNode* root() const { return output_->root; }
  bool matches(const GumboNode* node, const Selector& sel) const;
  // Elements in document order under `scope` (the whole document when null), removed ones skipped.
  std::vector<const GumboNode*> all(const Selector& sel, const GumboNode* scope = nullptr) const;
  const GumboNode* first(const Selector& sel, const GumboNode* scope = nullptr) const;
  // Removes every match with its content from what later queries and texts see.
  void remove_matching(const Selector& sel);

  std::string text_content(const GumboNode* node) const;
  // Text with block elements set apart by blank lines and line-breaking elements ending a line.
  std::string formatted_text(const GumboNode* node) const;

  static std::optional<std::string> attribute(const GumboNode* node, std::string_view name);

 private:
  void collect(const GumboNode* node, const Selector& sel, std::vector<const GumboNode*>& out, bool first_only) const;
  void append_text(const GumboNode* node, std::string& out) const;
  void append_formatted(const GumboNode* node, std::string& out, bool pre) const;
  GumboOutput* output_;
  std::set<const GumboNode*> removed_;
};

}  // namespace velquin::agent_tools
