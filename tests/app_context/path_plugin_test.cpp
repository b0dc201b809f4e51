/*
 * Puts the path plugin's resolve_directory through a table of arguments and environments and
 * checks what it answers. The home folder is taken from HOME and the resource folder from
 * VELQUIN_RESOURCE_DIR, which are set anew for each case.
 */
#include <gtest/gtest.h>

#include "app_context/app_context.h"
#include "support/support.h"

namespace velquin::app_context {
namespace {

TEST(PathPlugin, ResolvesTheHomeAndResourceFoldersAndNothingElse) {
  testing::TempDir home, resources;
  auto plugin = make_path_plugin();
  testing::FakeShell shell;
  // The return value of handle tells only whether the command belongs to the plugin; the result
  // comes through the callback, which must have run before handle returns, or the case fails with
  // `no answer`.
  auto ask = [&](const Json& args) {
    std::optional<std::pair<bool, Json>> answer;
    EXPECT_TRUE(plugin->handle(shell, "resolve_directory", args, [&](bool ok, Json v) { answer = {ok, std::move(v)}; }));
    return answer.value_or(std::pair<bool, Json>{false, "no answer"});
  };
  const std::string invalid = "invalid args for command `resolve_directory`: expected a directory \"home\" or \"resource\"";
  // An unset or relative HOME gives `unknown path`; an unknown, non-text or missing directory
  // gives the invalid text.
  struct Case {
    Json args;
    std::optional<std::string> home_env;
    bool ok;
    Json value;
  } cases[] = {
      {{{"directory", "home"}}, home.path().string(), true, home.path().string()},
      {{{"directory", "resource"}}, home.path().string(), true, resources.path().string()},
      {{{"directory", "home"}}, std::nullopt, false, "unknown path"},
      {{{"directory", "home"}}, "relative", false, "unknown path"},
      {{{"directory", "cache"}}, home.path().string(), false, invalid},
      {{{"directory", 21}}, home.path().string(), false, invalid},
      {Json::object(), home.path().string(), false, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    testing::ScopedEnv env{{"HOME", c.home_env}, {"VELQUIN_RESOURCE_DIR", resources.path().string()}};
    auto [ok, value] = ask(c.args);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
  }
  // The other path commands are not this plugin's: the host answers them as not built.
  EXPECT_FALSE(plugin->handle(shell, "join", Json::object(), [](bool, Json) {}));
}

}  // namespace
}  // namespace velquin::app_context
