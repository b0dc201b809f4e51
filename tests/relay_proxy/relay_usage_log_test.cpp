/*
 * Checks how the relay reads a streamed reply, which headers, token texts and routes it
 * recognises, and how its log file behaves on disk. Chunks go through a StreamObserver, which
 * examines completed lines and reports what it gathered as JSON. A RelayExchange takes values from
 * the request body and writes them through RelayUsageLog to relay-proxy.log, which the tests read
 * back. The tests on the file itself depend on their order of steps, since each append starts from
 * the size or absence that the step before it left.
 */
#include <gtest/gtest.h>

#include "relay_proxy/relay_proxy.h"
#include "support/support.h"

namespace velquin::relay_proxy {
namespace {

// One observer takes the chunks in order, so a line cut between two chunks is joined before it is
// examined: "st" and "op" give the finish reason "stop". The byte count comes from bytes() and
// includes text that never became a line, as with the 12 bytes of an unfinished "data: [DONE]".
Json observed(const std::vector<std::string>& chunks) {
  StreamObserver o;
  for (const auto& c : chunks) o.observe(c);
  Json r = Json::object();
  o.add_to(r);
  r["bytes"] = o.bytes();
  return r;
}

TEST(RelayStreamObserver, GathersEventsUsageIdsAndFinishReasons) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* expected;  // the keys that matter
  };
  // Token counts keep the largest valid value: prompt_tokens 10, then 12.0, gives input_tokens 12.
  // The 20 under input_tokens loses because prompt_tokens is looked at first within an event, and
  // 12.5 and -1 are not counts, so they leave null. The provider id works the other way: the first
  // one stays, so "later" does not replace "resp_1". A null or empty finish reason leaves the
  // earlier one standing, while one that is not a plain token, such as "a b", clears it.
  const Case cases[] = {
      {"a whole JSON reply", {R"({"id":"x","usage":{"prompt_tokens":1}})"},
       R"({"sse_events":0,"saw_done":false,"usage_seen":false,"usage":null,"finish_reason":null,"provider_request_id":null})"},
      {"done with spaces, capitals and space before colon ignored",
       {"data:  [DONE]  \n", "DATA: [DONE]\n", "data : [DONE]\n"}, R"({"sse_events":1,"saw_done":true})"},
      {"no space after the colon, CR LF, split over chunks",
       {"data:{\"id\":\"r-1\",\"choices\":[{\"finish_reason\":\"st", "op\"}]}\r\n\r\n"},
       R"({"sse_events":1,"provider_request_id":"r-1","finish_reason":"stop"})"},
      {"largest count per key, fallbacks in order",
       {"data: {\"usage\":{\"prompt_tokens\":10,\"input_tokens\":20}}\n",
        "data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":12.5,\"reasoning_tokens\":-1}}\n"},
       R"({"usage_seen":true,"usage":{"input_tokens":12,"output_tokens":null,"cached_input_tokens":null,
           "cache_write_tokens":null,"reasoning_tokens":null}})"},
      {"null usage ignored, no fallback tried",
       {"data: {\"usage\":null,\"response\":{\"usage\":{\"input_tokens\":3}}}\n"}, R"({"usage_seen":false,"usage":null})"},
      {"responses dialect id and usage",
       {"data: {\"response\":{\"id\":\"resp_1\",\"usage\":{\"input_tokens\":3,\"output_tokens\":4,"
        "\"input_tokens_details\":{\"cached_tokens\":1},\"output_tokens_details\":{\"reasoning_tokens\":2}}}}\n",
        "data: {\"id\":\"later\"}\n"},
       R"({"provider_request_id":"resp_1","usage":{"input_tokens":3,"output_tokens":4,"cached_input_tokens":1,
           "cache_write_tokens":null,"reasoning_tokens":2}})"},
      {"empty finish reason keeps, one with a space clears",
       {"data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n", "data: {\"choices\":[{\"finish_reason\":\"\"}]}\n"},
       R"({"finish_reason":"stop"})"},
      {"reason with a space", {"data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n",
                               "data: {\"choices\":[{\"finish_reason\":\"a b\"}]}\n"},
       R"({"finish_reason":null})"},
      {"text deltas with a null reason between, spaces around the colon",
       {"data: {\"id\":\"c-1\",\"choices\":[{\"delta\":{\"content\":\"usage\"},\"finish_reason\":null}]}\n",
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\" :\t\"length\"}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"usage\\\":1\"},\"finish_reason\":null}]}\n",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":7}}\n"},
       R"({"sse_events":4,"provider_request_id":"c-1","finish_reason":"length","usage_seen":true,
           "usage":{"input_tokens":5,"output_tokens":7,"cached_input_tokens":null,"cache_write_tokens":null,
           "reasoning_tokens":null}})"},
      {"a last line without LF is not examined", {"data: [DONE]"}, R"({"sse_events":0,"saw_done":false,"bytes":12})"},
      {"invalid JSON payload still counts", {"data: {nope\n"}, R"({"sse_events":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = observed(c.chunks);
    Json want = Json::parse(c.expected);
    // Only the keys named in the expected text are compared, so a case can leave out whatever it
    // is not about.
    for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << it.key();
  }
}

