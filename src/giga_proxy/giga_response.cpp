/*
 * Turns GigaChat's replies into the OpenAI form, either whole or one stream line at a time. Both
 * paths end in translate_giga_response, which works on "message" or "delta", cleans the content,
 * makes a tool call of a function_call and renames the finish reason. For a stream the caller must
 * keep the same counter and cleaning state from line to line, because text held back on one line
 * may come out on a later one.
 */
#include "giga_proxy/giga_json.h"
#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {

namespace {

constexpr std::size_t kLongText = 80;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never itself replaced.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Characters of UTF-8 text, one string_view each, invalid bytes one each.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8_decode(s, i, cp);
    if (n == 0) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Quotes escaped once too often: every quote after the first character sits behind
// backslashes and there are at least two of them.
std::string repair_quotes(const std::string& s) {
  auto chars = characters(s);
  // A text that begins with a quote is left alone, and so is one with any later quote lacking a
  // backslash.
  if (chars.size() < 2 || chars[0] == "\"") return s;
  std::size_t quotes = 0;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (chars[i] != "\"") continue;
    if (chars[i - 1] != "\\") return s;
    ++quotes;
  }
  if (quotes < 2) return s;
  std::string out;
  std::size_t run = 0;  // backslashes seen but not written yet
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == "\\") {
      ++run;
      continue;
    }
    // Backslashes are written back only when something other than a quote follows: say \"hi\"
    // becomes say "hi", while the one in a\b stays.
    if (chars[i] != "\"") out.append(run, '\\');
    run = 0;
    out.append(chars[i]);
  }
  out.append(run, '\\');
  return out;
}

std::string repair_line_breaks(std::string s) {
  // Escapes become real breaks only in a text that has no real one, is at least kLongText bytes
  // long and holds three or more of them; a short value such as C:\new is thus kept.
  if (s.find('\n') != std::string::npos || s.size() < kLongText || count(s, "\\n") < 3) return s;
  // The pair must go first: replacing the single \n before it would leave a literal \r behind.
  replace_all(s, "\\r\\n", "\n");
  replace_all(s, "\\n", "\n");
  replace_all(s, "\\t", "\t");
  return s;
}

// OpenAI clients expect the arguments as JSON text, so an object is serialized. A string is
// parsed, repaired and serialized again, or passed on unchanged if it is not valid JSON.
std::string arguments_text(const Json& call) {
  const Json* args = member(call, "arguments");
  if (!args) return {};
  if (args->is_string()) {
    const auto& text = args->get_ref<const std::string&>();
    auto parsed = parse_whole(text);
    return parsed ? dump_json(unescape_giga_text(*parsed)) : text;
  }
  return dump_json(unescape_giga_text(*args));
}

Json tool_call_from(const Json& call, std::string_view member_name, std::uint64_t& counter) {
  Json function = Json::object();
  function["arguments"] = arguments_text(call);
  Json out = Json::object();
  if (const Json* name = member(call, "name")) {
    function["name"] = *name;
    // The counter keeps ids apart when two calls fall in the same millisecond.
    out["id"] = fmt::format("call_giga_{}_{}", std::max<std::int64_t>(0, unix_millis()), ++counter);
    out["type"] = "function";
  }
  out["function"] = std::move(function);
  // Stream clients put call fragments together by index; a delta holds a single function_call,
  // hence 0.
  if (member_name == "delta") out["index"] = 0;
  return out;
}

}  // namespace

// Walks arrays and objects to any depth and repairs the strings in them; object keys and other
// values stay as they are.
Json unescape_giga_text(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(unescape_giga_text(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = unescape_giga_text(it.value());
    return out;
  }
  if (!value.is_string()) return value;
  return repair_line_breaks(repair_quotes(value.get<std::string>()));
}

void translate_giga_response(Json& reply, std::string_view member_name, std::uint64_t& counter,
                             GigaStreamState& state) {
  if (!reply.is_object()) return;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array()) return;
  const std::string key(member_name);
  for (auto& choice : *choices) {
    if (!choice.is_object() || choice.empty()) continue;
    auto m = choice.find(key);
    if (m != choice.end() && m->is_object()) {
      m->erase("functions_state_id");
      if (auto fc = m->find("function_call"); fc != m->end()) {
        // Moved out first, since the erase destroys the element that the iterator points to.
        Json call = std::move(*fc);
        m->erase("function_call");
        (*m)["tool_calls"] = Json::array({tool_call_from(call, member_name, counter)});
      }
      if (auto c = m->find("content"); c != m->end() && c->is_string())
        *c = clean_giga_content(state, c->get<std::string>());
    }
    auto finish = choice.find("finish_reason");
    if (finish != choice.end() && !finish->is_null()) {
      // A finish reason marks the end of the text, so whatever the filters still hold is settled
      // now and put after the content of this same chunk.
      std::string rest = flush_giga_content(state);
      if (!rest.empty() && m != choice.end() && m->is_object()) {
        auto c = m->find("content");
        std::string present = (c != m->end() && c->is_string()) ? c->get<std::string>() : std::string();
        (*m)["content"] = present + rest;
      }
      if (finish->is_string() && finish->get<std::string>() == "function_call") *finish = "tool_calls";
    }
  }
}

// A complete reply is handled as a stream of one piece, with a state and counter of its own.
std::string translate_giga_message(Json reply) {
  GigaStreamState state;
  std::uint64_t counter = 0;
  translate_giga_response(reply, "message", counter, state);
  return dump_json(reply);
}

std::string translate_giga_stream_line(std::string_view line, std::uint64_t& counter, GigaStreamState& state) {
  if (line.size() < 5 || !line.starts_with("data:")) return std::string(line);
  std::string_view payload = line.substr(5);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t' || payload.front() == '\r' ||
                              payload.front() == '\n' || payload.front() == '\f' || payload.front() == '\v'))
    payload.remove_prefix(1);
  auto parsed = parse_whole(payload);
  // Lines that are not JSON, such as the closing "data: [DONE]", go through unchanged.
  if (!parsed) return std::string(line);
  translate_giga_response(*parsed, "delta", counter, state);
  return "data: " + dump_json(*parsed);
}

}  // namespace velquin::giga_proxy
