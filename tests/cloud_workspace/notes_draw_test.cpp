/*
 * Sends notes and draw calls to a fake server and checks both ends: the request the server
 * recorded, and the value or error text the caller got back. Tables of payloads drive the larger
 * tests, with one call or a pair of calls per row. Taking the recorded requests also empties the
 * record, so a row that checks its request must take it before the next row runs. Refused payloads
 * are checked the other way round, by an empty record. The last test uses the fake as a working
 * store, where a created note can be read until it is deleted.
 */
#include "cloud_workspace/cloud_fixture.h"

namespace velquin::cloud_workspace {
namespace {

class CloudNotesDraw : public CloudFixture {};

// Folds both outcomes into one string, so a single comparison covers them. The "OK " prefix keeps
// a success from passing for an error text, and an unexpected success shows its JSON in the test
// output.
std::string failure(const Result<Json>& r) { return r ? "OK " + r->dump() : r.error().message; }

TEST_F(CloudNotesDraw, NotesRequestsCarryMethodAddressHeadersAndBody) {
  // Holds two claims with different values so the rows can tell which one is used: both the space
  // and the tenant header come out as "tk", so tenant_key is preferred to space_slug.
  std::string tenant_token = jwt({{"tenant_key", "tk"}, {"space_slug", "sp"}});
  struct Case {
    std::string name;
    Json payload;
    std::string method, url;
    // An unset space, tenant or body means that the request must not carry it. An unset
    // authorization only means that the header is not compared.
    std::optional<std::string> authorization, space, tenant, body;
  } cases[] = {
      {"collection get", {{"token", "t1"}}, "GET", "/api/notes/", "Bearer t1", {}, {}, {}},
      {"lower-case method and a body on GET",
       {{"token", "t1"}, {"method", "get"}, {"noteId", " /n1/ "}, {"body", {{"x", 1}}}},
       "GET", "/api/notes/n1", "Bearer t1", {}, {}, {}},
      {"query replaces the base query", {{"token", "t1"}, {"query", "??limit=5&q=a b"}}, "GET", "/api/notes/?limit=5&q=a%20b",
       "Bearer t1", {}, {}, {}},
      {"PATCH without body sends {}", {{"token", "t1"}, {"method", "PATCH"}, {"noteId", "n2"}}, "PATCH", "/api/notes/n2",
       "Bearer t1", {}, {}, "{}"},
      {"DELETE sends {}", {{"token", "t1"}, {"method", "delete"}, {"noteId", "n2"}}, "DELETE", "/api/notes/n2", "Bearer t1",
       {}, {}, "{}"},
      {"PUT body is compact with sorted keys", {{"token", "t1"}, {"method", "PUT"}, {"noteId", "n3"}, {"body", {{"b", 1}, {"a", "я"}}}},
       "PUT", "/api/notes/n3", "Bearer t1", {}, {}, R"({"a":"я","b":1})"},
      {"yandex scheme", {{"token", "t2"}, {"provider", "yandex"}}, "GET", "/api/notes/", "OAuth t2", {}, {}, {}},
      {"Yandex is not yandex", {{"token", "t2"}, {"provider", "Yandex"}}, "GET", "/api/notes/", "Bearer t2", {}, {}, {}},
      {"token object with its type",
       {{"token", {{"accessToken", "t3"}, {"token_type", "BEARER"}}}}, "GET", "/api/notes/", "Bearer t3", {}, {}, {}},
      {"other token type unchanged", {{"token", {{"access_token", "t4"}, {"token_type", "MAC"}}}}, "GET", "/api/notes/",
       "MAC t4", {}, {}, {}},
      {"claims give space and tenant", {{"token", tenant_token}}, "GET", "/api/notes/", "Bearer " + tenant_token, "tk", "tk", {}},
      // The server trims the blanks around header values, so only the slug itself shows.
      {"slugs win; a blank one falls back to the claims",
       {{"token", tenant_token}, {"spaceSlug", " s1 "}, {"tenantSlug", "  "}}, "GET", "/api/notes/", "Bearer " + tenant_token,
       "s1", "tk", {}},
      {"a null tenant_key claim stops the lookup",
       {{"token", jwt({{"tenant_key", nullptr}, {"tenant_slug", "ts"}})}, {"tenantSlug", "t9"}}, "GET", "/api/notes/",
       std::nullopt, {}, "t9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)notes_api_get(settings_, c.payload);
    // The call's own result is dropped above because these rows are about what was sent. A reply
    // such as a missing note does not matter here.
    Json req = one_request();
    EXPECT_EQ(req["method"], c.method);
    EXPECT_EQ(req["url"], c.url);
    // The row with the null tenant_key builds its token inside the table, so it has no expected
    // text to compare with.
    if (c.authorization) {
      EXPECT_EQ(req["headers"]["authorization"], *c.authorization);
    }
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"].value("x-velquin-space", "<none>"), c.space.value_or("<none>"));
    EXPECT_EQ(req["headers"].value("x-velquin-tenant", "<none>"), c.tenant.value_or("<none>"));
    if (c.body) {
      EXPECT_EQ(req["body"], *c.body);
      // The content type goes together with a body. PATCH and DELETE without a payload body still
      // send "{}", so they carry the header too.
      EXPECT_EQ(req["headers"]["content-type"], "application/json");
    } else {
      // This also covers the GET row whose payload has a body: {"x":1} is left out of the request,
      // and the content type with it.
      EXPECT_EQ(req["body"], "");
      EXPECT_FALSE(req["headers"].contains("content-type"));
    }
  }
}

TEST_F(CloudNotesDraw, HostileNoteIdsSendNothing) {
  // Blanks and slashes around an id are trimmed, as " /n1/ " becoming n1 shows above, but a
  // separator inside it or percent-encoded dots make the whole id unsupported.
  for (std::string id : {"../../account/me", "x/../../admin", "a/b", "%2e%2e", "..\\admin"}) {
    SCOPED_TRACE(id);
    for (std::string method : {"GET", "DELETE"}) {
      EXPECT_EQ(failure(notes_api_get(settings_, {{"token", "secret"}, {"noteId", id}, {"method", method}})),
                "Unsupported note id");
    }
  }
  // Checked once after all ten calls, five ids with two methods each, since one request from any
  // of them would leave the record non-empty.
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(CloudNotesDraw, HeadersGoInTheirOrder) {
  // The tenant_key claim brings in the space and tenant headers, and POST brings in the content
  // type, so all five headers are present and their order can be compared in full.
  ASSERT_TRUE(notes_api_get(settings_, {{"token", jwt({{"tenant_key", "k"}})}, {"method", "POST"}}));
  EXPECT_EQ(header_order(one_request()),
            (std::vector<std::string>{"authorization", "accept", "x-velquin-space", "x-velquin-tenant", "content-type"}));
  ASSERT_TRUE(draw_api_request(settings_, {{"token", jwt({{"tenant_key", "k"}})}, {"path", "drawings/d"}, {"method", "PUT"}}));
  EXPECT_EQ(header_order(one_request()),
            (std::vector<std::string>{"authorization", "accept", "x-velquin-space", "x-velquin-tenant", "content-type"}));
}

TEST_F(CloudNotesDraw, DrawRequestsTakeSpaceFromClaimsOnlyAndBodiesOnPutAndPost) {
  std::string token = jwt({{"tenant_key", "tk"}, {"space_slug", "sp"}});
  struct Case {
    Json payload;
    std::string method, url;
    // One expected value serves both headers, because a draw request sends the same claim as space
    // and as tenant.
    std::optional<std::string> space, body;
  } cases[] = {
      {{{"token", token}, {"path", "drawings"}}, "GET", "/api/draw/drawings", "tk", {}},
      {{{"token", "plain"}, {"path", "/drawings/d1"}, {"method", "post"}}, "POST", "/api/draw/drawings/d1", {}, "{}"},
      {{{"token", "plain"}, {"path", "drawings/d1"}, {"method", "PUT"}, {"body", {1, 2}}}, "PUT", "/api/draw/drawings/d1", {},
       "[1,2]"},
      {{{"token", "plain"}, {"path", "drawings/d1"}, {"method", "DELETE"}, {"body", {{"x", 1}}}}, "DELETE",
       "/api/draw/drawings/d1", {}, {}},
      {{{"token", jwt({{"tenant_slug", 42}})}, {"path", "drawings"}, {"query", "?a=1"}}, "GET", "/api/draw/drawings?a=1", "42",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto got = draw_api_request(settings_, c.payload);
    // Unlike the notes table, each draw row must also succeed, so the fake has to answer these
    // paths and methods.
    ASSERT_TRUE(got) << got.error().message;
    Json req = one_request();
    EXPECT_EQ(req["method"], c.method);
    EXPECT_EQ(req["url"], c.url);
    EXPECT_EQ(req["headers"].value("x-velquin-space", "<none>"), c.space.value_or("<none>"));
    // The last row has a number as its tenant_slug claim: 42 is sent as the text "42". The plain
    // tokens have no claims to read, so neither header is expected for them.
    EXPECT_EQ(req["headers"].value("x-velquin-tenant", "<none>"), c.space.value_or("<none>"));
    // PUT and POST carry a body, with "{}" standing in when the payload has none. The DELETE row
    // passes {"x":1} and must still arrive empty.
    EXPECT_EQ(req["body"], c.body.value_or(""));
  }
}

TEST_F(CloudNotesDraw, RefusedBeforeAnythingIsSent) {
  struct Case {
    bool draw;
    Json payload;
    // The rows also fix which check speaks first. A missing token is reported before a bad method,
    // and for draw a bad path before a bad method. The method is not trimmed, so " GET" is
    // refused. An empty error means that the call must succeed.
    std::string error;
  } cases[] = {
      {false, Json::object(), "Auth token is required"},
      {false, {{"method", "HEAD"}}, "Auth token is required"},
      {false, {{"token", "t"}, {"method", " GET"}}, "Unsupported notes API method"},
      {false, {{"token", "t"}, {"method", "HEAD"}}, "Unsupported notes API method"},
      {true, {{"path", "drawings"}}, "Auth token is required"},
      {true, {{"token", "t"}, {"path", "drawings"}, {"method", "PATCH"}}, "Unsupported Draw API method"},
      {true, {{"token", "t"}, {"path", "boards"}, {"method", "PATCH"}}, "Unsupported Draw API path"},
      {false, {{"token", "t\nX-Evil: 1"}}, "builder error"},
      {true, {{"token", "t"}, {"path", "drawings"}, {"provider", "x"}, {"method", "GET"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto got = c.draw ? draw_api_request(settings_, c.payload) : notes_api_get(settings_, c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(got);
      // Empties the record after the row that is allowed through. Otherwise its request would
      // count against the emptiness check of a row added after it.
      take_requests();
      continue;
    }
    EXPECT_EQ(failure(got), c.error);
    EXPECT_TRUE(take_requests().empty());
  }
  // Notes with an override that is not a URL fail with the parser's text once an id is given.
  testing::ScopedEnv bad({{"VELQUIN_NOTES_URL", "no scheme here"}});
  EXPECT_EQ(failure(notes_api_get(settings_, {{"token", "t"}})), "invalid URL: relative URL without a base");
}

TEST_F(CloudNotesDraw, RepliesBecomeValuesOrErrorTexts) {
  struct Case {
    Json answer;
    // The two calls read the same answer differently. A blank body is kept as a message by notes
    // but becomes {} for draw. On failure, draw adds a prefix to the text: a 404 gives "Not found
    // (HTTP 404)" for notes and "HTTP 404: Not found (HTTP 404)" for draw. A message that is null
    // hides a usable "error" field, so both fall back to their general text.
    std::string notes, draw;  // "OK <json>" or the failure text
  } cases[] = {
      {{{"status", 204}, {"body", ""}}, R"(OK {"message":""})", "OK {}"},
      {{{"status", 200}, {"body", " \n "}}, R"(OK {"message":" \n "})", "OK {}"},
      {{{"status", 200}, {"body", "plain text"}}, R"(OK {"message":"plain text"})", R"(OK {"message":"plain text"})"},
      {{{"status", 200}, {"body", "[1,\"a\"]"}}, R"(OK [1,"a"])", R"(OK [1,"a"])"},
      {{{"status", 200}, {"body", "\"s\""}}, R"(OK "s")", R"(OK "s")"},
      {{{"status", 200}, {"body", "120.0"}}, "OK 120.0", "OK 120.0"},
      {{{"status", 200}, {"bodyBase64", "eyJtIjoiYf8ifQ=="}}, "OK {\"m\":\"a\xEF\xBF\xBD\"}", "OK {\"m\":\"a\xEF\xBF\xBD\"}"},
      {{{"status", 404}, {"body", R"({"message":"Not found"})"}}, "Not found (HTTP 404)", "HTTP 404: Not found (HTTP 404)"},
      {{{"status", 500}, {"body", "<html>oops</html>"}}, "<html>oops</html> (HTTP 500)", "HTTP 500: <html>oops</html> (HTTP 500)"},
      {{{"status", 400}, {"body", R"({"error":{"code":1}})"}}, "Не удалось загрузить заметки (HTTP 400)",
       "HTTP 400: Не удалось выполнить запрос Velquin Draw (HTTP 400)"},
      {{{"status", 400}, {"body", R"({"message":null,"error":"bad"})"}}, "Не удалось загрузить заметки (HTTP 400)",
       "HTTP 400: Не удалось выполнить запрос Velquin Draw (HTTP 400)"},
      {{{"status", 401}, {"body", R"({"msg":"Требуется вход"})"}}, "Требуется вход (HTTP 401)",
       "HTTP 401: Требуется вход (HTTP 401)"},
      {{{"status", 500}, {"body", ""}}, " (HTTP 500)", "HTTP 500: Не удалось выполнить запрос Velquin Draw (HTTP 500)"},
      {{{"status", 502}, {"body", "{\"message\": \"trunc"}}, "{\"message\": \"trunc (HTTP 502)",
       "HTTP 502: {\"message\": \"trunc (HTTP 502)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Gives both paths the same answer, so a difference between the two expected texts comes from
    // the client code and not from the server.
    fake_->control({{"cloudReplies", {{"/api/notes/", c.answer}, {"/api/draw/drawings", c.answer}}}});
    EXPECT_EQ(failure(notes_api_get(settings_, {{"token", "t"}})), c.notes);
    EXPECT_EQ(failure(draw_api_request(settings_, {{"token", "t"}, {"path", "drawings"}})), c.draw);
  }
}

TEST_F(CloudNotesDraw, ServerFailures) {
  // The fake's own 401 for a request without a token.
  auto unauth = notes_api_get(settings_, {{"token", ""}});
  // A missing token is refused before sending, but an empty string counts as given. The request
  // goes out, and the refusal is the server's.
  EXPECT_EQ(failure(unauth), "Требуется вход (HTTP 401)");
  EXPECT_EQ(one_request()["headers"]["authorization"], "Bearer");  // the trailing space is trimmed by the server

  // A draw request that is never answered ends at the draw limit; no retry.
  fake_->control({{"stall", {"/api/draw"}}});
  // Works on a copy, so the 300 ms limit stays out of the settings that the fixture shares with
  // the other calls.
  CloudSettings quick = settings_;
  quick.draw_timeout = std::chrono::milliseconds(300);
  auto stalled = draw_api_request(quick, {{"token", "t"}, {"path", "drawings"}});
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("HTTP request failed"), std::string::npos) << stalled.error().message;
  // A second attempt would show up here as a second recorded request.
  EXPECT_EQ(take_requests().size(), 1u);

  // A refused connection: the client's own description, never the token.
  testing::ScopedEnv closed({{"VELQUIN_NOTES_URL", "http://127.0.0.1:9/api/notes/"}});
  auto refused = notes_api_get(settings_, {{"token", "secret-token"}});
  ASSERT_FALSE(refused);
  // The error text may reach a user or a log, so the token that went into the request must not be
  // part of it.
  EXPECT_EQ(refused.error().message.find("secret-token"), std::string::npos);
}

TEST_F(CloudNotesDraw, WorkingCollectionRoundTrip) {
  auto made = notes_api_get(settings_, {{"token", "t"}, {"method", "POST"}, {"body", {{"title", "Заметка"}}}});
  ASSERT_TRUE(made) << made.error().message;
  // The id is chosen by the server, so the later calls use what came back. If the reply had no
  // string id, this conversion would throw and fail the test.
  std::string id = (*made)["id"];
  auto read = notes_api_get(settings_, {{"token", "t"}, {"noteId", id}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["title"], "Заметка");
  ASSERT_TRUE(notes_api_get(settings_, {{"token", "t"}, {"noteId", id}, {"method", "DELETE"}}));
  // Reading again after the delete shows that it took effect, which the success of the DELETE call
  // alone would not prove.
  EXPECT_EQ(failure(notes_api_get(settings_, {{"token", "t"}, {"noteId", id}})), "Not found (HTTP 404)");
}

}  // namespace
}  // namespace velquin::cloud_workspace