TEST(RelayUsageLog, RunHeadersTokenTextsAndRouteKinds) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::vector<HttpHeader> headers;
    bool valid;
  };
  // Header names match in any case, but the "attempt:" prefix does not. Both headers must be
  // present, and a run id given twice is refused even when the two values agree. A run id of 65
  // characters or with a dot fails. The sixth case keeps the length of the identifier and moves
  // its first dash by one place, so a check of length and characters alone would let it through.
  const Case cases[] = {
      {{{"X-Velquin-Run-Id", "run_1-a"}, {"x-velquin-attempt-id", "attempt:" + uuid}}, true},
      {{{"x-velquin-run-id", "r"}, {"x-velquin-run-id", "r"}, {"x-velquin-attempt-id", "attempt:" + uuid}}, false},
      {{{"x-velquin-run-id", std::string(65, 'a')}, {"x-velquin-attempt-id", "attempt:" + uuid}}, false},
      {{{"x-velquin-run-id", "a.b"}, {"x-velquin-attempt-id", "attempt:" + uuid}}, false},
      {{{"x-velquin-run-id", "r"}, {"x-velquin-attempt-id", "ATTEMPT:" + uuid}}, false},
      {{{"x-velquin-run-id", "r"}, {"x-velquin-attempt-id", "attempt:0f8fad5bd-9cb-469f-a165-70867728950e"}}, false},
      {{{"x-velquin-run-id", "r"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_run_headers(c.headers).has_value(), c.valid);
  EXPECT_EQ(relay_token_text("gpt-4o/mini:1.5_x"), "gpt-4o/mini:1.5_x");
  // The limit is inclusive: 256 bytes pass and 257 do not.
  EXPECT_FALSE(relay_token_text(std::string(257, 'a')));
  EXPECT_TRUE(relay_token_text(std::string(256, 'a')));
  EXPECT_FALSE(relay_token_text("a b"));
  EXPECT_FALSE(relay_token_text(""));
  // A missing "v1/" is supplied, so both spellings of the chat route give one kind. Matching is
  // exact in case and version, and a route outside the known ones, even under v1, becomes "other".
  for (auto [rest, kind] : std::vector<std::pair<std::string, std::string>>{
           {"chat/completions", "v1/chat/completions"}, {"v1/chat/completions", "v1/chat/completions"},
           {"models", "v1/models"}, {"v1/responses", "v1/responses"}, {"v1/embeddings", "other"},
           {"v2/chat/completions", "other"}, {"V1/models", "other"}})
    EXPECT_EQ(relay_route_kind(rest), kind) << rest;
}

// The "started" line reads three values of the request body without building the document; it
// must still agree with what the parser would build, so a body the parser refuses gives nulls.
TEST(RelayUsageLog, TheStartedLineTakesModelStreamAndUsageFromTheBodyAsTheParserSeesIt) {
  struct Case {
    const char* name;
    std::string body;
    // nullptr turns into JSON null, which the log line holds both for a value that is absent and
    // for one that was refused.
    Json model, stream, usage;
  };
  // 300 arrays inside one another are well-formed JSON, so the depth alone makes the body
  // unreadable.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Two kinds of null have to be told apart. A body the parser refuses loses all three values,
  // even if they stood before the damage, whereas in a readable body each value is judged alone:
  // the model "a b" is dropped and stream stays false. With repeated keys the last one replaces
  // the earlier one whole, so an empty stream_options wipes out the include_usage before it.
  const Case cases[] = {
      {"all three", R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":false},"messages":[]})",
       "gpt-4o", true, false},
      {"empty body", "", nullptr, nullptr, nullptr},
      {"not JSON", "model=gpt", nullptr, nullptr, nullptr},
      {"valid start, garbage after", R"({"model":"m","stream":true} x)", nullptr, nullptr, nullptr},
      {"cut off", R"({"model":"m","stream":true,"messages":[)", nullptr, nullptr, nullptr},
      {"invalid UTF-8 in a message", "{\"model\":\"m\",\"messages\":[\"\xff\"]}", nullptr, nullptr, nullptr},
      {"nested past the depth limit", R"({"model":"m","x":)" + deep + "}", nullptr, nullptr, nullptr},
      {"a top-level array", R"([{"model":"m","stream":true}])", nullptr, nullptr, nullptr},
      {"keys inside other objects do not count",
       R"({"messages":[{"model":"inner","stream":true}],"meta":{"include_usage":true}})", nullptr, nullptr, nullptr},
      {"include_usage outside stream_options", R"({"include_usage":true,"stream_options":{"x":{"include_usage":true}}})",
       nullptr, nullptr, nullptr},
      {"wrong types", R"({"model":7,"stream":"yes","stream_options":{"include_usage":1}})", nullptr, nullptr, nullptr},
      {"model refused by the token rule", R"({"model":"a b","stream":false})", nullptr, false, nullptr},
      {"model of 257 bytes", R"({"model":")" + std::string(257, 'm') + R"("})", nullptr, nullptr, nullptr},
      {"a repeated key: the last value counts",
       R"({"model":"first","model":"second","stream":true,"stream":null,"stream_options":{"include_usage":true},)"
       R"("stream_options":[]})",
       "second", nullptr, nullptr},
      {"a later object replaces the earlier", R"({"stream_options":{"include_usage":true},"stream_options":{}})", nullptr,
       nullptr, nullptr},
      {"escapes and values after nested ones",
       R"({"messages":[{"content":"\"model\":\"x\""}],"model":"m\u002d1","stream_options":{"a":[{}],"include_usage":true}})",
       "m-1", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case leaves just that case's line in the log.
    testing::TempDir dir;
    RelayUsageLog log(dir.path());
    // The constructor writes the line, so the file can be read while the exchange is still alive.
    // Parsing the whole file as one document also requires that it holds a single line at this
    // point.
    RelayExchange exchange(log, "POST", {}, c.body, "id", "chat/completions", "https://api.example.com");
    Json line = Json::parse(read_file(dir / "relay-proxy.log").value());
    EXPECT_EQ(line["model"], c.model);
    EXPECT_EQ(line["stream"], c.stream);
    EXPECT_EQ(line["usage_requested"], c.usage);
  }
}

