/*
 * Checks the command table and the dispatcher that answers calls from it. The table tests look at
 * names, modes and lookup; most others send an invocation, with a CommandTable of handlers,
 * through invoke_dispatcher and compare the answer that comes back. A call passes its checks in
 * order: the name must be a known command, the arguments must read, and a handler must be
 * registered, else the answer is the not_built text. An unknown name is refused by the return
 * value alone, so the helper gives nullopt instead of waiting. Tests that need calls in flight
 * together, or extra fields on the invocation, build it themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib/commands/commands.h"
#include "mcp/mcp.h"
#include "support/support.h"

namespace velquin::commands {
namespace {

using testing::Answer;
using testing::FakeShell;
using testing::make_call;

// Runs one call through the dispatcher with `table`; nullopt when the name is not a command.
std::optional<Answer> call(FakeShell& shell, const CommandTable& table, std::string name, std::optional<Json> args) {
  // make_call pairs the invocation with a future for its answer. Only the invocation moves into
  // the dispatcher, so the future stays here to be read. A refused name returns before get(),
  // which blocks until an answer is set.
  auto pending = make_call(std::move(name), std::move(args));
  if (!invoke_dispatcher(shell, table, std::move(pending.invocation))) return std::nullopt;
  return pending.answer.get();
}

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  std::set<std::string_view> names;
  int sync = 0, async = 0, no_args = 0;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Command names are written with underscores, but argument keys must not be: callers send them
    // in the form chatId or timeoutSecs.
    for (const auto& a : c.args) EXPECT_EQ(a.key.find('_'), std::string_view::npos) << c.name << " " << a.key;
    (c.mode == Mode::Sync ? sync : c.mode == Mode::Async ? async : no_args)++;
    // Compares addresses, so the lookup has to return the table's own entry and not an equal copy.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // The counts are exact: 50 sync, 152 async and 12 without arguments make 214. Adding or removing
  // a command, or moving one to another mode, means changing them here too.
  EXPECT_EQ(names.size(), 214u);
  // desktop_keep_awake_set is answered off the window's thread: the system services can be slow.
  EXPECT_EQ(sync, 50);
  EXPECT_EQ(async, 152);
  EXPECT_EQ(no_args, 12);
}

TEST(CommandTable, FindsOnlyWholeNamesOfAnyLength) {
  std::size_t longest = 0;
  for (const auto& c : command_table()) longest = std::max(longest, c.name.size());
  // A name of every length up to past the longest one, none of them a command.
  for (std::size_t n = 0; n <= longest + 2; ++n) EXPECT_EQ(find_command(std::string(n, 'q')), nullptr) << n;
  // The near misses differ from mail_request in one way each: a letter short, a letter long, other
  // case, or a trailing NUL. The explicit length 13 keeps that NUL in the string, 12 characters
  // and one zero byte; a comparison that stops at NUL would take it for the command.
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"mail_request", true},
      {"mail_reques", false},
      {"mail_requestx", false},
      {"MAIL_REQUEST", false},
      {std::string("mail_request\0", 13), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_command(c.name) != nullptr, c.found);
  }
}

// The handler table is empty, yet these names are refused outright and do not answer not_built:
// the refusal depends on the list of commands, not on which handlers are registered.
TEST(Dispatcher, RefusesNamesOutsideTheTable) {
  FakeShell shell;
  CommandTable table;
  for (std::string name : {"tests_st", "project_compare_file_bytesxxxxxxxx", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                           "Tests_stop", "tests_stop ", "", "plugin:app|version"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(shell, table, name, Json::object()).has_value());
  }
}

struct ArgCase {
  std::string command;
  std::optional<Json> args;  // nullopt: a raw byte body
  std::string expected;      // the rejection text; "" when the arguments read
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ArgCase.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.command << " " << (c.args ? c.args->dump() : "<bytes>"); }

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

// A fault inside a nested value is reported under the outer argument: {"email": 5} within payload
// names `payload`, and a number among the kinds names `kinds`.
TEST_P(ArgumentReading, RejectsWithTheReadersTextOrReachesTheHandler) {
  const auto& c = GetParam();
  FakeShell shell;
  CommandTable table;  // no handlers: a call that reads its arguments answers not_built
  auto answer = call(shell, table, c.command, c.args);
  ASSERT_TRUE(answer.has_value());
  // Both outcomes are rejections. With no handler registered even readable arguments end in
  // not_built, so ok is false either way and only the text tells the two apart.
  EXPECT_FALSE(answer->ok);
  if (c.expected.empty()) EXPECT_EQ(answer->value, Json(not_built_text(c.command)));
  else EXPECT_EQ(answer->value, Json(c.expected));
}

// Numbers go by their written form and their range. requestId 7.0 is refused as u64 although it is
// whole, while 18446744073709551615, the largest u64, reads. cols 70000 is above the u16 limit of
// 65535 and -1 is below zero, so both are an invalid value, not an invalid type. An f64 also takes
// an integer, such as x = 10. Unknown keys are ignored, and a top-level array counts as having no
// keys. request may be null but not absent. A byte body fails for tests_stop, which reads a key,
// but not for window_close.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReading,
    ::testing::Values(
        ArgCase{"tests_stop", Json::object(),
                "invalid args `id` for command `tests_stop`: command tests_stop missing required key id"},
        ArgCase{"tests_stop", Json{{"id", 5}},
                "invalid args `id` for command `tests_stop`: invalid type: integer `5`, expected a string"},
        ArgCase{"tests_stop", Json::array({"x"}),
                "invalid args `id` for command `tests_stop`: command tests_stop missing required key id"},
        ArgCase{"tests_stop", std::nullopt,
                "invalid args `id` for command `tests_stop`: command tests_stop expected a value for key id but the "
                "IPC call used a bytes payload"},
        ArgCase{"desktop_launch_at_login_set", Json{{"enabled", "true"}},
                "invalid args `enabled` for command `desktop_launch_at_login_set`: invalid type: string \"true\", "
                "expected a boolean"},
        ArgCase{"desktop_launch_at_login_set", Json{{"enabled", true}, {"other", 1}}, ""},
        ArgCase{"tests_run", Json{{"run", "r"}, {"cwd", "/"}, {"command", "x"}},
                "invalid args `id` for command `tests_run`: command tests_run missing required key id"},
        ArgCase{"tests_run", Json{{"id", "i"}, {"run", "r"}, {"cwd", 3}, {"command", "x"}},
                "invalid args `cwd` for command `tests_run`: invalid type: integer `3`, expected a string"},
        ArgCase{"terminal_resize", Json{{"id", "t"}, {"cols", 70000}, {"rows", 2}},
                "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
        ArgCase{"terminal_resize", Json{{"id", "t"}, {"cols", -1}, {"rows", 2}},
                "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
        ArgCase{"terminal_resize", Json{{"id", "t"}, {"cols", 3}, {"rows", 2}}, ""},
        ArgCase{"codex_mcp_reply", Json::parse(R"({"requestId": 7.0})"),
                "invalid args `requestId` for command `codex_mcp_reply`: invalid type: floating point `7.0`, "
                "expected u64"},
        ArgCase{"codex_mcp_reply", Json::parse(R"({"requestId": 7.5})"),
                "invalid args `requestId` for command `codex_mcp_reply`: invalid type: floating point `7.5`, "
                "expected u64"},
        ArgCase{"codex_mcp_reply", Json{{"requestId", "7"}},
                "invalid args `requestId` for command `codex_mcp_reply`: invalid type: string \"7\", expected u64"},
        ArgCase{"codex_mcp_reply", Json::parse(R"({"requestId": 18446744073709551615, "result": null})"), ""},
        ArgCase{"browser_set_bounds",
                Json{{"id", "a"}, {"x", 10}, {"y", 0.5}, {"width", 1}, {"height", 1}, {"visible", true}}, ""},
        ArgCase{"browser_set_bounds",
                Json{{"id", "a"}, {"x", "10"}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}},
                "invalid args `x` for command `browser_set_bounds`: invalid type: string \"10\", expected f64"},
        ArgCase{"browser_set_bounds", Json{{"id", "a"}, {"x", 1}, {"y", 0}, {"width", 1}, {"height", 1}},
                "invalid args `visible` for command `browser_set_bounds`: command browser_set_bounds missing "
                "required key visible"},
        ArgCase{"project_authorize_command", Json{{"path", "/"}, {"command", "ls"}, {"timeoutSecs", nullptr}}, ""},
        ArgCase{"project_authorize_job", Json{{"request", nullptr}}, ""},
        ArgCase{"project_authorize_job", Json::object(),
                "invalid args `request` for command `project_authorize_job`: command project_authorize_job missing "
                "required key request"},
        ArgCase{"dictation_start", Json{{"deviceId", nullptr}}, ""},
        ArgCase{"memory_search", Json{{"account", "a"}, {"query", "q"}, {"kinds", Json::array({"chat", 1})}},
                "invalid args `kinds` for command `memory_search`: invalid type: integer `1`, expected a string"},
        // Header values are any JSON; the step sends a non-text value as its JSON text.
        ArgCase{"flow_http_request", Json{{"methodName", "GET"}, {"url", "u"}, {"headers", Json{{"a", 1}}}}, ""},
        ArgCase{"auth_email_start", Json{{"payload", Json{{"email", 5}}}},
                "invalid args `payload` for command `auth_email_start`: invalid type: integer `5`, expected a string"},
        ArgCase{"window_close", std::nullopt, ""},
        ArgCase{"auth_session_refresh", Json{{"anything", 1}}, ""},
        ArgCase{"deployment_bootstrap", std::nullopt, ""}));

// call() waits on the answer's future, so the same checks serve the synchronous tests_stop and the
// asynchronous project_git_log.
TEST(Dispatcher, RunsRegisteredHandlersWithTheirArguments) {
  FakeShell shell;
  CommandTable table;
  table.on("tests_stop", [](Call& c) -> Result<Json> { return Json("stopped " + c.text("id")); });
  table.on("project_git_log", [](Call& c) -> Result<Json> {
    // A null limit reads as no value, which the handler turns back into null, so the answer shows
    // what it was given.
    return Json{{"path", c.text("path")}, {"limit", c.opt_u64("limit") ? Json(*c.opt_u64("limit")) : Json()}};
  });
  auto sync = call(shell, table, "tests_stop", Json{{"id", "p1"}});
  ASSERT_TRUE(sync && sync->ok);
  EXPECT_EQ(sync->value, "stopped p1");
  auto async = call(shell, table, "project_git_log", Json{{"path", "/p"}, {"limit", nullptr}});
  ASSERT_TRUE(async && async->ok);
  EXPECT_EQ(async->value, (Json{{"path", "/p"}, {"limit", nullptr}}));
}

// A long list a host left as its items' texts reaches a command that reads it so as those texts,
// and any other command as the value, parsed as the host would have; a text that is no JSON is
// refused before the command runs.
TEST(Dispatcher, ArgumentsLeftAsTextReachTheCommandAsTextOrParsed) {
  FakeShell shell;
  CommandTable table;
  int ran = 0;
  // Makes a handler that answers with the form in which it got the argument: items and text when
  // arg_text finds it left as text, value when it is read as JSON. ran is a plain int shared by
  // reference; that works because each call here waits for its answer before the test resets or
  // reads the count.
  auto echo = [&ran](std::string_view key) {
    return [&ran, key = std::string(key)](Call& c) -> Result<Json> {
      ++ran;
      if (const platform::ArgText* t = c.arg_text(key))
        return Json{{"items", std::vector<std::string>(t->items.begin(), t->items.end())}, {"text", std::string(t->text)}};
      return Json{{"value", c.json(key)}};
    };
  };
  // Both commands get the same kind of handler, so a difference between their answers comes from
  // how the dispatcher passes the list on.
  table.on("chat_store_write", echo("messages"));
  table.on("chat_store_import", echo("chats"));
  auto source = std::make_shared<const std::string>(R"([{"id":"a"}, 2 ,"x"])");
  std::string_view text = *source;
  // Offsets into the text: the object takes characters 1 to 10, the 2 stands at 13 and "x" takes
  // 16 to 18. The blanks around the 2 belong to the list but to no item, so the item is "2" while
  // the whole text keeps its spacing.
  std::vector<std::string_view> items = {text.substr(1, 10), text.substr(13, 1), text.substr(16, 3)};
  // Sends the list only through arg_texts; the JSON arguments hold just the other keys.
  auto with_text = [&](std::string name, std::string key, std::string_view list) {
    auto pending = make_call(std::move(name), Json{{"account", "u"}, {"chatId", "c"}});
    pending.invocation.arg_texts.push_back({std::move(key), list, items});
    // The views in arg_texts point into this string. Passing the shared pointer along lets the
    // invocation keep the characters alive while a handler on another thread reads them.
    pending.invocation.arg_source = source;
    EXPECT_TRUE(invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  auto kept = with_text("chat_store_write", "messages", text);
  ASSERT_TRUE(kept.ok) << kept.value;
  EXPECT_EQ(kept.value, (Json{{"items", {R"({"id":"a"})", "2", R"("x")"}}, {"text", text}}));
  auto parsed = with_text("chat_store_import", "chats", text);
  ASSERT_TRUE(parsed.ok) << parsed.value;
  EXPECT_EQ(parsed.value, (Json{{"value", Json::parse(text)}}));
  // The same command given the list as a value reads the value.
  auto value = call(shell, table, "chat_store_write", Json{{"account", "u"}, {"chatId", "c"}, {"messages", {1, 2}}});
  ASSERT_TRUE(value && value->ok);
  EXPECT_EQ(value->value, (Json{{"value", {1, 2}}}));
  // Cleared after the successful calls, so that the zero checked at the end shows the handler was
  // not entered.
  ran = 0;
  // The first 12 characters, [{"id":"a"}, with its comma, lack the closing bracket, so parsing the
  // list fails although the item views are still whole.
  auto broken = with_text("chat_store_import", "chats", std::string_view(*source).substr(0, 12));
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("invalid JSON body: ")) << broken.value;
  EXPECT_EQ(ran, 0);
}

TEST(Dispatcher, AHandlerThatThrowsIsRejectedAndPoisonsTheLockItHeld) {
  FakeShell shell;
  CommandTable table;
  // Shared by the handler and the test, so the state of the lock can be examined after the call
  // has ended.
  auto guarded = std::make_shared<Guarded<int>>();
  table.on("tests_stop", [guarded](Call&) -> Result<Json> {
    // Still held when the exception is thrown; its release during unwinding is what marks the
    // value as poisoned.
    auto lock = guarded->lock();
    throw std::runtime_error("boom");
  });
  auto answer = call(shell, table, "tests_stop", Json{{"id", "x"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "internal error in tests_stop: boom");
  EXPECT_TRUE(guarded->is_poisoned());
  // A poisoned value can still be locked. The guard reports the state and leaves it to the holder
  // what to do.
  EXPECT_TRUE(guarded->lock().poisoned());
}

// The first handler waits for a gate that opens only after the second answer has been read. If the
// dispatcher ran a body on the calling thread, or queued one behind the other, this test would
// hang, not fail.
TEST(Dispatcher, AsynchronousCallsRunInParallel) {
  FakeShell shell;
  CommandTable table;
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future can be copied, so the lambda that captures it can be copied too; a plain
  // future would make the lambda move-only.
  auto opened = gate->get_future().share();
  table.on("chat_store_list", [opened](Call&) -> Result<Json> {
    opened.wait();  // held until the second call has answered
    return Json("first");
  });
  table.on("chat_store_clear", [](Call&) -> Result<Json> { return Json("second"); });
  auto first = make_call("chat_store_list", Json{{"account", "a"}});
  auto second = make_call("chat_store_clear", Json{{"account", "a"}});
  ASSERT_TRUE(invoke_dispatcher(shell, table, std::move(first.invocation)));
  ASSERT_TRUE(invoke_dispatcher(shell, table, std::move(second.invocation)));
  EXPECT_EQ(second.answer.get().value, "second");
  gate->set_value();
  EXPECT_EQ(first.answer.get().value, "first");
}

// A host whose thread waits for the answer takes an asynchronous body to run there; without
// one the body goes to the runtime. Synchronous commands never go anywhere.
TEST(Dispatcher, AnAsynchronousBodyRunsWhereTheCallSaysElseOnTheRuntime) {
  FakeShell shell;
  CommandTable table;
  table.on("tests_stop", [](Call&) -> Result<Json> { return Json("sync"); });
  table.on("project_git_log", [](Call&) -> Result<Json> { return Json("async"); });
  struct Case {
    const char* name;
    Json args;
    int handed;  // bodies given to the call's own runner
  };
  const Case cases[] = {{"project_git_log", Json{{"path", "/p"}}, 1}, {"tests_stop", Json{{"id", "x"}}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::function<void()>> bodies;
    auto pending = make_call(c.name, c.args);
    // The runner only stores the body. The count is therefore taken before anything has run, and
    // the loop that runs the bodies has to come before get(), which would otherwise wait forever
    // for the asynchronous command.
    pending.invocation.run_async = [&](std::function<void()> body) { bodies.push_back(std::move(body)); };
    ASSERT_TRUE(invoke_dispatcher(shell, table, std::move(pending.invocation)));
    ASSERT_EQ(static_cast<int>(bodies.size()), c.handed);
    for (auto& body : bodies) body();
    EXPECT_TRUE(pending.answer.get().ok);
  }
}

TEST(Dispatcher, NotBuiltCommandsSaySoInRussian) {
  EXPECT_TRUE(not_built_text("mail_request").starts_with("not_built: "));
  EXPECT_NE(not_built_text("mail_request").find("ещё не реализована"), std::string::npos);
}

TEST(McpRunningServers, ListsLiveConnectionsAndRefusesAPoisonedMap) {
  FakeShell shell;
  // The command finds its connections through the shell's states, so this has to be in place
  // before the first call.
  shell.states().manage(std::make_unique<mcp::McpState>());
  CommandTable table;
  mcp::register_mcp_commands(table);
  auto empty = call(shell, table, "mcp_running_servers", Json{{"ignored", 1}});
  ASSERT_TRUE(empty && empty->ok);
  EXPECT_EQ(empty->value, Json::array());
  // The guard from lock() is a temporary that is gone at the end of this statement, so the map is
  // no longer locked when the command runs next.
  shell.states().get<mcp::McpState>().connections.lock()->emplace("srv", std::make_shared<mcp::McpConnection>());
  EXPECT_EQ(call(shell, table, "mcp_running_servers", Json::object())->value, Json::array({"srv"}));
  // The connection added above is still in the map, but the command now answers with an error and
  // does not list it.
  shell.states().get<mcp::McpState>().connections.poison();
  auto poisoned = call(shell, table, "mcp_running_servers", Json::object());
  EXPECT_FALSE(poisoned->ok);
  EXPECT_EQ(poisoned->value, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velquin::commands
