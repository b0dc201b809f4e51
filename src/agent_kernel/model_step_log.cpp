/*
 * Takes a diagnostic record of one model step, checks it and appends it to a log file as a line of
 * JSON. The record is first read into typed fields, from an object or from an array in a fixed
 * order, then held against word lists, ranges and rules between fields. The line is written anew
 * from the typed fields, so keys and values that were not checked do not reach the log. A single
 * bad field refuses the whole record. Rotation and writing run under the log's mutex.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <span>

#include "agent_command_access/agent_command_access.h"
#include "agent_kernel/agent_kernel.h"
#include "lib/shell/env/env.h"

namespace velquin::agent_kernel {

namespace {

// The one answer to a refused record, whichever field was at fault.
constexpr std::string_view kInvalid = "Invalid model diagnostics";
constexpr std::string_view kUnavailable = "Model diagnostics unavailable";
// Bytes of the record in compact form, not of the line that is written.
constexpr std::size_t kMaxRecordText = 16384;
// 2 MiB, compared with the size before the append: a file of exactly 2097152 bytes still takes
// another line, and one byte more rotates it.
constexpr std::uintmax_t kRotateAbove = 2097152;
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// A record read from either form: the fields in table order, null pointers for those left out.
using Fields = std::vector<const Json*>;

// The object form may leave out fields from `required` on; the array form must hold at least
// `min_array` elements. Any key the type does not have refuses the record.
std::optional<Fields> fields_of(const Json& value, std::span<const std::string_view> keys, std::size_t required,
                                std::size_t min_array) {
  // The entries point into `value`, which must outlive them. Places that stay null are fields left
  // out.
  Fields fields(keys.size(), nullptr);
  if (value.is_array()) {
    // A shorter array leaves out fields from the end; a longer one has elements without a name and
    // is refused.
    if (value.size() < min_array || value.size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) return std::nullopt;
    fields[static_cast<std::size_t>(it - keys.begin())] = &member;
  }
  // Arrays skip this test, so `min_array` must be no smaller than `required`; then the first
  // `required` entries are not null in either form. They may still point to a JSON null.
  for (std::size_t i = 0; i < required; ++i)
    if (!fields[i]) return std::nullopt;
  return fields;
}

// A field left out and one given as null mean the same.
bool absent(const Json* v) { return !v || v->is_null(); }

// Only integers written without sign, fraction or exponent; the parser keeps those unsigned.
std::optional<std::uint64_t> read_uint(const Json* v, std::uint64_t max) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  auto n = v->get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::string> read_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// One element that is not a string refuses the whole list; an empty list is fine.
std::optional<std::vector<std::string>> read_texts(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An optional field: none for absent or null, else read by `read`; false when that fails.
template <typename T, typename Read>
bool read_optional(const Json* v, std::optional<T>& out, Read read) {
  // Leaves `out` as it was, which is empty for a fresh record.
  if (absent(v)) return true;
  auto got = read(v);
  if (!got) return false;
  out = std::move(*got);
  return true;
}

// After acceptance the two times are either both set or both missing.
struct Channel {
  std::uint64_t packets = 0, characters = 0;
  std::optional<std::uint64_t> first_ms, last_ms;
};

struct ProviderError {
  std::string source, message_hint;
  std::optional<std::uint64_t> status;
  std::optional<std::string> code, type, trace_id, reason, provider_name;
};

// Holds values of the right type and no more; whether they make sense is for accepted() to decide.
struct StepRecord {
  std::uint64_t version = 0;
  std::string run_id;
  std::uint64_t turn_index = 0;
  std::string phase, format, model_id;
  std::uint64_t prompt_tokens = 0;
  std::vector<std::string> advertised_tools;
  std::uint64_t started_at = 0, duration_ms = 0;
  std::array<Channel, 3> channels;
  std::string finish_reason, status;
  std::optional<std::string> error_code;
  std::optional<std::vector<std::string>> dialect;
  std::optional<ProviderError> provider_error;
  std::optional<std::string> attempt_id;
};

// In this and the following key tables the order is part of the format: it gives the places in the
// array form and the indexes used by the readers. The fields that must be present come first.
constexpr std::string_view kChannelKeys[] = {"packets", "characters", "firstMs", "lastMs"};
constexpr std::string_view kChannelsKeys[] = {"text", "reasoning", "tools"};
constexpr std::string_view kProviderErrorKeys[] = {"source", "messageHint", "status", "code",
                                                   "type",   "traceId",     "reason", "providerName"};
// 17 keys with indexes 0 to 16: the first 13, up to status, are required, and errorCode at 13
// begins the optional ones.
constexpr std::string_view kRecordKeys[] = {
    "version",    "runId",    "turnIndex",    "phase",  "format",    "modelId",  "promptTokens", "advertisedTools", "startedAt",
    "durationMs", "channels", "finishReason", "status", "errorCode", "dialect", "providerError", "attemptId"};

std::optional<Channel> read_channel(const Json& value) {
  // An object may leave out the two times; an array must hold all four places, with null for a
  // missing time.
  auto f = fields_of(value, kChannelKeys, 2, 4);
  if (!f) return std::nullopt;
  Channel c;
  auto packets = read_uint((*f)[0], kU64);
  auto characters = read_uint((*f)[1], kU64);
  if (!packets || !characters) return std::nullopt;
  c.packets = *packets;
  c.characters = *characters;
  auto ms = [](const Json* v) { return read_uint(v, kU64); };
  // Tells a time that is missing, which is fine, from one of the wrong type, which refuses the
  // channel.
  if (!read_optional((*f)[2], c.first_ms, ms) || !read_optional((*f)[3], c.last_ms, ms)) return std::nullopt;
  return c;
}

std::optional<ProviderError> read_provider_error(const Json& value) {
  // The array form may stop after the first two places or go on to all eight.
  auto f = fields_of(value, kProviderErrorKeys, 2, 2);
  if (!f) return std::nullopt;
  ProviderError e;
  auto source = read_text((*f)[0]);
  auto hint = read_text((*f)[1]);
  if (!source || !hint) return std::nullopt;
  e.source = *source;
  e.message_hint = *hint;
  // This bound only keeps the number to 16 bits; the range that makes sense is tested in
  // accepted_provider_error.
  if (!read_optional((*f)[2], e.status, [](const Json* v) { return read_uint(v, 65535); })) return std::nullopt;
  // The order must match kProviderErrorKeys from index 3 on, as the loop pairs them by position.
  std::optional<std::string>* texts[] = {&e.code, &e.type, &e.trace_id, &e.reason, &e.provider_name};
  for (std::size_t i = 0; i < 5; ++i)
    if (!read_optional((*f)[3 + i], *texts[i], read_text)) return std::nullopt;
  return e;
}

std::optional<StepRecord> read_step_record(const Json& value) {
  // The array form needs 14 places, one more than is required, so errorCode has to be given there,
  // if only as null.
  auto f = fields_of(value, kRecordKeys, 13, 14);
  if (!f) return std::nullopt;
  // The entries point into `value`, and the required ones are not null from here on.
  const Fields& v = *f;
  StepRecord r;
  auto version = read_uint(v[0], 255);
  auto run_id = read_text(v[1]);
  auto turn = read_uint(v[2], kU64);
  auto phase = read_text(v[3]);
  auto format = read_text(v[4]);
  auto model = read_text(v[5]);
  auto prompt = read_uint(v[6], kU64);
  auto tools = read_texts(v[7]);
  auto started = read_uint(v[8], kU64);
  auto duration = read_uint(v[9], kU64);
  auto finish = read_text(v[11]);
  auto status = read_text(v[12]);
  if (!version || !run_id || !turn || !phase || !format || !model || !prompt || !tools || !started || !duration ||
      !finish || !status)
    return std::nullopt;
  // v[10] can be followed without a test because channels is among the 13 required fields. The
  // three channels must all be given, in either form.
  auto channels = fields_of(*v[10], kChannelsKeys, 3, 3);
  if (!channels) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    auto channel = read_channel(*(*channels)[i]);
    if (!channel) return std::nullopt;
    r.channels[i] = *channel;
  }
  // Reading stops at the first optional field that is present but of the wrong type.
  if (!read_optional(v[13], r.error_code, read_text) || !read_optional(v[14], r.dialect, read_texts) ||
      !read_optional(v[15], r.provider_error, [](const Json* p) { return read_provider_error(*p); }) ||
      !read_optional(v[16], r.attempt_id, read_text))
    return std::nullopt;
  r.version = *version;
  r.run_id = *run_id;
  r.turn_index = *turn;
  r.phase = *phase;
  r.format = *format;
  r.model_id = *model;
  r.prompt_tokens = *prompt;
  r.advertised_tools = *tools;
  r.started_at = *started;
  r.duration_ms = *duration;
  r.finish_reason = *finish;
  r.status = *status;
  return r;
}

// ---- acceptance rules

bool identifier_text(std::string_view s, std::size_t max) {
  // Counts bytes. The test for below 0x80 keeps a locale from letting other letters through
  // isalnum.
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// Takes hex digits in either case with hyphens at places 8, 13, 18 and 23; it does not look at the
// version digits.
bool uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Changes A to Z only, whatever the locale. The result is used for comparing, and the record keeps
// its own spelling.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Entries must be in lower case, as the text is lowered before it is looked up: "Rate_Limit_Error"
// matches, while an entry with capitals could not.
constexpr std::string_view kProviderCodes[] = {
    "bad_request",          "invalid_request",         "invalid_request_error",        "unprocessable_entity",
    "validation_error",     "invalid_api_key",         "authentication_error",         "unauthorized",
    "permission_denied",    "forbidden",               "model_not_found",              "not_found",
    "context_length_exceeded", "context_window_exceeded", "insufficient_quota",        "insufficient_balance",
    "payment_required",     "content_policy_violation", "content_filter",              "content_filter_error",
    "tools_unsupported",    "tool_use_unsupported",    "model_capability_unsupported", "upstream_error",
    "internal_error",       "internal_server_error",   "server_error",                 "service_unavailable",
    "overloaded_error",     "overloaded",              "timeout_error",                "request_timeout",
    "gateway_timeout",      "rate_limit_error",        "rate_limit_exceeded",          "too_many_requests"};
// Compared after lowering as well, so these stay in lower case too.
constexpr std::string_view kProviderNames[] = {"openai", "google", "relace", "alibaba", "anthropic", "deepinfra"};
// This list and the ones below, down to kReasons, are compared as they stand, so case matters. A
// word that is missing here refuses the records that use it.
constexpr std::string_view kDialectFlags[] = {
    "tool_id_assigned",      "tool_id_changed",     "tool_id_empty_first", "tool_id_empty_after_id",
    "tool_id_empty_continuation", "tool_id_non_string", "tool_index_inferred", "tool_arguments_empty",
    "choice_index_inferred", "finish_reason_mapped", "stop_with_tool_calls", "reasoning_ignored",
    "gateway_unverified",    "empty_choices",       "content_parts",       "ignored_packet"};
constexpr std::string_view kPhases[] = {"work", "review", "contract"};
constexpr std::string_view kFormats[] = {"ollama", "responses", "compatible"};
constexpr std::string_view kFinishReasons[] = {"none", "stop", "other", "length", "tool_calls"};
constexpr std::string_view kStatuses[] = {"answer",      "failed",        "started",           "actions",
                                          "continue",    "cancelled",     "task_review",       "task_contract",
                                          "task_source_review", "task_control_invalid"};
constexpr std::string_view kSources[] = {"http", "stream"};
constexpr std::string_view kMessageHints[] = {"other",          "tool_history",      "output_limit",
                                              "context_limit",  "tools_unsupported", "reasoning_parameter"};
constexpr std::string_view kReasons[] = {"unsupportedParameter", "noProvidersForModel"};

// Details of a provider's error are accepted only on a step that failed and has an error code of
// its own.
bool accepted_provider_error(const StepRecord& r, const ProviderError& e) {
  if (r.status != "failed" || !r.error_code) return false;
  if (!one_of(e.source, kSources) || !one_of(e.message_hint, kMessageHints)) return false;
  // Only HTTP error statuses fit: 400 and 599 pass, 399 and 600 do not.
  if (e.status && (*e.status < 400 || *e.status > 599)) return false;
  // Both fields are optional. The length is tested first, so a long text is not copied just to be
  // lowered.
  for (const auto* word : {&e.code, &e.type})
    if (*word && ((*word)->size() > 64 || !one_of(ascii_lower(**word), kProviderCodes))) return false;
  if (e.trace_id && !uuid_text(*e.trace_id)) return false;
  if (e.reason && !one_of(*e.reason, kReasons)) return false;
  if (e.provider_name && (e.provider_name->size() > 32 || !one_of(ascii_lower(*e.provider_name), kProviderNames)))
    return false;
  return true;
}

// A channel is either unused, with zero counts and no times, or used, with at least one packet and
// one character. In a step of 500 ms, times 20 and 480 pass, while a last time of 600 or times in
// reverse order refuse the record.
bool accepted_channel(const Channel& c, std::uint64_t duration_ms) {
  constexpr std::uint64_t kMaxCount = 33554432;
  if (c.packets > kMaxCount || c.characters > kMaxCount) return false;
  if (!c.first_ms) return !c.last_ms && c.packets == 0 && c.characters == 0;
  return c.last_ms && c.packets >= 1 && c.characters >= 1 && *c.first_ms <= *c.last_ms && *c.last_ms <= duration_ms;
}

// Joins the limits on single fields with the rules between them. It expects a record that
// read_step_record has filled.
bool accepted(const StepRecord& r) {
  if (r.version != 1 || !identifier_text(r.run_id, 128) || !identifier_text(r.model_id, 128)) return false;
  if (r.turn_index > 1000000 || r.prompt_tokens > 16777216) return false;
  if (!one_of(r.phase, kPhases) || !one_of(r.format, kFormats) || !one_of(r.finish_reason, kFinishReasons) ||
      !one_of(r.status, kStatuses))
    return false;
  if (r.error_code && !identifier_text(*r.error_code, 64)) return false;
  if (r.provider_error && !accepted_provider_error(r, *r.provider_error)) return false;
  if (r.dialect) {
    // The list has 16 words, so each could appear once; a repeated word is not refused in itself.
    if (r.dialect->size() > 16) return false;
    for (const auto& flag : *r.dialect)
      if (!one_of(flag, kDialectFlags)) return false;
  }
  // The 44 characters are the 8 of "attempt:" and the 36 of the id after it.
  if (r.attempt_id && !(r.attempt_id->starts_with("attempt:") && r.attempt_id->size() == 44 &&
                        uuid_text(std::string_view(*r.attempt_id).substr(8))))
    return false;
  if (r.advertised_tools.size() > 128) return false;
  for (const auto& tool : r.advertised_tools)
    if (!identifier_text(tool, 64)) return false;
  // Each channel is held against the duration of the whole step.
  return std::all_of(r.channels.begin(), r.channels.end(),
                     [&](const Channel& c) { return accepted_channel(c, r.duration_ms); });
}

// ---- the line, members in the record's order

class Line {
 public:
  // Appends in the order of the calls, which a Json object would not keep, as it sorts its
  // members. The first member opens the brace and later ones put a comma before them.
  Line& member(std::string_view key, const Json& value) {
    text_ += first_ ? "{" : ",";
    first_ = false;
    text_ += Json(std::string(key)).dump();
    text_ += ':';
    text_ += value.dump();
    return *this;
  }
  // json_text goes in as it is and must be complete JSON already; this is how the output of one
  // Line is nested in another.
  Line& raw(std::string_view key, const std::string& json_text) {
    text_ += first_ ? "{" : ",";
    first_ = false;
    text_ += Json(std::string(key)).dump();
    text_ += ':';
    text_ += json_text;
    return *this;
  }
  // With no member added no brace was opened yet, so the whole object is written here.
  std::string done() { return text_ + (first_ ? "{}" : "}"); }

 private:
  std::string text_;
  bool first_ = true;
};

// A missing time is written as null, so a channel in the log has its four members every time.
Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::string channel_line(const Channel& c) {
  return Line()
      .member("packets", c.packets)
      .member("characters", c.characters)
      .member("firstMs", optional_json(c.first_ms))
      .member("lastMs", optional_json(c.last_ms))
      .done();
}

// Unlike the times of a channel, optional fields are left out here and not written as null.
std::string provider_error_line(const ProviderError& e) {
  Line line;
  line.member("source", e.source).member("messageHint", e.message_hint);
  if (e.status) line.member("status", *e.status);
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"code", &e.code}, {"type", &e.type}, {"traceId", &e.trace_id}, {"reason", &e.reason}, {"providerName", &e.provider_name}};
  for (const auto& [key, value] : texts)
    if (*value) line.member(key, **value);
  return line.done();
}

// The form the record came in leaves no trace: array and object give the same line. errorCode is
// written even when missing, as null, while dialect, providerError and attemptId appear only when
// set.
std::string record_line(const StepRecord& r) {
  Line line;
  line.member("version", r.version)
      .member("runId", r.run_id)
      .member("turnIndex", r.turn_index)
      .member("phase", r.phase)
      .member("format", r.format)
      .member("modelId", r.model_id)
      .member("promptTokens", r.prompt_tokens)
      .member("advertisedTools", Json(r.advertised_tools))
      .member("startedAt", r.started_at)
      .member("durationMs", r.duration_ms)
      .raw("channels", Line()
                           .raw("text", channel_line(r.channels[0]))
                           .raw("reasoning", channel_line(r.channels[1]))
                           .raw("tools", channel_line(r.channels[2]))
                           .done())
      .member("finishReason", r.finish_reason)
      .member("status", r.status)
      .member("errorCode", r.error_code ? Json(*r.error_code) : Json(nullptr));
  if (r.dialect) line.member("dialect", Json(*r.dialect));
  if (r.provider_error) line.raw("providerError", provider_error_line(*r.provider_error));
  if (r.attempt_id) line.member("attemptId", *r.attempt_id);
  return line.done();
}

// Call it with the log's mutex held. Testing the size, renaming and appending are separate steps,
// and two callers in between could rotate twice and lose the older file.
Status append_line(const fs::path& folder, const std::string& line) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(std::string(kUnavailable));
  fs::path log = folder / "agent-model-steps.log";
  // On the first append there is no file and this sets ec; that is no failure but simply leaves
  // nothing to rotate.
  auto size = fs::file_size(log, ec);
  if (!ec && size > kRotateAbove) {
    // Replaces an earlier .1 file, so one old log is kept beside the current one. If the rename
    // fails the record is not written, and the file does not keep growing.
    fs::rename(log, folder / "agent-model-steps.log.1", ec);
    if (ec) return fail(std::string(kUnavailable));
  }
  // After a rotation O_CREAT starts the new file. O_NOFOLLOW makes the open fail if the log's name
  // is a link.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string(kUnavailable));
  bool written = write_fully(fd, line + "\n") == 0;
  // Closed even when the write failed, and its result counts because an error in writing may show
  // only at this point.
  bool closed = ::close(fd) == 0;
  if (!written || !closed) return fail(std::string(kUnavailable));
  return {};
}

}  // namespace

// Kept as a callback, so the folder is looked up at each append and not when the log is built.
ModelStepLog::ModelStepLog() : folder([]() -> Result<fs::path> { return shell::app_logs_dir(); }) {}

// The caller is checked before the record is looked at. Reading, checking and building the line
// need no shared state, so the mutex is taken only for the file.
Result<Json> append_model_step_record(ModelStepLog& log, const platform::Caller& caller, const Json& record) {
  VQ_TRY_STATUS(agent_command_access::require_main_local_webview(caller));
  auto folder = log.folder ? log.folder() : fail("no log folder");
  if (!folder || folder->empty()) return fail(std::string(kUnavailable));
  std::string sent;
  // Serves to measure the record and to find text that is not UTF-8, on which strict mode throws.
  // record_line encodes the same texts outside a try block and relies on this.
  try {
    sent = record.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return fail(std::string(kInvalid));
  }
  if (sent.size() > kMaxRecordText) return fail(std::string(kInvalid));
  // Reads the record itself and not the text in `sent`, which is not used beyond its size.
  auto parsed = read_step_record(record);
  if (!parsed || !accepted(*parsed)) return fail(std::string(kInvalid));
  std::string line = record_line(*parsed);
  {
    std::lock_guard lk(log.mu);
    VQ_TRY_STATUS(append_line(*folder, line));
  }
  // Returned only after the line was written and the file closed without an error.
  return Json{{"recorded", true}};
}

}  // namespace velquin::agent_kernel
