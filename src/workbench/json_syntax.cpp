/*
 * Checks the text of a .json file against the JSON grammar and reports the first error with its
 * line and column; no value is built. A recursive-descent reader moves one index forward through
 * the text, and its methods return nothing on success or an error that the callers pass straight
 * up. An error carries the count of bytes read so far, which is turned into a position only at the
 * end. Methods that look at the current byte rely on their caller having ruled out the end of the
 * text.
 */
#include <cmath>

#include "workbench/internal.h"

namespace velquin::workbench {

namespace {

struct SyntaxError {
  std::string message;
  std::size_t consumed;  // bytes read when the reader stopped
};

// A strict reader of one JSON value that only checks; its texts are the ones the report shows.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view s) : s_(s) {}

  // Accepts exactly one value with optional whitespace around it. Errors about a byte not yet
  // consumed use i_ + 1 so that the count includes it; errors at the end of the text use i_.
  std::optional<SyntaxError> run() {
    skip_ws();
    if (eof()) return err("EOF while parsing a value", i_);
    if (auto e = value()) return e;
    skip_ws();
    if (!eof()) return err("trailing characters", i_ + 1);
    return std::nullopt;
  }

 private:
  static SyntaxError err(std::string m, std::size_t consumed) { return {std::move(m), consumed}; }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++i_;
  }

  // Must not be called at the end of the text, since peek does no bounds check. Whitespace has to
  // be skipped beforehand too, or it is reported as an unexpected value.
  std::optional<SyntaxError> value() {
    switch (peek()) {
      case 'n': return ident("null");
      case 't': return ident("true");
      case 'f': return ident("false");
      case '"': ++i_; return string();
      case '[': return list();
      case '{': return object();
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return err("expected value", i_ + 1);
    }
  }

