/*
 * Checks that JSON nested deeper than 256 levels is refused with an error of its own, and that
 * brackets inside strings do not count. Each text goes through check_json_depth() alone and
 * through parse_json(), and both must agree.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace velquin {
namespace {

// Depth counts copies of open, not brackets: with "[{\"k\":" each copy adds two levels, so 5000
// copies nest 10000 deep.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonDepth, RefusesNestingPastTheLimitBeforeParsing) {
  std::string in_string = "\"" + std::string(10000, '[') + "\"";
  // Were the escaped quote taken as the end of the string, the 5000 braces after it would count as
  // nesting.
  std::string escaped_quote = "[\"\\\"" + std::string(5000, '{') + "\"]";
  // The siblings case opens 401 brackets but is only 1 + 200 = 201 deep.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nested(256), true},
      {"arrays past it", nested(257), false},
      {"objects past it", nested(257, "{\"a\":", "}"), false},
      {"mixed, far past it", nested(5000, "[{\"k\":", "}]"), false},
      {"brackets inside a string", in_string, true},
      {"an escaped quote does not end the string", escaped_quote, true},
      {"an odd run of backslashes keeps the quote in the string", "[\"\\\\\\\"" + std::string(5000, '[') + "\"]", true},
      {"an escaped backslash before the quote ends the string", "[\"a\\\\\"," + nested(257) + "]", false},
      {"siblings do not add up", "[" + std::string(300 * 3, ' ') + nested(200) + "," + nested(200) + "]", true},
      {"ten thousand deep", nested(10000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_json_depth(c.text).has_value(), c.ok);
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(parsed.error().message.starts_with("JSON nested deeper than 256 levels")) << parsed.error().message;
    }
  }
}

// With a count that went negative, 300 stray brackets before 257 levels would peak at -43 and
// pass.
TEST(JsonDepth, BrokenTextStillGetsTheParsersError) {
  auto parsed = parse_json("[[1,2]");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("parse error"), std::string::npos) << parsed.error().message;
  // Stray closing brackets never make the count go below zero and hide depth after them.
  EXPECT_FALSE(check_json_depth(std::string(300, ']') + nested(257)));
}

}  // namespace
}  // namespace velquin
