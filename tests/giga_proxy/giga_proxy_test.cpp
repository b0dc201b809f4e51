#include <gtest/gtest.h>

#include <cstdlib>

#include "giga_proxy/giga_proxy.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::giga_proxy {
namespace {

// A test CA and a server certificate for 127.0.0.1, made with openssl for this test run.
void make_test_ca(const fs::path& dir) {
  // The path goes into the shell command inside single quotes, so it may contain spaces but not a
  // single quote.
  std::string d = dir.string();
  std::string make =
      "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make the test certificates";
}

class FakeGigaChat : public testing::NodeStandIn {
 public:
  FakeGigaChat() : NodeStandIn("testing/fake-gigachat/server.mjs") {
    std::string line = read_line();
    if (line.starts_with("TLS ")) api_ = "https://127.0.0.1:" + line.substr(4);
  }
  const std::string& api() const { return api_; }

 private:
  std::string api_;
};

// Holds the whole chain for one test. Tests may change base_ or key_ between calls, since call()
// reads both each time.
class GigaProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_test_ca(dir_.path());
    env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"VELQUIN_TEST_TLS_DIR", dir_.path().string()}, {"VELQUIN_EXTRA_CA_CERT", std::nullopt}});
    fake_ = std::make_unique<FakeGigaChat>();
    ASSERT_TRUE(fake_->running());
    ASSERT_FALSE(fake_->api().empty());
    GigaSettings s;
    s.default_upstream = fake_->api() + "/api/v1";
    s.alternative_upstream = fake_->api() + "/alt/v1";
    s.oauth_url = fake_->api() + "/api/v2/oauth";
    s.extra_root_pem = read_file(dir_ / "ca.pem").value();
    // Records the seconds instead of waiting, so a test can compare the exact waits.
    s.sleep = [this](std::uint64_t sec) { slept_.push_back(sec); };
    // Only the path is set here; the directory is not created, and the log test makes it itself.
    s.debug_dir = dir_ / "giga-debug";
    proxy_ = std::make_unique<GigaProxy>(s);
    // An empty upstream selects default_upstream. The returned address ends in the scope and
    // "/v1", and tests append paths such as "/models" to it.
    auto base = proxy_->start_giga_proxy("", "GIGACHAT_API_PERS");
    ASSERT_TRUE(base) << base.error().message;
    base_ = *base;
  }

  // Sends one request through the proxy with the current key; extra headers come after the two
  // standard ones. A transport failure is recorded without stopping the test, and an empty
  // response is returned so that callers can still read its fields.
  HttpResponse call(std::string method, std::string path, std::optional<Json> body = std::nullopt,
                    std::vector<HttpHeader> extra = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.headers = {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
    for (auto& h : extra) req.headers.push_back(std::move(h));
    if (body) req.body = body->dump();
    auto r = HttpClient().send(req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : HttpResponse{};
  }

  // Selects the recorded requests by the end of their URL. The record grows during a test, so
  // callers take back() for the latest one or size() for the total so far.
  Json upstream_requests(std::string_view path_suffix) {
    Json out = Json::array();
    for (const auto& r : fake_->requests())
      if (r["url"].get<std::string>().ends_with(path_suffix)) out.push_back(r);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::unique_ptr<FakeGigaChat> fake_;
  std::unique_ptr<GigaProxy> proxy_;
  std::string base_;
  std::string key_ = "client-id:client-secret";
  std::vector<std::uint64_t> slept_;
};

// Carries the parts that translation has to change: a zero temperature, parallel_tool_calls, a
// type that is a union with null, and a format keyword.
const Json kToolRequest = Json::parse(R"({"model":"GigaChat","temperature":0,"parallel_tool_calls":true,
  "messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Прочти файл"}],
  "tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object",
    "properties":{"path":{"type":["string","null"],"format":"path"}},"required":["path"]}}}]})");

