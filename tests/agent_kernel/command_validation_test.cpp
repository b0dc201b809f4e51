/*
 * Pins down which kernel commands and nested records the validators accept, and with which error
 * text commands are refused. Command tests run tables: a helper builds a command that passes, a
 * row changes a detail, and verdict reduces the outcome to the error text or an empty string.
 * Since a command with two faults yields one text, some rows also fix the order of the checks.
 * Start commands grow from one good command through patch helpers, while the record tests near the
 * end call the separate validators and look only at pass or fail.
 */
#include <gtest/gtest.h>

#include "agent_kernel/agent_kernel.h"
#include "support/support.h"

namespace velquin::agent_kernel {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// The error text, or "" when the command passes.
std::string verdict(const Json& command) {
  auto st = validate_kernel_command(command);
  return st ? "" : st.error().message;
}

const Json kScope = {{"accountId", "acc"}, {"workspaceId", "ws"}};

// Completes a command from its own fields. A command member in fields is overwritten, while a
// scope given there is kept, so a row can test a broken scope. A command with no scope at all
// needs the member erased afterwards.
Json cmd(std::string_view name, Json fields = Json::object()) {
  fields["command"] = name;
  if (!fields.contains("scope")) fields["scope"] = kScope;
  return fields;
}

struct Case {
  std::string name;
  Json command;
  std::string expected;  // "" passes
};

void run_cases(const std::vector<Case>& cases) {
  // EXPECT lets the remaining rows run after a failure. The dump is cut to 300 characters because
  // some commands carry megabytes of text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.command), c.expected) << c.command.dump().substr(0, 300);
  }
}

Json without(Json j, std::string_view key) {
  j.erase(std::string(key));
  return j;
}

// update replaces top-level members whole and stores null as a value; merge_patch would delete the
// member instead.
Json patched(Json j, const Json& patch) {
  j.update(patch);
  return j;
}

TEST(KernelCommandValidation, NamesKeysAndScope) {
  // Erased after the call, since cmd puts the default scope back when the fields have none.
  Json no_scope = cmd("Pause", {{"runId", "r"}});
  no_scope.erase("scope");
  // The rows fix an order: command shape and name, the set of keys, the command's own fields, then
  // the scope. Pause with runId 5 and an extra apiKey reports the keys, and Pause with neither
  // runId nor scope reports the run identity. Scope values are looser than run ids: a tab inside
  // accountId passes here, while the same tab in a runId is refused in the next test.
  run_cases({
      {"not an object", parse("[1]"), "Invalid kernel command"},
      {"no command", Json{{"scope", kScope}}, "Invalid kernel command"},
      {"command not a string", Json{{"command", 3}, {"scope", kScope}}, "Invalid kernel command"},
      {"lower case name", cmd("pause", {{"runId", "r"}}), "Invalid kernel command"},
      {"empty name", cmd("", {}), "Invalid kernel command"},
      {"handshake is not the front end's", cmd("Attach", {{"version", 4}}), "Invalid kernel command"},
      {"extra key beats bad fields", cmd("Pause", {{"runId", 5}, {"apiKey", "x"}}), "Invalid kernel command fields"},
      {"own fields before scope", Json{{"command", "Pause"}}, "Kernel run identity is required"},
      {"missing scope", no_scope, "Kernel scope is required"},
      {"scope not an object", cmd("Pause", {{"runId", "r"}, {"scope", "acc"}}), "Kernel scope is required"},
      {"scope third key", cmd("Pause", {{"runId", "r"}, {"scope", {{"accountId", "a"}, {"workspaceId", "w"}, {"x", 1}}}}),
       "Invalid kernel scope"},
      {"scope tab inside passes", cmd("Pause", {{"runId", "r"}, {"scope", {{"accountId", "a\tb"}, {"workspaceId", "w"}}}}), ""},
      {"scope only spaces", cmd("Pause", {{"runId", "r"}, {"scope", {{"accountId", "   "}, {"workspaceId", "w"}}}}),
       "Invalid kernel scope"},
      {"scope 257 bytes", cmd("Pause", {{"runId", "r"}, {"scope", {{"accountId", std::string(257, 'a')}, {"workspaceId", "w"}}}}),
       "Invalid kernel scope"},
      {"no-field command", cmd("ResultStorage"), ""},
      {"no-field command with a field", cmd("ExecutorStatus", {{"runId", "r"}}), "Invalid kernel command fields"},
      {"List any chatId", cmd("List", {{"chatId", {1, 2}}}), ""},
  });
}

TEST(KernelCommandValidation, Identifiers) {
  std::string cyr128;
  // The letter takes two bytes in UTF-8, so 128 of them make exactly 256 bytes and one more makes
  // 258. The pair of rows shows that the limit counts bytes, not letters.
  for (int i = 0; i < 128; ++i) cyr128 += "ж";
  // Spaces around an identity are tolerated, but nothing except spaces counts as missing. Control
  // characters are refused, among them U+0085, which a test for single bytes below 32 would not
  // find, as UTF-8 writes it in two bytes.
  run_cases({
      {"spaces around pass", cmd("Pause", {{"runId", "  r1  "}}), ""},
      {"only spaces", cmd("Pause", {{"runId", "   "}}), "Kernel run identity is required"},
      {"tab inside", cmd("Pause", {{"runId", "a\tb"}}), "Kernel run identity is required"},
      {"line feed inside", cmd("Pause", {{"runId", "a\nb"}}), "Kernel run identity is required"},
      {"C1 control inside", cmd("Pause", {{"runId", "a\u0085b"}}), "Kernel run identity is required"},
      {"256 bytes", cmd("Pause", {{"runId", std::string(256, 'r')}}), ""},
      {"257 bytes", cmd("Pause", {{"runId", std::string(257, 'r')}}), "Kernel run identity is required"},
      {"128 Cyrillic letters", cmd("Pause", {{"runId", cyr128}}), ""},
      {"129 Cyrillic letters", cmd("Pause", {{"runId", cyr128 + "ж"}}), "Kernel run identity is required"},
      {"null", cmd("Pause", {{"runId", nullptr}}), "Kernel run identity is required"},
      {"Events any afterSequence", cmd("Events", {{"runId", "r"}, {"afterSequence", "x"}}), ""},
  });
}

