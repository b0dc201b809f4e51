/*
 * Turns the function part of an OpenAI tool into the description sent to GigaChat.
 * giga_function_from_tool copies name and description, has the parameter schema reduced to a small
 * set of keywords, and adds sample requests read from the description of the tools_load function.
 * The schema is rebuilt recursively from an empty object, so keywords that are not handled
 * explicitly disappear at every level.
 */
#include "giga_proxy/giga_json.h"
#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {

namespace {

constexpr std::size_t kMaxExamples = 12;

bool is_null_variant(const Json& v) {
  const std::string* t = string_member(v, "type");
  return t && *t == "null";
}

// A list of types yields its first entry other than "null": ["null","integer"] gives "integer".
// Without a usable type, the presence of properties or items decides, and "string" is the last
// resort.
std::string schema_type(const Json& work) {
  if (const Json* t = member(work, "type")) {
    if (t->is_string()) return t->get<std::string>();
    if (t->is_array())
      for (const auto& e : *t)
        if (e.is_string() && e.get<std::string>() != "null") return e.get<std::string>();
  }
  if (work.contains("properties")) return "object";
  if (work.contains("items")) return "array";
  return "string";
}

// The first word by Unicode white space, and whether there was one.
std::optional<std::string_view> first_word(std::string_view s) {
  auto white_at = [&](std::size_t i, std::size_t& len) {
    char32_t cp;
    len = utf8_decode(s, i, cp);
    // An invalid byte counts as one non-space character, which keeps the loops below moving
    // forward.
    if (len == 0) {
      len = 1;
      return false;
    }
    return is_unicode_space(cp);
  };
  std::size_t i = 0, len = 0;
  while (i < s.size() && white_at(i, len)) i += len;
  std::size_t b = i;
  while (i < s.size() && !white_at(i, len)) i += len;
  if (i == b) return std::nullopt;
  return s.substr(b, i - b);
}

}  // namespace

Json normalize_giga_schema(const Json& schema) {
  // Covers schemas that are not objects, such as the bare true that JSON Schema permits.
  if (!schema.is_object()) return Json{{"type", "string"}};
  Json work = schema;
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    // The variants are read from the untouched input, so erasing the key from the copy cannot
    // invalidate this pointer.
    const Json* variants = member(schema, key);
    if (!variants || !variants->is_array()) continue;
    work.erase(key);
    for (const auto& v : *variants) {
      if (is_null_variant(v)) continue;
      // Keys beside the union win over those of the variant.
      // {"description":"d","anyOf":[{"type":"null"},{"type":"integer"}]} becomes a described
      // integer.
      if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it)
          if (!work.contains(it.key())) work[it.key()] = it.value();
      // The first variant that is not null stands for the whole list; later ones are not looked
      // at.
      break;
    }
  }
  Json out = Json::object();
  std::string type = schema_type(work);
  out["type"] = type;
  if (const std::string* d = string_member(work, "description")) out["description"] = *d;
  if (const Json* e = member(work, "enum"); e && e->is_array()) {
    Json kept = Json::array();
    for (const auto& v : *e)
      if (!v.is_null()) kept.push_back(v);
    if (!kept.empty()) out["enum"] = std::move(kept);
  }
  if (type == "array") {
    const Json* items = member(work, "items");
    // A list of item schemas is reduced to its first; an empty list counts as no schema, and the
    // items then become strings.
    if (items && items->is_array()) items = items->empty() ? nullptr : &(*items)[0];
    out["items"] = items ? normalize_giga_schema(*items) : Json{{"type", "string"}};
  } else if (type == "object") {
    Json props = Json::object();
    if (const Json* p = member(work, "properties"); p && p->is_object())
      for (auto it = p->begin(); it != p->end(); ++it) props[it.key()] = normalize_giga_schema(it.value());
    // A required name survives only if it is among the properties, so props must be filled before
    // this step.
    if (const Json* r = member(work, "required"); r && r->is_array()) {
      Json kept = Json::array();
      for (const auto& v : *r)
        if (v.is_string() && props.contains(v.get<std::string>())) kept.push_back(v);
      if (!kept.empty()) out["required"] = std::move(kept);
    }
    out["properties"] = std::move(props);
  }
  return out;
}

// The root is an object whatever the input says: absent parameters give type "object" with empty
// properties, and a root normalized to "string" has its type replaced.
Json giga_schema_root(const Json* parameters) {
  Json root = parameters ? normalize_giga_schema(*parameters) : Json::object();
  root["type"] = "object";
  if (!root.contains("properties")) root["properties"] = Json::object();
  return root;
}

// The line "- files … Например: «прочитай файл»" gives the request "прочитай файл" and the server
// "files". A line lacking the dash, the first word or either quotation mark gives nothing.
std::optional<Json> giga_few_shot_from_line(std::string_view line) {
  if (!line.starts_with("- ")) return std::nullopt;
  std::string_view rest = line.substr(2);
  auto server = first_word(rest);
  if (!server) return std::nullopt;
  static constexpr std::string_view kOpen = "Например: «", kClose = "»";
  std::size_t open = rest.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  // Offsets are in bytes, not characters, so the size of the marker is the right step past its
  // Cyrillic text.
  std::size_t from = open + kOpen.size();
  std::size_t close = rest.find(kClose, from);
  if (close == std::string_view::npos) return std::nullopt;
  return Json{{"request", std::string(rest.substr(from, close - from))},
              {"params", {{"server", std::string(*server)}}}};
}

std::vector<Json> giga_tools_load_examples(const Json& function) {
  std::vector<Json> out;
  const std::string* name = string_member(function, "name");
  if (!name || *name != "tools_load") return out;
  const std::string* d = string_member(function, "description");
  std::string_view text = d ? std::string_view(*d) : std::string_view();
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxExamples) {
    std::size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto ex = giga_few_shot_from_line(line)) out.push_back(std::move(*ex));
    // The last line may lack a line break; it has been handled by now, and going on would start
    // again from the wrong place.
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

Json giga_function_from_tool(const Json& function) {
  Json out = Json::object();
  const Json* name = member(function, "name");
  // The name key is present even when the tool has none, then with null.
  out["name"] = name ? *name : Json(nullptr);
  if (const Json* d = member(function, "description")) out["description"] = *d;
  out["parameters"] = giga_schema_root(member(function, "parameters"));
  auto examples = giga_tools_load_examples(function);
  if (!examples.empty()) out["few_shot_examples"] = Json(std::move(examples));
  return out;
}

}  // namespace velquin::giga_proxy
