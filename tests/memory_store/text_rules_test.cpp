#include <gtest/gtest.h>

#include "memory_store/memory_store.h"

namespace velquin::memory_store {
namespace {

struct ExtractCase {
  const char* name;
  Json message;
  std::string expected;
};

TEST(MemoryText, ExtractsSearchableTextWithoutBlocks) {
  const ExtractCase cases[] = {
      {"think block", {{"content", "Hello <think>plan</think> world"}}, "Hello world"},
      {"markup block", {{"content", "A<velquin-tool id=1>x</velquin-tool>B"}}, "A B"},
      {"unclosed think", {{"content", "Answer <think>unfinished"}}, "Answer"},
      {"mismatched close", {{"content", "keep <velquin-x>gone</velquin-y> gone too"}}, "keep"},
      {"nested think", {{"content", "a<think>b<think>c</think>d</think>e"}}, "a d</think>e"},
      {"think with attribute", {{"content", "a <think x>b</think> c"}}, "a <think x>b</think> c"},
      {"capital think", {{"content", "a <Think>b</Think>"}}, "a <Think>b</Think>"},
      {"parts", {{"content", Json::array({{{"text", "a"}}, {{"text", ""}}, "b", 5})}}, "a\n\nb"},
      {"apiContent null hides content", {{"apiContent", nullptr}, {"content", "text"}}, ""},
      {"apiContent wins", {{"apiContent", "api"}, {"content", "text"}}, "api"},
      {"not an object", Json::array({"x"}), ""},
      {"no content", {{"role", "user"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_chat_text(c.message), c.expected);
  }
}

TEST(MemoryText, ArrayPartsJoinWithOneLineFeedIncludingEmptyOnes) {
  // The object without "text" is passed over, so only two texts are joined.
  EXPECT_EQ(extract_chat_text({{"content", Json::array({{{"text", "a"}}, {{"x", 1}}, "b"})}}), "a\nb");
}

TEST(MemoryText, NormalizesLines) {
  EXPECT_EQ(normalize_text_lines("  a   b\r\n\r\n\r\n\r\n c"), "a b\n\nc");
  EXPECT_EQ(normalize_text_lines("\n\n x\u00a0\u2003y \n"), "x y");
  EXPECT_EQ(normalize_text_lines(""), "");
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(MemoryText, SplitsAtNaturalBreaksCountingCharacters) {
  for (std::string_view unit : {"a", "ж", "😀"}) {
    SCOPED_TRACE(std::string(unit));
    EXPECT_EQ(split_memory_text(repeat(unit, 1200)).size(), 1u);
    auto two = split_memory_text(repeat(unit, 1201));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], repeat(unit, 1200));
    EXPECT_EQ(two[1], std::string(unit));

    // A blank line too early decides the kind: the later single line feed is not tried.
    std::string early = repeat(unit, 300) + "\n\n" + repeat(unit, 598) + "\n" + repeat(unit, 1099);
    auto pieces = split_memory_text(early);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0], repeat(unit, 300) + "\n\n" + repeat(unit, 598) + "\n" + repeat(unit, 299));

    // A single line feed at character 500 cuts after it; the next window starts at 501.
    std::string late = repeat(unit, 500) + "\n" + repeat(unit, 1000);
    pieces = split_memory_text(late);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], repeat(unit, 500));
    EXPECT_EQ(pieces[1], repeat(unit, 1000));
  }
  auto sentences = split_memory_text(repeat("w", 700) + ". " + repeat("v", 700));
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[0], repeat("w", 700) + ".");
  EXPECT_TRUE(split_memory_text(" \n\t ").empty());
}

}  // namespace
}  // namespace velquin::memory_store