TEST(KernelCommandValidation, PagesAndNumbers) {
  auto job = [](Json extra) {
    Json f = {{"runId", "r"}, {"jobId", "j"}};
    f.update(extra);
    return cmd("JobOutput", f);
  };
  auto history = [](Json extra) {
    Json f = {{"runId", "r"}, {"kind", "turns"}};
    f.update(extra);
    return cmd("History", f);
  };
  // Job limits of 0 and 65537 fail, 65536 passes. Offsets stop at 9007199254740991, which is 2^53
  // - 1, the last point up to which a double holds every integer exactly. Numbers written 1.0 or
  // 1e3 parse as floats and fail though they are whole; 18446744073709551616 is 2^64, fits no
  // 64-bit integer and also becomes a float. A bad runId in Jobs gives the job text, not the run
  // identity text that Pause gives.
  run_cases({
      {"limit 65536", job({{"limit", 65536}}), ""},
      {"limit 0", job({{"limit", 0}}), "Invalid scoped job command"},
      {"limit 65537", job({{"limit", 65537}}), "Invalid scoped job command"},
      {"offset max safe", job({{"offset", 9007199254740991ULL}}), ""},
      {"offset past safe", job({{"offset", 9007199254740992ULL}}), "Invalid scoped job command"},
      {"offset 1.0", job({{"offset", parse("1.0")}}), "Invalid scoped job command"},
      {"offset 1e3", job({{"offset", parse("1e3")}}), "Invalid scoped job command"},
      {"offset -1", job({{"offset", -1}}), "Invalid scoped job command"},
      {"offset past 64 bits", job({{"offset", parse("18446744073709551616")}}), "Invalid scoped job command"},
      {"job bad runId", cmd("Jobs", {{"runId", ""}}), "Invalid scoped job command"},
      {"history limit 128", history({{"limit", 128}}), ""},
      {"history limit 129", history({{"limit", 129}}), "Invalid journal page"},
      {"history kind capital", history({{"kind", "Turns"}}), "Invalid journal page"},
      {"history no kind", cmd("History", {{"runId", "r"}}), "Invalid journal page"},
      {"attempts page", cmd("Attempts", {{"runId", "r"}, {"limit", 0}}), "Invalid attempt page"},
      {"aux 9", cmd("BeginAuxiliary", {{"reservationId", "x"}, {"category", "probe"}, {"httpAllowance", 9}}), ""},
      {"aux 10", cmd("BeginAuxiliary", {{"reservationId", "x"}, {"category", "probe"}, {"httpAllowance", 10}}),
       "Invalid auxiliary admission"},
      {"aux 0", cmd("BeginAuxiliary", {{"reservationId", "x"}, {"category", "probe"}, {"httpAllowance", 0}}),
       "Invalid auxiliary admission"},
      {"aux Probe", cmd("BeginAuxiliary", {{"reservationId", "x"}, {"category", "Probe"}, {"httpAllowance", 1}}),
       "Invalid auxiliary admission"},
  });
}

