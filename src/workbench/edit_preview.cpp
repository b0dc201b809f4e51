/*
 * Builds a compact JSON preview of one edit from the full old and new texts. The common start and
 * end are stripped to find a single changed region, which is widened to whole lines, and its
 * removed and added lines share a fixed line budget. Lines that do not fit are counted in "more".
 * The finished preview is then measured as serialized text and thinned until it meets the size
 * limit.
 */
#include "workbench/internal.h"

namespace velquin::workbench {

namespace {

// The line budget covers both sides together, and the floor is the share removed lines can claim
// when additions would use it all. The other two limits are in bytes: per line of text and for the
// whole serialized preview.
constexpr std::size_t kLineBudget = 38;
constexpr std::size_t kRemovedFloor = 19;
constexpr std::size_t kLineText = 125;
constexpr std::size_t kSizeLimit = 8192;

enum class Side { Removed, Added };

std::pair<std::string, bool> clip_preview_text(std::string_view line) {
  if (line.size() <= kLineText) return {std::string(line), false};
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp;
    std::size_t n = utf8_decode(line, i, cp);
    // An undecodable byte counts as one so the loop advances. Whole characters are kept: after 124
    // ASCII bytes a two-byte character would reach 126, so the cut falls at 124.
    if (!n) n = 1;
    if (i + n > kLineText) break;
    i += n;
  }
  return {std::string(line.substr(0, i)) + "…", true};
}

Json serialize_diff_line(std::string_view text, std::uint64_t number, Side side) {
  auto [shown, clipped] = clip_preview_text(text);
  Json line{{"type", side == Side::Removed ? "removed" : "added"}, {"text", std::move(shown)}};
  line[side == Side::Removed ? "oldNo" : "newNo"] = number;
  if (clipped) line["truncated"] = true;
  return line;
}

// Lines split at LF only; a CR stays in its line.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Keeps the start and end of a side and skips its middle. A budget of 19 gives 10 lines from the
// head and up to 9 from the tail; the min with total - head keeps the two from overlapping.
// Numbers come from the original index, so they jump across the gap.
void collect_preview_lines(Json& out, std::string_view side_text, std::size_t budget, std::uint64_t before, Side side) {
  auto lines = raw_lines(side_text);
  std::size_t total = lines.size();
  std::size_t head = std::min(budget - budget / 2, total);
  std::size_t tail = std::min(budget - head, total - head);
  for (std::size_t i = 0; i < head; ++i) out.push_back(serialize_diff_line(lines[i], before + i + 1, side));
  for (std::size_t i = total - tail; i < total; ++i) out.push_back(serialize_diff_line(lines[i], before + i + 1, side));
}

std::size_t region_end(std::string_view text, std::size_t from) {
  std::size_t lf = text.find('\n', from);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

bool ends_with_lf(std::string_view s) { return !s.empty() && s.back() == '\n'; }

}  // namespace

Json edit_preview_diff(std::string_view path, std::string_view old_text, std::string_view new_text, bool is_new) {
  std::size_t shorter = std::min(old_text.size(), new_text.size());
  std::size_t k = 0;
  while (k < shorter && old_text[k] == new_text[k]) ++k;
  // The suffix may use only what the prefix left. From "aa" to "aaa" the prefix is 2, so the
  // suffix stays 0 and no byte is counted twice.
  std::size_t j = 0;
  while (j < shorter - k && old_text[old_text.size() - 1 - j] == new_text[new_text.size() - 1 - j]) ++j;
  std::size_t lf = old_text.substr(0, k).rfind('\n');
  // Backs up to the start of the line holding the first difference. The offset suits both texts
  // because they agree up to k.
  std::size_t h = lf == std::string_view::npos ? 0 : lf + 1;
  std::string_view old_side, new_side;
  if (old_text != new_text) {
    // From "a\nb\nc\n" to "a\nx\nc\n": k is 2, j is 3 and h is 2, so the sides are "b\n" and
    // "x\n". Equal texts skip this, as widening would otherwise report an unchanged line.
    old_side = old_text.substr(h, region_end(old_text, old_text.size() - j) - h);
    new_side = new_text.substr(h, region_end(new_text, new_text.size() - j) - h);
  }
  auto before = static_cast<std::uint64_t>(std::count(old_text.begin(), old_text.begin() + h, '\n'));
  std::size_t removed = detail::count_lines(old_side), added = detail::count_lines(new_side);
  // With 5 added and 30 removed, the slack is 33, all 30 removed lines fit and 8 places remain for
  // additions. With 50 added and 40 removed, the slack is 0 and each side gets 19.
  std::size_t slack = added <= kLineBudget ? kLineBudget - added : 0;
  std::size_t removed_budget = std::min(std::max(slack, kRemovedFloor), removed);
  Json lines = Json::array();
  collect_preview_lines(lines, old_side, removed_budget, before, Side::Removed);
  collect_preview_lines(lines, new_side, kLineBudget - removed_budget, before, Side::Added);
  bool clipped = std::any_of(lines.begin(), lines.end(), [](const Json& l) { return l.contains("truncated"); });
  // Computed, like clipped, before lines is moved into the preview.
  std::size_t more = added + removed - lines.size();
  Json preview{{"path", std::string(path)}, {"isNew", is_new}, {"added", added}, {"removed", removed},
               {"lines", std::move(lines)}, {"more", more}, {"truncated", more > 0 || clipped}};
  if (ends_with_lf(old_text) != ends_with_lf(new_text)) preview["newlineChanged"] = true;
  while (dump_json(preview).size() > kSizeLimit && !preview["lines"].empty()) {
    auto& l = preview["lines"];
    // Dropping from the middle keeps the first and last lines longest; each dropped line is added
    // to "more".
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2));
    preview["more"] = preview["more"].get<std::size_t>() + 1;
    preview["truncated"] = true;
  }
  // Reached with no lines left, for example when the path alone is too long; the answer is then
  // null rather than an oversized preview.
  if (dump_json(preview).size() > kSizeLimit) return nullptr;
  return preview;
}

}  // namespace velquin::workbench
