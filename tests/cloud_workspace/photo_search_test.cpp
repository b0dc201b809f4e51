/*
 * Checks the photo search first as a direct call and then as a registered command, against the
 * same kind of fake server as the notes tests. The direct calls cover how query and page become a
 * URL and how replies become JSON or an error text. The command test covers the step before that,
 * where arguments are read and a bad page is refused without a request.
 */
#include "cloud_workspace/cloud_fixture.h"

namespace velquin::cloud_workspace {
namespace {

class CloudPhotos : public CloudFixture {};

TEST_F(CloudPhotos, SearchRequests) {
  struct Case {
    std::string query;
    // No page and page 0 both ask for page 1. The largest 32-bit value is passed on unchanged, so
    // there is no upper limit below the type's own.
    std::optional<std::uint32_t> page;
    std::string url;
  } cases[] = {
      {"  red car ", std::nullopt, "/napi/search/photos?query=red+car&per_page=30&page=1"},
      {"sea", 0, "/napi/search/photos?query=sea&per_page=30&page=1"},
      {"sea", 3, "/napi/search/photos?query=sea&per_page=30&page=3"},
      {"кот & co=1", 4294967295u, "/napi/search/photos?query=%D0%BA%D0%BE%D1%82+%26+co%3D1&per_page=30&page=4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = notes_unsplash_search(settings_, c.query, c.page);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["results"].size(), 3u);
    Json req = one_request();
    EXPECT_EQ(req["method"], "GET");
    // The query is trimmed and then form-encoded: a blank inside becomes "+", while "&" and "="
    // are escaped so they cannot start a new parameter.
    EXPECT_EQ(req["url"], c.url);
    EXPECT_EQ(header_order(req), (std::vector<std::string>{"accept", "user-agent"}));
    EXPECT_EQ(req["headers"]["user-agent"],
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Velquin");
    EXPECT_FALSE(req["headers"].contains("authorization"));
    EXPECT_FALSE(req["headers"].contains("cookie"));
  }
  // The last three bytes are an ideographic space, so trimming has to know Unicode blanks as well
  // as ASCII ones. Nothing is left of the query, and an empty result list is returned without
  // asking the server.
  EXPECT_EQ(*notes_unsplash_search(settings_, " \t\xE3\x80\x80", 2), Json::parse(R"({"results":[]})"));
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(CloudPhotos, Replies) {
  struct Case {
    Json answer;
    std::string want;  // "OK <json>" or a failure text; "decoding" for the client's decoding error
  } cases[] = {
      {{{"status", 404}, {"body", R"({"message":"x"})"}}, "Unsplash не ответил (404)"},
      {{{"status", 503}, {"body", ""}}, "Unsplash не ответил (503)"},
      {{{"status", 200}, {"body", "null"}}, "OK null"},
      {{{"status", 200}, {"body", "[1]"}}, "OK [1]"},
      {{{"status", 200}, {"body", "<html>"}}, "decoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    canned("/napi/search/photos", c.answer);
    auto got = notes_unsplash_search(settings_, "x", std::nullopt);
    // Only the start of this message is compared, because the parser's own details may follow it.
    if (c.want == "decoding") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with("error decoding response body")) << got.error().message;
    } else {
      EXPECT_EQ(got ? "OK " + got->dump() : got.error().message, c.want);
    }
  }
  // A followed redirect counts as its target's answer.
  fake_->control({{"cloudReplies", {{"/napi/search/photos", {{"status", 302}, {"location", "/api/design/files/r"}}},
                                    {"/api/design/files/r", {{"status", 200}, {"body", R"({"ok":1})"}}}}}});
  auto moved = notes_unsplash_search(settings_, "x", std::nullopt);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, Json::parse(R"({"ok":1})"));
}

TEST_F(CloudPhotos, CommandReadsItsArguments) {
  testing::FakeShell shell;
  commands::CommandTable table;
  register_cloud_workspace_commands(table, settings_);
  // Goes through the dispatcher as a real call would, and blocks until the command has answered,
  // so the recorded request can be read right afterwards.
  auto call = [&](Json args) {
    auto pending = testing::make_call("notes_unsplash_search", std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  EXPECT_TRUE(call({{"query", "sea"}, {"page", 2}}).ok);
  EXPECT_EQ(one_request()["url"], "/napi/search/photos?query=sea&per_page=30&page=2");
  // A null page is treated like a missing one and asks for page 1.
  EXPECT_TRUE(call({{"query", "sea"}, {"page", nullptr}}).ok);
  EXPECT_EQ(one_request()["url"], "/napi/search/photos?query=sea&per_page=30&page=1");
  // None of these is converted to a page number, not even the text "2". The last value is one
  // above 4294967295, the largest that 32 bits hold, and must be refused instead of wrapping round
  // to 0.
  for (Json page : {Json(-1), Json(2.5), Json("2"), Json(4294967296)}) {
    SCOPED_TRACE(page.dump());
    auto refused = call({{"query", "sea"}, {"page", page}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `page` for command `notes_unsplash_search`: "));
  }
  // The refusals come from reading the arguments, before the search itself runs, so nothing was
  // sent.
  EXPECT_TRUE(take_requests().empty());
}

}  // namespace
}  // namespace velquin::cloud_workspace
