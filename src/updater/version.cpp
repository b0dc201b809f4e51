/*
 * Parses semantic versions and orders them. parse_version cuts the text from the outside in, first
 * build metadata, then the pre-release, then the three numbers, and checks each piece.
 * compare_versions relies on those checks, above all on numeric identifiers having no leading
 * zeros.
 */
#include <charconv>

#include "updater/updater.h"

namespace velquin::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

// Keeps empty pieces and returns at least one, so "1..2" yields an empty middle piece that the
// callers' checks refuse. The pieces point into the text passed in.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger: "9" ranks below "10", which a plain
    // text comparison would reverse.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b);
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("\"{}\" is not a semantic version", text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata goes first because it may contain hyphens: "1.0.0+a-b" has no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad();
    s = s.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    // Kept apart from pre so that "1.0.0-" is refused for its empty identifier instead of passing
    // as a release.
    has_pre = true;
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return bad();
  Version v;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      // Refuses "01" but accepts "0a", since the number rules apply to all-digit identifiers
      // alone.
      if (!identifier_chars(id) || (all_digits(id) && !number(id))) return bad();
      v.pre_release.emplace_back(id);
    }
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair(a.major, b.major), std::pair(a.minor, b.minor), std::pair(a.patch, b.patch)})
    if (x != y) return x < y ? -1 : 1;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c < 0 ? -1 : 1;
  // With all shared identifiers equal, the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  if (a.pre_release.size() != b.pre_release.size()) return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

}  // namespace velquin::updater
