/*
 * Turns the JSON of a chat message into plain text and cuts plain text into pieces for the index.
 * extract_chat_text runs three steps in a fixed order: raw_text gathers the strings, remove_blocks
 * drops tagged blocks, and normalize_text_lines tidies white space, which also takes care of the
 * blanks that remove_blocks leaves behind. split_memory_text stands apart from that path and uses
 * find_break to choose where a long text is cut.
 */
#include "memory_store/memory_store.h"
#include "memory_store/unicode_text.h"

namespace velquin::memory_store {

namespace {

// Both limits count decoded characters, not bytes. Before trimming, a piece that is not the last
// has 401 to 1200 of them.
constexpr std::size_t kPieceLimit = 1200;
constexpr std::size_t kLeastCut = 400;

std::string raw_text(const Json& source) {
  if (source.is_string()) return source.get<std::string>();
  if (!source.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : source) {
    const Json* text = nullptr;
    if (part.is_string()) text = &part;
    else if (part.is_object())
      if (auto it = part.find("text"); it != part.end() && it->is_string()) text = &*it;
    if (!text) continue;
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// The tag name after the "<" at `open`: up to white space or ">", or the end.
std::string tag_name(std::string_view rest, std::size_t open) {
  auto chars = text::decode(rest.substr(open + 1));
  std::u32string name;
  for (char32_t c : chars) {
    if (c == U'>' || is_unicode_space(c)) break;
    name.push_back(c);
  }
  return text::encode(name);
}

// Text around a block is kept and the block becomes one blank, so "a<think>b</think>c" gives "a
// c".
std::string remove_blocks(std::string_view rest) {
  std::string out;
  while (true) {
    auto think = rest.find("<think>");
    auto markup = rest.find("<velquin-");
    if (think == std::string_view::npos && markup == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    // npos is the largest size_t, so min picks the tag that was found when the other is absent.
    std::size_t open = std::min(think, markup);
    out.append(rest.substr(0, open));
    // Attributes are not part of the name: "<velquin-x a=1>" is closed by "</velquin-x>".
    std::string closing = "</" + tag_name(rest, open) + ">";
    auto close = rest.find(closing, open);
    // A block that is never closed takes the rest of the text with it.
    if (close == std::string_view::npos) return out;
    out += ' ';
    rest = rest.substr(close + closing.size());
  }
}

// Words of one line joined by single blanks.
std::string squeeze_words(std::string_view line) {
  std::string out;
  std::string word;
  for (char32_t c : text::decode(line)) {
    if (is_unicode_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
      continue;
    }
    text::append(word, c);
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

struct Break {
  std::size_t cut = 0;
  bool found = false;
};

// Returns a length counted from start, not an index. Each loop runs backwards to find the last
// break of its kind, and a blank line wins over a line break, which wins over a sentence end. With
// start 0, a full stop at 800 and a blank at 801 give a cut of 801, so the stop stays in this
// piece.
Break find_break(const std::u32string& c, std::size_t start, std::size_t end) {
  for (std::size_t j = end - 1; j > start; --j)
    if (c[j - 1] == U'\n' && c[j] == U'\n') return {j - 1 - start + 1, true};
  for (std::size_t j = end; j-- > start;)
    if (c[j] == U'\n') return {j - start + 1, true};
  for (std::size_t j = end - 1; j > start; --j)
    if (c[j - 1] == U'.' && c[j] == U' ') return {j - 1 - start + 1, true};
  return {};
}

}  // namespace

std::string extract_chat_text(const Json& message) {
  if (!message.is_object()) return {};
  const Json* source = nullptr;
  // An apiContent key wins even when it holds no usable text; content is then not looked at.
  if (auto it = message.find("apiContent"); it != message.end()) source = &*it;
  else if (auto c = message.find("content"); c != message.end()) source = &*c;
  if (!source) return {};
  return normalize_text_lines(remove_blocks(raw_text(*source)));
}

std::string normalize_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string words = squeeze_words(line);
    // A run of blank lines shrinks to one, and blank lines before the first words are dropped.
    if (!words.empty()) lines.push_back(std::move(words));
    else if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return trim_unicode(out);
}

std::vector<std::string> split_memory_text(std::string_view text) {
  auto c = text::decode(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < c.size()) {
    std::size_t end = c.size();
    if (c.size() - start > kPieceLimit) {
      Break b = find_break(c, start, start + kPieceLimit);
      // A break too near the start would make a tiny piece, so the full limit is used instead:
      // 3000 characters without a break give 1200, 1200 and 600.
      end = start + (b.found && b.cut > kLeastCut ? b.cut : kPieceLimit);
    }
    std::string piece = trim_unicode(text::encode(std::u32string_view(c).substr(start, end - start)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = end;
  }
  return pieces;
}

}  // namespace velquin::memory_store