// A member that is present but null differs from a missing one: Complete passes with result null
// and fails without result. next can be true or an object with heldTools, claimTools or both; 1
// does not stand in for true, and a count below 0 fails. An epoch is a whole number from 0 up, and
// a command that does not list it, such as Snapshot, reports an unknown field instead of a bad
// epoch.
TEST(KernelCommandValidation, WorkCommands) {
  Json work = {{"workId", "w"}, {"executorId", "e"}};
  Json request = {{"version", 2}, {"status", "succeeded"}, {"durationMs", 1}, {"errorClass", nullptr},
                  {"errorCode", nullptr}, {"providerRequestId", "req-1"}, {"providerGenerationId", nullptr},
                  {"usage", {{"inputTokens", 1}, {"outputTokens", 2}, {"cachedInputTokens", 0}, {"cacheWriteTokens", 0},
                             {"reasoningTokens", 0}}}};
  Json closing = {{"attemptId", "attempt:1"}, {"report", request}};
  Json step = {{"version", 1}, {"phase", "work"}, {"status", "started"}, {"durationMs", 0}, {"channels", {{"text", 0}}},
               {"inputTokens", 10}, {"outputTokens", 0}};
  auto with = [&](std::string_view name, Json extra) {
    Json f = work;
    f.update(extra);
    return cmd(name, f);
  };
  // The inner lambda merges extra over a valid id and an estimate of 0, so a row can swap the
  // attemptId. To leave the estimate out, a row has to call with directly.
  auto attempt = [&](Json extra) {
    return with("BeginAttempt", [&] {
      Json f = {{"attemptId", "attempt:1"}, {"estimatedInputTokens", 0}};
      f.update(extra);
      return f;
    }());
  };
  // Where two things are wrong, one check wins: Work with executorId 5 and uiAvailable "yes"
  // reports the UI value, and Claim without ids reports the executor. Context scales run from 1 to
  // 16, so 16.0 passes while 16.5 and 0.5 fail. Answers are measured in UTF-16 units: 15999
  // letters plus an emoji of two units make 16001, one over the 16000 allowed. The answer with a
  // NUL gives std::string its length of 3, since the literal alone would end at the NUL. U+3000,
  // the wide space, counts as blank in a steering text.
  run_cases({
      {"Work bad runId passes", cmd("Work", {{"executorId", "e"}, {"runId", 5}}), ""},
      {"Work uiAvailable string", cmd("Work", {{"executorId", 5}, {"uiAvailable", "yes"}}), "Invalid UI availability"},
      {"both missing gives executor", cmd("Claim"), "Kernel executor identity is required"},
      {"Recover needs no workId", cmd("Recover", {{"runId", "r"}, {"executorId", "e"}}), ""},
      {"Release of a run held in an epoch", cmd("Release", {{"runId", "r"}, {"executorId", "e"}, {"epoch", 2}}), ""},
      {"Release without its executor", cmd("Release", {{"runId", "r"}}), "Kernel executor identity is required"},
      {"Release without its run", cmd("Release", {{"executorId", "e"}}), "Kernel run identity is required"},
      {"Claim without workId", cmd("Claim", {{"executorId", "e"}}), "Kernel work identity is required"},
      {"Complete null result", with("Complete", {{"result", nullptr}}), ""},
      {"Complete no result", cmd("Complete", work), "Kernel completion is required"},
      {"Complete asking next", with("Complete", {{"result", nullptr}, {"next", true}}), ""},
      {"Complete next not boolean", with("Complete", {{"result", nullptr}, {"next", 1}}), "Invalid next-work request"},
      {"Complete next held tools", with("Complete", {{"result", nullptr}, {"next", {{"heldTools", 3}}}}), ""},
      {"Complete next other member", with("Complete", {{"result", nullptr}, {"next", {{"run", 3}}}}), "Invalid next-work request"},
      {"Complete next held -1", with("Complete", {{"result", nullptr}, {"next", {{"heldTools", -1}}}}), "Invalid next-work request"},
      {"Complete bad closing report", with("Complete", {{"result", nullptr}, {"report", {{"version", 1}}}}), "Model report is required"},
      {"Complete claiming tools", with("Complete", {{"result", nullptr}, {"next", {{"heldTools", 3}, {"claimTools", true}}}}), ""},
      {"Complete claimTools only", with("Complete", {{"result", nullptr}, {"next", {{"claimTools", false}}}}), ""},
      {"Complete claimTools not boolean", with("Complete", {{"result", nullptr}, {"next", {{"claimTools", 1}}}}),
       "Invalid next-work request"},
      {"Complete with attempt report", with("Complete", {{"result", nullptr}, {"attempt", closing}}), ""},
      {"Complete attempt bad id", with("Complete", {{"result", nullptr}, {"attempt", {{"attemptId", "a b"}, {"report", request}}}}),
       "Attempt identity is required"},
      {"Complete attempt without report", with("Complete", {{"result", nullptr}, {"attempt", {{"attemptId", "attempt:1"}}}}),
       "Attempt report is required"},
      {"Complete attempt other member", with("Complete", {{"result", nullptr}, {"attempt", [&] {
                                           // Adds a member to an otherwise good closing. Even a
                                           // workId that agrees with the command's own is refused
                                           // here.
                                           Json a = closing;
                                           a["workId"] = "w";
                                           return a;
                                         }()}}),
       "Attempt report is required"},
      {"Complete attempt not object", with("Complete", {{"result", nullptr}, {"attempt", "attempt:1"}}), "Attempt report is required"},
      {"attempt with opening report", attempt({{"report", step}}), ""},
      {"attempt with bad opening report", attempt({{"report", {{"version", 1}}}}), "Model report is required"},
      {"Claim in its epoch", with("Claim", {{"epoch", 3}}), ""},
      {"Work in its epoch", cmd("Work", {{"executorId", "e"}, {"runId", "r"}, {"epoch", 0}}), ""},
      {"epoch below 0", with("Complete", {{"result", nullptr}, {"epoch", -1}}), "Invalid executor epoch"},
      {"epoch as text", with("Claim", {{"epoch", "3"}}), "Invalid executor epoch"},
      {"epoch of a permit", with("PermitWork", {{"allowed", true}, {"epoch", 1.5}}), "Invalid executor epoch"},
      {"epoch of a look", cmd("Snapshot", {{"runId", "r"}, {"epoch", 1}}), "Invalid kernel command fields"},
      {"Permit without allowed", with("PermitWork", Json::object()), "Invalid work permission"},
      {"Permit empty", with("PermitWork", {{"allowed", true}, {"permit", ""}}), ""},
      {"Permit 257", with("PermitWork", {{"allowed", true}, {"permit", std::string(257, 'p')}}), "Invalid work permission"},
      {"attempt 0 estimate", attempt(Json::object()), ""},
      {"attempt bad id", attempt({{"attemptId", "a b"}}), "Attempt identity is required"},
      {"attempt no estimate", with("BeginAttempt", {{"attemptId", "a"}}), "Attempt estimate is required"},
      {"max output 0", attempt({{"maxOutputTokens", 0}}), "Invalid output reservation"},
      {"scale 16.0", attempt({{"contextEstimateScale", 16.0}}), ""},
      {"scale 1", attempt({{"contextEstimateScale", 1}}), ""},
      {"scale 16.5", attempt({{"contextEstimateScale", 16.5}}), "Invalid context estimate scale"},
      {"scale 0.5", attempt({{"contextEstimateScale", 0.5}}), "Invalid context estimate scale"},
      {"package upper hex", cmd("VerifyResearch", {{"runId", "r"}, {"chatId", "c"}, {"packageId", std::string(64, 'A')}}),
       "Research package identity is required"},
      {"package lower hex", cmd("VerifyResearch", {{"runId", "r"}, {"chatId", "c"}, {"packageId", std::string(64, 'a')}}), ""},
      {"pin not bool", cmd("PinResults", {{"runId", "r"}, {"pinned", 1}}), "Invalid result retention policy"},
      {"steer blank", cmd("Steer", {{"runId", "r"}, {"inputId", "i"}, {"text", " \u3000 "}}),
       "A bounded human task update and identity are required"},
      {"answer 16000 units", cmd("Answer", {{"runId", "r"}, {"questionId", "q"}, {"answer", std::string(16000, 'a')}}), ""},
      {"answer 16001 units", cmd("Answer", {{"runId", "r"}, {"questionId", "q"}, {"answer", std::string(16001, 'a')}}),
       "A valid question identity and user answer are required"},
      {"answer astral counts two", cmd("Answer", {{"runId", "r"}, {"questionId", "q"}, {"answer", std::string(15999, 'a') + "😀"}}),
       "A valid question identity and user answer are required"},
      {"answer NUL", cmd("Answer", {{"runId", "r"}, {"questionId", "q"}, {"answer", std::string("a\0b", 3)}}),
       "A valid question identity and user answer are required"},
      {"answer bad paths", cmd("Answer", {{"runId", "r"}, {"questionId", "q"}, {"answer", "a"}, {"sourcePaths", {1}}}),
       "Invalid explicit source paths"},
      {"resume bad budget", cmd("Resume", {{"runId", "r"}, {"interruptionId", "i"}, {"executionBudget", {{"version", 1}}}}),
       "Invalid execution budget"},
  });
}

