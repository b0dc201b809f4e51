/*
 * Compares two builders of error texts, character by character, with the texts they must give.
 * invalid_args_text joins argument, command and reason, and an empty reason still leaves the colon
 * and the space after it. not_built_text takes only the command, and a plugin command appears with
 * its full key.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace velquin {
namespace {

// The front end and the agents read these texts; they must not drift.
TEST(CommandTexts, AreTheExactTextsTheFrontEndReads) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {invalid_args_text("code", "exit", "expected a 32-bit integer"),
       "invalid args `code` for command `exit`: expected a 32-bit integer"},
      {invalid_args_text("options", "notify", "missing field `title`"),
       "invalid args `options` for command `notify`: missing field `title`"},
      {invalid_args_text("binding", "mcp_call_tool", ""), "invalid args `binding` for command `mcp_call_tool`: "},
      {not_built_text("mail_request"), "not_built: команда mail_request ещё не реализована в этой сборке Velquin Desktop"},
      {not_built_text("plugin:updater|download"),
       "not_built: команда plugin:updater|download ещё не реализована в этой сборке Velquin Desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace velquin
