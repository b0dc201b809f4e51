/*
 * Checks the user's answers to Codex approvals and questions and writes them back as JSON-RPC
 * replies. Both kinds take the same path: the pending entry is looked up by request key, the
 * answer is checked against it, the reply goes to the app-server instance stored with it, and only
 * then is the entry erased. The map's lock is held throughout, so two answers to one request
 * cannot both be sent. A failed check or write leaves the entry in place, and the request can
 * still be answered.
 */
#include <algorithm>
#include <array>

#include "codex/internal.h"

namespace velquin::codex {

namespace {

constexpr std::size_t kToolTextMaxBytes = 128000;
constexpr std::size_t kAnswerMaxChars = 16000;
constexpr std::size_t kRefusalMaxBytes = 2000;

constexpr std::string_view kNotWaiting = "Codex больше не ожидает этот Question";
constexpr std::string_view kOtherTask = "Question относится к другой задаче Codex";
constexpr std::string_view kNoValidAnswer = "Нет допустимого ответа на Question";
constexpr std::string_view kBadToolResult = "Некорректный результат velquin_question";
constexpr std::string_view kAnswersMismatch = "Ответы не соответствуют ожидающим вопросам Codex";
constexpr std::string_view kUnknownDecision = "Codex не знает такого решения для этого подтверждения";

// A missing or non-string value matches nothing, not even an empty text.
bool same_text(const Json* v, const std::string& text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

// Not blank, no NUL, within the limit.
bool fair_text(const Json& v, std::size_t max, bool count_chars) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The unit matters for text outside ASCII: a Cyrillic letter is one character but two bytes, so
  // 128000 bytes of tool text hold 64000 such letters.
  std::size_t size = count_chars ? utf8_length(s) : s.size();
  return size <= max && s.find('\0') == std::string::npos && !trim_unicode(s).empty();
}

// A tool result needs a boolean `success`, which may be false, and exactly one content item, of
// type "inputText", with a fair text.
Status check_tool_result(const Json& result) {
  const Json* success = json_at(result, {"success"});
  const Json* items = json_at(result, {"contentItems"});
  if (!success || !success->is_boolean() || !items || !items->is_array() || items->size() != 1)
    return fail(std::string(kBadToolResult));
  const Json& item = (*items)[0];
  const Json* type = json_at(item, {"type"});
  const Json* text = json_at(item, {"text"});
  if (!type || *type != "inputText" || !text || !fair_text(*text, kToolTextMaxBytes, false))
    return fail(std::string(kBadToolResult));
  return {};
}

Status check_user_input(const Json& record, const Json& result) {
  const Json* answers = json_at(result, {"answers"});
  if (!answers || !answers->is_object()) return fail("Нет ответов на Question");
  const Json* ids = json_at(record, {"questionIds"});
  if (!ids || !ids->is_array()) return fail("Нет идентификаторов вопросов");
  // With distinct ids, equal counts and a match for each id leave no room for extra answers: ids
  // "a" and "b" against answers for "a", "b" and "c" fail here, 2 against 3. A record without ids
  // takes no answer.
  if (ids->empty() || answers->size() != ids->size()) return fail(std::string(kAnswersMismatch));
  for (const Json& id : *ids) {
    if (!id.is_string()) return fail(std::string(kAnswersMismatch));
    auto it = answers->find(id.get<std::string>());
    if (it == answers->end()) return fail(std::string(kAnswersMismatch));
    // Each answer is an object with its own "answers" list, which must hold exactly one text.
    const Json* list = json_at(*it, {"answers"});
    if (!list || !list->is_array() || list->size() != 1 || !fair_text((*list)[0], kAnswerMaxChars, true))
      return fail(std::string(kAnswersMismatch));
  }
  return {};
}

// Turns either `result` or `error` into the reply; both at once, or neither, fail. A result is
// checked against the record, while a refusal only has to be non-empty and at most 2000 bytes
// long.
Result<Json> chosen_reply(const Json& record, const Json& request_id, const std::string& thread_id,
                          const std::string& turn_id, const std::optional<Json>& result,
                          const std::optional<std::string>& error) {
  if (result && error) return fail(std::string(kNoValidAnswer));
  if (result) {
    VQ_TRY_STATUS(codex_check_question_result(record, thread_id, turn_id, *result));
    return Json{{"jsonrpc", "2.0"}, {"id", request_id}, {"result", *result}};
  }
  if (!error || error->empty() || error->size() > kRefusalMaxBytes) return fail(std::string(kNoValidAnswer));
  return Json{{"jsonrpc", "2.0"}, {"id", request_id}, {"error", {{"code", -32602}, {"message", *error}}}};
}

}  // namespace

// The method picks the word list, so "approved" passes for a conversation approval and fails for
// the others, which take "accept" instead. The match is exact, case included.
bool codex_approval_decision_named(std::string_view method, std::string_view decision) {
  static constexpr std::array<std::string_view, 4> kOfThreads = {"accept", "acceptForSession", "decline", "cancel"};
  static constexpr std::array<std::string_view, 4> kOfConversations = {"approved", "approved_for_session", "denied", "abort"};
  const auto& words = detail::is_conversation_approval(method) ? kOfConversations : kOfThreads;
  return std::find(words.begin(), words.end(), decision) != words.end();
}

// Thread and turn are compared before the contents, so an answer meant for another task fails with
// that reason. A record whose "dynamic" is missing, false or no boolean is checked as user input.
Status codex_check_question_result(const Json& record, const std::string& thread_id, const std::string& turn_id,
                                   const Json& result) {
  if (!same_text(json_at(record, {"threadId"}), thread_id) || !same_text(json_at(record, {"turnId"}), turn_id))
    return fail(std::string(kOtherTask));
  const Json* dynamic = json_at(record, {"dynamic"});
  if (dynamic && dynamic->is_boolean() && dynamic->get<bool>()) return check_tool_result(result);
  return check_user_input(record, result);
}

// Only an approval that the running app-server asked for and that is still open is answered: a
// dialog left from an earlier request, or from an app-server since restarted, approves nothing.
// The decision is one the app-server's protocol names for that kind of request, and nothing else.
Status codex_approval_reply(CodexState& state, const Json& id, const std::string& decision) {
  auto lock = state.pending_approvals.lock();
  if (lock.poisoned()) return fail("Очередь подтверждений Codex недоступна");
  auto it = lock->find(codex_request_key(id));
  if (it == lock->end()) return fail("Codex больше не ожидает это подтверждение");
  if (!codex_approval_decision_named(it->second.method, decision)) return fail(std::string(kUnknownDecision));
  // The reply carries `id` as the JSON value itself, not as the lookup key, so a numeric id goes
  // back as a number.
  Json reply{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"decision", decision}}}};
  VQ_TRY_STATUS(codex_write_line_to(state, it->second.instance, reply));
  lock->erase(it);
  return {};
}

Status codex_question_reply(CodexState& state, const Json& request_id, const std::string& thread_id,
                            const std::string& turn_id, const std::optional<Json>& result,
                            const std::optional<std::string>& error) {
  auto lock = state.pending_questions.lock();
  if (lock.poisoned()) return fail("Очередь Question недоступна");
  auto it = lock->find(codex_request_key(request_id));
  if (it == lock->end()) return fail(std::string(kNotWaiting));
  // A reference into the map: it may be used only while the lock is held and before the erase
  // below.
  const Json& record = it->second.record;
  // Needed here as well, because chosen_reply compares thread and turn only when there is a
  // result; a refusal must name the right task too.
  if (!same_text(json_at(record, {"threadId"}), thread_id) || !same_text(json_at(record, {"turnId"}), turn_id))
    return fail(std::string(kOtherTask));
  Json reply = VQ_TRY(chosen_reply(record, request_id, thread_id, turn_id, result, error));
  VQ_TRY_STATUS(codex_write_line_to(state, it->second.instance, reply));
  lock->erase(it);
  return {};
}

}  // namespace velquin::codex