  // The first letter was matched by value, so comparison starts at the second. What follows the
  // word is left to the caller: "nullx" passes here and then fails in run as trailing characters.
  std::optional<SyntaxError> ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (eof()) return err("EOF while parsing a value", i_);
      if (peek() != word[k]) return err("expected ident", i_ + 1);
    }
    return std::nullopt;
  }

  bool digit() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  std::optional<SyntaxError> number() {
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (eof()) return err("EOF while parsing a value", i_);
    if (peek() == '0') {
      ++i_;
      // A leading zero must stand alone: "01" stops here with 2 bytes consumed, while "0.1" and
      // "0e1" go on.
      if (digit()) return err("invalid number", i_ + 1);
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return err("invalid number", i_ + 1);
    }
    if (!eof() && peek() == '.') {
      ++i_;
      if (eof()) return err("EOF while parsing a value", i_);
      if (!digit()) return err("invalid number", i_ + 1);
      while (digit()) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return err("EOF while parsing a value", i_);
      if (!digit()) return err("invalid number", i_ + 1);
      while (digit()) ++i_;
    }
    // The grammar alone would accept 1e999; strtod turns it into infinity, which is refused. A
    // tiny value such as 1e-999 is not infinite and passes.
    double v = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    if (std::isinf(v)) return err("number out of range", i_);
    return std::nullopt;
  }

  // Reads four hex digits of either case, most significant first: "00e9" gives 14 * 16 + 9 = 233.
  // On success i_ stands just past them.
  std::optional<SyntaxError> hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (eof()) return err("EOF while parsing a string", i_);
      char c = peek();
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return err("invalid escape", i_ + 1);
      out = out * 16 + static_cast<unsigned>(d);
    }
    return std::nullopt;
  }

  std::optional<SyntaxError> unicode_escape() {
    unsigned n = 0;
    if (auto e = hex4(n)) return e;
    if (n >= 0xDC00 && n <= 0xDFFF) return err("lone leading surrogate in hex escape", i_);
    if (n < 0xD800 || n > 0xDBFF) return std::nullopt;
    for (char want : {'\\', 'u'}) {
      if (eof()) return err("EOF while parsing a string", i_);
      if (peek() != want) return err("unexpected end of hex escape", i_ + 1);
      ++i_;
    }
    unsigned low = 0;
    if (auto e = hex4(low)) return e;
    if (low < 0xDC00 || low > 0xDFFF) return err("lone leading surrogate in hex escape", i_);
    return std::nullopt;
  }

  // Starts just past the opening quote and consumes the closing one. It serves both values and
  // object keys.
  std::optional<SyntaxError> string() {
    while (true) {
      if (eof()) return err("EOF while parsing a string", i_);
      // Unsigned, so that bytes of 0x80 and above in UTF-8 text do not compare as below 0x20.
      unsigned char c = static_cast<unsigned char>(peek());
      ++i_;
      if (c == '"') return std::nullopt;
      if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c != '\\') continue;
      if (eof()) return err("EOF while parsing a string", i_);
      char e = peek();
      ++i_;
      if (e == 'u') {
        if (auto bad = unicode_escape()) return bad;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return err("invalid escape", i_);
      }
    }
  }

  std::optional<SyntaxError> enter() {
    // Lists and objects share this depth, which bounds the recursion through value: 128 nested
    // levels pass and the 129th is refused.
    if (++depth_ > 128) return err("recursion limit exceeded", i_ + 1);
    ++i_;
    return std::nullopt;
  }

  std::optional<SyntaxError> list() {
    if (auto e = enter()) return e;
    skip_ws();
    if (eof()) return err("EOF while parsing a list", i_);
    if (peek() == ']') return close();
    while (true) {
      if (auto e = value()) return e;
      skip_ws();
      if (eof()) return err("EOF while parsing a list", i_);
      if (peek() == ']') return close();
      if (peek() != ',') return err("expected `,` or `]`", i_ + 1);
      ++i_;
      skip_ws();
      if (eof()) return err("EOF while parsing a value", i_);
      // Caught here because value would otherwise report the bracket as a missing value.
      if (peek() == ']') return err("trailing comma", i_ + 1);
    }
  }

  std::optional<SyntaxError> key() {
    if (eof()) return err("EOF while parsing an object", i_);
    if (peek() != '"') return err("key must be a string", i_ + 1);
    ++i_;
    if (auto e = string()) return e;
    skip_ws();
    if (eof()) return err("EOF while parsing an object", i_);
    if (peek() != ':') return err("expected `:`", i_ + 1);
    ++i_;
    skip_ws();
    if (eof()) return err("EOF while parsing a value", i_);
    return value();
  }

  std::optional<SyntaxError> object() {
    if (auto e = enter()) return e;
    skip_ws();
    if (eof()) return err("EOF while parsing an object", i_);
    if (peek() == '}') return close();
    while (true) {
      if (auto e = key()) return e;
      skip_ws();
      if (eof()) return err("EOF while parsing an object", i_);
      if (peek() == '}') return close();
      if (peek() != ',') return err("expected `,` or `}`", i_ + 1);
      ++i_;
      skip_ws();
      // The end of the text is left to key, which reports it as an unfinished object.
      if (!eof() && peek() == '}') return err("trailing comma", i_ + 1);
    }
  }

  std::optional<SyntaxError> close() {
    ++i_;
    --depth_;
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

std::optional<std::string> extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A dot that starts the name marks a hidden file, so ".json" has no extension, while "a.b.json"
  // gives "json".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

}  // namespace

// Returns nothing for a path without a json extension in any letter case, which differs from a
// report with ok set to false.
std::optional<Json> check_json_syntax(std::string_view path, std::string_view contents) {
  auto ext = extension_of(path);
  if (!ext || !detail::valid_utf8(*ext) || to_lower_ascii(*ext) != "json") return std::nullopt;
  auto error = JsonChecker(contents).run();
  if (!error) return Json{{"kind", "json"}, {"ok", true}};
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < error->consumed && k < contents.size(); ++k)
    if (contents[k] == '\n') ++line, line_start = k + 1;
  // Column counts bytes from 1, not characters. If a second line reads "a" 1, with the colon
  // missing, the 1 is its fifth byte and the column is 5. A raw line break inside a string is
  // itself consumed, so it gives column 0 of the next line.
  std::size_t column = error->consumed - line_start;
  return Json{{"kind", "json"}, {"ok", false}, {"line", line}, {"column", column}, {"message", error->message}};
}

}  // namespace velquin::workbench