TEST(KernelCommandValidation, ResultParts) {
  auto part = [](Json p) { return cmd("StoreToolResultPart", {{"workId", "w"}, {"executorId", "e"}, {"part", p}}); };
  // A value that is no index at all, such as -1 or 1.5, gets a text of its own. Beyond that the
  // kind sets the range: text passes with index 0 and fails with 1, while media goes up to 7.
  // Empty text is a valid part. mimeType belongs to media, and the text kind refuses it. Media
  // data is limited by the length of its string: 2796204 characters pass and one more fails.
  run_cases({
      {"text part", part({{"kind", "text"}, {"index", 0}, {"text", ""}}), ""},
      {"text index 1", part({{"kind", "text"}, {"index", 1}, {"text", "t"}}), "Invalid result part"},
      {"index -1", part({{"kind", "text"}, {"index", -1}, {"text", "t"}}), "Invalid result part index"},
      {"index 1.5", part({{"kind", "text"}, {"index", 1.5}, {"text", "t"}}), "Invalid result part index"},
      {"text with mimeType", part({{"kind", "text"}, {"index", 0}, {"text", "t"}, {"mimeType", "a/b"}}), "Invalid result part"},
      {"media 7", part({{"kind", "media"}, {"index", 7}, {"data", "AA=="}, {"mimeType", "image/png"}}), ""},
      {"media 8", part({{"kind", "media"}, {"index", 8}, {"data", "AA=="}, {"mimeType", "image/png"}}), "Invalid result part"},
      {"media data max", part({{"kind", "media"}, {"index", 0}, {"data", std::string(2796204, 'A')}, {"mimeType", "i/p"}}), ""},
      {"media data over", part({{"kind", "media"}, {"index", 0}, {"data", std::string(2796205, 'A')}, {"mimeType", "i/p"}}),
       "Invalid result part"},
      {"unknown key", part({{"kind", "text"}, {"index", 0}, {"text", "t"}, {"x", 1}}), "Invalid result part"},
      {"other kind", part({{"kind", "audio"}, {"index", 0}}), "Invalid result part"},
  });
}

TEST(KernelCommandValidation, StoredResultPages) {
  const std::string ref = "result:" + std::string(64, 'a');
  auto page = [&](Json fields) { return cmd("ReadToolResultPart", patched({{"runId", "r"}, {"reference", ref}}, fields)); };
  const std::string bad = "Invalid stored result page";
  // Offset and limit may be left out. The path row is the 6 characters of ../../ plus 58 letters,
  // again 64, so its length is right and only a check of the characters can refuse it. A missing
  // reference gives the page text, a missing run the run identity text.
  run_cases({
      {"defaults", page(Json::object()), ""},
      {"full page", page({{"offset", 9007199254740991}, {"limit", 16384}}), ""},
      {"no run", without(page(Json::object()), "runId"), "Kernel run identity is required"},
      {"no reference", without(page(Json::object()), "reference"), bad},
      {"upper hex", page({{"reference", "result:" + std::string(64, 'A')}}), bad},
      {"short digest", page({{"reference", "result:" + std::string(63, 'a')}}), bad},
      {"path", page({{"reference", "result:../../" + std::string(58, 'a')}}), bad},
      {"bare digest", page({{"reference", std::string(64, 'a')}}), bad},
      {"reference object", page({{"reference", {{"id", ref}}}}), bad},
      {"negative offset", page({{"offset", -1}}), bad},
      {"limit 0", page({{"limit", 0}}), bad},
      {"limit over", page({{"limit", 16385}}), bad},
      {"limit fraction", page({{"limit", 1.5}}), bad},
      {"extra key", page({{"path", "x"}}), "Invalid kernel command fields"},
  });
}

TEST(KernelCommandValidation, SizeIsMeasuredOnCompactJson) {
  // Events accepts anything as afterSequence, so this member can be filled to reach a size without
  // breaking a field rule.
  Json probe = cmd("Events", {{"runId", "r"}, {"afterSequence", ""}});
  std::size_t base = probe.dump().size();
  Json exact = probe;
  // base counts the command with an empty string, quotes included. Each x adds one byte because it
  // needs no escape, so base + (limit - base) lands exactly on the limit, which still passes; the
  // next block adds one byte more and fails.
  exact["afterSequence"] = std::string(kMaxKernelCommand - base, 'x');
  EXPECT_EQ(exact.dump().size(), kMaxKernelCommand);
  EXPECT_EQ(verdict(exact), "");
  Json over = probe;
  over["afterSequence"] = std::string(kMaxKernelCommand - base + 1, 'x');
  EXPECT_EQ(verdict(over), "Kernel request exceeds 4 MiB");
  // The size test comes last: a bad field still names itself.
  over["runId"] = "";
  EXPECT_EQ(verdict(over), "Kernel run identity is required");
  // White space in the sender's own text does not count.
  std::string spaced = "{ \"command\" : \"Events\" , \"scope\" : " + kScope.dump() + " , \"runId\" : \"r\" , " +
                       "\"afterSequence\" : \"" + std::string(kMaxKernelCommand - base, 'x') + "\" }";
  EXPECT_EQ(verdict(Json::parse(spaced)), "");
  // The text measured is the frame's payload as the kernel gets it: compact, members in byte order.
  auto text = checked_kernel_command_text(Json::parse(spaced));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kMaxKernelCommand);
  EXPECT_EQ(*text, encode_kernel_json(exact));
  EXPECT_EQ(checked_kernel_command_text(over).error().message, "Kernel run identity is required");
}

// --- Start ---------------------------------------------------------------------------------

Json good_start() {
  // A Start that passes as it stands, and the base for the rows below. It has one tool, t1,
  // without toolRoutes, and a maxSteps number without a task; several rows depend on those
  // choices.
  return cmd("Start", {{"commandId", "c1"},
                       {"chatId", "chat"},
                       {"request",
                        {{"text", "hello"},
                         {"messages", Json::array()},
                         {"tools", Json::array({{{"id", "t1"}}})},
                         {"binding", {{"model", "m"}, {"provider", "p"}}},
                         {"assistantId", "a"},
                         {"storageKey", "s"}}},
                       {"config", {{"modelId", "m"}, {"profile", Json::object()}, {"allowedTools", Json::array()}, {"maxSteps", 5}}}});
}

