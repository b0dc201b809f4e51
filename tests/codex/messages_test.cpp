// What the app-server says of its own accord: notifications relayed as they are, approvals and
// questions held until the user answers, everything else refused.
#include "codex/fixture.h"

namespace velquin::codex {
namespace {

// The app-server sends `lines` (raw) right after it answered the start of the thread "T": what
// it asks of the user is held only for threads the application started.
Json speaking(const std::vector<std::string>& lines) {
  // Each line is wrapped as a "raw" action so that broken JSON reaches the bridge as written. For
  // the one line "x" the reply to thread/start is the result with id "T", followed by then:
  // [{"raw": "x"}].
  Json actions = Json::array();
  for (const auto& l : lines) actions.push_back({{"raw", l}});
  return {{"appServer", {{"replies", {{"thread/start", {{"result", {{"thread", {{"id", "T"}}}}}, {"then", actions}}}}}}}};
}

// Ten lines go out and four are relayed. Empty and blank lines, a lone carriage return, text that
// is not JSON, an array and an object without a method are dropped without ending the reading.
TEST_F(CodexFixture, LinesAreReadWhateverTheirEndsAndBadOnesAreSkipped) {
  scenario(speaking({"", "   ", "\r", "not json", "[1,2]", "{}", R"({"method":"a"}  )", "{\"method\":\"b\"}\r",
                     "{\"method\":\"c\",\"params\":{\"text\":\"\xff\"}}", R"({"params":{"z":1,"a":2},"method":"d"})"}));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  // The last line sent is one of the four, so by then the earlier ones have all been read.
  ASSERT_TRUE(eventually([&] { return events("codex-event").size() == 4; }));
  auto relayed = events("codex-event");
  EXPECT_EQ(relayed[0], Json({{"method", "a"}}));
  EXPECT_EQ(relayed[1], Json({{"method", "b"}}));
  // The stray byte \xff arrives as U+FFFD, the three bytes EF BF BD, and does not cost the whole
  // line.
  EXPECT_EQ(relayed[2]["params"]["text"], "\xEF\xBF\xBD");
  // Compared as text because JSON equality ignores key order: keys come out sorted, "a" before
  // "z", although they were sent the other way round.
  EXPECT_EQ(dump_json(relayed[3]), R"({"method":"d","params":{"a":2,"z":1}})");
}

// Sends nine requests: two become approvals (11 and "a"), two become questions (9 and 15) and five
// are refused. Number 10 fails on its empty turnId, 10.5 on its fractional id, 12 on the tool's
// name, 13 on its namespace, and 14 on a method the bridge does not serve.
TEST_F(CodexFixture, ServerRequestsBecomeApprovalsQuestionsOrRefusals) {
  scenario(speaking({
      R"({"id":11,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":"a","method":"applyPatchApproval","params":{"conversationId":"T","x":1}})",
      R"({"id":9,"method":"item/tool/call","params":{"tool":"velquin_question","threadId":"T","turnId":"U"}})",
      R"({"id":10,"method":"tool/requestUserInput","params":{"threadId":"T","turnId":"","questions":[]}})",
      R"({"id":10.5,"method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":12,"method":"item/tool/call","params":{"tool":"other"}})",
      R"({"id":13,"method":"item/tool/call","params":{"tool":"velquin_question","namespace":"x","threadId":"T","turnId":"U"}})",
      R"({"id":14,"method":"mcpServer/elicitation/request","params":{}})",
      R"({"id":15,"method":"item/tool/requestUserInput","params":{"threadId":"T","turnId":"U","questions":[{"id":"a"},{"q":1}]}})",
      R"({"method":"done"})",
  }));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  // "done" is written last, so once it has been relayed every request before it has been handled
  // and the events can be checked without waiting.
  ASSERT_TRUE(eventually([&] { return !events("codex-event").empty() && events("codex-event").back() == Json({{"method", "done"}}); }));
  ASSERT_TRUE(eventually([&] { return received().size() >= 2 + 5; }));

