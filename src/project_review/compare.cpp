/*
 * Compares HEAD with a base commit through git and answers in JSON: the changed files with their
 * line counts, one file's diff, or one file's bytes in base64. Each request first resolves the
 * repository's top folder and the base, then runs git there and parses its output. Lists, diffs
 * and blobs are each held to a limit, and a failed step generally ends the request with its error.
 */
#include <charconv>
#include <unordered_map>

#include "lib/shell/env/env.h"
#include "project_review/project_review.h"

namespace velquin::project_review {

namespace {

struct Compared {
  fs::path top;
  std::string base;
};

Result<Compared> compared(std::string_view path, std::string_view base) {
  fs::path top = VQ_TRY(review_toplevel(path));
  std::string id = VQ_TRY(verify_commit(top, base));
  return Compared{top, id};
}

// Yields one piece more than there are NULs, so output ending in NUL gives a last empty piece,
// which callers must tolerate.
std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\0') {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// The whole text must be a number: "+12" gives 12, while "-", "12x" and an overflowing value give
// none.
std::optional<std::uint64_t> read_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Json count_json(std::string_view field) {
  auto n = read_count(field);
  return n ? Json(*n) : Json(nullptr);
}

// Only a line's start counts; text lines inside a hunk begin with a space, "+" or "-", so file
// content cannot match.
bool has_binary_line(std::string_view out) {
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t lf = out.find('\n', start);
    std::string_view line = out.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.starts_with("Binary files ")) return true;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

// Cut at the limit, moved back so that no UTF-8 character is split.
std::string_view cut_on_boundary(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  // If a two-byte character fills bytes 9 and 10 and the limit is 10, s[10] is a continuation
  // byte, so the cut moves to 9 and drops the character whole.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) --end;
  return s.substr(0, end);
}

}  // namespace

std::vector<Json> review_files(std::string_view numstat, std::string_view name_status) {
  std::unordered_map<std::string, std::string> status;
  auto pairs = split_nul(name_status);
  // Status and path alternate: "M", "a.txt", "". The bound leaves out the unpaired last piece.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) status[std::string(pairs[i + 1])] = std::string(pairs[i]);
  std::vector<Json> files;
  for (std::string_view piece : split_nul(numstat)) {
    std::size_t t1 = piece.find('\t');
    // Skips the empty last piece. Only the first two tabs separate fields, so a path may contain
    // tabs itself.
    if (t1 == std::string_view::npos) continue;
    std::size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view added = piece.substr(0, t1);
    std::string_view deleted = piece.substr(t1 + 1, t2 - t1 - 1);
    std::string file(piece.substr(t2 + 1));
    auto found = status.find(file);
    files.push_back(Json{{"path", file},
                         {"status", found == status.end() ? "M" : found->second},
                         {"additions", count_json(added)},
                         {"deletions", count_json(deleted)},
                         {"binary", added == "-"}});
  }
  return files;
}

Result<Json> compare_changes(std::string_view path, std::string_view base) {
  Compared c = VQ_TRY(compared(path, base));
  // Three dots diff from the merge base to HEAD, leaving out what the base gained since the
  // branches parted.
  std::string range = c.base + "...HEAD";
  // Rename detection stays off because a rename record carries two paths, which would break the
  // pairing in review_files.
  std::string numstat =
      VQ_TRY(run_git_review(c.top, {"diff", "--no-ext-diff", "--no-renames", "--numstat", "-z", range, "--"}));
  std::string names =
      VQ_TRY(run_git_review(c.top, {"diff", "--no-ext-diff", "--no-renames", "--name-status", "-z", range, "--"}));
  std::vector<Json> all = review_files(numstat, names);
  Json files = Json::array();
  // The total still counts files beyond the limit, so a shortened list can be recognised.
  for (std::size_t i = 0; i < all.size() && i < kReviewFileLimit; ++i) files.push_back(std::move(all[i]));
  return Json{{"repository", true}, {"root", c.top.string()}, {"files", files}, {"total", all.size()}};
}

Result<Json> compare_file_diff(std::string_view path, std::string_view base, std::string_view file) {
  Compared c = VQ_TRY(compared(path, base));
  // The literal prefix makes "*" or "[" in a file name match only itself.
  std::string out = VQ_TRY(run_git_review(c.top, {"diff", "--no-ext-diff", "--no-color", "--no-renames",
                                                  c.base + "...HEAD", "--", ":(literal)" + std::string(file)}));
  bool truncated = out.size() > kReviewDiffLimit;
  return Json{{"diff", std::string(cut_on_boundary(out, kReviewDiffLimit))},
              {"binary", has_binary_line(out)},
              {"truncated", truncated}};
}

Result<Json> compare_file_bytes(std::string_view path, std::string_view base, std::string_view file) {
  Compared c = VQ_TRY(compared(path, base));
  std::string merge_base = trim_unicode(VQ_TRY(run_git_review(c.top, {"merge-base", c.base, "HEAD"})));
  std::string head = VQ_TRY(verify_commit(c.top, "HEAD"));
  // HEAD comes first; a file deleted on the branch is found at the merge base instead.
  for (const std::string& commit : {head, merge_base}) {
    std::string object = commit + ":" + std::string(file);
    auto size = run_git_review(c.top, {"cat-file", "-s", object});
    if (!size) continue;
    // The size is checked before the blob is read, so an oversized one is never loaded.
    auto n = read_count(trim_unicode(*size));
    if (!n || *n > kReviewBytesLimit) return fail("Изображение превышает 20 МБ.");
    Captured blob = VQ_TRY(capture_git(c.top, {"cat-file", "blob", object}));
    if (blob.code != 0) continue;
    return Json{{"base64", base64_encode(blob.out)}};
  }
  return fail("Изображение не найдено в сравнении веток.");
}

}  // namespace velquin::project_review
