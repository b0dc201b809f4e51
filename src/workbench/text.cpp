/*
 * Checks, repairs and splits text that may not be valid UTF-8, for the rest of the workbench. The
 * UTF-8 walkers step through the bytes with one index: valid_at gives the length of a whole
 * sequence, and where it gives 0, maximal_subpart tells how far the broken one reaches. No
 * function keeps state between calls, and the views from split_lines point into the caller's text,
 * which must outlive them.
 */
#include <charconv>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "workbench/internal.h"

namespace velquin::workbench::detail {

namespace {

// Length of the valid sequence at `i`, or 0; `cp` receives its scalar value.
std::size_t valid_at(std::string_view s, std::size_t i, char32_t& cp) { return utf8_decode(s, i, cp); }

// Length of the maximal subpart of an ill-formed sequence at `i` (at least 1).
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked, so `i` must be below s.size().
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t need;
  // Bounds for the first continuation byte only. The narrowed values shut out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC) need = 2;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF) need = 2;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else return 1;
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[i + n]);
    // For E2 82 41, 82 is accepted and 41 stops the loop, so n is 2.
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (std::size_t n = valid_at(s, i, cp)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // U+FFFD, once per maximal subpart: E2 82 41 becomes one U+FFFD and then "A".
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(s, i);
    }
  }
  return out;
}

// Holds back a sequence that is merely cut off by the end of the input: "a" followed by E2 82
// gives 1.
std::size_t sendable_prefix(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (std::size_t n = valid_at(s, i, cp)) {
      i += n;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::size_t sub = maximal_subpart(s, i);
    bool cut_off = b >= 0xC2 && b <= 0xF4 && i + sub == s.size() && sub < need;
    return cut_off ? i : s.size();
  }
  return s.size();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = valid_at(s, i, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Backs up over continuation bytes so the cut never splits a character: C3 A9 with limit 1 gives
// 0.
std::size_t utf8_floor(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  std::size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_blank_unicode(std::string_view s) { return trim_unicode(s).empty(); }

// A final newline adds no empty line, and "\r" is dropped only before "\n": "a\r\n\nb" gives "a",
// "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // Counts an unterminated last line, which keeps the total equal to the size of split_lines.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

bool looks_binary_bytes(std::string_view bytes) { return bytes.substr(0, 8000).find('\0') != std::string_view::npos; }

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // std::from_chars takes no plus sign itself.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit: "12a" and an overflowing number both give nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string path_text(const fs::path& p) { return decode_lossy(p.native()); }


}  // namespace velquin::workbench::detail

namespace velquin::workbench {
bool looks_binary(std::string_view bytes) { return detail::looks_binary_bytes(bytes); }
}  // namespace velquin::workbench