  auto approvals = events("codex-approval");
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0], Json::parse(R"({"id":11,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})"));
  EXPECT_EQ(approvals[1], Json::parse(R"({"id":"a","method":"applyPatchApproval","params":{"conversationId":"T","x":1}})"));

  auto questions = events("codex-event");
  // Questions share the "codex-event" channel with notifications, so the three are questions 9 and
  // 15 and the closing "done". Approvals have a channel of their own.
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0]["id"], 9);
  EXPECT_EQ(questions[1]["id"], 15);
  {
    // The lock is held only within this block, so the state is free again for the checks that
    // follow.
    auto queued = state().pending_questions.lock();
    ASSERT_EQ(queued->size(), 2u);
    EXPECT_EQ(queued->at("9").record,
              Json::parse(R"({"threadId":"T","turnId":"U","dynamic":true,"questionIds":[]})"));
    // A question without an id is kept as null in its place, so the list still has one entry for
    // each question asked. `dynamic` tells a tool call, as with 9, from a request for user input.
    EXPECT_EQ(queued->at("15").record,
              Json::parse(R"({"threadId":"T","turnId":"U","dynamic":false,"questionIds":["a",null]})"));
  }

  // Keyed by the id as JSON text, which keeps 10 and 10.5 apart and would show a string id with
  // its quotes.
  std::map<std::string, std::string> refused;
  for (const Json& m : received())
    if (m.contains("error")) refused[dump_json(m["id"])] = m["error"]["message"];
  EXPECT_EQ(refused, (std::map<std::string, std::string>{
                         {"10", "auto-denied: no approval UI (tool/requestUserInput)"},
                         {"10.5", "auto-denied: no approval UI (tool/requestUserInput)"},
                         {"12", "auto-denied: no approval UI (item/tool/call)"},
                         {"13", "auto-denied: no approval UI (item/tool/call)"},
                         {"14", "auto-denied: no approval UI (mcpServer/elicitation/request)"},
                     }));
  for (const Json& m : received())
    if (m.contains("error")) {
      EXPECT_EQ(m["error"]["code"], -32000);
    }
  auto lines = bridge_log();
  // The two are 12 and 13. The refused user input requests 10 and 10.5 leave no such line in the
  // log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "denied server request item/tool/call"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "denied server request tool/requestUserInput"), 0);
}

TEST_F(CodexFixture, OnlyOpenApprovalsOfTheRunningAppServerAreAnswered) {
  scenario(speaking({
      R"({"id":11,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":12,"method":"item/fileChange/requestApproval","params":{"threadId":"T","turnId":"U"}})",
      R"({"id":13,"method":"execCommandApproval","params":{"conversationId":"T","turnId":"V"}})",
      R"({"id":14,"method":"item/commandExecution/requestApproval","params":{"threadId":"T","turnId":"V"}})",
  }));
  ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
  ASSERT_TRUE(eventually([&] { return events("codex-approval").size() == 4; }));

  ASSERT_TRUE(codex_approval_reply(state(), 11, "decline"));
  // The first reply closed the approval, so a second one cannot change the decision.
  auto again = codex_approval_reply(state(), 11, "accept");
  EXPECT_EQ(again.error().message, "Codex больше не ожидает это подтверждение");
  // Ids are matched with their JSON type: the string "12" does not answer the number 12, which
  // stays open until it is withdrawn below.
  EXPECT_EQ(codex_approval_reply(state(), "12", "accept").error().message, "Codex больше не ожидает это подтверждение");

  // The app-server withdraws one and finishes a turn: both close what they name.
  std::string resolved = R"({"method":"serverRequest/resolved","params":{"threadId":"T","requestId":12}})";
  std::string completed = R"({"method":"turn/completed","params":{"threadId":"T","turn":{"id":"V"}}})";
  std::uint64_t instance = (*state().child.lock())->instance;
  // The lines are handed to the bridge directly, under the running app-server's instance, so their
  // effect is there when the calls return.
  codex_handle_line(shell_, state(), instance, resolved);
  codex_handle_line(shell_, state(), instance, completed);
  // The withdrawal closes 12. The end of turn "V" closes both 13, which names its thread by
  // conversationId, and 14, which uses threadId.
  EXPECT_TRUE(state().pending_approvals.lock()->empty());
  EXPECT_EQ(codex_approval_reply(state(), 14, "accept").error().message, "Codex больше не ожидает это подтверждение");

  auto sent = received();
  ASSERT_FALSE(sent.empty());
  // The first message with id 11 must be the "decline"; had the late "accept" been written in its
  // place, this would fail. Messages without an id read as null here and are passed over.
  EXPECT_TRUE(eventually([&] {
    for (const Json& m : received())
      if (m.value("id", Json()) == 11) return m == Json::parse(R"({"jsonrpc":"2.0","id":11,"result":{"decision":"decline"}})");
    return false;
  }));
}

