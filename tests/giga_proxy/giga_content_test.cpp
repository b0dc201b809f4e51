/*
 * Checks how a model's text is cleaned while it streams. Each chunk goes through
 * clean_giga_content with one shared state, which returns what may pass now, and
 * flush_giga_content gives up what is still held at the end. The table pins the output chunk by
 * chunk, and so also when text is held back; the last test compares only the joined text.
 */
#include <gtest/gtest.h>

#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {
namespace {

// Feeds the chunks in order and flushes at the end, as one streamed reply would.
std::vector<std::string> stream(const std::vector<std::string>& chunks, std::string* flushed) {
  // One state serves one reply: held text and an open block carry over from chunk to chunk.
  GigaStreamState st;
  std::vector<std::string> out;
  // Empty results are kept too, so out has one entry per chunk and shows which chunk released the
  // text.
  for (const auto& c : chunks) out.push_back(clean_giga_content(st, c));
  *flushed = flush_giga_content(st);
  return out;
}

TEST(GigaContentCleaning, CleansArtefactsAlsoAcrossChunkSplits) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> out;
    std::string flushed;
  };
  // These sit on either side of the length limit for a possible call name. At 64 characters the
  // text could still become a pseudo call and waits; at 65 it cannot and passes at once.
  const std::string name64(64, 'n'), name65(65, 'n');
  const Case cases[] = {
      {"tool_call tag before a sentence", {"<tool_call>Hello there."}, {"Hello there."}, ""},
      {"comparison stays", {"So a < b holds."}, {"So a < b holds."}, ""},
      {"special token inside a sentence", {"Hi there, ", "one<|end|>two"}, {"Hi there, ", "onetwo"}, ""},
      {"closing tag split over chunks", {"Done now.</tool_", "call> More."}, {"Done now.", " More."}, ""},
      {"tool_calls with a doubled bracket", {"Ok then <<tool_calls> fine"}, {"Ok then  fine"}, ""},
      {"tag name with a space is kept", {"Say <a tool_call> x"}, {"Say <a tool_call> x"}, ""},
      {"lt with more than 48 bytes and no gt is ordinary",
       {"Well <" + std::string(60, 'x')}, {"Well <" + std::string(60, 'x')}, ""},
      {"a single word waits for the flush", {"OK"}, {""}, "OK"},
      {"pseudo call with braces in quotes is dropped",
       {"search_web{\"q\": \"a } b\"}  \nThe answer."}, {"The answer."}, ""},
      // White space is trimmed only within the text that closed the call.
      {"pseudo call split over chunks", {"read_file(\"a", ".txt\") ", " Done."}, {"", "", " Done."}, ""},
      {"unclosed pseudo call is dropped at the flush", {"read_file({\"path\": 1"}, {""}, ""},
      {"bare snake_case name on its own line", {"list_files\nHere they are."}, {"Here they are."}, ""},
      {"name without underscore before a line break stays", {"Hello\nworld"}, {"Hello\nworld"}, ""},
      {"65 name characters go through at once", {name65}, {name65}, ""},
      {"64 name characters are held", {name64}, {""}, name64},
      {"start block removed", {"A<start>hidden</start>B and more"}, {"AB and more"}, ""},
      {"start markers split over chunks", {"A <sta", "rt>hidden</st", "art> B"}, {"A ", "", " B"}, ""},
      {"never closed start swallows the rest", {"A <start>x", "y z"}, {"A ", ""}, ""},
      {"think block stays, answer examined afresh",
       {"<think>hmm</think>\n\nfetch_it{\"a\":1} Answer."}, {"<think>hmm</think>\n\nAnswer."}, ""},
      {"line breaks after think dropped when nothing passes yet", {"<think>x</think>\n\nOK"}, {"<think>x</think>"},
       "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string flushed;
    EXPECT_EQ(stream(c.chunks, &flushed), c.out);
    EXPECT_EQ(flushed, c.flushed);
  }
}

TEST(GigaContentCleaning, EveryTwoWaySplitOfAnAnswerGivesTheSameText) {
  // Whatever the split, what reaches the client (chunks plus flush) is the same text.
  const std::string answer = "<tool_call>Здесь <|x|>время: <start>skip</start>12:00 a < b</tool_call>";
  std::string whole_flushed;
  auto whole = stream({answer}, &whole_flushed);
  // The answer was sent as one chunk, so whole has a single entry.
  std::string expected = whole[0] + whole_flushed;
  EXPECT_EQ(expected, "Здесь время: 12:00 a < b");
  // The cut moves by bytes, not characters, so it also falls inside tags and inside two-byte
  // Cyrillic letters. Starting at 1 and ending before size() keeps both parts non-empty.
  for (std::size_t cut = 1; cut < answer.size(); ++cut) {
    std::string flushed;
    auto parts = stream({answer.substr(0, cut), answer.substr(cut)}, &flushed);
    // How the text is shared between the two chunks and the flush may differ from cut to cut; only
    // the sum is fixed.
    EXPECT_EQ(parts[0] + parts[1] + flushed, expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velquin::giga_proxy
