// Threads, models and turns: the requests the bridge builds from the front end's arguments, and
// the commands that send them.
#include "codex/fixture.h"
#include "lib/shell/env/env.h"

namespace velquin::codex {
namespace {

using Opt = std::optional<std::string>;

// The smallest tool these tests expect to be accepted. The refusal cases change one member of it
// at a time, so each failure has a single cause.
Json question_tool() {
  return Json::parse(R"({"type":"function","name":"velquin_question","description":"Ask.","inputSchema":{"type":"object"}})");
}

TEST(CodexThreadParams, DefaultsAndOptionalMembers) {
  testing::TempDir dir;
  std::string project = dir.path().string();
  auto plain = codex_thread_params({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)["sandbox"], "read-only");
  EXPECT_EQ((*plain)["approvalPolicy"], "never");
  // Pins the length of the built-in instructions in bytes, so an edit to that text has to change
  // this number too.
  EXPECT_EQ((*plain)["developerInstructions"].get<std::string>().size(), 596u);

  // Empty strings are not treated alike. An empty model or cwd is left out, while an empty sandbox
  // or approval policy is sent as it is and replaces the default. A false network flag and a null
  // tool add nothing.
  auto empties = codex_thread_params({Opt(""), Opt(""), Opt(""), Opt(""), false, Json(nullptr)});
  EXPECT_EQ(*empties, Json({{"sandbox", ""}, {"approvalPolicy", ""}, {"developerInstructions", (*plain)["developerInstructions"]}}));

  // The sandbox name is not checked for a thread: "weird" goes through unchanged, whereas
  // codex_turn_params refuses names it does not know. Network access becomes a config entry for
  // workspace-write whatever the sandbox is called.
  auto full = codex_thread_params({Opt("m"), Opt("weird"), Opt("untrusted"), Opt(project), true, question_tool()});
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["model"], "m");
  EXPECT_EQ((*full)["sandbox"], "weird");
  EXPECT_EQ((*full)["cwd"], project);
  EXPECT_EQ((*full)["config"], Json::parse(R"({"sandbox_workspace_write":{"network_access":true}})"));
  EXPECT_EQ((*full)["dynamicTools"], Json::array({question_tool()}));
}

TEST(CodexThreadParams, RefusesBadQuestionToolsAndProjectFolders) {
  testing::TempDir dir;
  // A link whose own path looks harmless but which leads to the root. The case that uses it passes
  // only if the folder is resolved before it is judged.
  fs::create_directory_symlink("/", dir.path() / "to-root");
  const char* home_env = std::getenv("HOME");
  std::error_code ec;
  // Uses the real home folder where HOME names a directory, and "/root" otherwise, so the case
  // does not depend on HOME being set.
  std::string home = home_env && fs::is_directory(home_env, ec) ? std::string(home_env) : std::string("/root");
  const std::string refused = "Codex: " + std::string(shell::kProjectFolderRefused);
  auto tool_with = [](const char* key, Json value) {
    Json t = question_tool();
    t[key] = value;
    return t;
  };
  // Builds a tool of exactly 16384 bytes, the largest size accepted. The description is emptied
  // first so that the dump measures everything else. If that is 94 bytes, 16290 letters are added,
  // and each "d" takes one byte because it needs no escaping.
  Json sized = question_tool();
  sized["description"] = "";
  sized["description"] = std::string(16384 - dump_json(sized).size(), 'd');
  ASSERT_EQ(dump_json(sized).size(), 16384u);
  EXPECT_TRUE(codex_thread_params({.question_tool = sized}));
  // One more letter makes 16385 bytes, which the "one byte too many" case expects to be refused.
  sized["description"] = sized["description"].get<std::string>() + "d";

  struct Case {
    const char* name;
    ThreadOptions options;
    std::string error;
  } cases[] = {
      {"Function", {.question_tool = tool_with("type", "Function")}, "Некорректный инструмент Question для Codex"},
      {"other name", {.question_tool = tool_with("name", "ask")}, "Некорректный инструмент Question для Codex"},
      {"schema array", {.question_tool = tool_with("inputSchema", Json::array())}, "Некорректный инструмент Question для Codex"},
      {"not an object", {.question_tool = Json("tool")}, "Некорректный инструмент Question для Codex"},
      {"one byte too many", {.question_tool = sized}, "Некорректный инструмент Question для Codex"},
      {"relative folder", {.cwd = Opt("project")}, "Codex: папка проекта должна быть абсолютным путём"},
      {"missing folder", {.cwd = Opt((dir.path() / "gone").string())}, "Codex: папка проекта не найдена: " + (dir.path() / "gone").string()},
      {"disk root", {.cwd = Opt("/")}, refused},
      {"root through a link", {.cwd = Opt((dir.path() / "to-root").string())}, refused},
      {"system folder", {.cwd = Opt("/etc")}, refused},
      {"home folder", {.cwd = Opt(home)}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = codex_thread_params(c.options);
    // Has to stop the test on failure, since the next line reads error(), which exists only when
    // the call was refused.
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message, c.error);
  }
}

TEST(CodexTurnParams, SandboxPoliciesAndRefusals) {
  testing::TempDir dir;
  std::string project = dir.path().string();
  Json input = Json::parse(R"([{"type":"text","text":"hi"}])");
  // The turn's id and text stay fixed, so the results below differ only by sandbox, folder and
  // network flag.
  auto turn = [&](Opt sandbox, Opt cwd, std::optional<bool> network) {
    TurnOptions o;
    o.thread_id = "T";
    o.text = "hi";
    o.sandbox = std::move(sandbox);
    o.cwd = std::move(cwd);
    o.network_access = network;
    return codex_turn_params(o);
  };
  // With no sandbox given the policy is left out of the request altogether. An empty string counts
  // as not given here, unlike in codex_thread_params, where it is passed on.
  EXPECT_EQ(*turn({}, {}, {}), Json({{"threadId", "T"}, {"input", input}}));
  EXPECT_EQ(*turn(Opt(""), {}, {}), Json({{"threadId", "T"}, {"input", input}}));
  // The policy's type is spelled differently from the option, "read-only" becoming "readOnly". The
  // network flag is always written for this mode and is false when unset; full access has no such
  // member, even when the flag is true.
  EXPECT_EQ((*turn(Opt("read-only"), {}, true))["sandboxPolicy"], Json::parse(R"({"type":"readOnly","networkAccess":true})"));
  EXPECT_EQ((*turn(Opt("read-only"), {}, {}))["sandboxPolicy"], Json::parse(R"({"type":"readOnly","networkAccess":false})"));
  EXPECT_EQ((*turn(Opt("danger-full-access"), {}, true))["sandboxPolicy"], Json::parse(R"({"type":"dangerFullAccess"})"));
  // Workspace-write makes the project folder the one writable root, besides sending it as cwd.
  auto write = turn(Opt("workspace-write"), Opt(project), false);
  ASSERT_TRUE(write);
  EXPECT_EQ((*write)["cwd"], project);
  EXPECT_EQ((*write)["sandboxPolicy"], Json({{"type", "workspaceWrite"},
                                             {"writableRoots", {project}},
                                             {"networkAccess", false},
                                             {"excludeTmpdirEnvVar", false},
                                             {"excludeSlashTmp", false}}));

  // An empty folder counts as missing for workspace-write, and a relative one is refused even for
  // read-only, which does not need a folder. Mode names are matched exactly, so neither a change
  // of case nor the wire spelling "readOnly" is accepted.
  struct Case {
    Opt sandbox, cwd;
    std::string error;
  } refused[] = {
      {"workspace-write", {}, "Codex: для workspace-write нужна папка проекта"},
      {"workspace-write", "", "Codex: для workspace-write нужна папка проекта"},
      {"workspace-write", "project", "Codex: папка проекта должна быть абсолютным путём"},
      {"read-only", "project", "Codex: папка проекта должна быть абсолютным путём"},
      {"Read-Only", {}, "Codex: неизвестный режим песочницы «Read-Only»"},
      {"readOnly", {}, "Codex: неизвестный режим песочницы «readOnly»"},
  };
  for (const auto& c : refused) {
    // Dereferences the sandbox, so each case added to the table has to set one.
    SCOPED_TRACE(*c.sandbox + " " + c.cwd.value_or("-"));
    auto params = turn(c.sandbox, c.cwd, {});
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message, c.error);
  }