Json with_request(Json start, const Json& patch) {
  // merge_patch goes into nested objects but replaces arrays whole, and a null in the patch
  // deletes the member. That suits single changes; to set a null, a row needs with_member or a
  // direct assignment.
  start["request"].merge_patch(patch);
  return start;
}
// Sets request members as given (a merge patch would drop their null members).
Json with_member(Json start, const Json& members) {
  start["request"].update(members);
  return start;
}
Json with_config(Json start, const Json& patch) {
  start["config"].merge_patch(patch);
  return start;
}
Json with_binding(Json start, const Json& patch) {
  // A null in the patch removes the key here as well, so cwd set to null is the same as a binding
  // without cwd.
  start["request"]["binding"].merge_patch(patch);
  return start;
}

Json route(std::string id) {
  return {{"id", id}, {"name", "n"}, {"pinned", false}, {"serverId", "s"}, {"permission", "allow"}, {"annotations", Json::object()}};
}

TEST(StartValidation, RequestAndInput) {
  Json s = good_start();
  Json no_storage = s;
  no_storage["request"].erase("storageKey");
  Json no_binding = s;
  no_binding["request"].erase("binding");
  Json messages_512 = Json::array(), messages_513 = Json::array();
  for (int i = 0; i < 512; ++i) messages_512.push_back(Json::object());
  messages_513 = messages_512;
  messages_513.push_back(Json::object());
  // Sources can be given as explicit paths or as an attached record. Each form passes alone, and
  // both together are refused.
  Json paths = Json::array({{{"id", "a"}, {"path", "/work"}}});
  Json sources = {{"version", 1}, {"workspace", nullptr}, {"entries", Json::array()}};
  // A member that is missing and one that is unknown share one text, the one about fields and
  // credentials; a binding that is there but is a string gets its own. The text length is
  // inclusive, with 524288 characters passing and 524289 failing. Blank text is refused, while an
  // empty userInput is fine. executorId may be absent, but once given it cannot be blank.
  run_cases({
      {"good", s, ""},
      {"bad chat id", patched(s, {{"chatId", ""}}), "Kernel command and chat identities are required"},
      {"started by its executor", patched(s, {{"executorId", "tab-1"}}), ""},
      {"started by a blank executor", patched(s, {{"executorId", " "}}), "Kernel executor identity is required"},
      {"request not object", patched(s, {{"request", "x"}}), "Invalid kernel request"},
      {"no storageKey", no_storage, "Invalid kernel request fields; credentials are forbidden"},
      {"api key in request", with_request(s, {{"apiKey", "sk"}}), "Invalid kernel request fields; credentials are forbidden"},
      {"no binding", no_binding, "Invalid kernel request fields; credentials are forbidden"},
      {"binding a string", with_request(s, {{"binding", "x"}}), "Invalid model binding"},
      {"text max", with_request(s, {{"text", std::string(524288, 't')}}), ""},
      {"text over", with_request(s, {{"text", std::string(524289, 't')}}), "Invalid kernel input"},
      {"text blank", with_request(s, {{"text", "   "}}), "Invalid kernel input"},
      {"512 messages", with_request(s, {{"messages", messages_512}}), ""},
      {"513 messages", with_request(s, {{"messages", messages_513}}), "Invalid kernel input"},
      {"message string", with_request(s, {{"messages", {"m"}}}), "Invalid kernel input"},
      {"empty userInput", with_request(s, {{"userInput", ""}}), ""},
      {"both source forms", with_member(s, {{"sourcePaths", paths}, {"sources", sources}}),
       "Invalid source authorization or direct user input"},
      {"paths alone", with_member(s, {{"sourcePaths", paths}}), ""},
      {"sources alone", with_member(s, {{"sources", sources}}), ""},
  });
}

TEST(StartValidation, FirstStepHandedOver) {
  Json s = good_start();
  // Asking for the first step means naming who will run it: next without executorId, or with an
  // empty one, fails on the executor identity. An unknown member such as run is refused in next,
  // as it is in Complete.
  Json next = {{"heldTools", 1}, {"claimTools", true}};
  run_cases({
      {"asking for the first step", patched(s, {{"executorId", "e1"}, {"next", next}}), ""},
      {"an executor alone", patched(s, {{"executorId", "e1"}}), ""},
      {"asking without an executor", patched(s, {{"next", next}}), "Kernel executor identity is required"},
      {"a blank executor", patched(s, {{"executorId", ""}, {"next", true}}), "Kernel executor identity is required"},
      {"next of another shape", patched(s, {{"executorId", "e1"}, {"next", {{"run", 1}}}}), "Invalid next-work request"},
  });
}

TEST(StartValidation, ToolRoutes) {
  Json s = good_start();
  Json no_tools = with_request(s, {{"tools", Json::array()}});
  Json cb_extra = route("t1");
  cb_extra["connectionBinding"] = {{"generation", "g"}, {"configDigest", std::string(64, 'a')}, {"x", 1}};
  Json cb_good = route("t1");
  cb_good["connectionBinding"] = {{"generation", "g"}, {"configDigest", std::string(64, 'a')}};
  Json capital = route("t1");
  capital["permission"] = "Allow";
  // Two tools make the repeated-id row exact: two routes for two tools match in number, so only
  // the duplicate can fail it.
  Json two_tools = with_request(s, {{"tools", {{{"id", "t1"}}, {{"id", "t2"}}}}});
  // An empty route list is right when there are no tools; with t1 in the request it fails. Leaving
  // toolRoutes out is another matter, as the good start does so with one tool and passes. A route
  // has to name a tool of the request, and its permission is matched by case.
  run_cases({
      {"empty with no tools", with_request(no_tools, {{"toolRoutes", Json::array()}}), ""},
      {"empty with one tool", with_request(s, {{"toolRoutes", Json::array()}}), "Invalid kernel tool routes"},
      {"one route", with_request(s, {{"toolRoutes", {route("t1")}}}), ""},
      {"route names no tool", with_request(s, {{"toolRoutes", {route("zz")}}}), "Invalid kernel tool routes"},
      {"repeated id", with_request(two_tools, {{"toolRoutes", {route("t1"), route("t1")}}}), "Invalid kernel tool routes"},
      {"capital permission", with_request(s, {{"toolRoutes", {capital}}}), "Invalid kernel tool routes"},
      {"binding third key", with_request(s, {{"toolRoutes", {cb_extra}}}), "Invalid kernel tool routes"},
      {"binding good", with_request(s, {{"toolRoutes", {cb_good}}}), ""},
      {"not an array", with_request(s, {{"toolRoutes", {{"id", "t1"}}}}), "Invalid kernel tool routes"},
  });
}