TEST_F(GigaProxyTest, TranslatesAWholeChatWithAFunctionCallBothWays) {
  // These three headers are meant for the proxy or describe the calling page; the checks below
  // require that none of them goes upstream.
  auto r = call("POST", "/chat/completions", kToolRequest,
                {{"x-velquin-run-id", "run-1"}, {"Origin", "http://evil.example"}, {"Referer", "http://evil.example/"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = Json::parse(r.body);
  const Json& choice = reply["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_FALSE(choice["message"].contains("functions_state_id"));
  // The arguments are a string of JSON, not an object, which explains the escaped quotes in the
  // expected value.
  EXPECT_EQ(choice["message"]["tool_calls"][0]["function"],
            Json::parse(R"({"name":"read_file","arguments":"{\"path\":\"a.txt\"}"})"));
  // Comparing the whole list also rules out a second copy of the header.
  EXPECT_EQ(r.header_values("access-control-allow-origin"), std::vector<std::string>{"*"});

  Json sent = upstream_requests("/api/v1/chat/completions").back();
  Json body = Json::parse(sent["body"].get<std::string>());
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("parallel_tool_calls"));
  EXPECT_EQ(body["function_call"], "auto");
  // The union ["string","null"] is reduced to "string" and format is removed.
  EXPECT_EQ(body["functions"][0]["parameters"]["properties"]["path"], Json::parse(R"({"type":"string"})"));
  EXPECT_EQ(body["messages"][0], Json::parse(R"({"role":"system","content":"Be brief"})"));
  const Json& h = sent["headers"];
  EXPECT_TRUE(h["authorization"].get<std::string>().starts_with("Bearer tok-"));
  EXPECT_FALSE(h.contains("x-velquin-run-id"));
  EXPECT_FALSE(h.contains("origin"));
  EXPECT_FALSE(h.contains("referer"));

  // The key went to the OAuth endpoint only, Base64-encoded since it holds a colon.
  Json oauth = upstream_requests("/api/v2/oauth").back();
  EXPECT_EQ(oauth["headers"]["authorization"], "Basic " + base64_encode(std::string_view(key_)));
  EXPECT_EQ(oauth["body"], "scope=GIGACHAT_API_PERS");
  // One exchange serves the next request from the cache.
  call("POST", "/chat/completions", kToolRequest);
  EXPECT_EQ(upstream_requests("/api/v2/oauth").size(), 1u);
}

TEST_F(GigaProxyTest, StreamsTranslatedLinesWithCharactersSplitBetweenReadsIntact) {
  Json req = {{"model", "GigaChat"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  auto r = call("POST", "/chat/completions", req);
  ASSERT_EQ(r.status, 200);
  // A streamed reply starts before its length is known, so no length may be declared.
  EXPECT_TRUE(r.header_values("content-length").empty());
  std::string text;
  bool done = false;
  std::size_t start = 0;
  // Walks the body line by line; a last line without a line break is still taken, because start
  // then moves to the end.
  while (start < r.body.size()) {
    std::size_t nl = r.body.find('\n', start);
    std::string line = r.body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? r.body.size() : nl + 1;
    if (line == "data: [DONE]") done = true;
    // Skips blank lines and the closing [DONE] line, which is not JSON.
    if (!line.starts_with("data: {")) continue;
    // Six characters are "data: ", so the parsed text begins at the brace.
    Json chunk = Json::parse(line.substr(6));
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content")) text += delta["content"].get<std::string>();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(text, "Привет, мир");
  // Covers the whole body, so a letter cut in half is caught outside the content fields as well.
  EXPECT_TRUE(valid_utf8(r.body));
}

TEST_F(GigaProxyTest, RenewsARefusedTokenOnceAndRelaysASecondRefusal) {
  call("POST", "/chat/completions", kToolRequest);
  fake_->control({{"revokeAll", true}});
  auto renewed = call("POST", "/chat/completions", kToolRequest);
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(upstream_requests("/api/v2/oauth").size(), 2u);

  Json refusal = {{"status", 401}, {"body", R"({"message":"gigachat says no"})"}};
  // Two refusals in a row: the first uses up the single renewal, the second is passed on with its
  // status and body unchanged.
  fake_->control({{"script", {refusal, refusal}}});
  auto refused = call("POST", "/chat/completions", kToolRequest);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"message":"gigachat says no"})");
}

TEST_F(GigaProxyTest, WaitsOutRateLimitsWithCappedWaitsAndGivesUpAfterThree) {
  // Without an argument the retry-after header is left out, and the proxy has to choose the wait
  // itself.
  auto too_many = [](std::optional<std::string> retry) {
    Json r = {{"status", 429}, {"body", "{}"}};
    if (retry) r["headers"] = {{"retry-after", *retry}};
    return r;
  };
  // 120 is capped to 20 and 1 is used as it is. The date is not a number of seconds, so the third
  // wait falls back to the proxy's own 8. The script is then used up and the fourth attempt
  // succeeds.
  fake_->control({{"script", {too_many("120"), too_many("1"), too_many("Wed, 21 Oct 2015 07:28:00 GMT")}}});
  auto ok = call("POST", "/chat/completions", kToolRequest);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(slept_, (std::vector<std::uint64_t>{20, 1, 8}));

  slept_.clear();
  // One attempt and three retries: the waits double from 2 to 8, and the fourth refusal ends it
  // with the proxy's own explanation.
  fake_->control({{"script", {too_many(std::nullopt), too_many(std::nullopt), too_many(std::nullopt),
                              too_many(std::nullopt)}}});
  auto refused = call("POST", "/chat/completions", kToolRequest);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("слишком много запросов подряд"), std::string::npos);
  EXPECT_EQ(slept_, (std::vector<std::uint64_t>{2, 4, 8}));

  slept_.clear();
  fake_->control({{"script", {too_many("5")}}});
  // A request marked this way gets its 429 back at once, with no wait and no retry.
  auto budgeted = call("POST", "/chat/completions", kToolRequest, {{"x-velquin-budgeted", "1"}});
  EXPECT_EQ(budgeted.status, 429);
  EXPECT_TRUE(slept_.empty());
}

TEST_F(GigaProxyTest, AnswersPreflightsBadPathsAndMissingKeysItself) {
  // The request has no key and names no real endpoint, yet gets a 204: preflights are answered
  // before either is checked.
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.url = base_ + "/anything";
  pre.headers = {{"Access-Control-Request-Headers", "x-custom"}};
  auto p = HttpClient().send(pre);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 204);
  EXPECT_EQ(p->header_values("access-control-allow-headers"), std::vector<std::string>{"x-custom"});

  std::string root = base_.substr(0, base_.find("/GIGACHAT_API_PERS"));
  struct Case {
    std::string url;
    std::string auth;
    int status;
    std::string message;
  };
  const std::string no_path = "Нет такого пути у прокси Giga", no_key = "Сохраните ключ авторизации Giga в настройках";
  // The first three carry a key, so only the path can be at fault: nothing after v1, a scope in
  // the wrong case, another version. The last two have a good path, but "bearer" in lower case and
  // a key of spaces only both count as no key.
  const Case cases[] = {
      {root + "/GIGACHAT_API_PERS/v1", "Bearer k", 404, no_path},
      {root + "/gigachat_api_pers/v1/models", "Bearer k", 404, no_path},
      {root + "/GIGACHAT_API_PERS/v2/models", "Bearer k", 404, no_path},
      {root + "/GIGACHAT_API_PERS/v1/models", "bearer k", 401, no_key},
      {root + "/GIGACHAT_API_PERS/v1/models", "Bearer    ", 401, no_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.auth);
    HttpRequest req;
    req.url = c.url;
    req.headers = {{"Authorization", c.auth}};
    auto r = HttpClient().send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Json::parse(r->body)["error"]["message"], c.message);
  }
  // Leading slashes are removed, so the models path with two is served.
  HttpRequest twice;
  twice.url = root + "//GIGACHAT_API_PERS/v1/models";
  // The header name may be in lower case, and the spaces around the key do no harm.
  twice.headers = {{"authorization", "Bearer  " + key_ + " "}};
  auto t = HttpClient().send(twice);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 200);
}

TEST_F(GigaProxyTest, CompletesTheModelListOnlyForPersonalAccessAtTheDefaultUpstream) {
  auto pers = call("GET", "/models");
  ASSERT_EQ(pers.status, 200);
  Json list = Json::parse(pers.body);
  // The upstream lists one model and the proxy adds the second; the corporate scope below gets the
  // upstream's list unchanged.
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][1], Json::parse(R"({"id":"GigaChat-3-Ultra","object":"model","owned_by":"salutedevices",
                                             "type":"chat"})"));
  auto corp_base = proxy_->start_giga_proxy("", "GIGACHAT_API_CORP");
  ASSERT_TRUE(corp_base);
  HttpRequest corp;
  corp.url = *corp_base + "/models";
  corp.headers = {{"Authorization", "Bearer " + key_}};
  auto c = HttpClient().send(corp);
  ASSERT_TRUE(c);
  EXPECT_EQ(Json::parse(c->body)["data"].size(), 1u);
  // The key is the same as before, yet a new exchange took place: a token obtained for one scope
  // is not used for another.
  EXPECT_EQ(upstream_requests("/api/v2/oauth").back()["body"], "scope=GIGACHAT_API_CORP");
}

