/*
 * Runs requests, function schemas, replies and stream lines through the translator and compares
 * the results with fixed expectations. Requests go from a tools-style chat format to GigaChat's
 * functions format, and replies come back the other way. Most tests loop over a table, parsing
 * JSON text on both sides so that layout in the raw strings has no effect; the stream line table
 * compares exact text instead. The stream tests pass one counter and one GigaStreamState through
 * successive calls, so there the order of the calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {
namespace {

Json j(const char* text) { return Json::parse(text); }

// A non-empty function list brings function_call and function_ranker with it. With "tools":[] the
// tool_choice goes too, even when it is "required", since there would be nothing to call;
// {"model":"m"} is what remains.
TEST(GigaRequestTranslation, RewritesToolsChoiceAndKeys) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // A missing tool_choice becomes "auto", and a function without parameters gets an empty object
  // schema. Tools lacking a function member are skipped, so two tools can yield one function.
  // Temperature is dropped when it is a number at or below zero: 0 and -0.5 go, 0.7 stays, and the
  // string "0" stays because it is not a number.
  const Case cases[] = {
      {"not an object", R"(["a"])", R"(["a"])"},
      {"empty tools and required choice",
       R"({"model":"m","tools":[],"tool_choice":"required"})", R"({"model":"m"})"},
      {"one tool, no choice",
       R"({"tools":[{"type":"function","function":{"name":"f"}}]})",
       R"({"functions":[{"name":"f","parameters":{"type":"object","properties":{}}}],"function_call":"auto",
           "function_ranker":{"enabled":false}})"},
      {"choice none keeps the functions",
       R"({"tools":[{"function":{"name":"f"}}],"tool_choice":"none"})",
       R"({"functions":[{"name":"f","parameters":{"type":"object","properties":{}}}],"function_call":"none",
           "function_ranker":{"enabled":false}})"},
      {"named choice",
       R"({"tools":[{"function":{"name":"read_file"}}],"tool_choice":{"type":"function","function":{"name":"read_file"}}})",
       R"({"functions":[{"name":"read_file","parameters":{"type":"object","properties":{}}}],
           "function_call":{"name":"read_file"},"function_ranker":{"enabled":false}})"},
      {"only elements with a function count",
       R"({"tools":[{"type":"function"},{"function":{"name":"g","description":"d"}}]})",
       R"({"functions":[{"name":"g","description":"d","parameters":{"type":"object","properties":{}}}],
           "function_call":"auto","function_ranker":{"enabled":false}})"},
      {"client's own functions stay without tools", R"({"functions":[1],"function_call":"x"})",
       R"({"functions":[1],"function_call":"x"})"},
      {"unsupported keys and non-positive temperature go",
       R"({"stream_options":{"include_usage":true},"parallel_tool_calls":false,"temperature":0,"stream":true,"max_tokens":5})",
       R"({"stream":true,"max_tokens":5})"},
      {"negative temperature goes", R"({"temperature":-0.5})", R"({})"},
      {"positive temperature stays", R"({"temperature":0.7})", R"({"temperature":0.7})"},
      {"temperature text stays", R"({"temperature":"0"})", R"({"temperature":"0"})"},
      {"messages that are not a list are dropped", R"({"messages":"hi"})", R"({})"},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells a failing row from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translate_giga_request(j(c.in)), j(c.out));
  }
}

// The target format holds one function_call per assistant message, so an assistant turn with
// several tool calls is split into pairs of call and result. Each pair is emitted when its result
// arrives, which is why the name has to be looked up by tool_call_id.
TEST(GigaRequestTranslation, MapsMessagesToolCallsAndResults) {
  struct Case {
    const char* name;
    const char* messages;
    const char* out;
  };
  // In the two-call row the text "Checking" goes with the first pair and the second gets "". A
  // result that parses as an object or array keeps its text, while "done" and "42" are wrapped as
  // {"result":...}. Arguments end as an object: "hello" and "[1,2]" go under "input", blank or
  // absent ones become {}. An unknown id such as "zz", or a call without a name, uses the name
  // "tool". A call without a result is left out, but its text survives.
  const Case cases[] = {
      {"system texts gathered in front",
       R"([{"role":"system","content":"A"},{"role":"user","content":"hi"},{"role":"developer","content":"B"},
           {"role":"system","content":"   "}])",
       R"([{"role":"system","content":"A\n\nB"},{"role":"user","content":"hi"}])"},
      {"two calls, two results",
       R"([{"role":"assistant","content":"Checking","tool_calls":[
             {"id":"c1","function":{"name":"read","arguments":"{\"p\":1}"}},
             {"id":"c2","function":{"name":"list","arguments":{"d":"."}}}]},
           {"role":"tool","tool_call_id":"c1","content":"{\"a\":1}"},
           {"role":"tool","tool_call_id":"c2","content":"done"}])",
       R"([{"role":"assistant","content":"Checking","function_call":{"name":"read","arguments":{"p":1}}},
           {"role":"function","name":"read","content":"{\"a\":1}"},
           {"role":"assistant","content":"","function_call":{"name":"list","arguments":{"d":"."}}},
           {"role":"function","name":"list","content":"{\"result\":\"done\"}"}])"},
      {"calls without results: text kept before the next message",
       R"([{"role":"assistant","content":"Let me","tool_calls":[{"id":"x"}]},{"role":"user","content":"stop"}])",
       R"([{"role":"assistant","content":"Let me"},{"role":"user","content":"stop"}])"},
      {"unmatched result, scalar JSON result, argument fallbacks",
       R"([{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"hello"}},
             {"id":"b","function":{"arguments":"   "}},{"id":"c","function":{"name":"g","arguments":"[1,2]"}}]},
           {"role":"tool","tool_call_id":"zz","content":"42"},
           {"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"ok"}]},
           {"role":"tool","tool_call_id":"b","content":"[1]"},
           {"role":"tool","tool_call_id":"c","content":"x"}])",
       R"([{"role":"assistant","content":"","function_call":{"name":"tool","arguments":{}}},
           {"role":"function","name":"tool","content":"{\"result\":\"42\"}"},
           {"role":"assistant","content":"","function_call":{"name":"f","arguments":{"input":"hello"}}},
           {"role":"function","name":"f","content":"{\"result\":\"ok\"}"},
           {"role":"assistant","content":"","function_call":{"name":"tool","arguments":{}}},
           {"role":"function","name":"tool","content":"[1]"},
           {"role":"assistant","content":"","function_call":{"name":"g","arguments":{"input":"[1,2]"}}},
           {"role":"function","name":"g","content":"{\"result\":\"x\"}"}])"},
      {"content parts, other roles and non-objects",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},{"text":"b"}]},
           {"role":"function","content":"f","name":"n"},{"content":"no role"},"bare",
           {"role":"assistant","content":"end"}])",
       R"([{"role":"user","content":"a\nb"},{"role":"user","content":"f"},{"role":"user","content":"no role"},
           {"role":"user","content":""},{"role":"assistant","content":"end"}])"},
      {"pending text at the end is kept",
       R"([{"role":"assistant","content":"last","tool_calls":[{"id":"q"}]}])",
       R"([{"role":"assistant","content":"last"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request holds nothing but messages, so the comparison below depends on the message
    // mapping alone.
    Json req = {{"messages", j(c.messages)}};
    EXPECT_EQ(translate_giga_request(req)["messages"], j(c.out));
  }
}

// The schema is reduced to a small set of keywords: default, minimum, format, title,
// additionalProperties and $ref disappear in these rows. A type is then filled in wherever it is
// missing, at nested levels as well.
TEST(GigaFunctionDefinitions, NormalisesSchemasToWhatGigaChatTakes) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // The missing type is inferred: properties give object, items give array, anything else gives
  // string. For ["string","null"] the non-null entry is taken. A variant from anyOf or oneOf is
  // merged underneath the schema's own members, so description "B" beats the variant's "A". The
  // required list keeps names found in properties: ["a","x",1] becomes ["a"], and a list left
  // empty is omitted, as is an enum holding just null.
  const Case cases[] = {
      {"type list with null", R"({"type":["string","null"],"description":"Path","default":"."})",
       R"({"type":"string","description":"Path"})"},
      {"anyOf skips the null variant", R"({"anyOf":[{"type":"null"},{"type":"integer","minimum":1}],"description":"Count"})",
       R"({"type":"integer","description":"Count"})"},
      {"own members win over merged ones", R"({"oneOf":[{"type":"string","description":"A"}],"description":"B"})",
       R"({"type":"string","description":"B"})"},
      {"properties imply an object", R"({"properties":{"a":{"type":"string","format":"uri","title":"t"}},"additionalProperties":false})",
       R"({"type":"object","properties":{"a":{"type":"string"}}})"},
      {"items imply an array", R"({"items":{"type":"integer"}})", R"({"type":"array","items":{"type":"integer"}})"},
      {"empty object is a string", R"({})", R"({"type":"string"})"},
      {"array without items", R"({"type":"array"})", R"({"type":"array","items":{"type":"string"}})"},
      {"array with empty tuple", R"({"type":"array","items":[]})", R"({"type":"array","items":{"type":"string"}})"},
      {"tuple uses the first entry", R"({"type":"array","items":[{"type":"integer"},{"type":"string"}]})",
       R"({"type":"array","items":{"type":"integer"}})"},
      {"required filtered", R"({"type":"object","properties":{"a":{},"b":{}},"required":["a","x",1]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a"]})"},
      {"required left out", R"({"type":"object","properties":{"a":{},"b":{}},"required":["x"]})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}}})"},
      {"enum nulls removed", R"({"enum":["a",null,"b"]})", R"({"type":"string","enum":["a","b"]})"},
      {"enum of null left out", R"({"enum":[null]})", R"({"type":"string"})"},
      {"enum not a list left out", R"({"enum":"a"})", R"({"type":"string"})"},
      {"boolean schema", R"(true)", R"({"type":"string"})"},
      {"nested refs dropped", R"({"type":"object","properties":{"x":{"$ref":"#/a","type":"array","items":{"format":"f"}}}})",
       R"({"type":"object","properties":{"x":{"type":"array","items":{"type":"string"}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_giga_schema(j(c.in)), j(c.out));
  }
  // The boolean true gives a string schema when normalised by itself, but as a function's
  // parameters it has to become an empty object, because arguments are passed by name.
  EXPECT_EQ(giga_function_from_tool(j(R"({"name":"f","parameters":true})"))["parameters"],
            j(R"({"type":"object","properties":{}})"));
  // A missing name comes out as an explicit null, not as an absent key, and the description is
  // still copied.
  EXPECT_EQ(giga_function_from_tool(j(R"({"description":"d"})")), j(R"({"name":null,"description":"d",
            "parameters":{"type":"object","properties":{}}})"));
}

// Examples are read out of the tool's description text, one per server line, and the list stops at
// 12. Fifteen lines go in, so s0 to s11 are used and s12 to s14 are not.
TEST(GigaFunctionDefinitions, BuildsToolsLoadExamplesFromItsServerList) {
  // The heading does not start with "- " and so adds no example. Lines end in \r\n on purpose: the
  // carriage return must not hide the closing quote mark.
  std::string description = "Servers:\r\n";
  for (int i = 0; i < 15; ++i) description += fmt::format("- s{} — text. Например: «request {}»\r\n", i, i);
  auto examples = giga_tools_load_examples(Json{{"name", "tools_load"}, {"description", description}});
  // An ASSERT, because the lines below index elements 0 and 11.
  ASSERT_EQ(examples.size(), 12u);
  EXPECT_EQ(examples[0], j(R"({"request":"request 0","params":{"server":"s0"}})"));
  EXPECT_EQ(examples[11]["request"], "request 11");
  // The tool name decides, not the description: identical text under the name "other" gives an
  // empty list, and the function definition then omits few_shot_examples altogether.
  EXPECT_TRUE(giga_tools_load_examples(Json{{"name", "other"}, {"description", description}}).empty());
  EXPECT_FALSE(giga_function_from_tool(Json{{"name", "other"}, {"description", description}}).contains("few_shot_examples"));

  struct Case {
    const char* line;
    std::optional<Json> out;
  };
  // The server is the text after "- " up to the next blank, so "- notes: text" yields "notes:"
  // with its colon. An empty quotation still counts and gives an empty request. A leading space, a
  // missing colon after the marker word or a missing closing quote mark means no example at all.
  const Case cases[] = {
      {"- notes — заметки. Например: «покажи заметки»", j(R"({"request":"покажи заметки","params":{"server":"notes"}})")},
      {"- notes: text Например: «»", j(R"({"request":"","params":{"server":"notes:"}})")},
      {" - notes Например: «x»", std::nullopt},
      {"- notes Например: «x", std::nullopt},
      {"- notes Например «x»", std::nullopt},
      {"- ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(giga_few_shot_from_line(c.line), c.out);
  }
}

TEST(GigaResponseTranslation, TurnsFunctionCallsIntoToolCalls) {
  // The arguments arrive as an object with b before a; the tool call must carry them as text with
  // the keys sorted, a before b.
  Json reply = j(R"({"id":"r","choices":[{"index":0,"finish_reason":"function_call","message":{"role":"assistant",
      "content":"","functions_state_id":"s","function_call":{"name":"read","arguments":{"b":1,"a":"x"}}}}],
      "usage":{"total_tokens":3}})");
  Json out = Json::parse(translate_giga_message(reply));
  const Json& msg = out["choices"][0]["message"];
  EXPECT_FALSE(msg.contains("function_call"));
  EXPECT_FALSE(msg.contains("functions_state_id"));
  EXPECT_EQ(out["choices"][0]["finish_reason"], "tool_calls");
  ASSERT_EQ(msg["tool_calls"].size(), 1u);
  const Json& call = msg["tool_calls"][0];
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"], j(R"({"name":"read","arguments":"{\"a\":\"x\",\"b\":1}"})"));
  std::string id = call["id"];
  // Just the prefix and the counter suffix of the id are checked, because the part between them is
  // not fixed by this test.
  EXPECT_TRUE(id.starts_with("call_giga_") && id.ends_with("_1")) << id;
  // The index member belongs to stream deltas, where clients join fragments by it; a whole reply
  // has none.
  EXPECT_FALSE(call.contains("index"));
  EXPECT_EQ(out["usage"], j(R"({"total_tokens":3})"));

  // In a stream: index 0, and the counter goes on across chunks; no name means no id or type.
  GigaStreamState st;
  std::uint64_t counter = 0;
  // The input has no space after "data:", yet the output has one. The later substr(6) relies on
  // that, as "data: " is six characters.
  std::string first = translate_giga_stream_line(
      R"(data:{"choices":[{"delta":{"function_call":{"name":"a","arguments":"{\"z\": 1, \"y\": 2}"}}}]})", counter, st);
  ASSERT_TRUE(first.starts_with("data: "));
  Json c1 = Json::parse(first.substr(6))["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(c1["index"], 0);
  // The argument text is parsed and written again, which sorts the keys and removes the blanks.
  EXPECT_EQ(c1["function"]["arguments"], "{\"y\":2,\"z\":1}");
  EXPECT_TRUE(c1["id"].get<std::string>().ends_with("_1"));
  // Text that is not JSON passes through unchanged. The finish reason is rewritten here just as in
  // a whole reply.
  Json c2 = Json::parse(translate_giga_stream_line(
      R"(data: {"choices":[{"delta":{"function_call":{"arguments":"not json"}},"finish_reason":"function_call"}]})",
      counter, st).substr(6))["choices"][0];
  EXPECT_EQ(c2["delta"]["tool_calls"][0], j(R"({"function":{"arguments":"not json"},"index":0})"));
  EXPECT_EQ(c2["finish_reason"], "tool_calls");
}

// Covers text the translator holds back: the content "OK" is replaced by an empty string in its
// own chunk and comes out later, in the chunk that carries the finish reason.
TEST(GigaResponseTranslation, StreamLinesAndHeldText) {
  GigaStreamState st;
  std::uint64_t counter = 0;
  struct Case {
    std::string in, out;
  };
  // The rows share st, so the last two must stay adjacent and in this order: the first fills the
  // held text and the second releases it. The rows before them carry no JSON and pass through
  // untouched, including "data:" without an added space.
  const Case cases[] = {
      {"", ""},
      {"event: x", "event: x"},
      {"data: [DONE]", "data: [DONE]"},
      {"data:", "data:"},
      {R"(data: {"choices":[{"delta":{"content":"OK"}}]})", R"(data: {"choices":[{"delta":{"content":""}}]})"},
      {R"(data:{"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})",
       R"(data: {"choices":[{"delta":{"content":"OK"},"finish_reason":"stop"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(translate_giga_stream_line(c.in, counter, st), c.out);
  }
}

// The repair is a heuristic, so the table pins the texts it must leave alone as closely as those
// it changes. Doubled escapes in the literals stand for a real backslash in the tested text.
TEST(GigaResponseTranslation, RepairsOverEscapedArgumentText) {
  const std::string long_text = "line one\\nline two\\nline three\\n" + std::string(60, 'x');
  struct Case {
    Json in, out;
  };
  // Escaped quotes are repaired when there are at least two and no bare quote appears, and a whole
  // run of backslashes before a quote goes, while trailing ones stay. Escaped newlines need both
  // number and length: long_text has three in 92 characters and is changed, three in 29 characters
  // are not, nor are two in 92. Nested strings are repaired, but object keys, numbers and null are
  // kept.
  const Case cases[] = {
      {Json("say \\\"hi\\\" and \\\"bye\\\""), Json("say \"hi\" and \"bye\"")},
      {Json("\"starts with a quote\\\" and \\\""), Json("\"starts with a quote\\\" and \\\"")},
      {Json("only \\\"one"), Json("only \\\"one")},
      {Json("bare \" and \\\"x\\\""), Json("bare \" and \\\"x\\\"")},
      {Json("runs \\\\\"a\\\\\" kept\\\\"), Json("runs \"a\" kept\\\\")},
      {Json(long_text), Json("line one\nline two\nline three\n" + std::string(60, 'x'))},
      {Json("a\\nb\\nc\\n" + std::string(20, 'x')), Json("a\\nb\\nc\\n" + std::string(20, 'x'))},
      {Json("two\\n only\\n" + std::string(80, 'x')), Json("two\\n only\\n" + std::string(80, 'x'))},
      {j(R"({"k\"":["say \\\"a\\\" \\\"b\\\"",1,null]})"), j(R"({"k\"":["say \"a\" \"b\"",1,null]})")},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the dumped input identifies the failing one.
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(unescape_giga_text(c.in), c.out);
  }
}

}  // namespace
}  // namespace velquin::giga_proxy