TEST(StartValidation, Config) {
  Json s = good_start();
  Json no_steps = s;
  // maxSteps may be null when a task is present, but the member itself has to be there. This
  // command has the task and still fails, because the key is gone.
  no_steps["config"].erase("maxSteps");
  no_steps["config"]["task"] = Json::object();
  // Rows that need a null assign it in a lambda, because with_config would delete the member and
  // test a missing key instead. Some members depend on others: planning needs a task, and research
  // needs a profile whose id is research. A null recovery is refused rather than read as absent.
  run_cases({
      {"maxSteps null without task", [&] { Json j = s; j["config"]["maxSteps"] = nullptr; return j; }(), "Invalid kernel config"},
      {"maxSteps null and task", [&] { Json j = s; j["config"]["maxSteps"] = nullptr; j["config"]["task"] = Json::object(); return j; }(), ""},
      {"maxSteps missing with task", no_steps, "Invalid kernel config"},
      {"maxSteps 0", with_config(s, {{"maxSteps", 0}}), "Invalid kernel config"},
      {"allowedTools number", with_config(s, {{"allowedTools", {1}}}), "Invalid kernel config"},
      {"recovery null", [&] { Json j = s; j["config"]["recovery"] = nullptr; return j; }(), "Invalid kernel config"},
      {"executor other", with_config(s, {{"executor", "foreground"}}), "Invalid kernel config"},
      {"executor background", with_config(s, {{"executor", "background-v1"}}), ""},
      {"extra key", with_config(s, {{"apiKey", "k"}}), "Invalid kernel config"},
      {"planning needs task", with_config(s, {{"planning", {{"version", 1}, {"approval", "none"}}}}), "Invalid kernel config"},
      {"planning with task", with_config(s, {{"planning", {{"version", 1}, {"approval", "none"}}}, {"task", Json::object()}}), ""},
      {"research needs profile id", with_config(s, {{"research", {{"version", 1}}}}), "Invalid kernel config"},
      {"research", with_config(s, {{"research", {{"version", 1}}}, {"profile", {{"id", "research"}}}}), ""},
  });
}

TEST(StartValidation, Binding) {
  Json s = good_start();
  Json params64 = Json::array();
  // The names p0 to p63 differ and are well formed, as is the added zz, so the row with 65 can
  // fail only on the count.
  for (int i = 0; i < 64; ++i) params64.push_back("p" + std::to_string(i));
  Json params65 = params64;
  params65.push_back("zz");
  // The binding is checked last: a bad config wins over a credential in the binding.
  Json both = with_binding(with_config(s, {{"maxSteps", 0}}), {{"apiKey", "sk"}});
  // Parameter names with a leading digit or underscore, or with a capital, fail, and no name may
  // come twice. The long URL is 10 characters plus 4087, together 4097. One text covers user
  // names, passwords, queries and fragments, even a bare ? or # with nothing after it, and also
  // the ftp scheme; relative or overlong URLs and values that are not strings get the endpoint
  // text. temperature and think pass with values of unlike types, while apiKey is refused.
  run_cases({
      {"api key", with_binding(s, {{"apiKey", "sk"}}), "Invalid model binding; credentials are forbidden"},
      {"config first", both, "Invalid kernel config"},
      {"bad model", with_binding(s, {{"model", ""}}), "Invalid model identity"},
      {"mode 65", with_binding(s, {{"modelMode", std::string(65, 'm')}}), "Invalid model protocol"},
      {"mode empty", with_binding(s, {{"modelMode", ""}}), ""},
      {"64 params", with_binding(s, {{"modelParameters", params64}}), ""},
      {"65 params", with_binding(s, {{"modelParameters", params65}}), "Invalid model parameters"},
      {"param digit first", with_binding(s, {{"modelParameters", {"1a"}}}), "Invalid model parameters"},
      {"param underscore first", with_binding(s, {{"modelParameters", {"_a"}}}), "Invalid model parameters"},
      {"param upper", with_binding(s, {{"modelParameters", {"aB"}}}), "Invalid model parameters"},
      {"param repeated", with_binding(s, {{"modelParameters", {"a", "a"}}}), "Invalid model parameters"},
      {"revision control", with_binding(s, {{"modelRevision", "a\u007f"}}), "Invalid model revision"},
      {"revision blank", with_binding(s, {{"modelRevision", "  "}}), ""},
      {"url good", with_binding(s, {{"baseUrl", "https://api.example.test/v1"}}), ""},
      {"url relative", with_binding(s, {{"baseUrl", "/v1"}}), "Invalid provider endpoint"},
      {"url 4097", with_binding(s, {{"baseUrl", "https://h/" + std::string(4087, 'a')}}), "Invalid provider endpoint"},
      {"url not string", with_binding(s, {{"baseUrl", 5}}), "Invalid provider endpoint"},
      {"url user", with_binding(s, {{"baseUrl", "https://u@h/"}}), "Provider URL credentials are forbidden"},
      {"url password only", with_binding(s, {{"baseUrl", "https://:p@h/"}}), "Provider URL credentials are forbidden"},
      {"url bare query", with_binding(s, {{"baseUrl", "https://h/?"}}), "Provider URL credentials are forbidden"},
      {"url bare fragment", with_binding(s, {{"baseUrl", "https://h/#"}}), "Provider URL credentials are forbidden"},
      {"url ftp", with_binding(s, {{"baseUrl", "ftp://h/"}}), "Provider URL credentials are forbidden"},
      {"source url too", with_binding(s, {{"modelSourceUrl", "http://h/?k=1"}}), "Provider URL credentials are forbidden"},
      {"free binding keys", with_binding(s, {{"temperature", "hot"}, {"think", 1}}), ""},
  });
}

