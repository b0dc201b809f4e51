/*
 * Checks the shortened diff that is shown for a file edit: which lines appear, how many are left
 * out, and how long lines and the whole preview are cut. Small helpers build numbered texts and
 * reduce a preview to a list of signed line numbers, so each expected result can be written as
 * ranges.
 */
#include "workbench/fixture.h"

namespace velquin::workbench {
namespace {

std::string numbered(int from, int to, std::string_view prefix = "l") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// The line numbers shown, removed lines as negative numbers.
std::vector<int> shown(const Json& preview) {
  std::vector<int> out;
  for (const auto& l : preview["lines"]) out.push_back(l.contains("oldNo") ? -l["oldNo"].get<int>() : l["newNo"].get<int>());
  return out;
}

// Both ends are included; range(1, 3, -1) gives -1, -2, -3, the form shown() uses for removed
// lines.
std::vector<int> range(int a, int b, int sign = 1) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(sign * i);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// At most 38 lines are shown. A hundred new lines keep 19 at each end and leave out 62. Thirty for
// thirty gives each side 19 lines, 10 from its start and 9 from its end. With fifty out and five
// in, the five stay whole and the removed side gets the other 33, as 17 and 16. For "insert
// between", b is shown as removed and added again after x.
TEST(EditPreview, ShowsTheChangedRegionAsRemovedThenAdded) {
  struct Case {
    std::string name, old_text, new_text;
    std::size_t removed, added, more;
    std::vector<int> lines;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", 0, 0, 0, {}},
      {"one word", numbered(1, 20), [] {
         std::string t = numbered(1, 20);
         return t.replace(t.find("l7"), 2, "seven");
       }(), 1, 1, 0, {-7, 7}},
      {"append after last line", "a\nb\n", "a\nb\nc\nd\n", 0, 2, 0, {3, 4}},
      {"insert between", "a\nb\n", "a\nx\nb\n", 1, 2, 0, {-2, 2, 3}},
      {"hundred new lines", "", numbered(1, 100), 0, 100, 62, concat(range(1, 19), range(82, 100))},
      {"thirty for thirty", numbered(1, 30), numbered(1, 30, "n"), 30, 30, 22,
       concat(concat(range(1, 10, -1), range(22, 30, -1)), concat(range(1, 10), range(22, 30)))},
      {"fifty out five in", numbered(1, 50), numbered(1, 5, "n"), 50, 5, 17,
       concat(concat(range(1, 17, -1), range(35, 50, -1)), range(1, 5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = edit_preview_diff("f.txt", c.old_text, c.new_text, false);
    EXPECT_EQ(p["removed"], c.removed);
    EXPECT_EQ(p["added"], c.added);
    EXPECT_EQ(p["more"], c.more);
    EXPECT_EQ(p["truncated"], c.more > 0);
    EXPECT_EQ(shown(p), c.lines);
    // An empty text counts as having no final newline, so going from empty to "l1\n" is a newline
    // change.
    EXPECT_EQ(p.contains("newlineChanged"), c.old_text.empty() != c.new_text.empty());
  }
}

TEST(EditPreview, NewlineChangesAndClippedLines) {
  Json final_lf = edit_preview_diff("f", "a\nlast", "a\nlast\n", false);
  EXPECT_EQ(final_lf["newlineChanged"], true);
  EXPECT_EQ(final_lf["lines"], (Json{{{"type", "removed"}, {"text", "last"}, {"oldNo", 2}},
                                     {{"type", "added"}, {"text", "last"}, {"newNo", 2}}}));
  EXPECT_EQ(edit_preview_diff("f", "", "x\n", true)["newlineChanged"], true);
  EXPECT_EQ(edit_preview_diff("f", "a\r\n", "b\r\n", false)["lines"][0]["text"], "a\r");

  // The limit is 125 bytes, not characters. Each "ж" takes two bytes, so 62 of them (124 bytes)
  // fit and a 63rd would be split.
  struct Case {
    std::string line, shown;
    bool clipped;
  } cases[] = {
      {std::string(200, 'a'), std::string(125, 'a') + "…", true},
      {[] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += "ж";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 62; ++i) s += "ж";
         return s + "…";
       }(),
       true},
      {std::string(125, 'b'), std::string(125, 'b'), false},
  };
  for (const auto& c : cases) {
    Json p = edit_preview_diff("f", "", c.line + "\n", true);
    EXPECT_EQ(p["lines"][0]["text"], c.shown);
    EXPECT_EQ(p["lines"][0].contains("truncated"), c.clipped);
    // A clipped line alone sets the preview's truncated flag, even when no line is left out.
    EXPECT_EQ(p["truncated"], c.clipped);
  }
}

TEST(EditPreview, StaysWithinItsSizeLimit) {
  // The 38 lines fit the line limit, but their escaped text is 38 * 120 * 6 = 27360 bytes, so only
  // the size limit can drop lines here.
  std::string wide;
  // Control characters are written as six-byte escapes, so these lines pass the limit together.
  for (int i = 0; i < 38; ++i) wide += std::string(120, '\x01') + "\n";
  Json p = edit_preview_diff("f", "", wide, true);
  EXPECT_LE(dump_json(p).size(), 8192u);
  EXPECT_LT(p["lines"].size(), 38u);
  EXPECT_EQ(p["more"].get<std::size_t>() + p["lines"].size(), 38u);
  // The middle lines go first: the first and the last line are still shown.
  EXPECT_EQ(p["lines"].front()["newNo"], 1);
  EXPECT_EQ(p["lines"].back()["newNo"], 38);

  // The path alone is over the limit, so dropping lines cannot help and there is no preview.
  EXPECT_TRUE(edit_preview_diff(std::string(9000, 'p'), "a", "b", false).is_null());
}

}  // namespace
}  // namespace velquin::workbench
