/*
 * Parses URL text into a normalised Url, resolves references against a base, writes URLs back and
 * handles form-encoded queries. Text passes through clean_input into a Parser, which moves one
 * cursor over scheme, authority, path, query and fragment and stores each part in its final form.
 * Hosts branch off through parse_host to the IPv6, IDNA or IPv4 code. A relative reference is
 * first rebuilt as absolute text and then takes the same way, so the parser must accept its own
 * output without changing it.
 */
#include "url/url.h"

#include <unicode/uidna.h>

#include <array>

namespace velquin::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The part of a URL being written, which decides the printable characters escaped there. Path
// holds '?' and '#', for example, since either would end the path when the text is read again.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Controls, DEL and bytes from 0x80 up are escaped in every set, so UTF-8 goes byte by byte: "é"
  // becomes "%C3%A9". No set contains '%', so existing escapes pass through and encoding twice
  // equals encoding once.
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return any(" \"<>`");
    case Set::Query: return any(" \"#<>");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?`{}");
    case Set::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void encode_into(std::string& out, char c, Set set) {
  auto b = static_cast<unsigned char>(c);
  if (in_set(b, set)) out += fmt::format("%{:02X}", b);
  else out += c;
}

std::string encode(std::string_view s, Set set) {
  std::string out;
  for (char c : s) encode_into(out, c, set);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Escaped spellings count as dots too, so "%2E" cannot keep a dot segment in a path.
bool single_dot(std::string_view s) { return s == "." || to_lower_ascii(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = to_lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---- hosts

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while there is none. A second "::" is refused
  // because the size of each gap would be ambiguous.
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto bad = [] { return fail("invalid URL: invalid IPv6 address"); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    // The gap itself takes one piece: for "::1" both piece and compress become 1, and the value
    // waits in a[1] for the final shift.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (c(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    // A dot means the digits just read as hex begin an IPv4 tail, so the cursor goes back and they
    // are read again as decimal. The tail fills two pieces, hence at most six before it.
    if (c(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(c(p))) return bad();
        while (is_digit(c(p))) {
          int n = c(p) - '0';
          // -1 means no digit yet. A part that is already 0 takes no more digits, so "0" passes
          // and "01" does not.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return bad();
          else v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        // Two decimal parts share one 16-bit piece: for 1.2 it becomes 1, then 1 * 256 + 2 =
        // 0x0102.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after the gap to the end. "1::2" arrives with a[0] = 1, a[2] = 2, compress 2
  // and piece 3, so one swap exchanges a[7] and a[2], and zeros fill the middle.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly greater keeps the earliest of equally long runs; starting best_len at 1 leaves a
    // lone zero written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // An earlier piece has already written its own colon, so one more completes the "::". For 1,
      // six zeros and 2 the output grows as "1:", "1::", "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

// One IPv4 part: decimal, 0x hex or 0 octal; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is above 2^32, the largest limit parse_ipv4 sets, so a capped number is still
    // refused there.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // stays too large without overflowing
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end to store the last part, so even an empty string gives one part and
  // back() is valid for the callers.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  auto bad = [] { return fail("invalid URL: invalid IPv4 address"); };
  if (parts.size() > 4) return bad();
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return bad();
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return bad();
  // The last part covers all the bytes the others leave, so its limit is 256^(5 - n) for n parts:
  // 256 for four, 2^32 for one.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return bad();
  // For "127.1" this starts at 1 and gains 127 * 256^3, which prints as 127.0.0.1.
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    std::uint64_t mul = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) mul *= 256;
    v += nums[i] * mul;
  }
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Stricter than forbidden_host because it sees decoded text: a '%' still there was malformed or
// escaped twice, as in "%2541".
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// Plain ASCII names skip ICU. Only lower-case "xn--" is recognised, so the domain must be
// lower-cased before.
bool needs_idna(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return domain.starts_with("xn--") || domain.find(".xn--") != std::string_view::npos;
}

constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS #46 with the URL standard's choices: nontransitional, bidi and joiner checks on, hyphen
// and DNS length checks off.
const UIDNA* uts46() {
  // Opened once, on first use, and never closed. It is null when opening failed, which
  // domain_to_ascii checks before any conversion.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &err);
  }();
  return idna;
}

struct AsciiDomain {
  std::string text;
  uint32_t errors = 0;
};

std::optional<AsciiDomain> icu_to_ascii(std::string_view domain) {
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  // A failed call, which includes a result too long for the buffer, gives nullopt; problems with
  // the name itself come back as bits in errors.
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return AsciiDomain{std::move(out), info.errors & ~kIgnoredIdnaErrors};
}

// ICU applies the bidi rule to every label of a domain that has a right-to-left label, so a plain
// "1" beside an Arabic label fails; browsers hold only the right-to-left labels to it. Each label
// is checked alone, where only a right-to-left one is held to the rule.
bool only_ltr_labels_break_bidi(std::string_view ascii) {
  std::size_t start = 0;
  while (start <= ascii.size()) {
    std::size_t stop = std::min(ascii.find('.', start), ascii.size());
    std::string_view label = ascii.substr(start, stop - start);
    // Labels without this prefix are plain ASCII here and cannot hold right-to-left letters.
    if (label.starts_with("xn--")) {
      auto alone = icu_to_ascii(label);
      if (!alone || alone->errors != 0) return false;
    }
    start = stop + 1;
  }
  return true;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  if (!uts46()) return fail("invalid URL: international domain names are not available");
  auto ascii = icu_to_ascii(domain);
  // A bidi error is forgiven only when it is the sole error left and no encoded label fails on its
  // own.
  bool ok = ascii && (ascii->errors == 0 ||
                      (ascii->errors == UIDNA_ERROR_BIDI && only_ltr_labels_break_bidi(ascii->text)));
  if (!ok) return fail("invalid URL: invalid international domain name");
  if (ascii->text.empty()) return fail("invalid URL: empty host");
  return std::move(ascii->text);
}

Result<std::string> parse_host(std::string_view in, bool special) {
  if (in.starts_with("[")) {
    if (!in.ends_with("]")) return fail("invalid URL: invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) {
    for (char c : in)
      if (c != '%' && forbidden_host(static_cast<unsigned char>(c))) return fail("invalid URL: invalid host character");
    return encode(in, Set::C0);
  }
  // Decoding comes first so that an escaped name meets the same checks as a plain one: "%6C"
  // becomes "l", and "%2F" is refused as a slash.
  std::string domain = to_lower_ascii(percent_decode(in));
  if (domain.empty()) return fail("invalid URL: empty host");
  for (char c : domain) {
    auto b = static_cast<unsigned char>(c);
    if (forbidden_domain(b)) return fail("invalid URL: invalid domain character");
  }
  if (needs_idna(domain)) {
    domain = VQ_TRY(domain_to_ascii(domain));
    // Checked again because the IDNA mapping can produce forbidden characters, such as '/' from a
    // full-width slash.
    for (char c : domain)
      if (forbidden_domain(static_cast<unsigned char>(c))) return fail("invalid URL: invalid domain character");
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- the parser

class Parser {
 public:
  // Serves a single run: the cursor is not reset, and the result is moved out at the end.
  explicit Parser(std::string in) : s_(std::move(in)) {}

  Result<Url> run() {
    if (s_.empty() || !is_alpha(s_[0])) return fail("invalid URL: relative URL without a base");
    std::size_t colon = 0;
    while (colon < s_.size() && (is_alpha(s_[colon]) || is_digit(s_[colon]) || s_[colon] == '+' || s_[colon] == '-' ||
                                 s_[colon] == '.'))
      ++colon;
    // Any letter-led word before a colon counts as a scheme, so "localhost:80" parses as scheme
    // "localhost" with the opaque path "80".
    if (colon >= s_.size() || s_[colon] != ':') return fail("invalid URL: relative URL without a base");
    u_.scheme = to_lower_ascii(std::string_view(s_).substr(0, colon));
    p_ = colon + 1;
    if (u_.scheme == "file") return file();
    if (u_.special()) {
      while (p_ < s_.size() && (s_[p_] == '/' || s_[p_] == '\\')) ++p_;
      VQ_TRY_STATUS(authority());
      return path_start();
    }
    if (rest().starts_with("//")) {
      p_ += 2;
      VQ_TRY_STATUS(authority());
      return path_start();
    }
    if (rest().starts_with("/")) return path_start();
    return opaque_path();
  }

 private:
  std::string_view rest() const { return std::string_view(s_).substr(p_); }
  bool special() const { return u_.special(); }
  bool path_end(char c) const { return c == '/' || (special() && c == '\\') || c == '?' || c == '#'; }

  Status authority() {
    std::size_t end = p_;
    while (end < s_.size() && !path_end(s_[end])) ++end;
    std::string_view auth = std::string_view(s_).substr(p_, end - p_);
    p_ = end;
    // The last '@' ends the credentials and earlier ones are escaped into them: "a@b@h" has the
    // user name "a%40b" and the host "h".
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auto colon = info.find(':');
      u_.username = encode(info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) u_.password = encode(info.substr(colon + 1), Set::Userinfo);
      auth = auth.substr(at + 1);
      if (auth.empty()) return fail("invalid URL: credentials without a host");
    }
    // The port colon is the last one outside brackets.
    std::size_t port_colon = std::string_view::npos;
    bool bracket = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') bracket = true;
      else if (auth[i] == ']') bracket = false;
      else if (auth[i] == ':' && !bracket) {
        // Stops at the first colon outside brackets: "[::1]:80" splits at index 5, and "h:1:2"
        // leaves "1:2" as the port, which fails the digit check.
        port_colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, port_colon);
    if (host_text.empty()) {
      if (special()) return fail("invalid URL: empty host");
      if (port_colon != std::string_view::npos || !u_.username.empty() || !u_.password.empty())
        return fail("invalid URL: empty host");
      u_.host = "";
      return {};
    }
    u_.host = VQ_TRY(parse_host(host_text, special()));
    if (port_colon != std::string_view::npos) {
      std::string_view port = auth.substr(port_colon + 1);
      if (!port.empty()) {
        std::uint64_t v = 0;
        for (char c : port) {
          if (!is_digit(c)) return fail("invalid URL: invalid port");
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
          // Tested after each digit, so v cannot overflow however long the port text is.
          if (v > 65535) return fail("invalid URL: port out of range");
        }
        if (default_port(u_.scheme) != static_cast<std::uint16_t>(v)) u_.port = static_cast<std::uint16_t>(v);
      }
    }
    return {};
  }

  Result<Url> file() {
    u_.host = "";
    if (rest().size() >= 2 && (s_[p_] == '/' || s_[p_] == '\\') && (s_[p_ + 1] == '/' || s_[p_ + 1] == '\\')) {
      p_ += 2;
      std::size_t end = p_;
      while (end < s_.size() && !path_end(s_[end])) ++end;
      std::string_view h = std::string_view(s_).substr(p_, end - p_);
      p_ = end;
      if (!h.empty()) {
        std::string host = VQ_TRY(parse_host(h, true));
        u_.host = host == "localhost" ? "" : host;
      }
    }
    return path_start();
  }

  Result<Url> path_start() {
    std::size_t end = p_;
    while (end < s_.size() && s_[end] != '?' && s_[end] != '#') ++end;
    std::string_view path = std::string_view(s_).substr(p_, end - p_);
    p_ = end;
    if (special() && (path.empty() || (path[0] != '/' && path[0] != '\\'))) path_segments(path);
    else if (!path.empty()) path_segments(path.substr(1));
    return query_and_fragment();
  }

  void path_segments(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      bool sep = i == path.size() || path[i] == '/' || (special() && path[i] == '\\');
      if (!sep) continue;
      std::string_view seg = path.substr(start, i - start);
      bool last = i == path.size();
      if (double_dot(seg)) {
        // At the root there is nothing to remove and ".." is ignored. As the last segment it
        // leaves an empty one that keeps the trailing slash: "a/b/.." gives "/a/".
        if (!u_.segments.empty()) u_.segments.pop_back();
        if (last) u_.segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) u_.segments.emplace_back();
      } else {
        u_.segments.push_back(encode(seg, Set::Path));
      }
      start = i + 1;
    }
  }

  Result<Url> opaque_path() {
    u_.opaque_path = true;
    std::size_t end = p_;
    while (end < s_.size() && s_[end] != '?' && s_[end] != '#') ++end;
    u_.opaque = encode(std::string_view(s_).substr(p_, end - p_), Set::C0);
    p_ = end;
    return query_and_fragment();
  }

  Result<Url> query_and_fragment() {
    // A bare '?' or '#' stores an empty string, not an unset value, so href writes the mark back.
    if (p_ < s_.size() && s_[p_] == '?') {
      std::size_t end = s_.find('#', p_);
      if (end == std::string::npos) end = s_.size();
      u_.query = encode(std::string_view(s_).substr(p_ + 1, end - p_ - 1), special() ? Set::SpecialQuery : Set::Query);
      p_ = end;
    }
    if (p_ < s_.size() && s_[p_] == '#') u_.fragment = encode(std::string_view(s_).substr(p_ + 1), Set::Fragment);
    return std::move(u_);
  }

  std::string s_;
  std::size_t p_ = 0;
  Url u_;
};

// Leading and trailing C0 controls and spaces go, and every tab and line break inside.
std::string clean_input(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  for (char c : in.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    // Without a host, segments "" and "b" would print as "//b" and read back as an authority. The
    // "/." in front is a dot segment that parsing drops again.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL carries the origin of the page that made it, written as its path.
  if (scheme == "blob") {
    auto inner = parse(pathname());
    // Any inner scheme but http and https gives "null", so the recursion goes one level deep at
    // most.
    return inner && (inner->scheme == "http" || inner->scheme == "https") ? inner->origin() : "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme;
    out.append("://").append(host.value_or(""));
    if (port) out.append(":").append(std::to_string(*port));
    return out;
  }
  return "null";
}

Pairs Url::query_pairs() const { return query ? parse_form(*query) : Pairs{}; }

void Url::append_query_pairs(const Pairs& pairs) {
  std::string q = query.value_or("");
  for (const auto& [k, v] : pairs) {
    // The existing query is kept as it is and only the new pairs are encoded: "a=1" plus b with "x
    // y" gives "a=1&b=x+y".
    if (!q.empty()) q += "&";
    q += form_encode(k) + "=" + form_encode(v);
  }
  query = q;
}

Result<Url> parse(std::string_view input) { return Parser(clean_input(input)).run(); }

namespace {

// Finds the colon that ends a scheme; nullopt marks a relative reference. It has to accept the
// same characters as Parser::run, or the two would disagree on what is absolute.
std::optional<std::size_t> scheme_end(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i < s.size() && s[i] == ':') return i;
  return std::nullopt;
}

std::string authority_of(const Url& u) {
  std::string out = "//";
  if (!u.username.empty() || !u.password.empty()) {
    out += u.username;
    if (!u.password.empty()) out += ":" + u.password;
    out += "@";
  }
  out += u.host.value_or("");
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

// The reference becomes an absolute text in the base's terms, which the parser then normalises.
Result<Url> parse(std::string_view input, const Url& base) {
  std::string ref = clean_input(input);
  bool special = base.special();
  if (auto colon = scheme_end(ref)) {
    std::string scheme = to_lower_ascii(std::string_view(ref).substr(0, *colon));
    std::string_view rest = std::string_view(ref).substr(*colon + 1);
    // "http:/x" against an http base is a path on the base's host; two slashes start an authority.
    bool same_special = scheme == base.scheme && special;
    if (!same_special || (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)))
      return parse(ref);
    ref = std::string(rest);
  }
  std::string prefix = base.scheme + ":";
  if (base.opaque_path) {
    // An opaque path has no directories to resolve against, so only the fragment can be replaced:
    // "mailto:x#a" with "#b" gives "mailto:x#b".
    if (!ref.starts_with("#")) return fail("invalid URL: relative URL with an opaque base");
    Url out = base;
    out.fragment = std::nullopt;
    return parse(out.href() + ref);
  }
  if (base.host) prefix += authority_of(base);
  if (ref.size() >= 2 && is_slash(ref[0], special) && is_slash(ref[1], special)) return parse(base.scheme + ":" + ref);
  // Without a host, a path that begins with "//" would read as one: "/." keeps it a path.
  auto with = [&](const std::string& rest) {
    return parse(!base.host && rest.starts_with("//") ? prefix + "/." + rest : prefix + rest);
  };
  if (!ref.empty() && is_slash(ref[0], special)) return with(ref);
  std::string path = base.pathname();
  std::string query = base.query ? "?" + *base.query : "";
  // The base's fragment is not carried over in any of these cases; its query survives just for an
  // empty reference or a lone fragment.
  if (ref.empty()) return with(path + query);
  if (ref[0] == '?') return with(path + ref);
  if (ref[0] == '#') return with(path + query + ref);
  // What follows the last slash is replaced: "/a/b" with "../c" becomes "/a/../c", which the
  // parser reduces to "/c". A base without a path counts as "/".
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return with(dir + ref);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Malformed or cut-off escapes are copied as they stand, so "100%" and "%zz" come back
    // unchanged. Decoded text can hold any byte, NUL included.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Pairs parse_form(std::string_view text) {
  Pairs out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&') continue;
    std::string_view seq = text.substr(start, i - start);
    start = i + 1;
    if (seq.empty()) continue;
    auto eq = seq.find('=');
    // Only the first '=' separates: "a=b=c" gives "a" and "b=c", and "a" alone has an empty value.
    std::string name(seq.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : std::string(seq.substr(eq + 1));
    // Done before percent-decoding, so that "%2B" still yields a real plus sign.
    for (char& c : name)
      if (c == '+') c = ' ';
    for (char& c : value)
      if (c == '+') c = ' ';
    out.emplace_back(lossy_utf8(percent_decode(name)), lossy_utf8(percent_decode(value)));
  }
  return out;
}

// Encodes a single name or value. Since a space becomes '+', a literal plus has to become "%2B",
// and '&' and '=' are escaped so they cannot split a pair.
std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') out += '+';
    else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out += c;
    else out += fmt::format("%{:02X}", b);
  }
  return out;
}

std::string form_serialize(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least "=", so out is empty only before the first one.
    if (!out.empty()) out += "&";
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

bool https_or_loopback_http(const Url& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && url.host && (*url.host == "127.0.0.1" || *url.host == "localhost");
}

bool https_or_loopback_http(std::string_view address) {
  auto u = parse(address);
  return u && https_or_loopback_http(*u);
}

}  // namespace velquin::url
