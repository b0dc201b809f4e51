/*
 * Drives real child servers under node through the checked start, list, call, cancel and stop
 * functions and compares results and error texts. A successful start returns JSON whose
 * `_velquinBinding` names that very start; context_for and read_mcp_binding carry it into later
 * requests. Flags given to the fake server choose how it behaves: silent, deaf, exiting, paging
 * without end. Where a test needs a call to be under way, it runs the call on another thread and
 * polls the server's record file or the connection's writer count before it acts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>

#include "mcp/mcp.h"
#include "support/support.h"

namespace velquin::mcp {
namespace {

using velquin::testing::ScopedEnv;
using velquin::testing::TempDir;

// Built on the source directory, because the child runs in a folder of its own under HOME, where a
// path relative to the test's folder would not be found.
const std::string kServer = std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-mcp/stdio-server.mjs";

// The flags come after the script path, so node hands them to the script instead of reading them
// as its own options.
StdioStart server(std::string id, std::vector<std::string> flags = {}) {
  StdioStart s;
  s.id = std::move(id);
  s.command = "node";
  s.args = {kServer};
  for (auto& f : flags) s.args.push_back(std::move(f));
  return s;
}

// Scope, chat and run are the same for every call, so within one connection the operation id alone
// tells calls apart. An empty `ms` leaves the deadline to what the server was started with.
McpRequestContext context_for(const Json& started, std::string operation, std::optional<std::uint64_t> ms = {}) {
  McpRequestContext c;
  c.scope = {"acc", "ws"};
  c.chatId = "chat";
  c.runId = "run";
  c.operationId = std::move(operation);
  // The binding is dereferenced unchecked, so `started` must be the JSON of a start that
  // succeeded.
  c.connectionBinding = *read_mcp_binding(started["_velquinBinding"]);
  c.timeoutMs = ms;
  return c;
}

// Polls a condition that the code under test makes true by itself; gives up after a long bound.
template <class F>
bool eventually(F condition) {
  // 2000 rounds of 10 ms make at least 20 seconds before it gives up.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, so a condition that came true during the last sleep still counts.
  return condition();
}

// Whether a server started with --record has received a message holding `text`.
bool recorded(const std::string& record, std::string_view text) {
  // A file that is not there yet reads as empty and gives false, so this can be polled before the
  // server has written anything.
  std::ifstream in(record);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  return got.find(text) != std::string::npos;
}

// Gives each test its own HOME, environment and state. Members are destroyed in reverse order, so
// the state goes before the environment and the environment before the folder it names.
class McpStdio : public ::testing::Test {
 protected:
  // The application ignores SIGPIPE process-wide at start-up; writes to a server that ended fail instead.
  McpStdio() { ::signal(SIGPIPE, SIG_IGN); }
  TempDir home;
  // Reads `home` while being built, so it has to be declared after it.
  ScopedEnv env{{"HOME", home.path().string()}};
  McpState state;
  // The body runs before any member is destroyed, so servers are shut down while the state and
  // their folders still exist, also when an ASSERT left the test early.
  ~McpStdio() override { mcp_shutdown_all(state); }
};

// Besides no framing at all, three spellings of the header framing must be accepted, with and
// without log lines mixed into the output.
TEST_F(McpStdio, StartsListsAndCallsInEitherFraming) {
  struct Case {
    std::optional<std::string> framing;
    std::vector<std::string> flags;
  };
  const Case cases[] = {{std::nullopt, {}},
                        {"contentLength", {"--reply-framing=header"}},
                        {"content-length", {"--log-lines"}},
                        {"Content-Length", {"--reply-framing=header", "--log-lines"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing.value_or("none"));
    // The ids run from s0 to s3, so each case starts a new server beside the others instead of
    // replacing the one before.
    auto start = server(fmt::format("s{}", n++), c.flags);
    start.framing = c.framing;
    auto started = mcp_start_stdio_server(state, start);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ((*started)["serverInfo"]["name"], "fake");
    // The server hands back the initialize parameters it received, so this fixes the handshake
    // exactly. A change to the client's version, name or capabilities has to change this literal
    // too.
    EXPECT_EQ((*started)["echoParams"], Json::parse(
        R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"velquin-desktop","version":"0.0.16"}})"));
    ASSERT_TRUE((*started)["_velquinBinding"].is_object());
    auto tools = mcp_list_tools_checked(state, start.id, read_mcp_binding((*started)["_velquinBinding"]).value());
    ASSERT_TRUE(tools) << tools.error().message;
    EXPECT_EQ(tools->size(), 2u);
    // The Cyrillic word is 6 letters but 12 bytes in UTF-8. Content-Length counts bytes, so a
    // length taken in letters would cut the body short and the echo would fail.
    auto echoed = mcp_call_tool_checked(state, start.id, "echo", Json{{"q", "привет"}}, context_for(*started, "op"));
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ((*echoed)["content"][0]["text"], R"({"q":"привет"})");
  }
}

TEST_F(McpStdio, FailedStartsCarryTheStderrTailAndLeaveNothing) {
  // The flag holds a backslash and an n, not a line break; the server turns them into breaks. The
  // checks fix the reason at the front of the message and the last six of the seven lines at its
  // end, without the final break.
  auto exits = server("x", {"--stderr=a\\nb\\nc\\nd\\ne\\nf\\ng\\n", "--exit-at-start"});
  auto failed = mcp_start_stdio_server(state, exits);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.ends_with("\nb\nc\nd\ne\nf\ng")) << failed.error().message;
  EXPECT_TRUE(failed.error().message.starts_with("MCP: соединение закрыто")) << failed.error().message;

  // Shortens the wait for a server that never answers. The timer lives in the state, so it stays
  // short for the starts below as well.
  state.timers.stdio_initialize = std::chrono::milliseconds(300);
  auto silent = mcp_start_stdio_server(state, server("quiet", {"--silent"}));
  EXPECT_EQ(silent.error().message, "MCP: таймаут ответа на initialize");

  // The path lies in the fresh temporary folder, so nothing can be there. Only the beginning of
  // the message is compared, since the system's own reason follows it.
  auto missing = server("m");
  missing.command = (home / "no-such-program").string();
  EXPECT_TRUE(mcp_start_stdio_server(state, missing).error().message.starts_with(
      fmt::format("MCP «m»: не удалось запустить {}: ", missing.command)));
  // 99 is one below the lowest timeout allowed, 100, and is refused with the range in the message.
  auto bad = server("b");
  bad.timeoutMs = 99;
  EXPECT_EQ(mcp_start_stdio_server(state, bad).error().message, "MCP: timeout must be 100..300000 ms");
  // Checked after all four failed starts: none of them may leave an entry in the connection table.
  EXPECT_TRUE(state.connections.lock()->empty());
}

TEST_F(McpStdio, APackageNpmCannotFetchIsSaidPlainlyBeforeTheStartGivesUp) {
  // The real npx, offline as far as it can tell: its registry refuses every connection.
  velquin::testing::ReservedPort registry;
  StdioStart fetch;
  fetch.id = "pkg";
  fetch.command = "npx";
  // `-y` answers npx's question about installing the package in advance.
  fetch.args = {"-y", "@velquin-test/never-published"};
  // An empty cache of its own keeps packages or metadata fetched earlier on this machine from
  // answering, and the update notifier is off so that npm does no unrelated lookup.
  fetch.env = std::map<std::string, std::string>{{"npm_config_registry", fmt::format("http://127.0.0.1:{}/", registry.number())},
                                                 {"npm_config_cache", (home / "npm-cache").string()},
                                                 {"npm_config_update_notifier", "false"}};
  // Equality, not a prefix: the plain sentence stands alone, with no stderr tail after it and no
  // timeout message in its place.
  EXPECT_EQ(mcp_start_stdio_server(state, fetch).error().message,
            "MCP «pkg»: не удалось скачать пакет: нет связи с реестром npm (ECONNREFUSED). Проверьте подключение к "
            "интернету и запустите сервер снова.");

  // npm's attempts fit the start's wait; what the server's own settings say wins.
  TempDir bin;
  // The stub writes the fetch settings it was given to stderr and fails, so the tail in the
  // start's error shows the environment the client built. The temporary stream closes at the end
  // of the statement, which matters because Linux refuses to run a file still open for writing.
  std::ofstream(bin / "npx") << "#!/bin/sh\nenv | grep '^npm_config_fetch' | sort >&2\nexit 1\n";
  fs::permissions(bin / "npx", fs::perms::owner_all);
  state.timers.stdio_initialize = std::chrono::milliseconds(8000);
  StdioStart stub;
  stub.id = "stub";
  stub.command = (bin / "npx").string();
  stub.env = std::map<std::string, std::string>{{"npm_config_fetch_retries", "5"}};
  auto said = mcp_start_stdio_server(state, stub);
  ASSERT_FALSE(said);
  // `sort` makes the order of the lines fixed. Retries stay at the 5 from `stub.env`; the test
  // does not set the other three, which have to be filled in for it.
  EXPECT_TRUE(said.error().message.ends_with("\nnpm_config_fetch_retries=5\nnpm_config_fetch_retry_maxtimeout=5000"
                                             "\nnpm_config_fetch_retry_mintimeout=2000\nnpm_config_fetch_timeout=2000"))
      << said.error().message;
}

TEST_F(McpStdio, WorkingFolderEnvironmentAndReplacement) {
  auto start = server("fs");
  start.env = std::map<std::string, std::string>{{"MCP_EXTRA", "yes"}};
  auto first = mcp_start_stdio_server(state, start);
  ASSERT_TRUE(first) << first.error().message;
  auto env = mcp_call_tool_checked(state, "fs", "env", Json::object(), context_for(*first, "op"));
  ASSERT_TRUE(env) << env.error().message;
  // The folder is named after the server id and lies under HOME, which the fixture points at the
  // temporary folder.
  EXPECT_EQ((*env)["cwd"], (home / ".quorvanta/plugin-files/fs").string());
  EXPECT_EQ((*env)["extra"], "yes");

  // Same configuration again: the same digest, a new generation, and the old binding is refused.
  auto second = mcp_start_stdio_server(state, start);
  ASSERT_TRUE(second);
  // The digest follows the configuration and the generation follows the start, so a binding tells
  // two runs of the same configuration apart.
  EXPECT_EQ((*second)["_velquinBinding"]["configDigest"], (*first)["_velquinBinding"]["configDigest"]);
  EXPECT_NE((*second)["_velquinBinding"]["generation"], (*first)["_velquinBinding"]["generation"]);
  // Refused before anything is sent, hence noEffect: the caller may safely repeat it with the new
  // binding.
  auto stale = mcp_call_tool_checked(state, "fs", "echo", Json::object(), context_for(*first, "op2"));
  EXPECT_EQ(stale.error().code, "mcp_binding_changed");
  EXPECT_TRUE(stale.error().noEffect);
  // Unlike the call, the stop and the listing, this lookup accepts the old binding and answers
  // with the current one, so a caller can find out what is running now.
  auto live = mcp_server_binding_checked(state, "fs", *read_mcp_binding((*first)["_velquinBinding"]));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->generation, (*second)["_velquinBinding"]["generation"]);
  // A stale binding must not stop the newer server; the stop with the second binding further down
  // succeeds only because it is still running.
  EXPECT_EQ(mcp_stop_server_checked(state, "fs", *read_mcp_binding((*first)["_velquinBinding"])).error().message,
            "MCP: connection changed before stop");
  EXPECT_EQ(mcp_list_tools_checked(state, "fs", *read_mcp_binding((*first)["_velquinBinding"])).error().message,
            "MCP: connection changed before tools/list");
  EXPECT_TRUE(mcp_stop_server_checked(state, "fs", *read_mcp_binding((*second)["_velquinBinding"])));
  EXPECT_EQ(mcp_list_tools_checked(state, "fs", std::nullopt).error().message, "MCP-сервер «fs» не запущен");
}

TEST_F(McpStdio, OperationsAreAdmittedOnceAndCancellable) {
  TempDir logs;
  std::string record = (logs / "received.jsonl").string();
  auto started = mcp_start_stdio_server(state, server("ops", {"--record=" + record}));
  ASSERT_TRUE(started);

  // An empty `code` stands for a call that is admitted and answered.
  struct Case {
    std::string operation;
    std::optional<std::uint64_t> ms;
    std::string code;
  };
  std::string tab_id = "a\tb";
  // Both ends of the deadline range, 100 and 300000, are admitted and their outer neighbours
  // refused. The bytes c2 85 are U+0085, a control character outside ASCII, so looking only for
  // bytes below 0x20 would let it through.
  const Case refusals[] = {{"ok-100", 100, ""}, {"ok-300000", 300000, ""}, {"d99", 99, "mcp_invalid_deadline"},
                           {"d300001", 300001, "mcp_invalid_deadline"}, {"", std::nullopt, "mcp_invalid_scope"},
                           {tab_id, std::nullopt, "mcp_invalid_scope"}, {"x\xc2\x85", std::nullopt, "mcp_invalid_scope"},
                           {std::string(257, 'o'), std::nullopt, "mcp_invalid_scope"}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.operation);
    auto r = mcp_call_tool_checked(state, "ops", "echo", Json::object(), context_for(*started, c.operation, c.ms));
    EXPECT_EQ(r ? std::string() : r.error().code, c.code);
  }

  // This id already ran to its end in the table above. The repeat is refused, but noEffect is
  // false because the first run did reach the server.
  auto again = mcp_call_tool_checked(state, "ops", "echo", Json::object(), context_for(*started, "ok-100"));
  EXPECT_EQ(again.error().code, "mcp_duplicate_request");
  EXPECT_FALSE(again.error().noEffect);

  // A cancel before the call: the call never reaches the server.
  auto cancel = mcp_cancel_operation(state, "ops", context_for(*started, "early"));
  ASSERT_TRUE(cancel);
  // `finished` is false because the call itself has not come yet; the cancel only leaves a mark
  // for it. Asking a second time must give the same answer and change nothing.
  EXPECT_EQ(*cancel, (Json{{"effectCancelled", false}, {"finished", false}, {"sent", false}, {"waitingCancelled", true}}));
  EXPECT_EQ(*mcp_cancel_operation(state, "ops", context_for(*started, "early")), *cancel);
  // `count` is used nowhere else in this test, so the check of the record at the end can look for
  // its name.
  auto early = mcp_call_tool_checked(state, "ops", "count", Json::object(), context_for(*started, "early"));
  EXPECT_EQ(early.error().message, "Отменено до отправки.");
  EXPECT_EQ(early.error().name, "AbortError");
  EXPECT_TRUE(early.error().noEffect);

  // A cancel while waiting on a sent request.
  auto waiting = std::async(std::launch::async, [&] {
    return mcp_call_tool_checked(state, "ops", "never", Json::object(), context_for(*started, "late"));
  });
  // The cancel has to come after the server holds the request; sooner, this would be the early
  // cancel again, with `sent` false.
  EXPECT_TRUE(eventually([&] { return recorded(record, "\"never\""); }));
  auto sent = mcp_cancel_operation(state, "ops", context_for(*started, "late"));
  EXPECT_EQ((*sent)["sent"], true);
  EXPECT_EQ((*sent)["waitingCancelled"], true);
  auto late = waiting.get();
  EXPECT_EQ(late.error().code, "mcp_cancelled");
  EXPECT_EQ(late.error().message, "Ожидание результата отменено. Внешний эффект после отправки не подтверждён.");
  // Once the request is out, nobody can tell whether the server acted on it, so noEffect must not
  // be claimed.
  EXPECT_FALSE(late.error().noEffect);

  // Cancelling an ended operation reports how it ended; there is no wait left to cancel.
  auto done = mcp_cancel_operation(state, "ops", context_for(*started, "ok-100"));
  EXPECT_EQ((*done)["finished"], true);
  EXPECT_EQ((*done)["waitingCancelled"], false);

  // The server had recorded the later `never` call before this point, so a `count` sent ahead of
  // it would be in the file by now.
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) EXPECT_EQ(line.find("\"count\""), std::string::npos) << line;
}

// Ended operations leave room for new ones and still answer as they did; each bound refuses on its own.
TEST_F(McpStdio, EndedOperationsLeaveRoomAndStayDuplicates) {
  // Small bounds, so that a handful of operations reaches each of them: three in flight, six
  // remembered in all.
  state.operationLimits = {.inFlight = 3, .remembered = 6};
  auto started = mcp_start_stdio_server(state, server("book"));
  ASSERT_TRUE(started);
  auto call = [&](const std::string& op) {
    return mcp_call_tool_checked(state, "book", "echo", Json::object(), context_for(*started, op));
  };
  auto cancel = [&](const std::string& op) { return mcp_cancel_operation(state, "book", context_for(*started, op)); };
  // Turns success into an empty string, so results and refusals are compared in the same way.
  auto code = [](const auto& r) { return r ? std::string() : r.error().code; };

  // Cancelled before they came, never called: they stay in flight and fill that bound.
  for (const char* op : {"c1", "c2", "c3"}) ASSERT_TRUE(cancel(op)) << op;
  // A cancel for an unknown id takes up a place just as a call does, so both are refused at the
  // bound.
  EXPECT_EQ(code(cancel("c4")), "mcp_request_limit");
  EXPECT_EQ(code(call("c4")), "mcp_request_limit");
  // Its call ends the first, which makes room.
  EXPECT_EQ(call("c1").error().message, "Отменено до отправки.");
  // c2 and c3 still hold two of the three places. Each call ends before the next begins, so all
  // three pass through the one that c1 freed.
  for (const char* op : {"e1", "e2", "e3"}) EXPECT_EQ(code(call(op)), "") << op;

  struct Repeat {
    std::string op;
    bool noEffect;
    Json cancelled;
  };
  // c1 never reached the server and keeps noEffect true; e1 and e3 were sent and answered. e1 is
  // older than e3 and must not have been forgotten to make room for it.
  const Repeat repeats[] = {
      {"c1", true, {{"effectCancelled", false}, {"finished", true}, {"sent", false}, {"waitingCancelled", true}}},
      {"e1", false, {{"effectCancelled", false}, {"finished", true}, {"sent", true}, {"waitingCancelled", false}}},
      {"e3", false, {{"effectCancelled", false}, {"finished", true}, {"sent", true}, {"waitingCancelled", false}}}};
  for (const auto& r : repeats) {
    SCOPED_TRACE(r.op);
    auto again = call(r.op);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "mcp_duplicate_request");
    EXPECT_EQ(again.error().noEffect, r.noEffect);
    EXPECT_EQ(*cancel(r.op), r.cancelled);
  }
  // Two in flight and four ended: the remembered bound is reached.
  EXPECT_EQ(code(call("e4")), "mcp_request_limit");
  // Only two of the three places in flight are taken, so this refusal can come from the remembered
  // bound alone: 2 + 4 = 6.
  EXPECT_EQ(code(cancel("e4")), "mcp_request_limit");
}

TEST_F(McpStdio, DeadlinesServerExitAndStopEndWaitingCalls) {
  auto start = server("w");
  // context_for gets no `ms` for the call below, so these 200 ms are what ends it.
  start.timeoutMs = 200;
  auto started = mcp_start_stdio_server(state, start);
  ASSERT_TRUE(started);
  auto slow = mcp_call_tool_checked(state, "w", "never", Json::object(), context_for(*started, "a"));
  EXPECT_EQ(slow.error().code, "mcp_request_failed");
  EXPECT_EQ(slow.error().message, "MCP: deadline tools/call");
  EXPECT_FALSE(slow.error().noEffect);

  // the rest under the default bound: on a busy machine a server may take longer than 200 ms to answer
  auto exiting = mcp_start_stdio_server(state, server("wx"));
  ASSERT_TRUE(exiting);
  // The server's empty error text must come through as it is, not be replaced by some default.
  auto failing = mcp_call_tool_checked(state, "wx", "fail", Json{{"message", ""}}, context_for(*exiting, "f"));
  EXPECT_EQ(failing.error().message, "");

  // The long deadline leaves the server's exit to end this wait. Whether the request goes out
  // before or after that exit is not settled, so its result is collected but not checked.
  auto waiting = std::async(std::launch::async, [&] {
    return mcp_call_tool_checked(state, "wx", "never", Json::object(), context_for(*exiting, "b", 100000));
  });
  auto exit = mcp_call_tool_checked(state, "wx", "exit", Json::object(), context_for(*exiting, "c"));
  // This request was sent and the server left without answering it, so the text speaks of an
  // unconfirmed result. The next call finds the connection already closed, is never sent, and so
  // has no effect.
  EXPECT_EQ(exit.error().message, "MCP: соединение закрыто до подтверждения результата");
  auto after = mcp_call_tool_checked(state, "wx", "echo", Json::object(), context_for(*exiting, "d"));
  EXPECT_EQ(after.error().message, "MCP: соединение закрыто");
  EXPECT_TRUE(after.error().noEffect);
  (void)waiting.get();

  // the stop comes once the server has the call: before it, the call would meet a stopped server
  TempDir logs;
  std::string record = (logs / "received.jsonl").string();
  auto again = mcp_start_stdio_server(state, server("w2", {"--record=" + record}));
  ASSERT_TRUE(again);
  auto held = std::async(std::launch::async, [&] {
    return mcp_call_tool_checked(state, "w2", "never", Json::object(), context_for(*again, "e"));
  });
  EXPECT_TRUE(eventually([&] { return recorded(record, "\"never\""); }));
  ASSERT_TRUE(mcp_stop_server_checked(state, "w2", std::nullopt));
  // A stop made by the client counts as a cancel, unlike a server that exits by itself.
  EXPECT_EQ(held.get().error().code, "mcp_cancelled");
}

// A call waiting alone reads the server's output itself; calls waiting beside it get their replies
// from whoever reads, in whatever order the server answers, log lines and all.
TEST_F(McpStdio, CallsAtOnceEachGetTheirOwnReply) {
  // Six threads make eight calls each, 48 in all, over one connection.
  auto started = mcp_start_stdio_server(state, server("many", {"--log-lines"}));
  ASSERT_TRUE(started) << started.error().message;
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int t = 0; t < 6; ++t)
    callers.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::string> failures;
      for (int i = 0; i < 8; ++i) {
        std::string op = fmt::format("t{}-{}", t, i);
        // A third of the calls are slow, with delays of 0, 5, 10 or 15 ms. For t=1, i=2 the sum is
        // 3, so the call is slow, and (7+2)%4 = 1 gives 5 ms. Quick echoes can therefore overtake
        // them.
        bool slow = (t + i) % 3 == 0;
        Json args = slow ? Json{{"ms", 5 * ((t * 7 + i) % 4)}} : Json{{"op", op}};
        auto reply = mcp_call_tool_checked(state, "many", slow ? "slow" : "echo", args, context_for(*started, op, 20000));
        // An echo's expected text holds its own operation id, so a reply handed to the wrong echo
        // call shows up as a mismatch. Slow replies all look alike.
        Json want = slow ? Json{{"late", true}} : Json{{"content", {{{"type", "text"}, {"text", dump_json(args)}}}}};
        if (!reply) failures.push_back(op + ": " + reply.error().message);
        else if (*reply != want) failures.push_back(op + ": " + dump_json(*reply));
      }
      return failures;
    }));
  // Each get joins its caller and, on a mismatch, prints the failures of that thread together.
  for (auto& c : callers) EXPECT_EQ(c.get(), std::vector<std::string>{});
  // And one alone afterwards, once the others have left the output to it.
  auto last = mcp_call_tool_checked(state, "many", "echo", Json{{"q", 1}}, context_for(*started, "last"));
  ASSERT_TRUE(last) << last.error().message;
}

// Matching by id alone is not enough here: the ping carries the same id as the waiting call, so a
// message with a method must be told from a reply.
TEST_F(McpStdio, ServerRequestsAreAnsweredAndNeverTakenAsReplies) {
  auto started = mcp_start_stdio_server(state, server("ask"));
  ASSERT_TRUE(started) << started.error().message;
  // The server pings with the call's own id, then asks for something the client does not do.
  auto asked = mcp_call_tool_checked(state, "ask", "ask", Json::object(), context_for(*started, "op", 20000));
  ASSERT_TRUE(asked) << asked.error().message;
  ASSERT_TRUE(asked->is_object()) << asked->dump();
  EXPECT_EQ((*asked)["ping"]["result"], Json::object());
  EXPECT_TRUE((*asked)["ping"]["id"].is_number_integer());
  // The id is a string and has to come back unchanged. -32601 is JSON-RPC's code for a method that
  // is not found, and an error answer carries no result.
  EXPECT_EQ((*asked)["elicit"]["id"], "e-1");
  EXPECT_EQ((*asked)["elicit"]["error"]["code"], -32601);
  EXPECT_FALSE((*asked)["elicit"].contains("result"));
}

TEST_F(McpStdio, ToolListingFollowsCursorsWithinAPageLimit) {
  auto paged = mcp_start_stdio_server(state, server("paged", {"--pages=3"}));
  ASSERT_TRUE(paged) << paged.error().message;
  auto tools = mcp_list_tools_checked(state, "paged", std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message;
  // The pages are joined in the order the server gave them.
  EXPECT_EQ(Json(*tools), Json::parse(R"([{"name":"t0"},{"name":"t1"},{"name":"t2"}])"));

  // This server keeps offering a further page, so without a limit the listing would go on for
  // ever.
  ASSERT_TRUE(mcp_start_stdio_server(state, server("endless", {"--endless-pages"})));
  EXPECT_EQ(mcp_list_tools_checked(state, "endless", std::nullopt).error().message, "MCP: tools/list page limit");
}

// Counts calls writing or waiting to write. A server that is not found gives 0, the same as an
// idle one, so the tests below wait for 1 or 2 before they rely on a writer being there.
std::uint64_t writers_of(McpState& state, std::string_view id) {
  auto connection = mcp_find_server(state, id);
  return connection ? (*connection)->stdioWriters.load() : 0;
}

TEST_F(McpStdio, WritesToAServerThatStoppedReadingEndAtTheirDeadline) {
  auto start = server("deaf", {"--deaf"});
  // Set to the highest value allowed, so the 300 ms given to the call itself is what ends it.
  start.timeoutMs = 300000;
  auto started = mcp_start_stdio_server(state, start);
  ASSERT_TRUE(started) << started.error().message;
  // One MiB is far more than a Linux pipe holds by default (64 KiB), so with nobody reading, the
  // write has to block partway through the frame.
  std::string big(1 << 20, 'x');
  auto blocked = mcp_call_tool_checked(state, "deaf", "echo", Json{{"big", big}}, context_for(*started, "a", 300));
  EXPECT_EQ(blocked.error().message, "MCP: deadline tools/call");
  // The writer gave up with its call instead of staying blocked in the pipe for ever.
  EXPECT_TRUE(eventually([&] { return writers_of(state, "deaf") == 0; }));

  // The frame was cut short, so the stream is unusable and later requests are refused at once.
  state.timers.tools_list = std::chrono::milliseconds(300);
  auto listing = mcp_list_tools_checked(state, "deaf", std::nullopt);
  // The closed message, not a deadline one, shows that the listing did not wait for the pipe.
  EXPECT_EQ(listing.error().message, "MCP: соединение закрыто");
}

TEST_F(McpStdio, StopDoesNotWaitOnAWriterBlockedByTheServer) {
  auto start = server("deaf", {"--deaf"});
  start.timeoutMs = 300000;
  auto started = mcp_start_stdio_server(state, start);
  ASSERT_TRUE(started) << started.error().message;
  // With ten minutes here and 300 seconds for the call, neither ends by its own limit within the
  // 30 seconds the stop is given.
  state.timers.tools_list = std::chrono::minutes(10);
  std::string big(1 << 20, 'x');
  auto call = std::async(std::launch::async, [&] {
    return mcp_call_tool_checked(state, "deaf", "echo", Json{{"big", big}}, context_for(*started, "a"));
  });
  ASSERT_TRUE(eventually([&] { return writers_of(state, "deaf") == 1; }));
  // The listing holds the server id while it waits for the pipe the writer is stuck in.
  auto listing = std::async(std::launch::async, [&] { return mcp_list_tools_checked(state, "deaf", std::nullopt); });
  // Gives the listing time to reach its wait. If it is slower than that it meets a stopped server
  // and still fails, as the test expects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A detached thread with a shared promise lets the test stop waiting after 30 seconds, which the
  // destructor of a future from std::async would not.
  auto stopped = std::make_shared<std::promise<Status>>();
  auto stop_done = stopped->get_future();
  std::thread([&state = state, stopped] { stopped->set_value(mcp_stop_server_checked(state, "deaf", std::nullopt)); })
      .detach();
  bool returned = stop_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) mcp_shutdown_all(state);  // unblocks everything before the test's state goes away
  // No time limit: the thread uses the fixture's state by reference, so the test must not return
  // while the stop is still running.
  stop_done.wait();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stop_done.get());
  EXPECT_FALSE(listing.get());
  EXPECT_EQ(call.get().error().code, "mcp_cancelled");
}

// Calls write their own requests; one queued behind a writer the server holds up is still
// cancelled or stopped at once, and never reaches the pipe.
TEST_F(McpStdio, ACallQueuedBehindABlockedWriterEndsOnCancel) {
  auto start = server("deaf", {"--deaf"});
  start.timeoutMs = 300000;
  auto started = mcp_start_stdio_server(state, start);
  ASSERT_TRUE(started) << started.error().message;
  std::string big(1 << 20, 'x');
  auto blocked = std::async(std::launch::async, [&] {
    return mcp_call_tool_checked(state, "deaf", "echo", Json{{"big", big}}, context_for(*started, "big"));
  });
  ASSERT_TRUE(eventually([&] { return writers_of(state, "deaf") == 1; }));
  auto queued = std::async(std::launch::async, [&] {
    return mcp_call_tool_checked(state, "deaf", "echo", Json::object(), context_for(*started, "queued"));
  });
  // The second writer is only waiting for its turn, but it is counted too, which is how the test
  // knows it is in the queue.
  ASSERT_TRUE(eventually([&] { return writers_of(state, "deaf") == 2; }));
  ASSERT_TRUE(mcp_cancel_operation(state, "deaf", context_for(*started, "queued")));
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto cancelled = queued.get();
  EXPECT_EQ(cancelled.error().code, "mcp_cancelled");
  EXPECT_TRUE(cancelled.error().noEffect) << "it never began to send";
  // Only the big call is left; the cancelled one has taken itself out of the count.
  EXPECT_EQ(writers_of(state, "deaf"), 1u);
  ASSERT_TRUE(mcp_stop_server_checked(state, "deaf", std::nullopt));
  EXPECT_EQ(blocked.get().error().code, "mcp_cancelled");
}

}  // namespace
}  // namespace velquin::mcp
