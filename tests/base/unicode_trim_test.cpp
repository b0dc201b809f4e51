/*
 * Compares is_unicode_space() with ICU over the whole code range, then runs two trimming functions
 * on UTF-8 text. Each case gives one input and the result of both: trim_unicode() strips both
 * ends, trim_unicode_end() only the tail.
 */
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include "base/base.h"

namespace velquin {
namespace {

// The table of spaces must stay the White_Space property as the Unicode library knows it.
TEST(UnicodeSpace, IsTheWhiteSpacePropertyForEveryCodePoint) {
  // ADD_FAILURE does not end the loop, so one run lists every code point that differs. The range
  // takes in the surrogates too.
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (is_unicode_space(c) != static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
  EXPECT_FALSE(is_unicode_space(0x200B));  // zero width space is not white space
  EXPECT_FALSE(is_unicode_space(0xFEFF));
  // Decoders commonly give U+FFFD for broken bytes; if it were a space, trimming could eat invalid
  // input.
  EXPECT_FALSE(is_unicode_space(0xFFFD));
}

TEST(UnicodeTrim, TrimsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string both;
    std::string end;
  } cases[] = {
      {"empty", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"only spaces", " \t\n\u3000\u2028", "", ""},
      {"ideographic and separators", "\u3000 x y\u2029\u0085", "x y", "\u3000 x y"},
      {"no-break and thin spaces", "\u00a0\u3000 a b\u2009\t", "a b", "\u00a0\u3000 a b"},
      {"inner space kept", "  a \u2003 b  ", "a \u2003 b", "  a \u2003 b"},
      {"narrow no-break, medium math, ogham", "\u202f\u205f\u1680x\u1680\u205f\u202f", "x", "\u202f\u205f\u1680x"},
      {"vertical tab, form feed, CR", "\v\f\rx\r\f\v", "x", "\v\f\rx"},
      {"zero width space is text", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"byte order mark is text", "\ufeffx ", "\ufeffx", "\ufeffx"},
      {"Cyrillic", " Привет, мир\u00a0", "Привет, мир", " Привет, мир"},
      // Invalid bytes are kept as they are and end the white space.
      {"invalid lead byte first", "\xff x ", "\xff x", "\xff x"},
      {"invalid byte last", " x \xff", "x \xff", " x \xff"},
      {"stray continuation byte last", " x\x80 ", "x\x80", " x\x80"},
      {"cut-off sequence before a space", " \xe3\x80 ", "\xe3\x80", " \xe3\x80"},
      {"cut-off ideographic space alone", "\xe3\x80", "\xe3\x80", "\xe3\x80"},
      {"overlong space is not a space", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"invalid byte before a real space", "a\xf0\u3000", "a\xf0", "a\xf0"},
      {"surrogate half is not a space", " \xed\xa0\x80 ", "\xed\xa0\x80", " \xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode(c.in), c.both);
    EXPECT_EQ(trim_unicode_end(c.in), c.end);
  }
}

}  // namespace
}  // namespace velquin
