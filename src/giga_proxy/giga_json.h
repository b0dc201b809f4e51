// Member access the translations share: a member is absent when it is missing or when the
// value that should hold it is not an object.
#pragma once

#include "base/base.h"

namespace velquin::giga_proxy {

inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Whether the whole text is one JSON value (white space around it allowed).
inline std::optional<Json> parse_whole(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

}  // namespace velquin::giga_proxy
