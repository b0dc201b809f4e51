#include "app_framework/app_framework.h"

#include <simdjson.h>

namespace velquin::app_framework {

namespace {

namespace od = simdjson::ondemand;

// Below these the whole body is parsed as it always was: a tree of it costs little.
constexpr std::size_t kLargeBody = 64 * 1024;
constexpr std::size_t kLongArray = 16 * 1024;
static_assert(kBridgeBodyPadding >= simdjson::SIMDJSON_PADDING);

Result<BridgeBody> read_whole(std::string_view text) {
  auto body = parse_json(text);
  if (!body) return fail("invalid JSON body: " + body.error().message);
  if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
    return fail("the body must be an object {\"cmd\": NAME, \"args\": {...}}");
  BridgeBody out;
  out.name = (*body)["cmd"].get<std::string>();
  out.args = body->contains("args") ? std::move((*body)["args"]) : Json::object();
  return out;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text of one value as it stands in the body, without the spaces after it.
bool value_text(od::value v, std::string_view& out) {
  od::json_type type;
  if (v.type().get(type)) return false;
  if (type == od::json_type::array) {
    od::array a;
    if (v.get_array().get(a) || a.raw_json().get(out)) return false;
  } else if (type == od::json_type::object) {
    od::object o;
    if (v.get_object().get(o) || o.raw_json().get(out)) return false;
  } else {
    out = v.raw_json_token();
  }
  out = trim_end(out);
  return true;
}

// An array's items' texts and its whole text, which ends at the bracket after its last item.
bool array_texts(od::value v, platform::ArgText& out) {
  const char* start = v.raw_json_token().data();
  od::array a;
  if (v.get_array().get(a)) return false;
  const char* end = start + 1;
  for (auto item : a) {
    od::value iv;
    std::string_view text;
    if (std::move(item).get(iv) || !value_text(iv, text)) return false;
    out.items.push_back(text);
    end = text.data() + text.size();
  }
  while (*end != ']') {
    if (*end != ' ' && *end != '\n' && *end != '\r' && *end != '\t') return false;
    ++end;
  }
  out.text = std::string_view(start, static_cast<std::size_t>(end + 1 - start));
  return true;
}

bool read_args(od::value v, BridgeBody& out) {
  od::object args;
  if (v.get_object().get(args)) return false;
  out.args = Json::object();
  out.arg_texts.clear();
  for (auto member : args) {
    od::field f;
    std::string_view key_view;
    if (std::move(member).get(f) || f.unescaped_key().get(key_view)) return false;
    std::string key(key_view);
    // A name given twice keeps its last value, as a parsed tree does.
    out.args.erase(key);
    std::erase_if(out.arg_texts, [&](const platform::ArgText& t) { return t.key == key; });
    od::json_type type;
    if (f.value().type().get(type)) return false;
    if (type == od::json_type::array) {
      platform::ArgText t{key, {}, {}};
      if (!array_texts(f.value(), t)) return false;
      if (t.text.size() >= kLongArray) {
        out.arg_texts.push_back(std::move(t));
        continue;
      }
      auto parsed = parse_json(t.text);
      if (!parsed) return false;
      out.args[key] = std::move(*parsed);
      continue;
    }
    std::string_view text;
    if (!value_text(f.value(), text)) return false;
    auto parsed = parse_json(text);
    if (!parsed) return false;
    out.args[key] = std::move(*parsed);
  }
  return true;
}

// False sends the body down the whole road, which also words every error.
bool read_lazily(const std::string& text, BridgeBody& out) {
  od::parser parser;
  od::document doc;
  od::object root;
  if (parser.iterate(text.data(), text.size(), text.capacity()).get(doc) || doc.get_object().get(root)) return false;
  bool named = false;
  out.args = Json::object();
  for (auto member : root) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) || f.unescaped_key().get(key)) return false;
    if (key == "args") {
      if (!read_args(f.value(), out)) return false;
      continue;
    }
    std::string_view value;
    if (!value_text(f.value(), value)) return false;
    if (key != "cmd") continue;
    auto name = parse_json(value);
    named = name && name->is_string();
    if (named) out.name = name->get<std::string>();
  }
  // Whatever follows the object is the whole road's to refuse.
  return named && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

Result<BridgeBody> read_bridge_body(std::string text) {
  if (text.size() < kLargeBody) return read_whole(text);
  auto source = std::make_shared<std::string>(std::move(text));
  source->reserve(source->size() + kBridgeBodyPadding);
  BridgeBody out;
  try {
    // The items are left unparsed, so their nesting is bounded here, as a parse of the whole would.
    if (check_json_depth(*source) && read_lazily(*source, out)) {
      out.source = std::move(source);
      return out;
    }
  } catch (const std::exception&) {
  }
  return read_whole(*source);
}

}  // namespace velquin::app_framework