  // Filled by position, so it depends on the order of the members of TurnOptions. An empty thread
  // id and text are sent as they are, and the unset members leave no keys behind.
  TurnOptions all{"", "", Opt("m"), {}, Opt("on-request"), {}, {}, Opt("high")};
  EXPECT_EQ(*codex_turn_params(all),
            Json({{"threadId", ""}, {"input", Json::parse(R"([{"type":"text","text":""}])")}, {"model", "m"},
                  {"approvalPolicy", "on-request"}, {"effort", "high"}}));
}

// Calls the commands by name with JSON arguments, as the front end does, so parsing, sending and
// the answer are tested together. scenario() sets what the fake app server replies, and received()
// shows what reached it.
class CodexCommands : public CodexFixture {
 protected:
  CodexCommands() { register_codex_commands(table_); }
  testing::Answer call(std::string name, Json args = Json::object()) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    // Blocks until the command has answered, so a test can look at received() straight after
    // call().
    return pending.answer.get();
  }
  commands::CommandTable table_;
};

TEST_F(CodexCommands, ThreadsModelsAndTurnsOnTheWire) {
  // The model list mixes a plain entry, one hidden by a boolean, one with the string "true" and a
  // bare number, to show what the filter removes.
  scenario(Json::parse(R"({"appServer":{"replies":{
    "model/list": {"result": {"data": [{"id": "a"}, {"id": "b", "hidden": true}, {"id": "c", "hidden": "true"}, 4]}},
    "turn/interrupt": {"result": null}}}})"));
  // Null arguments count as absent and a false network flag adds nothing, so the request carries
  // just the three default members checked below.
  auto thread = call("codex_new_thread", {{"model", nullptr}, {"questionTool", nullptr}, {"networkAccess", false}});
  ASSERT_TRUE(thread.ok) << thread.value;
  EXPECT_EQ(thread.value, "thread-1");
  auto started = received("thread/start");
  ASSERT_EQ(started.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : started[0]["params"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalPolicy", "developerInstructions", "sandbox"}));

  auto with_tool = call("codex_new_thread", {{"questionTool", question_tool()}, {"cwd", (dir_ / "project").string()}});
  ASSERT_TRUE(with_tool.ok) << with_tool.value;
  EXPECT_EQ(received("thread/start")[1]["params"]["dynamicTools"], Json::array({question_tool()}));

  auto models = call("codex_list_models");
  // Only the boolean true hides a model: "b" is gone, while "c" with its string and the number 4
  // stay as they came.
  EXPECT_EQ(models.value, Json::parse(R"([{"id":"a"},{"id":"c","hidden":"true"},4])"));

  auto turn = call("codex_send_turn", {{"threadId", "thread-1"}, {"text", "привет"}});
  ASSERT_TRUE(turn.ok) << turn.value;
  EXPECT_EQ(turn.value, "turn-1");
  EXPECT_EQ(received("turn/start")[0]["params"], Json::parse(R"({"threadId":"thread-1","input":[{"type":"text","text":"привет"}]})"));
  EXPECT_EQ(call("codex_interrupt_turn", {{"threadId", "thread-1"}, {"turnId", "turn-1"}}).value, nullptr);

  // A string where a boolean is expected is an error and is not converted.
  auto bad_type = call("codex_new_thread", {{"networkAccess", "yes"}});
  EXPECT_FALSE(bad_type.ok);
  // Refused while the parameters are built, and the builder's message reaches the caller
  // unchanged.
  auto refused = call("codex_send_turn", {{"threadId", "T"}, {"text", "x"}, {"sandbox", "workspace-write"}});
  EXPECT_EQ(refused.value, "Codex: для workspace-write нужна папка проекта");
  EXPECT_EQ(call("codex_stop").value, nullptr);
}

// An id has to be a string: the number 5 is refused just like a missing one. A model list without
// "data" is milder and gives an empty list instead of an error.
TEST_F(CodexCommands, RepliesWithoutIdsAreRefused) {
  scenario(Json::parse(R"({"appServer":{"replies":{
    "thread/start": {"result": {"thread": {"id": 5}}},
    "turn/start": {"result": {"turn": {}}},
    "model/list": {"result": {"items": []}}}}})"));
  EXPECT_EQ(call("codex_new_thread").value, "Codex: ответ thread/start без id");
  EXPECT_EQ(call("codex_send_turn", {{"threadId", "T"}, {"text", "x"}}).value, "Codex: ответ turn/start без id");
  EXPECT_EQ(call("codex_list_models").value, Json::array());
}

