/*
 * Sends the response notification commands through the command dispatcher against a fake shell and
 * compares the answers. Sending and the permission request are answered with one fixed refusal,
 * while the settings command succeeds and reports itself unsupported. Each run builds its own
 * shell and table, so no case depends on another.
 */
#include <gtest/gtest.h>

#include "dictation/dictation.h"
#include "support/support.h"

namespace velquin::dictation {
namespace {

using testing::FakeShell;
using testing::make_call;

testing::Answer run(std::string name, std::optional<Json> args) {
  FakeShell shell;
  commands::CommandTable table;
  register_response_notification_commands(table);
  // The invocation is moved into the dispatcher while the answer stays behind in pending, to be
  // read after the call.
  auto pending = make_call(std::move(name), std::move(args));
  EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
  return pending.answer.get();
}

TEST(ResponseNotifications, AnswerThatThePluginShowsThem) {
  struct Case {
    std::string name;
    Json args;
    bool ok;
    Json value;
  } cases[] = {
      {"send_response_notification", {{"title", ""}, {"body", ""}, {"id", ""}}, false, "Use the platform notification plugin"},
      {"send_response_notification", {{"title", "t"}, {"body", "b"}, {"id", "1"}}, false, "Use the platform notification plugin"},
      {"response_notification_permission", {{"request", true}}, false, "Use the platform notification plugin"},
      {"response_notification_permission", {{"request", false}}, false, "Use the platform notification plugin"},
      {"response_notification_settings", Json::object(), true, {{"unsupported", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto answer = run(c.name, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
  }
}

// The fixed refusal comes from a command whose arguments were read, so any other text shows that a
// missing id or a string in place of a boolean stopped the call earlier.
TEST(ResponseNotifications, MissingArgumentsAreRefusedByTheReader) {
  auto answer = run("send_response_notification", Json{{"title", "t"}, {"body", "b"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>(), "Use the platform notification plugin");
  auto wrong = run("response_notification_permission", Json{{"request", "yes"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.value.get<std::string>(), "Use the platform notification plugin");
}

}  // namespace
}  // namespace velquin::dictation
