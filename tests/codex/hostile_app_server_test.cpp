// An app-server that does not keep the contract: lines that never end, requests for threads the
// application never started, ids and decisions the protocol does not have, floods. What it asks
// is refused, and what it writes cannot make the bridge hold more than a line.
#include <set>

#include "codex/fixture.h"

namespace velquin::codex {
namespace {

// The app-server answers the start of thread "T", then does `actions`.
Json after_thread_start(const Json& actions, const Json& more = Json::object()) {
  Json plan = {{"replies", {{"thread/start", {{"result", {{"thread", {{"id", "T"}}}}}, {"then", actions}}}}}};
  for (const auto& [key, value] : more.items()) plan["replies"][key] = value;
  return {{"appServer", plan}};
}

// The stand-in may still be writing when its pipe is closed under it; what it then says on standard
// error follows the cause, as a real app-server's last words would.
std::string first_line(const std::string& message) { return message.substr(0, message.find('\n')); }

Json raw_lines(const std::vector<std::string>& lines) {
  Json actions = Json::array();
  for (const auto& l : lines) actions.push_back({{"raw", l}});
  return actions;
}

class HostileAppServer : public CodexFixture {
 protected:
  int child_pid() {
    auto lock = state().child.lock();
    return lock->has_value() ? (*lock)->process.pid : -1;
  }
  // The ids of the requests refused with the bridge's error, as compact JSON.
  std::set<std::string> refused() const {
    std::set<std::string> ids;
    for (const Json& m : received())
      if (m.contains("error") && m["error"].value("code", 0) == -32000) ids.insert(dump_json(m["id"]));
    return ids;
  }
  // Waits for the app-server's "done" notification: everything it sent before has been read.
  bool done() {
    return eventually([&] {
      auto all = events("codex-event");
      return !all.empty() && all.back().value("method", "") == "done";
    });
  }
};

TEST_F(HostileAppServer, ALineOfOutputPastEightMiBEndsTheAppServerAndSaysWhy) {
  struct Case {
    const char* name;
    Json action;
    bool ended;
  } cases[] = {
      {"exactly 8 MiB", {{"sized", kMaxAppServerLine}}, false},
      {"one byte more", {{"sized", kMaxAppServerLine + 1}}, true},
      {"a line that never ends", {{"endless", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request is answered and then the line comes, or waits while it comes.
    Json then = Json::array({c.action, {{"raw", R"({"method":"done"})"}}});
    Json step = c.ended ? Json{{"none", true}, {"then", then}} : Json{{"result", "answered"}, {"then", then}};
    scenario(Json{{"appServer", {{"replies", {{"hold", step}}}}}});
    std::size_t seen = events("codex-event").size();
    ASSERT_TRUE(codex_ensure_started(shell_, state()));
    int pid = child_pid();
    auto held = codex_rpc_request(state(), "hold", {});
    if (c.ended) {
      ASSERT_FALSE(held);
      EXPECT_EQ(first_line(held.error().message), kOverlongOutput);
      EXPECT_FALSE(testing::process_alive(pid));
    } else {
      ASSERT_TRUE(held) << held.error().message;
      ASSERT_TRUE(done());
      auto said = events("codex-event");
      EXPECT_EQ(said[said.size() - 2]["params"]["pad"].get_ref<const std::string&>().size(), kMaxAppServerLine - 38);
      EXPECT_TRUE(testing::process_alive(pid));
      ASSERT_TRUE(codex_stop_app_server(state()));
    }
    ASSERT_TRUE(eventually([&] {
      auto all = events("codex-event");
      return all.size() > seen && all.back().value("method", "") == "process/exited";
    }));
    EXPECT_EQ(first_line(events("codex-event").back()["params"]["message"]),
              c.ended ? std::string(kOverlongOutput) : std::string("Codex app-server остановлен"));
    ASSERT_TRUE(eventually([&] { return !state().child.lock()->has_value(); }));
  }
  auto lines = bridge_log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "process exited: " + std::string(kOverlongOutput)), 2);
}

// Requests for the user are held only when they name, with an id JSON-RPC has, a thread the
// application started; everything else is refused and never shown.
TEST_F(HostileAppServer, RequestsOutsideTheApplicationsThreadsAreRefused) {
  const std::string long_id(257, 'i');
  const std::string fitting_id(256, 'i');
  scenario(after_thread_start(raw_lines({
      R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":")" + fitting_id + R"(","method":"item/fileChange/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":2,"method":"item/commandExecution/requestApproval","params":{"threadId":"X","turnId":"U"}})",
      R"({"id":3,"method":"item/commandExecution/requestApproval"})",
      R"({"id":4,"method":"execCommandApproval","params":{"threadId":"T"}})",
      R"({"id":{"a":1},"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":[5],"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":null,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":6.5,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":true,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":")" + long_id + R"(","method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":7,"method":"tool/requestUserInput","params":{"threadId":"X","turnId":"U","questions":[{"id":"q"}]}})",
      R"({"id":8,"method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U","questions":[{"id":"q"}]}})",
      R"({"method":"done"})",
  })));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  ASSERT_TRUE(done());
  auto shown = events("codex-approval");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["id"], 1);
  EXPECT_EQ(shown[1]["id"], fitting_id);
  EXPECT_EQ(state().pending_approvals.lock()->size(), 2u);
  EXPECT_EQ(state().pending_questions.lock()->size(), 1u);
  EXPECT_EQ(state().pending_questions.lock()->count("8"), 1u);
  std::set<std::string> expected = {"2", "3", "4", R"({"a":1})", "[5]", "null", "6.5", "true", "\"" + long_id + "\"", "7"};
  ASSERT_TRUE(eventually([&] { return refused() == expected; })) << dump_json(Json(refused()));
  for (const Json& id : {Json(2), Json(nullptr), Json::object({{"a", 1}})})
    EXPECT_EQ(codex_approval_reply(state(), id, "accept").error().message, "Codex больше не ожидает это подтверждение");
}

