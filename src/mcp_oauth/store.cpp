/*
 * Keeps text records in secret entries, splits those too long for one entry, and builds the
 * reading and writing of sign-ins and registrations on that. A write stores the new parts first,
 * then switches the main entry to name them, and removes the previous parts last. A read follows
 * the main entry to its parts and returns the record only when each part is there. Only the main
 * entry names the parts, so it has to be read before it is overwritten or removed.
 */
#include "mcp_oauth/mcp_oauth.h"

namespace velquin::mcp_oauth {

namespace {

// One entry holds at most 1280 UTF-16 units; a longer record (a large token) is written as parts
// under names of their own, and the entry itself names them. New parts get a fresh generation,
// so a reader never joins parts of two writes, and a write cut short leaves the old record whole.
constexpr std::size_t kPartBytes = 1024;
// The full marker is this prefix, the generation, a colon and the part count: generation abc with
// 3 parts gives velquin-split:abc:3.
constexpr std::string_view kSplitMarker = "velquin-split:";

struct Split {
  std::string generation;
  std::size_t count = 0;
};

// Text that does not match the whole marker form yields nothing, and mcp_oauth_store_read then
// returns it as an ordinary record.
std::optional<Split> read_marker(std::string_view text) {
  if (!text.starts_with(kSplitMarker)) return std::nullopt;
  text.remove_prefix(kSplitMarker.size());
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Split split{std::string(text.substr(0, colon)), 0};
  auto digits = text.substr(colon + 1);
  // Four digits keep the count at 9999 or below, which bounds the loops over parts and rules out
  // overflow.
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    split.count = split.count * 10 + static_cast<std::size_t>(c - '0');
  }
  return split;
}

std::string part_key(std::string_view key, const Split& split, std::size_t i) {
  return fmt::format("{}.part.{}.{}", key, split.generation, i);
}

// Pieces of at most kPartBytes that never cut a character.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // When the cut would fall inside a character, it moves back to that character's first byte: a
    // two-byte character at offsets 1023 and 1024 makes this piece 1023 bytes long.
    std::size_t n = std::min(text.size(), kPartBytes);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

Result<account::SecretEntry> entry_for(McpOAuthState& state, std::string_view key,
                                       const std::optional<std::string>& account) {
  return account::open_secret_entry(state.auth, key, account);
}

void delete_parts(McpOAuthState& state, std::string_view key, const Split& split,
                  const std::optional<std::string>& account) {
  for (std::size_t i = 0; i < split.count; ++i)
    if (auto part = entry_for(state, part_key(key, split, i), account)) (void)part->remove();
}

Result<std::optional<std::string>> join_parts(McpOAuthState& state, std::string_view key, const Split& split,
                                              const std::optional<std::string>& account) {
  std::string text;
  for (std::size_t i = 0; i < split.count; ++i) {
    auto part = VQ_TRY(entry_for(state, part_key(key, split, i), account));
    auto got = VQ_TRY(part.read());
    // One missing part makes the whole record absent, so a text with a gap is not taken for the
    // real one.
    if (!got) return std::optional<std::string>();
    text += *got;
  }
  return std::optional<std::string>(std::move(text));
}

Status write_parts(McpOAuthState& state, std::string_view key, const Split& split, std::string_view text,
                   const std::optional<std::string>& account) {
  auto parts = pieces(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto entry = entry_for(state, part_key(key, split, i), account);
    Status written = entry ? entry->write(parts[i]) : Status(std::unexpected(entry.error()));
    if (!written) {
      // Using i as the count removes just the parts already written: a failure at i = 2 deletes
      // parts 0 and 1.
      delete_parts(state, key, Split{split.generation, i}, account);
      return written;
    }
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> mcp_oauth_store_read(McpOAuthState& state, std::string_view key,
                                                        const std::optional<std::string>& account) {
  auto entry = VQ_TRY(entry_for(state, key, account));
  auto got = VQ_TRY(entry.read());
  if (!got || got->empty()) return std::optional<std::string>();
  auto split = read_marker(*got);
  if (!split) return got;
  auto joined = VQ_TRY(join_parts(state, key, *split, account));
  // A marker with count 0 joins to empty text, which counts as no record, as for an unsplit entry.
  if (joined && joined->empty()) return std::optional<std::string>();
  return joined;
}

Status mcp_oauth_store_write(McpOAuthState& state, std::string_view key, std::string_view text,
                             const std::optional<std::string>& account) {
  auto entry = VQ_TRY(entry_for(state, key, account));
  auto before = entry.read();
  std::optional<Split> old = before && *before ? read_marker(**before) : std::nullopt;
  // UTF-8 text has at least as many bytes as UTF-16 units, so 1024 bytes stay within the entry
  // limit.
  if (text.size() <= kPartBytes) {
    VQ_TRY_STATUS(entry.write(text));
  } else {
    auto parts = pieces(text);
    Split split{VQ_TRY(mcp_oauth_random_text(6)), parts.size()};
    VQ_TRY_STATUS(write_parts(state, key, split, text, account));
    // This single write switches readers to the new parts; until it succeeds, the entry still
    // holds the old record.
    auto marked = entry.write(fmt::format("{}{}:{}", kSplitMarker, split.generation, split.count));
    if (!marked) {
      delete_parts(state, key, split, account);
      return marked;
    }
  }
  if (old) delete_parts(state, key, *old, account);
  return {};
}

void mcp_oauth_store_delete(McpOAuthState& state, std::string_view key, const std::optional<std::string>& account) {
  auto entry = entry_for(state, key, account);
  if (!entry) return;
  if (auto got = entry->read(); got && *got)
    if (auto split = read_marker(**got)) delete_parts(state, key, *split, account);
  (void)entry->remove();
}

// A missing record, a failed read and text that does not parse all give nullopt, so callers cannot
// tell them apart.
std::optional<StoredAuth> load_stored_auth(McpOAuthState& state, std::string_view key,
                                           const std::optional<std::string>& account) {
  auto text = mcp_oauth_store_read(state, key, account);
  if (!text || !*text) return std::nullopt;
  auto auth = visit_stored_auth_map(**text);
  if (!auth) return std::nullopt;
  return std::move(*auth);
}

Status write_stored_auth(McpOAuthState& state, std::string_view key, const StoredAuth& auth,
                         const std::optional<std::string>& account) {
  return mcp_oauth_store_write(state, key, stored_auth_text(auth), account);
}

Status write_registration(McpOAuthState& state, std::string_view key, const Registration& registration) {
  return mcp_oauth_store_write(state, key, registration_text(registration));
}

}  // namespace velquin::mcp_oauth