TEST(RelayUsageLog, MovesTheFileAsideOnlyPastTwoMebibytes) {
  testing::TempDir dir;
  // The logs folder does not exist yet; the first append has to create it.
  RelayUsageLog log(dir.path() / "logs");
  log.append_relay_log(Json{{"a", 1}});
  fs::path file = dir / "logs/relay-proxy.log";
  // Grows the file to exactly 2 MiB, 2 * 1024 * 1024 = 2097152 bytes. At the limit itself the next
  // line still goes into the same file.
  fs::resize_file(file, 2097152);
  log.append_relay_log(Json{{"b", 2}});
  EXPECT_FALSE(fs::exists(dir / "logs/relay-proxy.log.1"));
  // {"b":2} and its line feed are 8 bytes, which puts the file past the limit for the next append.
  EXPECT_EQ(fs::file_size(file), 2097152u + 8);
  // An older moved file is in the way, and the move has to replace it.
  atomic_write_file(dir / "logs/relay-proxy.log.1", "old").value();
  // The size is judged before writing, so this line opens the new file. Keys come out sorted, and
  // the Cyrillic letter is written as it is, not as an escape.
  log.append_relay_log(Json{{"z", 1}, {"c", "ю"}});
  EXPECT_EQ(fs::file_size(dir / "logs/relay-proxy.log.1"), 2097152u + 8);
  EXPECT_EQ(read_file(file).value(), "{\"c\":\"ю\",\"z\":1}\n");

  // Folders cannot be created under /proc, so the append fails; the test asks only that the caller
  // notices nothing.
  RelayUsageLog unwritable("/proc/velquin-no-such-folder");
  unwritable.append_relay_log(Json{{"a", 1}});  // silently lost
}

// The file is kept open between lines: one removed meanwhile, or its whole folder, is made anew
// rather than written past.
TEST(RelayUsageLog, WritesAnewWhenTheFileOrItsFolderIsRemoved) {
  testing::TempDir dir;
  RelayUsageLog log(dir.path() / "logs");
  fs::path file = dir / "logs/relay-proxy.log";
  log.append_relay_log(Json{{"a", 1}});
  // On Linux a removed file stays writable through an open descriptor, so without a check the next
  // line would vanish with it.
  fs::remove(file);
  log.append_relay_log(Json{{"b", 2}});
  EXPECT_EQ(read_file(file).value(), "{\"b\":2}\n");
  fs::remove_all(dir / "logs");
  log.append_relay_log(Json{{"c", 3}});
  // The second line after the folder was remade must be added to the new file, not start it over.
  log.append_relay_log(Json{{"d", 4}});
  EXPECT_EQ(read_file(file).value(), "{\"c\":3}\n{\"d\":4}\n");
}

}  // namespace
}  // namespace velquin::relay_proxy
