/*
 * Decides whether a command from the front end may go to the kernel, and produces the text to
 * send. The name is looked up in a closed table, members the table does not list are refused, and
 * then come the checks of the command's own fields, of its scope and, for a Start, of its request.
 * The first failure supplies the error text. The table says only which members may appear; which
 * ones must appear is settled by check_command_fields, so a new command usually needs a change in
 * both places.
 */
#include <vector>

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/json_terms.h"

namespace velquin::agent_kernel {

using namespace terms;

namespace {

// `fields` leaves out "command" and "scope", which the lookup loop accepts for every command.
struct CommandFields {
  std::string_view name;
  std::vector<std::string_view> fields;
};

// A listed member is permitted, not required: JobOutput passes without "offset", while Jobs with
// an "offset" is refused before its fields are checked. An empty list, as for ResultStorage,
// refuses everything but "command" and "scope".
const CommandFields kCommands[] = {
    {"Start", {"commandId", "chatId", "request", "config", "executorId", "next"}},
    {"Pause", {"runId"}},
    {"Cancel", {"runId"}},
    {"Snapshot", {"runId"}},
    {"RefreshMailTools", {"runId"}},
    {"Reconciliations", {"runId"}},
    {"EffectReconciliations", {"runId"}},
    {"Steer", {"runId", "inputId", "text"}},
    {"Resume", {"runId", "interruptionId", "executionBudget"}},
    {"Answer", {"runId", "questionId", "answer", "sourcePaths"}},
    {"Events", {"runId", "afterSequence"}},
    {"History", {"runId", "kind", "offset", "limit"}},
    {"Attempts", {"runId", "offset", "limit"}},
    {"Recover", {"runId", "executorId"}},
    {"Release", {"runId", "executorId", "epoch"}},
    {"UndoFiles", {"runId", "chatId", "checkpointId"}},
    {"PinResults", {"runId", "pinned"}},
    {"ExportResearch", {"runId", "chatId"}},
    {"VerifyResearch", {"runId", "chatId", "packageId"}},
    {"ReconcileEffect", {"runId", "operationId", "reconciliationId"}},
    {"ReconcileHistory", {"runId", "reconciliationId", "batch"}},
    {"Jobs", {"runId"}},
    {"CancelJob", {"runId", "jobId"}},
    {"JobOutput", {"runId", "jobId", "offset", "limit"}},
    {"IncreaseJobQuota", {"runId"}},
    {"Work", {"runId", "executorId", "uiAvailable", "epoch"}},
    {"Claim", {"workId", "executorId", "epoch"}},
    {"Complete", {"workId", "executorId", "result", "next", "report", "attempt", "epoch"}},
    {"Fail", {"workId", "executorId", "error", "epoch"}},
    {"ReadFile", {"workId", "executorId", "epoch"}},
    {"WriteFile", {"workId", "executorId", "epoch"}},
    {"ReadSource", {"workId", "executorId", "epoch"}},
    {"ResearchWeb", {"workId", "executorId", "epoch"}},
    {"ExploreProject", {"workId", "executorId", "epoch"}},
    {"ReadResearchFile", {"workId", "executorId", "epoch"}},
    {"StoreToolResultPart", {"workId", "executorId", "part", "epoch"}},
    {"ReadToolResultPart", {"runId", "reference", "offset", "limit"}},
    {"PermitWork", {"workId", "executorId", "allowed", "permit", "epoch"}},
    {"ReportModel", {"workId", "executorId", "report", "epoch"}},
    {"ReportAttempt", {"workId", "executorId", "attemptId", "report", "epoch"}},
    {"BeginAttempt",
     {"workId", "executorId", "attemptId", "estimatedInputTokens", "contextEstimateScale", "maxOutputTokens",
      "report", "epoch"}},
    {"BeginAuxiliary", {"reservationId", "category", "httpAllowance", "runId"}},
    {"List", {"chatId"}},
    {"ResultStorage", {}},
    {"ArchiveResults", {}},
    {"ExecutorStatus", {}},
    {"IncreaseResultQuota", {}},
};

// A braced list of names at the call binds to this overload; the one below serves the table's
// vectors.
bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}
bool in(std::string_view name, const std::vector<std::string_view>& names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The pointer leads into the static table, so it stays valid however long the caller keeps it.
const CommandFields* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// An absent key passes and a present one must fit the range: with 1 to 128, leaving "limit" out is
// fine but sending 0 fails.
bool optional_integer_in(const Json& cmd, std::string_view key, std::uint64_t lo, std::uint64_t hi) {
  const Json* v = member(cmd, key);
  return !v || integer_in(*v, lo, hi);
}

// Hands over the pointer from the lookup as it is, so is_kernel_identifier also judges an absent
// key.
bool id(const Json& cmd, std::string_view key) { return is_kernel_identifier(member(cmd, key)); }

// `next` of Complete and Start: true/false, or {heldTools: the tools the executor holds, claimTools: true/false}.
bool next_work_ok(const Json* next) {
  // Both members of the object form are optional, so {} passes, as do an absent `next` and a plain
  // false. A string or number fails.
  if (!next || next->is_boolean()) return true;
  if (!next->is_object() || has_unlisted_key(*next, {"heldTools", "claimTools"})) return false;
  const Json* tools = member(*next, "heldTools");
  const Json* claim = member(*next, "claimTools");
  return (!tools || integer_in(*tools, 0, 1048576)) && (!claim || claim->is_boolean());
}

// `attempt` of Complete: the closing report of the step's last attempt, as a ReportAttempt carries it.
Status check_closing_attempt(const Json* attempt) {
  // The report is optional as a whole but not in part: once present, it needs both members. The
  // identity is tested before the report, so an empty object is answered with the identity error.
  if (!attempt) return {};
  if (!attempt->is_object() || has_unlisted_key(*attempt, {"attemptId", "report"})) return fail("Attempt report is required");
  const Json* attempt_id = member(*attempt, "attemptId");
  if (!attempt_id || !is_attempt_identifier(*attempt_id)) return fail("Attempt identity is required");
  const Json* report = member(*attempt, "report");
  if (!report || !report->is_object() || !validate_model_request_report(*report)) return fail("Attempt report is required");
  return {};
}

// `error` starts as the general text and is narrowed only for a bad index. It is set even when the
// part is accepted, so the caller must read it only after a false result.
bool check_result_part(const Json* part, std::string& error) {
  error = "Invalid result part";
  if (!part || !part->is_object() || has_unlisted_key(*part, {"mimeType", "index", "kind", "text", "data"})) return false;
  const Json* index = member(*part, "index");
  if (!index || !integer(*index)) {
    error = "Invalid result part index";
    return false;
  }
  const Json* kind = member(*part, "kind");
  if (!kind || !kind->is_string()) return false;
  std::uint64_t n = *integer(*index);
  // Requires the member to be there and to be a string. `max` counts bytes of UTF-8, so a
  // character outside ASCII uses more than one.
  auto string_within = [&](std::string_view key, std::size_t max) {
    const Json* v = member(*part, key);
    return v && v->is_string() && v->get_ref<const std::string&>().size() <= max;
  };
  // Text travels as a single part: index 0 is the only one accepted, and the media members must be
  // absent rather than merely empty.
  if (is_string_of(kind, "text"))
    return n == 0 && !has(*part, "data") && !has(*part, "mimeType") && string_within("text", 2097152);
  // Media parts are numbered 0 to 7, so index 8 fails. "data" and "mimeType" are both required,
  // and "text" must be absent.
  if (is_string_of(kind, "media"))
    return n <= 7 && !has(*part, "text") && string_within("data", 2796204) && string_within("mimeType", 128);
  return false;
}

// Steps a to z; the first failing one gives the command's text.
Status check_command_fields(std::string_view name, const Json& cmd) {
  // A command can fall under several of the checks below, and their order decides which message it
  // gets: a Resume lacking both its run and its interruption identity is told about the run.
  // Falling through to the end means that the fields are accepted.
  if (name == "Work") {
    if (const Json* ui = member(cmd, "uiAvailable"); ui && !ui->is_boolean()) return fail("Invalid UI availability");
  }
  if (in(name, {"Jobs", "CancelJob", "JobOutput", "IncreaseJobQuota"})) {
    // One message covers the whole group. "jobId" is demanded only of the two commands that name a
    // job. The table lets only JobOutput carry "offset" and "limit", so for the other three those
    // two tests pass on absence.
    bool ok = id(cmd, "runId") && (!in(name, {"CancelJob", "JobOutput"}) || id(cmd, "jobId")) &&
              optional_integer_in(cmd, "offset", 0, kMaxSafeInteger) && optional_integer_in(cmd, "limit", 1, 65536);
    if (!ok) return fail("Invalid scoped job command");
  }
  if (name == "PermitWork") {
    const Json* permit = member(cmd, "permit");
    // PermitWork is not in the executor list further down, so its work and executor identities are
    // checked here. Only its epoch is left to the shared test. "permit" may be left out, and is
    // held to 256 bytes when present.
    bool ok = id(cmd, "workId") && id(cmd, "executorId") && is_bool(member(cmd, "allowed")) &&
              (!permit || (permit->is_string() && permit->get_ref<const std::string&>().size() <= 256));
    if (!ok) return fail("Invalid work permission");
  }
  // These commands must name a run. The four job commands have already been held to that above,
  // under their own message.
  if (in(name, {"Pause", "Cancel", "Snapshot", "RefreshMailTools", "Reconciliations", "EffectReconciliations", "Steer",
                "Resume", "Answer", "Events", "History", "Attempts", "Recover", "Release", "UndoFiles", "PinResults",
                "ExportResearch", "VerifyResearch", "ReconcileEffect", "ReconcileHistory", "ReadToolResultPart"}) &&
      !id(cmd, "runId"))
    return fail("Kernel run identity is required");
  if (name == "PinResults" && !is_bool(member(cmd, "pinned"))) return fail("Invalid result retention policy");
  if (name == "Resume" && !id(cmd, "interruptionId")) return fail("Kernel interruption identity is required");
  if (name == "Answer") {
    // The limit counts UTF-16 code units, so a character outside the basic plane uses two of the
    // 16000. The final false refuses a blank answer. Steer's text below follows the same rule with
    // a larger limit.
    const Json* answer = member(cmd, "answer");
    if (!id(cmd, "questionId") || !answer || !is_bounded_kernel_text(*answer, 16000, false))
      return fail("A valid question identity and user answer are required");
    if (const Json* paths = member(cmd, "sourcePaths"); paths && !validate_source_paths(*paths))
      return fail("Invalid explicit source paths");
  }
  if (name == "Resume") {
    // Without a budget the Resume is accepted as it stands; one that is present must be valid as a
    // whole.
    if (const Json* budget = member(cmd, "executionBudget"); budget && !validate_execution_budget(*budget))
      return fail("Invalid execution budget");
  }
  if (name == "ReconcileEffect" && !(id(cmd, "operationId") && id(cmd, "reconciliationId")))
    return fail("Invalid effect reconciliation identity");
  if (in(name, {"ExportResearch", "VerifyResearch"}) && !id(cmd, "chatId")) return fail("Research chat identity is required");
  if (name == "VerifyResearch") {
    const Json* package = member(cmd, "packageId");
    if (!package || !package->is_string() || !lower_hex(package->get_ref<const std::string&>(), 64))
      return fail("Research package identity is required");
  }
  if (name == "Steer") {
    const Json* text = member(cmd, "text");
    if (!id(cmd, "inputId") || !text || !is_bounded_kernel_text(*text, 32768, false))
      return fail("A bounded human task update and identity are required");
  }
  if (name == "History") {
    const Json* kind = member(cmd, "kind");
    if (!kind || !is_history_kind(*kind) || !optional_integer_in(cmd, "offset", 0, kMaxSafeInteger) ||
        !optional_integer_in(cmd, "limit", 1, 128))
      return fail("Invalid journal page");
  }
  if (name == "ReadToolResultPart") {
    // "result:" is 7 characters long, and testing the prefix first guarantees that substr(7)
    // starts within the string. On a shorter reference substr would throw instead of giving the
    // page error.
    const Json* reference = member(cmd, "reference");
    bool named = reference && reference->is_string() && reference->get_ref<const std::string&>().starts_with("result:") &&
                 lower_hex(reference->get_ref<const std::string&>().substr(7), 64);
    if (!named || !optional_integer_in(cmd, "offset", 0, kMaxSafeInteger) || !optional_integer_in(cmd, "limit", 1, 16384))
      return fail("Invalid stored result page");
  }
  if (name == "Attempts" &&
      !(optional_integer_in(cmd, "offset", 0, kMaxSafeInteger) && optional_integer_in(cmd, "limit", 1, 128)))
    return fail("Invalid attempt page");
  if (name == "UndoFiles" && !(id(cmd, "chatId") && id(cmd, "checkpointId")))
    return fail("File checkpoint and chat identity are required");
  if (name == "ReconcileHistory") {
    const Json* batch = member(cmd, "batch");
    if (!id(cmd, "reconciliationId") || !batch || !validate_history_batch(*batch))
      return fail("Invalid content-free history metadata");
  }
  // This flag drives the executor, epoch and work identity tests that follow, so a new command
  // sent on behalf of an executor belongs in this list. Recover is in it although the table gives
  // it no "epoch"; the epoch test then passes on absence.
  bool executor = in(name, {"Work", "Recover", "Release", "Claim", "Complete", "Fail", "ReadFile", "WriteFile", "ReadSource",
                            "ResearchWeb", "ExploreProject", "ReadResearchFile", "StoreToolResultPart", "ReportModel",
                            "BeginAttempt", "ReportAttempt"});
  if (executor && !id(cmd, "executorId")) return fail("Kernel executor identity is required");
  // the epoch the executor attached to the run in: the kernel refuses a holder an attach replaced
  if ((executor || name == "PermitWork") && !optional_integer_in(cmd, "epoch", 0, kMaxSafeInteger))
    return fail("Invalid executor epoch");
  // A Start may omit its executor unless it carries `next`. The test further down then requires
  // one, even when `next` is false.
  if (name == "Start" && has(cmd, "executorId") && !id(cmd, "executorId")) return fail("Kernel executor identity is required");
  // The table does not let Work, Recover and Release carry a "workId"; demanding one here would
  // make them impossible to send.
  if (executor && !in(name, {"Work", "Recover", "Release"}) && !id(cmd, "workId")) return fail("Kernel work identity is required");
  if (name == "Complete" && !has(cmd, "result")) return fail("Kernel completion is required");
  if (in(name, {"Complete", "Start"}) && !next_work_ok(member(cmd, "next"))) return fail("Invalid next-work request");
  // a Start that hands its first step over claims it for the executor that asked
  if (name == "Start" && has(cmd, "next") && !id(cmd, "executorId")) return fail("Kernel executor identity is required");
  // Only a Complete can close an attempt this way. One without "attempt" passes, and a failure
  // returns from this function with the message of check_closing_attempt.
  if (name == "Complete") VQ_TRY_STATUS(check_closing_attempt(member(cmd, "attempt")));
  if (in(name, {"BeginAttempt", "ReportAttempt"})) {
    // Attempts have an identifier rule of their own, so id() is not used here.
    const Json* attempt = member(cmd, "attemptId");
    if (!attempt || !is_attempt_identifier(*attempt)) return fail("Attempt identity is required");
  }
  if (name == "StoreToolResultPart") {
    std::string error;
    if (!check_result_part(member(cmd, "part"), error)) return fail(error);
  }
  if (name == "BeginAuxiliary") {
    const Json* category = member(cmd, "category");
    // The category must be one of these five words, and all three members tested here are
    // required. A failure in any of them gives the same message.
    bool category_ok = category && category->is_string() &&
                       in(category->get_ref<const std::string&>(), {"probe", "review", "catalog", "history", "compaction"});
    if (!id(cmd, "reservationId") || !category_ok || !integer_in(member(cmd, "httpAllowance"), 1, 9))
      return fail("Invalid auxiliary admission");
  }
  // ReportModel exists to carry a report, so it must have one. Complete and BeginAttempt may leave
  // it out, but one they do carry has to pass the same validator.
  if (name == "ReportModel" || (in(name, {"Complete", "BeginAttempt"}) && has(cmd, "report"))) {
    const Json* report = member(cmd, "report");
    if (!report || !report->is_object() || !validate_model_step_report(*report)) return fail("Model report is required");
  }
  // This report goes through the request validator, the one also used for the closing attempt of a
  // Complete, and not through the step validator above.
  if (name == "ReportAttempt") {
    const Json* report = member(cmd, "report");
    if (!report || !report->is_object() || !validate_model_request_report(*report))
      return fail("Attempt report is required");
  }
  if (name == "BeginAttempt") {
    // Only the token estimate is mandatory. The output reservation and the scale are checked when
    // present, each with a message of its own.
    if (!integer_in(member(cmd, "estimatedInputTokens"), 0, 1048576)) return fail("Attempt estimate is required");
    if (!optional_integer_in(cmd, "maxOutputTokens", 1, 1048576)) return fail("Invalid output reservation");
    if (const Json* scale = member(cmd, "contextEstimateScale"); scale && !is_context_estimate_scale(*scale))
      return fail("Invalid context estimate scale");
  }
  return {};
}

// The limit is 256 bytes, not characters, and a string that is_blank accepts is refused even when
// it is short.
bool scope_value_ok(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= 256 && !is_blank(s);
}

Status check_scope(const Json& cmd) {
  const Json* scope = member(cmd, "scope");
  if (!scope || !scope->is_object()) return fail("Kernel scope is required");
  // The key test has to come first. Reading a missing key with [] on a const Json is undefined
  // behaviour, and the short-circuit keeps the two reads from running unless both keys exist.
  if (!exactly_keys(*scope, {"accountId", "workspaceId"}) || !scope_value_ok((*scope)["accountId"]) ||
      !scope_value_ok((*scope)["workspaceId"]))
    return fail("Invalid kernel scope");
  return {};
}

}  // namespace

// Runs the complete check, encoding included, and drops the text. A caller that goes on to send
// the command can use the function below and avoid encoding it twice.
Status validate_kernel_command(const Json& command) {
  VQ_TRY(checked_kernel_command_text(command));
  return {};
}

Result<std::string> checked_kernel_command_text(const Json& command) {
  if (!command.is_object()) return fail("Invalid kernel command");
  const Json* name = member(command, "command");
  if (!name || !name->is_string()) return fail("Invalid kernel command");
  const CommandFields* entry = find_command(name->get_ref<const std::string&>());
  if (!entry) return fail("Invalid kernel command");
  // An unlisted member fails the whole command; it is not dropped or passed on. This runs before
  // the field checks, so those can assume that only listed members are present.
  for (const auto& [key, _] : command.items()) {
    if (key == "command" || key == "scope") continue;
    if (!in(key, entry->fields)) return fail("Invalid kernel command fields");
  }
  // The order matters: validate_start_command relies on the field and scope checks having passed.
  // The name comes from the table entry, which equals the one in the command.
  VQ_TRY_STATUS(check_command_fields(entry->name, command));
  VQ_TRY_STATUS(check_scope(command));
  if (entry->name == "Start") VQ_TRY_STATUS(validate_start_command(command));
  std::string text;
  try {
    // An exception from the encoder is turned into the general error here, so callers see a failed
    // Result and not a throw.
    text = encode_kernel_json(command);
  } catch (const std::exception&) {
    return fail("Invalid kernel command");
  }
  // Measured in bytes of the encoded text: 4194304 is accepted and 4194305 is not.
  if (text.size() > kMaxKernelCommand) return fail("Kernel request exceeds 4 MiB");
  return text;
}

}  // namespace velquin::agent_kernel