// The run's project bounds every native request of the run, so it is checked as the run starts.
TEST(StartValidation, ProjectFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "project");
  fs::create_symlink(dir / "project", dir / "link");
  // HOME can be unset in a bare environment; getenv then returns null, and /root takes its place
  // in the home row.
  const char* home = std::getenv("HOME");
  const std::string refused = "Invalid project folder; choose a folder that is not a disk root, the home folder or a system folder";
  Json s = good_start();
  // cwd is judged as a place, not as a string: the row with dots climbs from the temporary folder
  // through its parents, and since .. at the root stays at the root, spare steps do no harm and it
  // is refused like / itself. A folder that does not exist passes, because the run then has no
  // project, but a path to a file does not. Refusal can reach below a system folder, as /etc/ssl
  // shows.
  struct Case {
    std::string name;
    Json cwd;
    std::string expected;
  } cases[] = {
      {"no project", nullptr, ""},
      {"a project", (dir / "project").string(), ""},
      {"through a link", (dir / "link").string(), ""},
      {"a number", 1, refused},
      {"empty", "", refused},
      {"relative", "project", refused},
      {"gone: the run has no project", (dir / "missing").string(), ""},
      {"a file", "/etc/passwd", refused},
      {"root", "/", refused},
      {"root by dots", (dir / "../../../../../../../..").string(), refused},
      {"home", home ? std::string(home) : std::string("/root"), refused},
      {"etc", "/etc", refused},
      {"below etc", "/etc/ssl", refused},
      {"usr share", "/usr/share", refused},
      {"proc", "/proc/self", refused},
      {"tmp itself", "/tmp", refused},
      {"all homes", "/home", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validate_start_command(with_binding(s, {{"cwd", c.cwd}}));
    EXPECT_EQ(st ? std::string() : st.error().message, c.expected);
  }
}

// --- Records -------------------------------------------------------------------------------

Json usage() {
  return {{"inputTokens", 1}, {"outputTokens", nullptr}, {"cachedInputTokens", 0}, {"cacheWriteTokens", 0}, {"reasoningTokens", 0}};
}

TEST(KernelRecords, Reports) {
  Json request = {{"version", 1}, {"status", "ok"}, {"durationMs", 1}, {"errorClass", nullptr},
                  {"errorCode", nullptr}, {"providerRequestId", "req-1"}, {"usage", usage()}};
  EXPECT_TRUE(validate_model_request_report(request));
  Json v1_with_gen = request;
  // Version 1 does not know providerGenerationId, so the added member fails here; with version 2
  // the same member passes, even as null.
  v1_with_gen["providerGenerationId"] = "g";
  EXPECT_FALSE(validate_model_request_report(v1_with_gen));
  Json v2 = v1_with_gen;
  v2["version"] = 2;
  v2["providerGenerationId"] = nullptr;
  EXPECT_TRUE(validate_model_request_report(v2));
  // Has as many members as a good version 2 report, with other in the place of
  // providerGenerationId, so counting members would not be enough to refuse it.
  Json v2_other = request;
  v2_other["version"] = 2;
  v2_other["other"] = 1;
  EXPECT_FALSE(validate_model_request_report(v2_other));
  Json float_version = request;
  // 1.0 equals 1 but parses as a float, and the version has to be an integer.
  float_version["version"] = Json::parse("1.0");
  EXPECT_FALSE(validate_model_request_report(float_version));

  // The values have odd types and still pass: phase is a number, inputTokens a string. For such
  // members the validator checks presence, not type, so a caller cannot rely on their types.
  Json step = {{"version", 1}, {"phase", 1}, {"status", 1}, {"durationMs", 1}, {"channels", 1}, {"inputTokens", "x"}, {"outputTokens", 1}};
  EXPECT_TRUE(validate_model_step_report(step));
  step["extra"] = 1;
  EXPECT_FALSE(validate_model_step_report(step));
}

