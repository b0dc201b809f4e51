/*
 * Checks JSON records that tie a source id to an absolute path, answering yes or no without
 * touching the file system. Two kinds of list share one walker, which bounds their length and
 * refuses repeated ids: plain id and path pairs, and full entries that carry a status. The
 * attached-sources object joins a nullable workspace entry with such an entry list. The id
 * "workspace" is kept for that one slot, so neither list accepts it.
 */
#include <set>

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/json_terms.h"

namespace velquin::agent_kernel {

using namespace terms;

namespace {

bool is_source_identifier(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return !s.empty() && s.size() <= 64 && ascii_word(s, "_-");
}

bool role_allows_id(const std::string& id, SourceRole role) {
  return role == SourceRole::Workspace ? id == "workspace" : id != "workspace";
}

// Walks an array of records keyed by a source identifier; the first bad or repeated one refuses.
template <class Check>
bool distinct_records(const Json& list, Check check) {
  // An empty list passes, as does one of 16; 17 items are refused before the first is looked at.
  if (!list.is_array() || list.size() > 16) return false;
  std::set<std::string> seen;
  for (const Json& item : list) {
    if (!check(item)) return false;
    // `check` must already have proved that `id` is present and a string: a const `operator[]`
    // requires the key to exist, and `get` throws on another type.
    if (!seen.insert(item["id"].get<std::string>()).second) return false;
  }
  return true;
}

}  // namespace

bool is_source_path(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 4096 || has_control(s) || s.front() != '/') return false;
  std::size_t start = 0;
  // Backslash splits too, and `<=` covers an empty piece after a final slash. "/a/.." gives "",
  // "a" and ".." and is refused; "/a/..b" passes, because a whole piece must equal "..".
  while (start <= s.size()) {
    std::size_t end = s.find_first_of("/\\", start);
    if (end == std::string::npos) end = s.size();
    if (std::string_view(s).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool validate_source_paths(const Json& value) {
  return distinct_records(value, [](const Json& item) {
    if (!exactly_keys(item, {"id", "path"})) return false;
    const Json* id = member(item, "id");
    return is_source_identifier(id) && role_allows_id(id->get<std::string>(), SourceRole::Entry) &&
           is_source_path(item["path"]);
  });
}

bool validate_source_error(const Json& value) {
  if (!exactly_keys(value, {"code", "message"})) return false;
  const Json& code = value["code"];
  if (!code.is_string()) return false;
  const auto& c = code.get_ref<const std::string&>();
  if (c.empty() || c.size() > 64 || !ascii_word(c, "_")) return false;
  const Json& message = value["message"];
  if (!message.is_string()) return false;
  const auto& m = message.get_ref<const std::string&>();
  // The limit counts UTF-16 units, not bytes, so an emoji outside the basic plane costs two: 512
  // of them fit, 513 don't.
  return m.empty() || utf16_units(m) <= 1024;
}

bool validate_source_entry(const Json& value, SourceRole role) {
  if (!value.is_object()) return false;
  const Json* id = member(value, "id");
  if (!is_source_identifier(id) || !role_allows_id(id->get<std::string>(), role)) return false;
  const Json* path = member(value, "path");
  const Json* requested = member(value, "requestedPath");
  if (!path || !is_source_path(*path) || !requested || !is_source_path(*requested)) return false;
  const Json* status = member(value, "status");
  const Json* kind = member(value, "kind");
  if (!status || !status->is_string() || !kind || !kind->is_string()) return false;
  if (is_string_of(status, "available")) {
    // Five members are proved by now, and `dev` and `ino` make seven, so the fixed size shuts out
    // unlisted keys without naming them.
    if (value.size() != 7) return false;
    bool kind_ok = is_string_of(kind, "directory") || (role == SourceRole::Entry && is_string_of(kind, "file"));
    if (!kind_ok) return false;
    const Json* dev = member(value, "dev");
    const Json* ino = member(value, "ino");
    return dev && ino && is_safe_integer(*dev) && is_safe_integer(*ino);
  }
  if (is_string_of(status, "unavailable")) {
    // The same five plus `error`; an entry that also keeps `dev` has seven and fails. The role no
    // longer limits the kind here.
    if (value.size() != 6) return false;
    if (!is_string_of(kind, "directory") && !is_string_of(kind, "unknown") && !is_string_of(kind, "file")) return false;
    const Json* error = member(value, "error");
    return error && validate_source_error(*error);
  }
  return false;
}

bool validate_source_entries(const Json& entries) {
  return distinct_records(entries, [](const Json& item) { return validate_source_entry(item, SourceRole::Entry); });
}

bool validate_attached_sources(const Json& value) {
  if (!exactly_keys(value, {"version", "workspace", "entries"})) return false;
  if (integer(value["version"]) != 1u) return false;
  const Json& workspace = value["workspace"];
  if (!workspace.is_null() && !validate_source_entry(workspace, SourceRole::Workspace)) return false;
  return value["entries"].is_array() && validate_source_entries(value["entries"]);
}

}  // namespace velquin::agent_kernel
