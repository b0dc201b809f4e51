/*
 * Checks a JSON parse that refuses an object naming the same key twice, nested objects included.
 * Accepted text must give the same value as Json::parse, and text that parse_json() refuses must
 * bring the same message from both parsers.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace velquin {
namespace {

TEST(JsonUniqueKeys, RefusesAKeyNamedTwiceInOneObject) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"distinct keys", R"({"token":"t","protocol":"email"})", ""},
      {"an array form", R"(["t","email"])", ""},
      {"top-level repeat", R"({"token":"a","protocol":"email","token":"b"})", "duplicate key `token`"},
      {"repeat in a nested object", R"({"models":[{"id":"a","id":"b"}]})", "duplicate key `id`"},
      {"repeat deep inside", R"({"a":{"b":{"c":1,"c":2}}})", "duplicate key `c`"},
      {"same key in sibling objects", R"([{"id":1},{"id":2}])", ""},
      {"same key at two depths", R"({"id":{"id":{"id":1}}})", ""},
      {"outer key after an inner object", R"({"a":{"b":1},"b":2})", ""},
      {"repeat after an inner object closes", R"({"a":{"x":1},"a":2})", "duplicate key `a`"},
      {"escaped spelling of the same key", R"({"a":1,"\u0061":2})", "duplicate key `a`"},
      {"empty key twice", R"({"":1,"":2})", "duplicate key ``"},
      {"a scalar", "42", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_unique_keys(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, Json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(JsonUniqueKeys, RefusesWhatParseJsonRefuses) {
  // The third text is balanced, so its 300 levels, past the limit of 256, are the only thing wrong
  // with it.
  for (std::string text : {std::string("{\"a\":"), std::string("[1,]"), std::string(300, '[') + std::string(300, ']')}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto plain = parse_json(text);
    auto unique = parse_json_unique_keys(text);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(unique);
    EXPECT_EQ(unique.error().message, plain.error().message);
  }
}

}  // namespace
}  // namespace velquin