TEST_F(CodexCommands, ApprovalsAndMcpRepliesGoThroughTheirCommands) {
  // After its reply to thread/start the fake server sends an approval request with id 11, which is
  // the id the front end has to give back.
  scenario(Json::parse(R"({"appServer":{"replies":{"thread/start":{"result":{"thread":{"id":"T"}},"then":[
    {"send":{"id":11,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}}}]}}}})"));
  ASSERT_EQ(call("codex_new_thread").value, "T");
  // The request follows the reply, so the command can return before it has arrived. Answering
  // without this wait could find nothing pending.
  ASSERT_TRUE(eventually([&] { return events("codex-approval").size() == 1; }));
  EXPECT_EQ(call("codex_approval_respond", {{"requestId", 11}, {"decision", "accept"}}).value, nullptr);
  // The same id a second time is an error, because the first answer removed it from the pending
  // approvals.
  auto stale = call("codex_approval_respond", {{"requestId", 11}, {"decision", "accept"}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.value, "Codex больше не ожидает это подтверждение");
  // No MCP request 42 was made. Unlike a stale approval, that is not an error: the command
  // succeeds and answers false.
  auto mcp = call("codex_mcp_reply", {{"requestId", 42}, {"result", nullptr}});
  EXPECT_TRUE(mcp.ok);
  EXPECT_EQ(mcp.value, false);
}

}  // namespace
}  // namespace velquin::codex