// An app-server whose "initialize" failed is kept, as its start says, but nothing it asks of the
// user is held: it never became the application's peer.
TEST_F(HostileAppServer, AnAppServerThatNeverCompletedInitializeIsAskedNothing) {
  scenario(after_thread_start(raw_lines({
                                  R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
                                  R"({"id":2,"method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U","questions":[{"id":"q"}]}})",
                                  R"({"method":"done"})",
                              }),
                              {{"initialize", {{"error", {{"code", -32600}, {"message", "no"}}}}}}));
  ASSERT_FALSE(codex_ensure_started(shell_, state()));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  ASSERT_TRUE(done());
  EXPECT_TRUE(events("codex-approval").empty());
  EXPECT_EQ(events("codex-event").size(), 1u);  // "done" alone
  EXPECT_TRUE(state().pending_approvals.lock()->empty());
  EXPECT_TRUE(state().pending_questions.lock()->empty());
  ASSERT_TRUE(eventually([&] { return refused() == std::set<std::string>{"1", "2"}; }));
  EXPECT_EQ(codex_approval_reply(state(), 1, "accept").error().message, "Codex больше не ожидает это подтверждение");
}

TEST_F(HostileAppServer, AFloodOfRequestsHoldsOnlyABoundedFew) {
  Json approval = Json::parse(R"({"id":"${i}","method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})");
  Json question = Json::parse(R"({"id":"q${i}","method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U","questions":[{"id":"a"}]}})");
  scenario(after_thread_start(Json::array({{{"sendEach", {{"count", 20000}, {"message", approval}}}},
                                           {{"sendEach", {{"count", 100}, {"message", question}}}},
                                           {{"raw", R"({"method":"done"})"}}})));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  ASSERT_TRUE(done());
  EXPECT_EQ(state().pending_approvals.lock()->size(), kMaxPendingRequests);
  EXPECT_EQ(state().pending_questions.lock()->size(), kMaxPendingRequests);
  EXPECT_EQ(events("codex-approval").size(), kMaxPendingRequests);
  EXPECT_EQ(events("codex-event").size(), kMaxPendingRequests + 1);
  EXPECT_EQ(events("codex-approval").back()["id"], kMaxPendingRequests);
  // The ones past the bound were answered with a refusal.
  auto refusals = [&] {
    auto text = read_file(dir_ / "codex.log");
    std::size_t n = 0;
    for (std::size_t at = 0; text && (at = text->find("auto-denied", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusals() == 20000 + 100 - 2 * kMaxPendingRequests; })) << refusals();
  // Answering one makes room for the next.
  ASSERT_TRUE(codex_approval_reply(state(), 1, "accept"));
  EXPECT_EQ(state().pending_approvals.lock()->size(), kMaxPendingRequests - 1);
}

TEST_F(HostileAppServer, OnlyTheDecisionsTheProtocolNamesAreWritten) {
  scenario(after_thread_start(raw_lines({
      R"({"id":1,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":2,"method":"applyPatchApproval","params":{"conversationId":"T"}})",
      R"({"method":"done"})",
  })));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  ASSERT_TRUE(done());
  struct Case {
    int id;
    std::string decision;
  } refused_decisions[] = {
      {1, "accept\nforged"}, {1, ""}, {1, "Accept"}, {1, "approved"}, {1, " accept"}, {1, std::string("accept\0", 7)},
      {2, "accept"}, {2, "decline"}, {2, "approved\n"},
  };
  for (const auto& c : refused_decisions) {
    SCOPED_TRACE(dump_json(Json(c.decision)));
    auto st = codex_approval_reply(state(), c.id, c.decision);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Codex не знает такого решения для этого подтверждения");
  }
  EXPECT_EQ(state().pending_approvals.lock()->size(), 2u);  // both still wait for a real answer
  ASSERT_TRUE(codex_approval_reply(state(), 1, "acceptForSession"));
  ASSERT_TRUE(codex_approval_reply(state(), 2, "approved_for_session"));
  ASSERT_TRUE(eventually([&] {
    std::vector<Json> answers;
    for (const Json& m : received())
      if (m.contains("result")) answers.push_back(m);
    return answers == std::vector<Json>{Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"decision":"acceptForSession"}})"),
                                        Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{"decision":"approved_for_session"}})")};
  }));
}

TEST(CodexApprovalDecisions, EachKindOfRequestTakesItsOwnWords) {
  for (std::string_view method : {"item/commandExecution/requestApproval", "item/fileChange/requestApproval"})
    for (std::string_view decision : {"accept", "acceptForSession", "decline", "cancel"})
      EXPECT_TRUE(codex_approval_decision_named(method, decision)) << method << " " << decision;
  for (std::string_view method : {"execCommandApproval", "applyPatchApproval"})
    for (std::string_view decision : {"approved", "approved_for_session", "denied", "abort"})
      EXPECT_TRUE(codex_approval_decision_named(method, decision)) << method << " " << decision;
}

}  // namespace
}  // namespace velquin::codex