// No app-server runs in this test. Questions are put straight into the queue, and the number 7
// serves as instance both for them and for the lines, so that they belong together.
TEST_F(CodexFixture, NotificationsCloseTheQuestionsTheyName) {
  std::uint64_t instance = 7;
  auto queue = [&](const std::string& key, const char* thread, const char* turn) {
    (*state().pending_questions.lock())[key] =
        PendingQuestion{instance, {{"threadId", thread}, {"turnId", turn}, {"dynamic", false}, {"questionIds", Json::array()}}};
  };
  // `left` holds the keys still queued. turn.id is used when turnId is absent, but an explicit
  // null turnId blocks that and closes nothing. A requestId closes only its own question and must
  // have the right type: 1 closes "1", while the string "1" does not.
  struct Case {
    const char* line;
    std::vector<std::string> left;
  } cases[] = {
      {R"({"method":"turn/completed","params":{"threadId":"T","turn":{"id":"U"}}})", {"3"}},
      {R"({"method":"turn/completed","params":{"threadId":"T","turnId":null,"turn":{"id":"U"}}})", {"1", "2", "3"}},
      {R"({"method":"turn/completed","params":{"threadId":"T","turnId":"U"}})", {"3"}},
      {R"({"method":"turn/completed","params":{"threadId":"S","turnId":"U"}})", {"1", "2", "3"}},
      {R"({"method":"serverRequest/resolved","params":{"threadId":"T","requestId":1}})", {"2", "3"}},
      {R"({"method":"serverRequest/resolved","params":{"threadId":"T","requestId":"1"}})", {"1", "2", "3"}},
      {R"({"method":"serverRequest/resolved","params":{"threadId":"T"}})", {"1", "2", "3"}},
      {R"({"method":"other","params":{"threadId":"T","turnId":"U"}})", {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case starts from the same three questions, two of turn "U" and one of turn "W",
    // whatever the case before it closed.
    state().pending_questions.lock()->clear();
    queue("1", "T", "U");
    queue("2", "T", "U");
    queue("3", "T", "W");
    codex_handle_line(shell_, state(), instance, c.line);
    std::vector<std::string> left;
    for (const auto& [key, q] : *state().pending_questions.lock()) left.push_back(key);
    EXPECT_EQ(left, c.left);
    // The notification is relayed in each case, whether or not it closed a question.
    EXPECT_EQ(events("codex-event").back(), Json::parse(c.line));
  }
}

// Starts each test with four open questions: the tool calls 9 and 21, the request "q" with
// questions "a" and "b", and the request 20 that lists no questions.
class QuestionAnswers : public CodexFixture {
 protected:
  void SetUp() override {
    scenario(speaking({
        R"({"id":9,"method":"item/tool/call","params":{"tool":"velquin_question","threadId":"T","turnId":"U"}})",
        R"({"id":"q","method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U","questions":[{"id":"a"},{"id":"b"}]}})",
        R"({"id":20,"method":"tool/requestUserInput","params":{"threadId":"T","turnId":"U"}})",
        R"({"id":21,"method":"item/tool/call","params":{"tool":"velquin_question","threadId":"T","turnId":"U"}})",
    }));
    ASSERT_TRUE(codex_thread_start(shell_, state(), {}));
    // The tests answer at once, so all four must be queued before a test body begins.
    ASSERT_TRUE(eventually([&] { return state().pending_questions.lock()->size() == 4; }));
  }
  // Replies as the page would, for turn "U", and returns the error message, or an empty string
  // when the reply was accepted.
  std::string answer(const Json& id, const std::optional<Json>& result, const std::optional<std::string>& error = {},
                     const std::string& thread = "T") {
    auto st = codex_question_reply(state(), id, thread, "U", result, error);
    return st ? "" : st.error().message;
  }
};

TEST_F(QuestionAnswers, ToolResultsMustHaveTheirShape) {
  // The extra pair of braces makes contentItems an array with one object in it; the shape check
  // accepts no other number of items.
  auto item = [](Json text) { return Json{{"success", true}, {"contentItems", {{{"type", "inputText"}, {"text", text}}}}}; };
  // Each result breaks one rule of the shape. The text with a NUL is built with its length, as a
  // plain literal would end at "a".
  struct Case {
    const char* name;
    Json result;
  } refused[] = {
      {"type text", Json::parse(R"({"success":true,"contentItems":[{"type":"text","text":"x"}]})")},
      {"two items", Json::parse(R"({"success":true,"contentItems":[{"type":"inputText","text":"x"},{"type":"inputText","text":"y"}]})")},
      {"blank", item("   ")},
      {"too long", item(std::string(128001, 'x'))},
      {"NUL", item(std::string("a\0b", 3))},
      {"success as text", Json::parse(R"({"success":"true","contentItems":[{"type":"inputText","text":"x"}]})")},
      {"no items", Json::parse(R"({"success":true})")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(9, c.result), "Некорректный результат velquin_question");
  }
  // None of the refusals above closed question 9, so these calls still meet it open. The string
  // "9" finds no question, a different thread is told so, and a result together with an error is
  // not accepted.
  EXPECT_EQ(answer("9", item("x")), "Codex больше не ожидает этот Question");
  EXPECT_EQ(answer(9, item("x"), std::nullopt, "S"), "Question относится к другой задаче Codex");
  EXPECT_EQ(answer(9, item("x"), "and a refusal"), "Нет допустимого ответа на Question");
  // A failed tool call is a valid answer too: `success` must be a boolean, not true. The unknown
  // key "extra" is allowed and is sent on unchanged.
  Json accepted = Json::parse(R"({"success":false,"contentItems":[{"type":"inputText","text":"x","extra":1}]})");
  EXPECT_EQ(answer(9, accepted), "");
  EXPECT_EQ(answer(9, accepted), "Codex больше не ожидает этот Question");
  EXPECT_TRUE(eventually([&] {
    for (const Json& m : received())
      if (m.value("id", Json()) == 9) return m == Json({{"jsonrpc", "2.0"}, {"id", 9}, {"result", accepted}});
    return false;
  }));
  // Exactly 128000 characters pass, one fewer than the "too long" case.
  EXPECT_EQ(answer(21, item(std::string(128000, 'x'))), "");
}

TEST_F(QuestionAnswers, UserInputAnswersMustMatchTheQuestions) {
  // Builds the nested form: answers({{"a", x}}) is {"answers":{"a":{"answers":["x"]}}}, with one
  // inner list for each question id.
  auto answers = [](Json a) { return Json{{"answers", a}}; };
  Json x = {{"answers", {"x"}}}, y = {{"answers", {"y"}}};
  // The ids must be exactly those asked, each with a single answer. An array in place of the
  // object counts as no answers at all and gets its own message.
  struct Case {
    const char* name;
    Json result;
    std::string error;
  } cases[] = {
      {"no answers", Json::parse(R"({"answers":[]})"), "Нет ответов на Question"},
      {"one missing", answers({{"a", x}}), "Ответы не соответствуют ожидающим вопросам Codex"},
      {"an extra one", answers({{"a", x}, {"b", y}, {"c", y}}), "Ответы не соответствуют ожидающим вопросам Codex"},
      {"two answers", answers({{"a", x}, {"b", {{"answers", {"y", "z"}}}}}), "Ответы не соответствуют ожидающим вопросам Codex"},
      {"too long", answers({{"a", x}, {"b", {{"answers", {std::string(16001, 'y')}}}}}), "Ответы не соответствуют ожидающим вопросам Codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer("q", c.result), c.error);
  }
  // 16000 letters of two bytes each are 32000 bytes and still pass, while 16001 plain letters
  // failed above: this limit counts characters.
  std::string cyrillic;
  for (int i = 0; i < 16000; ++i) cyrillic += "ж";
  EXPECT_EQ(answer("q", answers({{"a", x}, {"b", {{"answers", {cyrillic}}}}})), "");
  // Request 20 listed no questions, and even an empty set of answers does not match it.
  EXPECT_EQ(answer(20, answers(Json::object())), "Ответы не соответствуют ожидающим вопросам Codex");
}

TEST_F(QuestionAnswers, RefusalsAreBoundedAndCloseTheQuestion) {
  // A reply needs a result or a reason for refusing. Neither, an empty reason and one of 2001
  // bytes are turned down, and the question stays open for the next try.
  EXPECT_EQ(answer(20, std::nullopt), "Нет допустимого ответа на Question");
  EXPECT_EQ(answer(20, std::nullopt, ""), "Нет допустимого ответа на Question");
  EXPECT_EQ(answer(20, std::nullopt, std::string(2001, 'x')), "Нет допустимого ответа на Question");
  // Here the limit counts bytes, unlike that of the answers: 2000 of these letters make 4000 bytes
  // and are refused, while 2000 plain ones pass just below.
  std::string cyrillic;
  for (int i = 0; i < 2000; ++i) cyrillic += "ж";
  EXPECT_EQ(answer(20, std::nullopt, cyrillic), "Нет допустимого ответа на Question");
  EXPECT_EQ(answer(20, std::nullopt, std::string(2000, 'x')), "");
  EXPECT_EQ(answer(20, std::nullopt, "x"), "Codex больше не ожидает этот Question");
  // A refusal goes out as a JSON-RPC error with the user's text as its message, not as a result.
  EXPECT_TRUE(eventually([&] {
    for (const Json& m : received())
      if (m.value("id", Json()) == 20) return m["error"] == Json({{"code", -32602}, {"message", std::string(2000, 'x')}});
    return false;
  }));

  // An answer for a question of an app-server that is no longer the running one is not written,
  // and the question stays queued.
  Json record = state().pending_questions.lock()->at("9").record;
  (*state().pending_questions.lock())["30"] = PendingQuestion{999, record};
  // Instance 999 is not the running app-server's, and that alone decides here: the record is a
  // copy of question 9's, so thread and turn both match.
  EXPECT_EQ(answer(30, std::nullopt, "x"), kNotRunning);
  EXPECT_EQ(state().pending_questions.lock()->count("30"), 1u);
}

}  // namespace
}  // namespace velquin::codex