TEST_F(GigaProxyTest, SendsUltraModelsToTheAlternativeHost) {
  Json req = {{"model", "GigaChat-3-Ultra-preview"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  auto r = call("POST", "/chat/completions", req);
  EXPECT_EQ(r.status, 200);
  // The model name alone picks the upstream here, since the request used the same base address as
  // the others.
  EXPECT_EQ(upstream_requests("/alt/v1/chat/completions").size(), 1u);
}

TEST_F(GigaProxyTest, StartValidatesAndGivesEveryUpstreamItsOwnRoute) {
  struct Case {
    std::string upstream, scope, error;
  };
  // The second case has both a bad scope and a plain http address and reports the scope, so the
  // scope is checked first.
  const Case refused[] = {
      {"", "GIGACHAT_API_X", "Неизвестный тип доступа Giga: GIGACHAT_API_X"},
      {"http://plain", "bad", "Неизвестный тип доступа Giga: bad"},
      {"http://plain.example", "GIGACHAT_API_PERS", "Адрес Giga должен начинаться с https://"},
  };
  for (const auto& c : refused) {
    auto r = proxy_->start_giga_proxy(c.upstream, c.scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Holds everything before the scope segment, so scheme and host as well as the port.
  std::string port = base_.substr(0, base_.find("/GIGACHAT"));
  // A lone slash is treated like an empty upstream and selects the default route.
  EXPECT_EQ(proxy_->start_giga_proxy("/", "GIGACHAT_API_B2B").value(), port + "/GIGACHAT_API_B2B/v1");
  // Outer spaces and trailing slashes are removed before comparison, so this is the default
  // upstream again and gives the same address.
  EXPECT_EQ(proxy_->start_giga_proxy("  " + fake_->api() + "/api/v1///  ", "GIGACHAT_API_PERS").value(), base_);
  // Another caller's upstream gets a route of its own on the same listener; the first route keeps
  // its upstream, and no number of upstreams makes the proxy listen again.
  auto other = proxy_->start_giga_proxy(fake_->api() + "/alt/v1", "GIGACHAT_API_PERS");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, base_);
  EXPECT_TRUE(other->starts_with(port + "/u/")) << *other;
  // Asking again for a known upstream returns the existing route.
  EXPECT_EQ(proxy_->start_giga_proxy(fake_->api() + "/alt/v1", "GIGACHAT_API_PERS").value(), *other);
  for (int i = 0; i < 20; ++i) {
    auto more = proxy_->start_giga_proxy(fake_->api() + "/more" + std::to_string(i), "GIGACHAT_API_PERS");
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->starts_with(port + "/u/")) << *more;
  }
  // base_ still names the default route. Its request must not reach the upstream registered later,
  // which the zero count confirms; only after base_ is switched does the count become one.
  call("GET", "/models");
  EXPECT_EQ(upstream_requests("/alt/v1/models").size(), 0u);
  base_ = *other;
  call("GET", "/models");
  EXPECT_EQ(upstream_requests("/alt/v1/models").size(), 1u);
  // Has the form of a route address but was not handed out by the proxy, so it must be refused.
  base_ = port + "/u/0123456789abcdef0123456789abcdef/GIGACHAT_API_PERS/v1";
  EXPECT_EQ(call("GET", "/models").status, 404);
}

TEST_F(GigaProxyTest, PathsThatCouldLeaveTheApiAtTheUpstreamAreRefused) {
  std::string port = base_.substr(0, base_.find("/GIGACHAT"));
  // The escapes stand for a dot (%2e), a slash (%2f) and a backslash (%5c). Plain and escaped
  // forms are both listed, in either letter case, together with empty segments and a trailing
  // slash.
  const std::string tails[] = {
      "/../../v2/oauth", "/%2e%2e/%2E%2e/v2/oauth", "/.%2e/x", "//models", "/models/./x",
      "/a%2fb",          "/a%5cb",                  "/a\\b",  "/models/",
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t);
    // Written to the socket by hand, because an HTTP client may tidy up dots and slashes before
    // sending. The substr call leaves the path part of base_.
    auto r = testing::raw_http(testing::port_of(base_), "GET " + base_.substr(port.size()) + t +
                                                   " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404")) << r;
  }
  // Must be read before the next call, which fetches a token itself. Zero also shows that the
  // refused paths did not even start a key exchange.
  EXPECT_EQ(upstream_requests("/oauth").size(), 0u);
  EXPECT_EQ(call("GET", "/models").status, 200);
}

