/*
 * Checks the MCP client's records without starting any server. The readers turn JSON from the page
 * into bindings and request contexts and must give exact error texts; command errors, canonical
 * JSON, connection identities and the lifecycle registry follow. A binding pairs a generation, new
 * for each connection, with a digest of its configuration, so equal configurations still give
 * distinct connections.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "mcp/mcp.h"

namespace velquin::mcp {
namespace {

TEST(McpRecords, BindingAndContextReadersGiveTheExactFailures) {
  struct Case {
    const char* json;
    bool context;
    std::string error;  // empty: reads
  };
  // Records may come as objects or as arrays in field order. Object keys are visited sorted by
  // byte, so "Zeta" is met before "configDigest" and reported first, while "zeta" comes after it
  // and the wrong type wins. A missing field is reported only once the present ones have been
  // read. timeoutMs may be absent from an object, but an array must still hold null in its place.
  const Case cases[] = {
      {R"(["g","d"])", false, ""},
      {R"([])", false, "invalid length 0, expected struct McpBinding with 2 elements"},
      {R"(["g"])", false, "invalid length 1, expected struct McpBinding with 2 elements"},
      {R"(["g","d","x"])", false, "invalid length 3, expected fewer elements in array"},
      {R"([1])", false, "invalid type: integer `1`, expected a string"},
      {R"({"generation":7,"configDigest":"d"})", false, "invalid type: integer `7`, expected a string"},
      {R"({"configDigest":"d"})", false, "missing field `generation`"},
      {R"({"generation":"g","configDigest":"d","extra":1})", false,
       "unknown field `extra`, expected `generation` or `configDigest`"},
      {R"({"Zeta":1,"configDigest":5})", false, "unknown field `Zeta`, expected `generation` or `configDigest`"},
      {R"({"zeta":1,"configDigest":5})", false, "invalid type: integer `5`, expected a string"},
      {"null", true, "invalid type: null, expected struct McpRequestContext"},
      {R"({"scope":["a","w"],"chatId":"c","runId":"r","operationId":"o","connectionBinding":{"generation":"g","configDigest":"d"}})",
       true, ""},
      {R"({"scope":3,"chatId":"c"})", true, "invalid type: integer `3`, expected struct McpScope"},
      {R"({"scope":["a","w"],"operationId":"o","connectionBinding":["g","d"]})", true, "missing field `chatId`"},
      {R"({"scope":["a","w"],"chatId":"c","runId":"r","operationId":"o","connectionBinding":["g","d"],"timeoutMs":-1})",
       true, "invalid value: integer `-1`, expected u64"},
      {R"({"scope":["a","w"],"chatId":"c","runId":"r","operationId":"o","connectionBinding":["g","d"],"timeoutMs":1.5})",
       true, "invalid type: floating point `1.5`, expected u64"},
      {R"({"scope":["a","w"],"chatId":"c","runId":"r","operationId":"o","connectionBinding":["g","d"],"stray":1})",
       true, "unknown field `stray`, expected one of `scope`, `chatId`, `runId`, `operationId`, `connectionBinding`, `timeoutMs`"},
      {R"([["a","w"],"c","r","o",["g","d"]])", true, "invalid length 5, expected struct McpRequestContext with 6 elements"},
      {R"([["a","w"],"c","r","o",["g","d"],null])", true, ""},
      {R"([["a","w"],"c","r","o",["g","d"],null,1])", true, "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json value = Json::parse(c.json);
    std::string got;
    if (c.context) {
      auto r = read_mcp_request_context(value);
      if (!r) got = r.error().message;
    } else {
      auto r = read_mcp_binding(value);
      if (!r) got = r.error().message;
    }
    EXPECT_EQ(got, c.error);
  }
  // The scope is given in its object form here, while the binding stays an array, so the two forms
  // can be mixed within one record.
  auto context = read_mcp_request_context(Json::parse(
      R"({"scope":{"accountId":"a","workspaceId":"w"},"chatId":"c","runId":"r","operationId":"o","connectionBinding":["g","d"],"timeoutMs":500})"));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->timeoutMs, 500u);
  EXPECT_EQ(context->connectionBinding, (McpBinding{"g", "d"}));
  // Written as an object with sorted keys, whichever form was read.
  EXPECT_EQ(dump_json(serialize_mcp_binding({"g", "d"})), R"({"configDigest":"d","generation":"g"})");
}

TEST(McpRecords, CommandErrorsCarryNameNoEffectAndACutMessage) {
  // The last argument is the reverse of noEffect in both calls here: false gives noEffect true.
  // The code also picks the name, AbortError for a cancelled call and Error for a failed request.
  auto cancelled = mcp_command_error_json(mcp_failure_new("mcp_cancelled", "x", false));
  EXPECT_EQ(dump_json(cancelled), R"({"code":"mcp_cancelled","message":"x","name":"AbortError","noEffect":true})");
  auto failed = mcp_failure_new("mcp_request_failed", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "я"; return s; }(), true);
  EXPECT_EQ(failed.name, "Error");
  EXPECT_FALSE(failed.noEffect);
  // The cut counts characters, not bytes: 2000 two-byte letters come down to 1024 letters, or 2048
  // bytes.
  EXPECT_EQ(utf8_length(failed.message), 1024u);
}

TEST(McpRegistry, CanonicalJsonAndConnectionRecords) {
  // Keys are sorted at every depth and whitespace is dropped, while array order stays, because it
  // carries meaning. Without this, equal configurations written differently would get different
  // digests.
  EXPECT_EQ(canonical_json(Json::parse(R"({"b":[1,{"z":null,"a":"x"}],"a":true,"ab":2})")),
            R"({"a":true,"ab":2,"b":[1,{"a":"x","z":null}]})");
  McpState state;
  Json config{{"transport", "stdio"}, {"args", Json::array()}};
  auto first = mcp_connection_new(state, McpTransport{}, config, 1000);
  auto second = mcp_connection_new(state, McpTransport{}, config, 1000);
  EXPECT_EQ(first->configDigest, second->configDigest);
  EXPECT_EQ(first->configDigest, sha256_hex(canonical_json(config)));
  // The generation starts with the process id and ends with a counter kept in the state, from 0. A
  // binding kept from an earlier connection with the same configuration can thus be told apart.
  EXPECT_NE(first->generation, second->generation);
  EXPECT_TRUE(first->generation.starts_with(std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(first->generation.ends_with("-0"));
  EXPECT_TRUE(second->generation.ends_with("-1"));
}

TEST(McpRegistry, LifecycleIdsAreCheckedAndBounded) {
  McpState state;
  struct Case {
    std::string id;
    bool ok;
  };
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "ж";
  // The longest accepted id here is 256 bytes. The Cyrillic one has 100 letters in 200 bytes, so
  // text outside ASCII is allowed.
  const Case cases[] = {{std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {"", false}, {cyrillic, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    auto r = mcp_lifecycle_register(state, c.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message, "MCP: invalid server id");
    }
  }
  // Two ids from the cases above are already registered, so this adds id0 to id1021 and stops at
  // 1024 entries.
  for (int i = 0; state.lifecycle.lock()->size() < 1024; ++i) ASSERT_TRUE(mcp_lifecycle_register(state, fmt::format("id{}", i)));
  EXPECT_EQ(mcp_lifecycle_register(state, "one-more").error().message, "MCP: server lifecycle limit");
  // A known id needs no new entry and is accepted even when the registry is full.
  EXPECT_TRUE(mcp_lifecycle_register(state, "id0"));
  // Stopping a registered server that has no connection succeeds when no binding is given. Naming
  // a binding asks for one particular connection, and its absence is an error.
  EXPECT_TRUE(mcp_stop_server_checked(state, "id0", std::nullopt));
  EXPECT_EQ(mcp_stop_server_checked(state, "id0", McpBinding{"g", "d"}).error().message, "MCP-сервер «id0» не запущен");
  mcp_shutdown_all(state);
  EXPECT_TRUE(state.closing);
}

}  // namespace
}  // namespace velquin::mcp
