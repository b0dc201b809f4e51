// The value terms every kernel record rule is written in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/base.h"

namespace velquin::agent_kernel::terms {

// This is 2^53 - 1: up to here a double holds every whole number exactly.
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// A number the reader held as a whole number of at least 0; 1.0, 1e3 and -1 are not.
inline std::optional<std::uint64_t> integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value stored as signed can still be at least 0, so it passes here; the sign is tested before
  // the cast, which would turn -1 into a huge number.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
inline bool integer_in(const Json& v, std::uint64_t lo, std::uint64_t hi) {
  auto n = integer(v);
  return n && *n >= lo && *n <= hi;
}
// Takes what member() returns, so an absent key fails the range like a wrong value does.
inline bool integer_in(const Json* v, std::uint64_t lo, std::uint64_t hi) { return v && integer_in(*v, lo, hi); }
inline bool is_safe_integer(const Json& v) { return integer_in(v, 0, kMaxSafeInteger); }

// Null means no such key or not an object; a key holding JSON null still gives a pointer. The
// pointer looks into the object and must not outlive it.
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
inline bool has(const Json& object, std::string_view key) { return member(object, key) != nullptr; }

// Equal counts plus every listed key found leave no room for an extra one, as long as the list
// holds no duplicates.
inline bool exactly_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto k : keys)
    if (!has(object, k)) return false;
  return true;
}

inline bool is_string_of(const Json* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }
inline bool is_bool(const Json* v) { return v && v->is_boolean(); }

inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool has_control(std::string_view s);
bool is_blank(std::string_view s);
std::size_t utf16_units(std::string_view s);
// Every byte one of A-Z a-z 0-9 or of `extra`.
bool ascii_word(std::string_view s, std::string_view extra);
bool lower_hex(std::string_view s, std::size_t length);

}  // namespace velquin::agent_kernel::terms
