/*
 * Normalizes server addresses, decides which ones may be contacted, and reads Bearer challenges
 * and error bodies. For a challenge, find_scheme locates the scheme word and ParamReader walks on
 * from there through the original text. A malformed challenge ends the parameter list early, and
 * an unreadable error body falls back to a default text.
 */
#include "mcp_oauth/mcp_oauth.h"

namespace velquin::mcp_oauth {

namespace {

std::string bad_address(std::string_view url) { return fmt::format("MCP OAuth: неверный адрес {}", url); }

// One character of UTF-8 text; an invalid byte stands for itself.
struct Char {
  char32_t cp;
  std::size_t size;
};

// The size is at least 1 even for an invalid byte, so loops that advance by it make progress. `i`
// has to be inside the text.
Char char_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t n = utf8_decode(s, i, cp);
  if (n == 0) return {static_cast<unsigned char>(s[i]), 1};
  return {cp, n};
}

// The character that ends just before byte `i`.
Char char_before(std::string_view s, std::size_t i) {
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Char c = char_at(s, start);
  // The character found must end exactly at `i`; otherwise the byte before `i` is a stray one and
  // stands alone.
  if (start + c.size != i) return {static_cast<unsigned char>(s[i - 1]), 1};
  return c;
}

bool separates(char32_t c) { return c == ',' || is_unicode_space(c); }

// Gives the offset just past the word: "Basic realm=x, Bearer error=y" gives 21, while xbearer and
// bearertoken are passed over. Lowercasing ASCII keeps byte offsets, so the result fits the
// original text.
std::optional<std::size_t> find_scheme(std::string_view value) {
  std::string lower = to_lower_ascii(value);
  for (std::size_t at = lower.find("bearer"); at != std::string::npos; at = lower.find("bearer", at + 1)) {
    bool starts = at == 0 || separates(char_before(lower, at).cp);
    std::size_t end = at + 6;
    bool ends = end == lower.size() || separates(char_at(lower, end).cp);
    if (starts && ends) return end;
  }
  return std::nullopt;
}

class ParamReader {
 public:
  ParamReader(std::string_view text, std::size_t at) : s_(text), i_(at) {}

  ChallengeParams read() {
    ChallengeParams params;
    while (true) {
      skip([](char32_t c) { return separates(c); });
      if (done()) break;
      std::string name = to_lower_ascii(take_until([](char32_t c) { return c == '=' || separates(c); }));
      skip([](char32_t c) { return is_unicode_space(c); });
      // A name without = ends the list, which is also how a following scheme stops it: in "a=1,
      // Basic realm=x" reading ends after Basic.
      if (done() || peek().cp != '=') break;
      ++i_;
      skip([](char32_t c) { return is_unicode_space(c); });
      std::string value = !done() && peek().cp == '"' ? quoted() : take_until(separates);
      // A repeated name keeps its last value.
      params[name] = std::move(value);
    }
    return params;
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  Char peek() const { return char_at(s_, i_); }

  template <class Pred>
  void skip(Pred pred) {
    while (!done() && pred(peek().cp)) i_ += peek().size;
  }

  template <class Pred>
  std::string take_until(Pred stop) {
    std::size_t from = i_;
    while (!done() && !stop(peek().cp)) i_ += peek().size;
    return std::string(s_.substr(from, i_ - from));
  }

  // A quoted string; a backslash keeps the next character whatever it is, and a missing closing
  // quote runs the value to the end.
  std::string quoted() {
    ++i_;
    std::string out;
    while (!done()) {
      Char c = peek();
      if (c.cp == '"') {
        ++i_;
        break;
      }
      if (c.cp == '\\') {
        ++i_;
        if (done()) {
          out += '\\';
          break;
        }
        c = peek();
      }
      out.append(s_.substr(i_, c.size));
      i_ += c.size;
    }
    return out;
  }

  std::string_view s_;
  std::size_t i_;
};

}  // namespace

// Record keys are built from this text, so addresses ending in /mcp/#x and /mcp on one host lead
// to the same sign-in. Changing the result would leave stored records unfound.
Result<std::string> mcp_oauth_normalize_server_url(std::string_view url) {
  auto parsed = url::parse(trim_unicode(url));
  if (!parsed) return fail(bad_address(url));
  parsed->fragment.reset();
  std::string text = parsed->href();
  while (text.ends_with('/')) text.pop_back();
  return text;
}

Result<url::Url> mcp_oauth_check_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return fail(bad_address(url));
  const std::string host = parsed->host.value_or("");
  // Plain HTTP passes just for these exact host names; other loopback addresses need HTTPS.
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (parsed->scheme == "https" || (parsed->scheme == "http" && loopback)) return std::move(*parsed);
  return fail(fmt::format("MCP OAuth: адрес {} не использует HTTPS", url));
}

// A bare Bearer gives an empty set of parameters, which differs from nullopt for no Bearer at all.
std::optional<ChallengeParams> parse_www_authenticate_bearer(std::string_view value) {
  auto at = find_scheme(value);
  if (!at) return std::nullopt;
  return ParamReader(value, *at).read();
}

// The error code comes first, and renewal_refused matches on it. Error invalid_grant with
// description expired gives "invalid_grant: expired"; a 502 with an HTML body gives "http_error:
// HTTP 502".
std::string mcp_oauth_error_text(int status, std::string_view body) {
  auto parsed = parse_json(body);
  Json doc = parsed && parsed->is_object() ? std::move(*parsed) : Json(nullptr);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return fmt::format("{}: {}", text("error").value_or("http_error"),
                     text("error_description").value_or(fmt::format("HTTP {}", status)));
}

std::string url_origin(const url::Url& u) { return u.origin(); }

}  // namespace velquin::mcp_oauth
