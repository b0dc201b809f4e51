/*
 * Trims, lower-cases, cuts and repairs text, and parses and prints JSON. The UTF-8 walks rest on
 * utf8_decode, which returns 0 for a malformed sequence; the caller then decides whether to step
 * over one byte, stop or refuse. Both JSON parsers scan the nesting depth before parsing, and hand
 * a parser exception back as a failed result.
 */
#include "base/base.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velquin {

std::string trim(std::string_view s) {
  // std::isspace is undefined for negative values, so bytes above 0x7F must arrive as unsigned
  // char.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      // A malformed byte is not a space; stepping one byte lets decoding pick up again at the next
      // valid sequence.
      ++i;
      continue;
    }
    if (is_unicode_space(cp)) return true;
    i += n;
  }
  return false;
}

namespace {

// Byte length of the white space at the start of `s`.
std::size_t leading_unicode_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(s, i, cp);
    // A malformed byte ends the run too, so trimming never removes broken bytes.
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return i;
}

// Byte length of the white space at the end of `s`: each step back takes the sequence that starts
// at the nearest byte that is not a continuation byte, and only when it decodes to its end.
std::size_t trailing_unicode_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    // For "a\xC2\xA0" end is 3 and start steps back to 1; U+00A0 decodes with length 2, equal to 3
    // - 1, so both bytes go. A stray continuation byte fails the length test and stays.
    if (utf8_decode(s, start, cp) != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string trim_unicode_end(std::string_view s) {
  return std::string(s.substr(0, s.size() - trailing_unicode_space(s)));
}

std::string trim_unicode(std::string_view s) {
  s.remove_prefix(leading_unicode_space(s));
  return trim_unicode_end(s);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns the sequence's length, 1 to 4, or 0 when it is malformed or cut off. The caller must
// keep i below s.size(), and must not use cp after a 0: it may be unset or half built.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms are refused, so each character has one accepted encoding: C0 AF would give
  // 0x2F, which is below 0x80 and belongs in one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  // Surrogate halves and values past the end of Unicode are not characters, even when their bits
  // are well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  char32_t cp;
  return utf8_decode(s, i, cp);
}
}  // namespace

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    // A malformed byte counts as one character, the same rule as in utf8_prefix, so lengths and
    // cuts agree.
    std::size_t n = utf8_seq_len(s, i);
    i += n ? n : 1;
  }
  return count;
}

// The limit counts code points, not bytes, and a sequence is never split: "héllo" with limit 2
// gives "hé", 3 bytes. A limit past the end returns the whole text.
std::string utf8_prefix(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < limit; ++count) {
    std::size_t n = utf8_seq_len(s, i);
    i += n ? n : 1;
  }
  return std::string(s.substr(0, i));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq_len(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Each undecodable byte gets its own U+FFFD, so a cut-off E2 82 becomes two of them and the
      // result can be longer than the reserved size.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

namespace {

// Where the string whose text starts at `from` ends (at its closing quote), or the text's size.
// memchr finds each quote, and one after an odd run of backslashes is part of the text: long
// texts (a chat's messages) are passed at memchr's speed.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const void* q = std::memchr(text.data() + at, '"', text.size() - at);
    if (!q) return text.size();
    at = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    std::size_t slashes = 0;
    while (at - slashes > from && text[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
  return text.size();
}

}  // namespace

// Counts open brackets only; mismatched or surplus closing ones are left for the parser to report.
Status check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Lands on the closing quote and the loop steps past it, so brackets inside strings do not
      // count. An unclosed string ends the scan.
      i = string_end(text, i + 1);
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        return fail(fmt::format("JSON nested deeper than {} levels (at byte {})", kMaxJsonDepth, i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

Result<Json> parse_json(std::string_view text) {
  VQ_TRY_STATUS(check_json_depth(text));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parse_json_unique_keys(std::string_view text) {
  VQ_TRY_STATUS(check_json_depth(text));
  // One list per open object, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
  std::vector<std::vector<std::string>> open_objects;  // the keys met in each object being read
  std::optional<std::string> repeated;
  auto watch = [&](int, Json::parse_event_t event, Json& value) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end && !open_objects.empty()) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && !repeated) {
      auto& keys = open_objects.back();
      const auto& key = value.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) repeated = key;
      else keys.push_back(key);
    }
    // True keeps every value. A repeat is only noted here and reported after the parse, so a
    // syntax error anywhere in the text takes precedence.
    return true;
  };
  try {
    Json doc = Json::parse(text, watch);
    if (repeated) return fail(fmt::format("duplicate key `{}`", *repeated));
    return doc;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The result points into `doc` and lives no longer than it does. An empty path gives `doc` itself;
// a missing key or a step into anything but an object, arrays included, gives null.
const Json* json_at(const Json& doc, std::initializer_list<const char*> path) {
  const Json* cur = &doc;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string dump_json(const Json& j) {
  // -1 keeps the output on one line. With `replace`, invalid UTF-8 in a string becomes U+FFFD; the
  // default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace velquin
