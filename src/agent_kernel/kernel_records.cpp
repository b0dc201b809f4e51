/*
 * Decides whether JSON values and records have the shape the kernel accepts, answering only true
 * or false and changing nothing. Text helpers work on raw UTF-8 bytes, identifier checks build on
 * them, and the record validators combine both; a history batch hands its records to the cost
 * report check, which hands each usage object to the usage check. The validators prove a key is
 * present before they index it, because indexing a const object by a missing key is undefined. No
 * state is kept between calls.
 */
#include <algorithm>
#include <cmath>

#include "agent_kernel/agent_kernel.h"
#include "agent_kernel/json_terms.h"

namespace velquin::agent_kernel {

namespace terms {

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(s, i, cp);
    // A length of 0 would leave i where it is and loop for ever, so such text is reported as
    // having a control character.
    if (n == 0) return true;
    if (is_control(cp)) return true;
    i += n;
  }
  return false;
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char b : s) {
    // Counts lead bytes only: continuation bytes 0x80 to 0xBF add nothing, and a four-byte
    // sequence is a surrogate pair. "a", U+00E9 and U+1F600 together are 7 bytes but 1 + 1 + 2 = 4
    // units. The input is not checked for being well formed.
    if (b < 0x80 || (b >= 0xC0 && b <= 0xEF)) units += 1;
    else if (b >= 0xF0) units += 2;
  }
  return units;
}

// Empty text passes, so callers that need a word test for emptiness themselves.
bool ascii_word(std::string_view s, std::string_view extra) {
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace terms

using namespace terms;

namespace {

const std::string* text_of(const Json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

// The key has to be there, but its value may be null; an absent key fails.
bool null_or_safe_integer(const Json* v) { return v && (v->is_null() || is_safe_integer(*v)); }
bool null_or_integer_in(const Json* v, std::uint64_t lo, std::uint64_t hi) {
  return v && (v->is_null() || integer_in(*v, lo, hi));
}

// Null is accepted as an identifier that is not known. The limit of 256 is in bytes, which equals
// characters here since only ASCII passes.
bool is_generation_like(const Json& v) {
  if (v.is_null()) return true;
  auto* s = text_of(v);
  return s && !s->empty() && s->size() <= 256 && ascii_word(*s, "._:/-");
}

bool one_of(const Json* v, std::initializer_list<std::string_view> words) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto w : words)
    if (s == w) return true;
  return false;
}

}  // namespace

// Not limited to ASCII, so 256 bytes may be far fewer characters. The blank test also refuses
// empty text.
bool is_kernel_identifier(const Json* value) {
  if (!value) return false;
  auto* s = text_of(*value);
  return s && s->size() <= 256 && !is_blank(*s) && !has_control(*s);
}

// Stricter than the provider form: null and '/' are both refused.
bool is_attempt_identifier(const Json& value) {
  auto* s = text_of(value);
  return s && !s->empty() && s->size() <= 256 && ascii_word(*s, "._:-");
}

bool is_provider_identifier(const Json& value) { return is_generation_like(value); }

// Unlike a kernel identifier, a revision made only of spaces passes.
bool is_model_revision(const Json& value) {
  auto* s = text_of(value);
  return s && !s->empty() && s->size() <= 256 && !has_control(*s);
}

bool is_history_kind(const Json& value) { return one_of(&value, {"turns", "evidence"}); }

bool is_background_executor(const Json& value) { return is_string_of(&value, "background-v1"); }

bool is_context_estimate_scale(const Json& value) {
  if (!value.is_number()) return false;
  double d = value.get<double>();
  return std::isfinite(d) && d >= 1.0 && d <= 16.0;
}

// The limit is in UTF-16 units, not bytes. Of the control characters only NUL is refused, so line
// breaks and tabs pass; with allow_blank, empty text passes too.
bool is_bounded_kernel_text(const Json& value, std::size_t limit, bool allow_blank) {
  auto* s = text_of(value);
  if (!s) return false;
  if (!allow_blank && is_blank(*s)) return false;
  if (utf16_units(*s) > limit) return false;
  return s->find('\0') == std::string::npos;
}

// Finds extra keys only; a listed key that is missing goes unnoticed, so callers test presence on
// their own.
bool has_unlisted_key(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, _] : object.items()) {
    bool listed = false;
    for (auto a : allowed)
      if (key == a) listed = true;
    if (!listed) return true;
  }
  return false;
}

bool validate_usage_record(const Json& value) {
  if (!value.is_object()) return false;
  bool cost = has(value, "costRub");
  // The five token keys are each required below, so this count is what shuts out strangers: those
  // five plus an unknown key make 6 where 5 is expected.
  if (value.size() != (cost ? 6u : 5u)) return false;
  for (auto key : {"inputTokens", "outputTokens", "cachedInputTokens", "cacheWriteTokens", "reasoningTokens"})
    if (!null_or_safe_integer(member(value, key))) return false;
  if (cost) {
    const Json& c = value["costRub"];
    if (!c.is_number()) return false;
    double d = c.get<double>();
    // Zero and fractions are valid costs. A null cost has already failed as not a number, so an
    // unknown cost is left out instead.
    if (!std::isfinite(d) || d < 0.0 || d > static_cast<double>(kMaxSafeInteger)) return false;
  }
  return true;
}

