/*
 * Sends four web_search requests through the command dispatcher to a fake search server and checks
 * the answers. The two refused requests come first because they must also leave the server's
 * request log empty. The third one searches and fills the cache kept in the state that the shell
 * manages.
 */
#include <gtest/gtest.h>

#include "lib/commands/commands.h"
#include "support/support.h"
#include "web_search/search_fixture.h"

namespace velquin::web_search {
namespace {

TEST(WebSearchCommand, ChecksTheCallerAndSearchesWithEightByDefault) {
  velquin::testing::FakeShell shell;
  auto state = std::make_unique<SearchState>();
  fake_search::FakeSearchServer server;
  state->settings = testing::settings_for(server);
  server.set_page("/html/", "ddg_html.html");
  server.set_page("/search", "bing.html");
  // The settings must be filled in before this move; afterwards the state is reached through the
  // shell.
  shell.states().manage(std::move(state));
  commands::CommandTable table;
  register_web_search_commands(table);
  auto call = [&](Json args, platform::Caller caller) {
    auto pending = velquin::testing::make_call("web_search", std::move(args), std::move(caller));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };

  auto other = call({{"query", "garden soil"}}, platform::Caller{true, "browser-tab", false});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, "Kernel is available only to the main local webview");
  EXPECT_TRUE(server.seen().empty());

  auto missing = call(Json::object(), platform::Caller{true, "main", true});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(server.seen().empty());

  auto found = call({{"query", "garden soil"}, {"browser", "http"}}, platform::Caller{true, "main", true});
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value["engine"], "duckduckgo+bing");
  EXPECT_EQ(found.value["results"].size(), 5u);
  auto& cache = shell.states().get<SearchState>();
  // No count was passed, so the 8 in the key shows the default; five results alone could not show
  // it.
  EXPECT_EQ(cache.search_cache.lock()->front().key, "8:auto:garden soil");

  // This query is already cached, yet the unknown browser name is still refused.
  auto unknown = call({{"query", "garden soil"}, {"browser", "Edge"}}, platform::Caller{true, "main", true});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Неизвестный браузер поиска.");
}

}  // namespace
}  // namespace velquin::web_search
