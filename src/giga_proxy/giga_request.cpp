/*
 * Rewrites an OpenAI chat request for GigaChat: tools become functions, the tool choice becomes
 * function_call, and the messages are laid out anew. A tool result carries only the id of its
 * call, while the function message needs the name, so all calls are first gathered into a table by
 * id. Fields that are not handled here stay as they came.
 */
#include <map>

#include "giga_proxy/giga_json.h"
#include "giga_proxy/giga_proxy.h"
#include "loopback_http/loopback_http.h"

namespace velquin::giga_proxy {

namespace {

struct ToolCall {
  Json name;  // a string
  Json arguments;
};

bool blank(std::string_view s);

// Makes sure the arguments are an object: the text {"a":1} is parsed, blank or missing arguments
// become {}, and other text such as ls becomes {"input":"ls"}.
Json call_arguments(const Json& element) {
  const Json* fn = member(element, "function");
  const Json* args = fn ? member(*fn, "arguments") : nullptr;
  if (!args) return Json::object();
  if (args->is_object()) return *args;
  if (!args->is_string()) return Json::object();
  const auto& text = args->get_ref<const std::string&>();
  if (auto parsed = parse_whole(text); parsed && parsed->is_object()) return std::move(*parsed);
  if (blank(text)) return Json::object();
  return Json{{"input", text}};
}

std::map<std::string, ToolCall> tool_call_table(const Json& messages) {
  std::map<std::string, ToolCall> table;
  for (const auto& m : messages) {
    const Json* calls = member(m, "tool_calls");
    if (!calls || !calls->is_array()) continue;
    for (const auto& c : *calls) {
      const std::string* id = string_member(c, "id");
      const Json* fn = member(c, "function");
      const std::string* name = fn ? string_member(*fn, "name") : nullptr;
      // A call without an id is kept under the empty string, where a result without an id finds
      // it. When an id repeats, the later call replaces the earlier.
      table[id ? *id : std::string()] = ToolCall{Json(name ? *name : std::string("tool")), call_arguments(c)};
    }
  }
  return table;
}

Json plain(std::string_view role, std::string text) { return Json{{"role", std::string(role)}, {"content", std::move(text)}}; }

// Only text that is a JSON object or array goes through as it is; 42 is valid JSON too but is
// wrapped as {"result":"42"}.
std::string result_content(const std::string& text) {
  if (auto parsed = parse_whole(text); parsed && (parsed->is_object() || parsed->is_array())) return text;
  return dump_json(Json{{"result", text}});
}

// Each tool result yields a pair: an assistant message with the call, then a function message with
// the result. One assistant message with two answered calls thus becomes four messages, and a call
// without a result yields none.
Json translate_messages(const Json& messages) {
  auto table = tool_call_table(messages);
  Json out = Json::array();
  std::string pending;
  std::vector<std::string> system;
  for (const auto& m : messages) {
    const std::string* r = string_member(m, "role");
    std::string role = r ? *r : "user";
    std::string text = giga_message_text(member(m, "content"));
    const Json* calls = member(m, "tool_calls");
    if (role == "system" || role == "developer") {
      if (!blank(text)) system.push_back(std::move(text));
    } else if (role == "assistant" && calls && calls->is_array() && !calls->empty()) {
      // The text waits for the first result of these calls and goes out with it; the exchange
      // below leaves later pairs with empty content.
      pending = std::move(text);
    } else if (role == "tool") {
      const std::string* id = string_member(m, "tool_call_id");
      auto it = table.find(id ? *id : std::string());
      // A result whose call is not in the table still gets a pair, under the name "tool" with
      // empty arguments.
      ToolCall call = it != table.end() ? it->second : ToolCall{Json("tool"), Json::object()};
      out.push_back(Json{{"role", "assistant"},
                         {"content", std::exchange(pending, std::string())},
                         {"function_call", {{"name", call.name}, {"arguments", call.arguments}}}});
      out.push_back(Json{{"role", "function"}, {"name", call.name}, {"content", result_content(text)}});
    } else {
      // Text still waiting here belongs to calls that got no result; it must go out before the
      // current message to keep the order.
      if (!pending.empty()) out.push_back(plain("assistant", std::exchange(pending, std::string())));
      out.push_back(plain(role == "assistant" ? "assistant" : "user", std::move(text)));
    }
  }
  if (!pending.empty()) out.push_back(plain("assistant", std::move(pending)));
  // System and developer texts from anywhere in the conversation are joined by blank lines into
  // one message at the very front.
  if (!system.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system.size(); ++i) joined += (i ? "\n\n" : "") + system[i];
    out.insert(out.begin(), plain("system", std::move(joined)));
  }
  return out;
}

// "none" stays, a choice that names a function becomes {"name": ...}, and all else, "required"
// included, becomes "auto".
Json function_call_setting(const Json* choice) {
  if (choice && choice->is_string() && choice->get<std::string>() == "none") return "none";
  if (choice) {
    const Json* fn = member(*choice, "function");
    if (const Json* name = fn ? member(*fn, "name") : nullptr) return Json{{"name", *name}};
  }
  return "auto";
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

}  // namespace

// Joins the text parts by line breaks and passes over parts without text. The flag, not the length
// of the output, decides on the break, so an empty first part still counts.
std::string giga_message_text(const Json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : *content) {
    const std::string* t = string_member(part, "text");
    if (!t) continue;
    if (!first) out += '\n';
    out += *t;
    first = false;
  }
  return out;
}

Json translate_giga_request(Json request) {
  if (!request.is_object()) return request;
  Json functions = Json::array();
  if (auto it = request.find("tools"); it != request.end()) {
    // The value is moved out before the erase, which destroys the element and makes the iterator
    // invalid.
    Json tools = std::move(*it);
    request.erase("tools");
    if (tools.is_array())
      for (const auto& t : tools)
        if (const Json* fn = member(t, "function")) functions.push_back(giga_function_from_tool(*fn));
  }
  if (!functions.empty()) {
    // The tool choice has to be read here, before the loop below erases it. Without functions no
    // function_call is written.
    Json setting = function_call_setting(member(request, "tool_choice"));
    request["functions"] = std::move(functions);
    request["function_call"] = std::move(setting);
    request["function_ranker"] = Json{{"enabled", false}};
  }
  for (const char* key : {"tool_choice", "parallel_tool_calls", "stream_options"}) request.erase(key);
  // A temperature of zero or less is left out rather than sent on.
  if (auto it = request.find("temperature"); it != request.end() && it->is_number() && it->get<double>() <= 0)
    request.erase(it);
  if (auto it = request.find("messages"); it != request.end()) {
    Json messages = std::move(*it);
    request.erase("messages");
    if (messages.is_array()) request["messages"] = translate_messages(messages);
  }
  return request;
}

}  // namespace velquin::giga_proxy