bool validate_model_request_report(const Json& report) {
  if (!report.is_object()) return false;
  const Json* version = member(report, "version");
  bool v2 = version && integer(*version) == 2u;
  // Version 2 adds providerGenerationId, hence 8 keys. A version 1 report carrying that key has 8
  // where 7 is expected and fails here.
  if (report.size() != (v2 ? 8u : 7u)) return false;
  for (auto key : {"version", "status", "durationMs", "errorClass", "errorCode", "providerRequestId", "usage"})
    if (!has(report, key)) return false;
  // The loop above has shown that version exists, so the pointer can be followed. Version 3 gets
  // this far with 7 keys and is refused.
  if (!integer_in(*version, 1, 2)) return false;
  if (!is_provider_identifier(report["providerRequestId"])) return false;
  if (v2) {
    const Json* generation = member(report, "providerGenerationId");
    if (!generation || !is_provider_identifier(*generation)) return false;
  }
  return validate_usage_record(report["usage"]);
}

bool validate_model_step_report(const Json& report) {
  // The key check must come first, since the version is then indexed directly.
  return exactly_keys(report, {"version", "phase", "status", "durationMs", "channels", "inputTokens", "outputTokens"}) &&
         integer(report["version"]) == 1u;
}

bool validate_execution_budget(const Json& value) {
  if (!value.is_object()) return false;
  if (has_unlisted_key(value, {"version", "profile", "modelRequests", "httpAttempts", "activeMs", "totalTokens", "spendRub"}))
    return false;
  // The spend limit may be absent or null in either version; a given one must be above 0, so 0
  // does not pass.
  if (const Json* spend = member(value, "spendRub"); spend && !spend->is_null()) {
    if (!spend->is_number()) return false;
    double d = spend->get<double>();
    if (!std::isfinite(d) || !(d > 0.0) || d > 1e9) return false;
  }
  const Json* version = member(value, "version");
  if (!version || !integer_in(*version, 1, 2)) return false;
  // A version 1 budget carrying profile or totalTokens is not taken as v1: it enters the branch
  // below and fails the version test there.
  bool v1 = integer(*version) == 1u && !has(value, "profile") && !has(value, "totalTokens");
  if (!v1) {
    if (integer(*version) != 2u) return false;
    if (!one_of(member(value, "profile"), {"long-v1", "long-v2", "normal-v1", "normal-v2", "custom-v1"})) return false;
    // In version 2 this refuses null, absent and 0 for all four limits; the upper bounds are
    // applied afterwards.
    for (auto key : {"modelRequests", "httpAttempts", "activeMs", "totalTokens"})
      if (!integer_in(member(value, key), 1, UINT64_MAX)) return false;
    if (!integer_in(member(value, "totalTokens"), 1, 1000000000)) return false;
  }
  // Only a version 1 budget can still lack this key or hold null here.
  if (const Json* http = member(value, "httpAttempts"); http && !null_or_integer_in(http, 1, 1000000)) return false;
  // Both keys are required in either version, though version 1 may set them to null. The top of
  // activeMs, 2592000000 ms, is 30 days.
  return null_or_integer_in(member(value, "modelRequests"), 1, 1000000) &&
         null_or_integer_in(member(value, "activeMs"), 1, 2592000000ULL);
}

bool validate_planning_settings(const Json& config, const Json& planning) {
  if (!exactly_keys(planning, {"version", "approval"})) return false;
  if (integer(planning["version"]) != 1u) return false;
  if (!one_of(member(planning, "approval"), {"none", "before_changes"})) return false;
  // Planning settings are valid only beside a task object in the same config.
  const Json* task = member(config, "task");
  return task && task->is_object();
}

bool validate_research_settings(const Json& config, const Json& research) {
  if (!exactly_keys(research, {"version"}) || integer(research["version"]) != 1u) return false;
  // Research settings are tied to the profile: any id other than "research" makes them invalid.
  const Json* profile = member(config, "profile");
  return profile && profile->is_object() && is_string_of(member(*profile, "id"), "research");
}

// An empty array is valid; one bad record refuses the whole list.
bool validate_usage_cost_report(const Json& records) {
  if (!records.is_array()) return false;
  for (const Json& r : records) {
    if (!exactly_keys(r, {"generationId", "requestId", "currency", "usage"})) return false;
    if (!is_generation_like(r["generationId"]) || !is_generation_like(r["requestId"])) return false;
    const Json& currency = r["currency"];
    if (!currency.is_null()) {
      auto* c = text_of(currency);
      // Checks the form alone, so any three capital ASCII letters pass.
      if (!c || c->size() != 3 || !std::all_of(c->begin(), c->end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
        return false;
    }
    if (!validate_usage_record(r["usage"])) return false;
    // A rouble cost needs the currency to say RUB; null currency with costRub fails, while RUB
    // without costRub passes.
    if (has(r["usage"], "costRub") && !is_string_of(&currency, "RUB")) return false;
  }
  return true;
}

bool validate_history_batch(const Json& value) {
  if (!exactly_keys(value, {"version", "profile", "source", "status", "readOperations", "records"})) return false;
  if (integer(value["version"]) != 1u) return false;
  auto* profile = text_of(value["profile"]);
  // Counted in bytes; empty text is allowed.
  if (!profile || profile->size() > 8192) return false;
  if (!one_of(member(value, "source"), {"mcp", "manual"})) return false;
  if (!one_of(member(value, "status"), {"failed", "partial", "complete", "cancelled"})) return false;
  if (!integer_in(value["readOperations"], 0, 36)) return false;
  const Json& records = value["records"];
  // The count is tested before the records are walked, so a list over 128 is refused without
  // reading its entries.
  return records.is_array() && records.size() <= 128 && validate_usage_cost_report(records);
}

}  // namespace velquin::agent_kernel
