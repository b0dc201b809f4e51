#include <gtest/gtest.h>

#include "chat_workspace/chat_workspace.h"
#include "lib/commands/commands.h"
#include "memory_store/memory_store.h"
#include "support/support.h"

namespace velquin::memory_store {
namespace {

using testing::Answer;

class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() : env_({{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"HOME", (dir_ / "home").string()}}) {
    register_memory_store_commands(table_);
    chat_workspace::register_chat_workspace_commands(table_);
  }
  Answer call(std::string name, Json args) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    return pending.answer.get();
  }
  Json ok(std::string name, Json args) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
    return a.value;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeShell shell_;
  commands::CommandTable table_;
};

TEST_F(StoreCommands, EveryStoreCommandHasAHandler) {
  for (const auto& name : table_.unbuilt()) {
    EXPECT_FALSE(name.starts_with("chat_store_") || name.starts_with("notes_store_") || name.starts_with("draw_store_") ||
                 name.starts_with("lex_store_") || name.starts_with("memory_") || name == "chat_workspace_ensure")
        << name;
  }
}

TEST_F(StoreCommands, ChatsNotesAndSearchGoThroughTheDispatcher) {
  Json messages = Json::array({{{"role", "user"}, {"content", "deploy the parser"}}});
  EXPECT_EQ(ok("chat_store_write", {{"account", "u1"}, {"chatId", "c"}, {"messages", messages}}), nullptr);
  EXPECT_EQ(ok("chat_store_read", {{"account", "u1"}, {"chatId", "c"}}), messages);
  EXPECT_EQ(ok("chat_store_list", {{"account", "u1"}})[0]["chatId"], "c");
  EXPECT_EQ(ok("chat_store_import", {{"account", "u1"}, {"chats", Json::array({{{"chatId", "d"}}})}}), Json::array({"d"}));
  EXPECT_EQ(ok("notes_store_write", {{"account", "u1"}, {"note", {{"id", "n"}, {"title", "Parser notes"}, {"content", "x"}}}}), true);
  EXPECT_EQ(ok("notes_store_list", {{"account", "u1"}}), Json::array({{{"id", "n"}, {"title", "Parser notes"}}}));
  EXPECT_EQ(ok("draw_store_write", {{"account", "u1"}, {"board", {{"id", "b"}, {"elements", Json::array()}}}}), true);
  EXPECT_EQ(ok("draw_store_read", {{"account", "u1"}, {"id", "b"}})["id"], "b");
  auto hits = ok("memory_search", {{"account", "u1"}, {"query", "parser"}, {"kinds", nullptr}, {"limit", 5}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["ref"], "note:n");
  EXPECT_EQ(ok("memory_read", {{"account", "u1"}, {"reference", "chat:c#0"}})["messages"][0]["text"], "deploy the parser");
  EXPECT_EQ(ok("lex_store_write", {{"account", "u1"}, {"record", {{"id", "p"}}}}), true);
  EXPECT_EQ(ok("lex_store_read", {{"account", "u1"}, {"id", "p"}})["schema"], 1);
  EXPECT_EQ(ok("notes_store_remove", {{"account", "u1"}, {"id", "n"}}), true);
  EXPECT_EQ(ok("draw_store_remove", {{"account", "u1"}, {"id", "b"}}), true);
  EXPECT_EQ(ok("chat_store_clear", {{"account", "u1"}}), nullptr);
  EXPECT_EQ(ok("chat_store_list", {{"account", "u1"}}), Json::array());
  EXPECT_TRUE(fs::exists(dir_ / "config" / "com.velquin.desktop" / "memory" / "u1" / "memory.sqlite"));
  EXPECT_TRUE(fs::is_directory(dir_ / "config" / "com.velquin.desktop" / "notes" / "u1"));
  auto path = ok("chat_workspace_ensure", {{"account", "u1"}, {"chatId", "c"}});
  EXPECT_TRUE(fs::is_directory(path.get<std::string>()));
}

TEST_F(StoreCommands, RejectsWithThePlainTexts) {
  struct Case {
    std::string command;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"chat_store_list", {{"account", "  "}}, "Account is required"},
      {"memory_search", {{"account", "..."}, {"query", "x"}}, "Account is required"},
      {"notes_store_read", {{"account", "  "}, {"id", "  "}}, "Account is required"},
      {"notes_store_read", {{"account", "u"}, {"id", "  "}}, "Record id is required"},
      {"draw_store_write", {{"account", "u"}, {"board", {{"id", 42}}}}, "Record id is required"},
      {"lex_store_read", {{"account", "  "}, {"id", "   "}}, "Record id is required"},
      {"lex_store_write", {{"account", "u"}, {"record", nullptr}}, "Record id is required"},
      {"lex_store_write", {{"account", "u"}, {"record", {{"id", "p"}}}, {"expectedSequence", 3}},
       "lex_conflict: the record holds 0 events, not the 3 it was read with; nothing was written"},
      {"chat_workspace_ensure", {{"account", "u"}, {"chatId", ""}}, "Invalid chat workspace identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(c.text));
  }
}

// The page's save names the revision it read: a save onto an older one is refused, and every page
// hears of each change to a chat.
TEST_F(StoreCommands, ChatSavesNameTheRevisionTheyWereReadAt) {
  Json one = Json::array({{{"id", "u1"}, {"role", "user"}, {"content", "first"}}});
  Json two = one;
  two.push_back({{"id", "a1"}, {"role", "assistant"}, {"content", "answer"}});
  Json start = ok("chat_store_read", {{"account", "u"}, {"chatId", "c"}, {"withRevision", true}});
  EXPECT_EQ(start, (Json{{"messages", Json::array()}, {"revision", 0}}));
  Json first = ok("chat_store_write", {{"account", "u"}, {"chatId", "c"}, {"messages", one}, {"expectedRevision", 0}});
  std::int64_t r1 = first["revision"].get<std::int64_t>();
  EXPECT_GT(r1, 0);
  auto stale = call("chat_store_write", {{"account", "u"}, {"chatId", "c"}, {"messages", two}, {"expectedRevision", 0}});
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(stale.value.get<std::string>().starts_with("chat_conflict:")) << stale.value;
  EXPECT_EQ(ok("chat_store_read", {{"account", "u"}, {"chatId", "c"}, {"withRevision", true}}),
            (Json{{"messages", one}, {"revision", r1}}));
  // a caller that names no revision keeps the old answers
  EXPECT_EQ(ok("chat_store_write", {{"account", "u"}, {"chatId", "c"}, {"messages", two}, {"expectedRevision", nullptr}}), nullptr);
  EXPECT_EQ(ok("chat_store_read", {{"account", "u"}, {"chatId", "c"}, {"withRevision", false}}), two);
  EXPECT_EQ(ok("chat_store_clear", {{"account", "u"}}), nullptr);
  std::vector<Json> heard;
  for (const auto& [event, payload] : shell_.events())
    if (event == "chat-store-changed") heard.push_back(payload);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], (Json{{"account", "u"}, {"chatId", "c"}, {"revision", r1}}));
  EXPECT_GT(heard[1]["revision"].get<std::int64_t>(), r1);
  EXPECT_EQ(heard[2], (Json{{"account", "u"}, {"chatId", nullptr}, {"revision", 0}}));
}

}  // namespace
}  // namespace velquin::memory_store