TEST(KernelRecords, UsageAndBudgets) {
  struct U {
    std::string name;
    Json patch;
    bool ok;
  };
  // A counter may be null but a cost may not. 9007199254740992 is 2^53 and too large for a
  // counter. -0.0 compares equal to 0, so it does not count as a negative cost.
  for (const auto& c : std::vector<U>{{"null counter", {{"inputTokens", nullptr}}, true},
                                      {"past safe", {{"inputTokens", 9007199254740992ULL}}, false},
                                      {"negative", {{"inputTokens", -1}}, false},
                                      {"cost null", {{"costRub", nullptr}}, false},
                                      {"cost 0", {{"costRub", 0}}, true},
                                      {"cost -0.0", {{"costRub", -0.0}}, true},
                                      {"cost negative", {{"costRub", -1}}, false}}) {
    SCOPED_TRACE(c.name);
    Json u = usage();
    for (auto& [k, v] : c.patch.items()) u[k] = v;
    EXPECT_EQ(validate_usage_record(u), c.ok);
  }
  struct B {
    std::string name;
    Json budget;
    bool ok;
  };
  Json v2 = {{"version", 2}, {"profile", "long-v1"}, {"modelRequests", 1}, {"httpAttempts", 1}, {"activeMs", 1}, {"totalTokens", 1000000000}};
  // Version 1 with nothing else fails, though null will do for modelRequests and activeMs, and it
  // does not take a profile; version 2 cannot do without httpAttempts. activeMs ends at 30 days:
  // 30 * 86400000 is 2592000000 ms, and the row is one above. spendRub is optional, but 0 is
  // refused, unlike the 0 that a usage cost may have.
  for (const auto& c : std::vector<B>{
           {"v1 nulls", {{"version", 1}, {"modelRequests", nullptr}, {"activeMs", nullptr}}, true},
           {"only version", {{"version", 1}}, false},
           {"v1 with profile", {{"version", 1}, {"profile", "long-v1"}, {"modelRequests", 1}, {"activeMs", 1}}, false},
           {"v2", v2, true},
           {"v2 no http", without(v2, "httpAttempts"), false},
           {"v2 tokens over", patched(v2, {{"totalTokens", 1000000001}}), false},
           {"spend 0", patched(v2, {{"spendRub", 0}}), false},
           {"spend max", patched(v2, {{"spendRub", 1000000000}}), true},
           {"active past 30 days", {{"version", 1}, {"modelRequests", 1}, {"activeMs", 2592000001ULL}}, false},
           {"unknown key", {{"version", 1}, {"modelRequests", 1}, {"activeMs", 1}, {"x", 1}}, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_execution_budget(c.budget), c.ok);
  }
}

TEST(KernelRecords, HistoryBatches) {
  Json record = {{"generationId", "gen/1"}, {"requestId", nullptr}, {"currency", "USD"}, {"usage", usage()}};
  Json batch = {{"version", 1}, {"profile", ""}, {"source", "mcp"}, {"status", "complete"}, {"readOperations", 36}, {"records", Json::array()}};
  // The same record is added 128 times and the batch passes, so repeated generation ids are not
  // refused within a batch.
  for (int i = 0; i < 128; ++i) batch["records"].push_back(record);
  EXPECT_TRUE(validate_history_batch(batch));
  Json more = batch;
  more["records"].push_back(record);
  EXPECT_FALSE(validate_history_batch(more));
  EXPECT_FALSE(validate_history_batch(patched(batch, {{"readOperations", 37}})));

  Json with_cost = record;
  // A cost in costRub needs the currency RUB. With USD it fails, with null it fails, and the same
  // record with RUB passes. The batch above shows that USD is fine as long as there is no cost.
  with_cost["usage"]["costRub"] = 1.5;
  EXPECT_FALSE(validate_usage_cost_report(Json::array({with_cost})));
  with_cost["currency"] = nullptr;
  EXPECT_FALSE(validate_usage_cost_report(Json::array({with_cost})));
  with_cost["currency"] = "RUB";
  EXPECT_TRUE(validate_usage_cost_report(Json::array({with_cost})));
  EXPECT_FALSE(validate_usage_cost_report(Json::array({patched(record, {{"currency", "usd"}})})));
}

TEST(KernelRecords, SourcePaths) {
  auto paths = [](std::initializer_list<std::pair<const char*, std::string>> items) {
    Json a = Json::array();
    for (auto& [id, p] : items) a.push_back({{"id", id}, {"path", p}});
    return a;
  };
  EXPECT_TRUE(validate_source_paths(Json::array()));
  Json seventeen = Json::array();
  // The ids s0 to s16 differ and the path is good, so the count of 17 is the only fault.
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"id", "s" + std::to_string(i)}, {"path", "/p"}});
  EXPECT_FALSE(validate_source_paths(seventeen));
  EXPECT_FALSE(validate_source_paths(paths({{"a", "/x"}, {"a", "/y"}})));
  // workspace is reserved as an id and may not be used for an explicit path.
  EXPECT_FALSE(validate_source_paths(paths({{"workspace", "/x"}})));
  EXPECT_FALSE(validate_source_paths(Json::array({{{"id", "a"}, {"path", "/x"}, {"z", 1}}})));
  struct P {
    std::string path;
    bool ok;
  };
  // Two dots are refused only as a whole path component, so /work/..a passes and /work/.. does
  // not. A backslash counts as a separator for this check, although Linux allows it as an ordinary
  // character in file names. A path starts with /, which rules out C:\work, and may have 4096
  // bytes: the slash plus 4095 letters pass, one more fails.
  for (const auto& c : std::vector<P>{{"/work", true},
                                      {"/work/../etc", false},
                                      {"/work/..a", true},
                                      {"/work\\..\\etc", false},
                                      {"/work/..", false},
                                      {"work", false},
                                      {"C:\\work", false},
                                      {"/" + std::string(4095, 'a'), true},
                                      {"/" + std::string(4096, 'a'), false},
                                      {"/a\tb", false},
                                      {"", false}}) {
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(is_source_path(Json(c.path)), c.ok);
  }
}

TEST(KernelRecords, AttachedSources) {
  // An available entry carries dev and ino; an unavailable one carries an error instead. The
  // checks below take away ino here and add dev there, and both changes are refused.
  Json available = {{"id", "e1"}, {"path", "/w"}, {"requestedPath", "/w"}, {"kind", "file"}, {"status", "available"}, {"dev", 1}, {"ino", 2}};
  Json unavailable = {{"id", "e2"}, {"path", "/w"}, {"requestedPath", "/w"}, {"kind", "unknown"}, {"status", "unavailable"},
                      {"error", {{"code", "ENOENT"}, {"message", ""}}}};
  // The workspace role refuses this available file, though further down an unavailable workspace
  // of kind file passes.
  Json ws_file = patched(available, {{"id", "workspace"}});
  Json sources = {{"version", 1}, {"workspace", nullptr}, {"entries", Json::array()}};
  EXPECT_TRUE(validate_attached_sources(sources));
  EXPECT_FALSE(validate_attached_sources(without(sources, "workspace")));
  EXPECT_FALSE(validate_attached_sources(patched(sources, {{"version", 2}})));
  EXPECT_FALSE(validate_source_entry(ws_file, SourceRole::Workspace));
  EXPECT_TRUE(validate_source_entry(available, SourceRole::Entry));
  EXPECT_TRUE(validate_source_entry(patched(unavailable, {{"id", "workspace"}, {"kind", "file"}}), SourceRole::Workspace));
  Json no_ino = available;
  no_ino.erase("ino");
  EXPECT_FALSE(validate_source_entry(no_ino, SourceRole::Entry));
  EXPECT_FALSE(validate_source_entry(patched(available, {{"dev", 9007199254740992ULL}}), SourceRole::Entry));
  EXPECT_FALSE(validate_source_entry(patched(unavailable, {{"dev", 1}}), SourceRole::Entry));
  EXPECT_TRUE(validate_source_error({{"code", "E_1"}, {"message", ""}}));
  EXPECT_FALSE(validate_source_error({{"code", "E-1"}, {"message", ""}}));
  EXPECT_FALSE(validate_source_error({{"code", "E"}, {"message", std::string(1025, 'm')}}));
  EXPECT_TRUE(validate_source_entries(Json::array({available, unavailable})));
  // Both copies are good alone; the shared id e1 is what makes the list fail.
  EXPECT_FALSE(validate_source_entries(Json::array({available, available})));
}

}  // namespace
}  // namespace velquin::agent_kernel