TEST_F(GigaProxyTest, PreflightEchoesOnlyAPlainListOfHeaderNames) {
  struct Case {
    std::string asked, allowed;
  };
  const std::string fallback = "authorization, content-type, accept";
  // Only the first list comes back as asked. A bare carriage return, a semicolon or a control
  // character makes the proxy answer with its fixed list instead of a repaired one.
  const Case cases[] = {
      {"content-type, x-velquin-run-id", "content-type, x-velquin-run-id"},
      {"x-a\rSet-Cookie: a=b", fallback},
      {"x-a;b", fallback},
      {"x-a\x01", fallback},
  };
  std::string path = base_.substr(base_.find("/GIGACHAT"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto r = testing::raw_http(testing::port_of(base_), "OPTIONS " + path + "/models HTTP/1.1\r\nHost: x\r\n"
                                                        "Access-Control-Request-Headers: " + c.asked + "\r\n\r\n");
    ASSERT_TRUE(r.starts_with("HTTP/1.1 204")) << r;
    auto head = r.substr(0, r.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
    // The line breaks on both sides make this a match of the complete header line, so a longer
    // list would not pass.
    EXPECT_NE(head.find("\r\nAccess-Control-Allow-Headers: " + c.allowed + "\r\n"), std::string::npos) << head;
  }
}

TEST_F(GigaProxyTest, DebugLogHoldsRequestsAndChunksButNoKeyOrToken) {
  // Must happen before the request, since the fixture only names this directory.
  fs::create_directories(dir_ / "giga-debug");
  // A streamed request is needed here, because the test also looks for chunk entries.
  Json req = {{"model", "GigaChat"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  call("POST", "/chat/completions", req);
  std::string log = read_file(dir_ / "giga-debug" / "giga-debug.log").value();
  EXPECT_NE(log.find("=== request "), std::string::npos);
  EXPECT_NE(log.find("=== chunk "), std::string::npos);
  // The secret is looked for in three forms: the key as the client sends it, its Base64 form as
  // the OAuth endpoint receives it, and the start of the issued tokens.
  EXPECT_EQ(log.find(key_), std::string::npos);
  EXPECT_EQ(log.find(base64_encode(std::string_view(key_))), std::string::npos);
  EXPECT_EQ(log.find("tok-"), std::string::npos);
}

TEST_F(GigaProxyTest, ReportsOAuthRefusalsWithGigaChatsExplanation) {
  struct Case {
    int status;
    std::string body, message;
  };
  // An explanation is added only when message is a string: the number 7 and an empty body leave
  // just the status. A 200 that cannot be parsed gets a text of its own.
  const Case cases[] = {
      {401, R"({"message":7,"error_description":"x"})", "Giga не принял ключ авторизации (401)"},
      {400, "", "Giga не принял ключ авторизации (400)"},
      {401, R"({"message":"bad key"})", "Giga не принял ключ авторизации (401: bad key)"},
      {200, "not json", "Giga не вернул токен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_->control({{"oauth", {{"status", c.status}, {"body", c.body}}}});
    // A new key for each case forces a new exchange, so no outcome remembered for an earlier key
    // can answer.
    key_ = "fresh-key-" + std::to_string(c.status) + c.body;
    auto r = call("GET", "/models");
    // The client gets 401 in each case, even where the OAuth endpoint answered 400 or 200.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Json::parse(r.body)["error"]["message"], c.message);
  }
}

}  // namespace
}  // namespace velquin::giga_proxy
