/*
 * Turns account names and record ids into bounded ASCII names. Input is trimmed, mapped character
 * by character and, if that altered it, marked with part of a hash of the trimmed text, so "a b"
 * and "a_b" stay apart though both map to "a_b".
 */
#include "memory_store/memory_store.h"
#include "memory_store/unicode_text.h"

namespace velquin::memory_store {

namespace {

constexpr std::size_t kMemoryKeyLimit = 160;
constexpr std::size_t kStoreNameLimit = 200;

bool ascii_alnum(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Keep>
std::string map_chars(std::string_view s, Keep keep) {
  std::string out;
  // The cast loses nothing, since both callers keep ASCII only; a replaced character gives one
  // "_", however many bytes it had.
  for (char32_t c : text::decode(s)) out += keep(c) ? static_cast<char>(c) : '_';
  return out;
}

// "~" is kept by neither mapping, so a marked name never equals an unmarked one.
std::string mark_if_changed(std::string name, std::string_view original) {
  if (name == original) return name;
  return name + "~" + sha256_hex(original).substr(0, 16);
}

}  // namespace

std::string sanitize_memory_account(std::string_view account) {
  return map_chars(account, [](char32_t c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_'; });
}

std::string sanitize_store_name(std::string_view text) {
  return map_chars(text, [](char32_t c) { return ascii_alnum(c) || c == '-' || c == '@' || c == '_'; });
}

Result<std::string> memory_account_key(std::string_view account) {
  std::string trimmed = trim_unicode(account);
  std::string key = sanitize_memory_account(trimmed);
  auto b = key.find_first_not_of('.');
  // True for an empty key as well as one of dots alone.
  if (b == std::string::npos) return fail("Account is required");
  // "..a.b." becomes "a.b", which differs from the trimmed text and so gets marked.
  key = key.substr(b, key.find_last_not_of('.') - b + 1);
  // Checked before marking, which can add 17 characters.
  if (key.size() > kMemoryKeyLimit) return fail("Account is required");
  return mark_if_changed(std::move(key), trimmed);
}

namespace {
Result<std::string> store_name(std::string_view text, std::string_view refusal) {
  std::string trimmed = trim_unicode(text);
  // Counts bytes before mapping, unlike the account key's limit.
  if (trimmed.empty() || trimmed.size() > kStoreNameLimit) return fail(std::string(refusal));
  return mark_if_changed(sanitize_store_name(trimmed), trimmed);
}
}  // namespace

Result<std::string> store_account_name(std::string_view account) { return store_name(account, "Account is required"); }

Result<std::string> record_stem(std::string_view id) { return store_name(id, "Record id is required"); }

}  // namespace velquin::memory_store
