/*
 * Checks JSON command arguments against tables of named fields and rebuilds them as JSON objects
 * that hold only known keys. read_record takes a record by name (object) or by position (array);
 * both ways pass through read_field, which calls back into read_record for nested records and
 * lists. The first mismatch ends the reading with an error text, and found_words supplies the part
 * that says what was met. The field_ getters then pick values out of the result; for them a
 * missing key is normal, because optional fields that were null or left out leave no key behind.
 */
#include <charconv>
#include <cmath>

#include "lib/commands/commands.h"
#include "lib/commands/reading.h"

namespace velquin::commands {

namespace {

// Rust-style plain decimal of the shortest digits that read back as `x`, with ".0" for integers.
std::string float_words(double x) {
  // Must come first: to_chars writes these values without an 'e', and the exponent parsing below
  // would have nothing to read.
  if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision to_chars yields the shortest digits that round-trip, such as 1.25e+01 for
  // 12.5. It writes no terminating zero, so the string has to be cut at `end`.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, end);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // stoi accepts the sign and the leading zeros, so "+01" reads as 1 and "-04" as -4.
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  // The number is below 1: 0.00015 arrives as 1.5e-04, which gives digits "15" and point -3, so
  // three zeros go between "0." and the digits.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The digits end at or before the decimal point: 1500 arrives as 1.5e+03, digits "15" and
    // point 4, so two zeros pad it to "1500" before ".0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, which splits into "12"
    // and "5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // The sign was set aside as text, so negative zero keeps it and reads "-0.0".
  return neg ? "-" + out : out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string struct_text(const RecordSpec& spec) { return fmt::format("struct {}", spec.name); }

using reading::invalid_type;
using reading::read_text_map;

// Reads one field's value; nullopt: the field is absent.
Result<std::optional<Json>> read_field(const FieldSpec& f, const Json& v) {
  // Optional and Defaulted fields treat null alike here; the two differ only in read_array_form,
  // when the array is too short.
  bool optional = f.presence != Presence::Required;
  switch (f.type) {
    case FieldType::Text:
      if (v.is_string()) return std::optional<Json>(v);
      if (v.is_null() && optional) return std::optional<Json>();
      return fail(invalid_type(v, "a string"));
    case FieldType::Flag:
      if (v.is_boolean()) return std::optional<Json>(v);
      if (v.is_null() && optional) return std::optional<Json>();
      return fail(invalid_type(v, "a boolean"));
    case FieldType::Json:
      // Null means absent here whatever the presence, so even a Required field of this type would
      // accept it and leave no key.
      if (v.is_null()) return std::optional<Json>();
      return std::optional<Json>(v);
    case FieldType::U32:
      if (v.is_null() && optional) return std::optional<Json>();
      // The bound makes the later narrowing in field_u32 lossless: 4294967295 passes and
      // 4294967296 fails.
      return std::optional<Json>(VQ_TRY(reading::read_unsigned(v, 0xFFFFFFFFull, "u32")));
    case FieldType::Record:
      if (v.is_null() && optional) return std::optional<Json>();
      if (!v.is_object() && !v.is_array()) return fail(invalid_type(v, struct_text(*f.nested)));
      return std::optional<Json>(VQ_TRY(read_record(*f.nested, v)));
    case FieldType::RecordList: {
      // Null is refused here even for a Defaulted list. Only leaving the list out yields the empty
      // one, through put_absent.
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      Json list = Json::array();
      // One bad item fails the whole list; nothing is skipped or kept in part.
      for (const auto& item : v) list.push_back(VQ_TRY(read_record(*f.nested, item)));
      return std::optional<Json>(std::move(list));
    }
    case FieldType::TextMap:
      if (v.is_null() && optional) return std::optional<Json>();
      return std::optional<Json>(VQ_TRY(read_text_map(v)));
  }
  return fail("unknown field type");
}

// A list that was left out still gets its key, with an empty array, so code that walks it needs no
// check. Every other type stays without a key, which the getters report as nullopt.
void put_absent(const FieldSpec& f, Json& out) {
  if (f.type == FieldType::RecordList) out[std::string(f.key)] = Json::array();
}

// Works in two passes: the first follows the keys that were given, the second settles the fields
// nobody named. A key that matches no field is dropped silently, so extra keys are no error here,
// unlike extra elements in the array form.
Result<Json> read_object_form(const RecordSpec& spec, const Json& value) {
  Json out = Json::object();
  std::vector<bool> met(spec.fields.size(), false);
  // nlohmann keeps object keys sorted by byte order, each once.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& f = spec.fields[i];
      if (f.key != it.key()) continue;
      if (met[i]) return fail(fmt::format("duplicate field `{}`", f.key));
      // Marks that the key was there, not that it had a value. An optional field given as null is
      // therefore met, and the second pass neither reports it missing nor fills it in.
      met[i] = true;
      auto field = VQ_TRY(read_field(f, it.value()));
      if (field) out[std::string(f.key)] = std::move(*field);
      break;
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec& f = spec.fields[i];
    if (met[i]) continue;
    // A missing list is never an error in this form, even when marked Required; it becomes an
    // empty array below.
    if (f.presence == Presence::Required && f.type != FieldType::RecordList)
      return fail(fmt::format("missing field `{}`", f.key));
    put_absent(f, out);
  }
  return out;
}

// Element i belongs to field i, so the order of rows in a field table is part of the input format.
// Only Defaulted fields may be cut off the end: for SecretPayload ["k","v"] passes because
// "account" is Defaulted, while ["k"] fails at index 1 although "value" is Optional.
Result<Json> read_array_form(const RecordSpec& spec, const Json& value) {
  Json out = Json::object();
  std::size_t n = value.size();
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec& f = spec.fields[i];
    if (i < n) {
      auto field = VQ_TRY(read_field(f, value[i]));
      if (field) out[std::string(f.key)] = std::move(*field);
      else put_absent(f, out);
      continue;
    }
    if (f.presence == Presence::Defaulted) {
      put_absent(f, out);
      continue;
    }
    // The number reported is the index of the first field that lacks an element and may not be
    // left out.
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, spec.name, spec.fields.size()));
  }
  // Checked after the fields are read, so a wrong type among the known positions is reported
  // before the surplus.
  if (n > spec.fields.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  return out;
}

}  // namespace

namespace reading {

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_words(v), expected);
}

Result<Json> read_unsigned(const Json& v, std::uint64_t max, std::string_view width) {
  // A non-negative number can still be stored as signed, for instance when it was built from a C++
  // int. It is rebuilt as unsigned and read again once, because field_u32 only recognises the
  // unsigned kind.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
    return read_unsigned(Json(v.get<std::uint64_t>()), max, width);
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return fail(fmt::format("invalid value: {}, expected {}", found_words(v), width));
    return v;
  }
  // Only negative integers get this far, since the others were handled above. They count as a
  // wrong value, not a wrong type.
  if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected {}", found_words(v), width));
  // Floats end here even when whole: 3.0 gives "invalid type: floating point `3.0`, expected u32".
  return fail(invalid_type(v, width));
}

Result<Json> read_text_map(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  // Stops at the first value that is not a string and names that value's type, but not its key. An
  // empty object passes.
  for (const auto& [k, item] : v.items())
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
  return v;
}

}  // namespace reading

// Scalars are shown with their value, containers only by kind, so an error text does not grow with
// the size of a nested array or object.
std::string found_words(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_words(v.get<double>()));
    case Json::value_t::string: return "string " + quoted(v.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// Both forms produce the same keyed object, so callers need not know which one was sent. Null and
// scalars fail here; a null that stands for an absent nested record is caught earlier, in
// read_field.
Result<Json> read_record(const RecordSpec& spec, const Json& value) {
  if (value.is_object()) return read_object_form(spec, value);
  if (value.is_array()) return read_array_form(spec, value);
  return fail(invalid_type(value, struct_text(spec)));
}

// A value of another type is treated like a missing key. find also gives end() when `r` is not an
// object, so such a value yields nullopt too.
std::optional<std::string> field_text(const Json& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> field_flag(const Json& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
// The one getter that does not look at the type; it returns a copy, so the result does not depend
// on `r` staying alive.
std::optional<Json> field_json(const Json& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  return *it;
}
std::optional<std::uint32_t> field_u32(const Json& r, std::string_view key) {
  auto it = r.find(key);
  // Signed storage counts as absent, which is why read_unsigned converts to unsigned. The cast
  // below keeps 32 bits and relies on the bound that read_field applied.
  if (it == r.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// ---------------------------------------------------------------------------------------------
// The records

namespace records {
namespace {
using enum FieldType;
using enum Presence;

// Rows are key, type and presence, and their order fixes the positions of the array form. Moving a
// row changes what existing arrays mean.
const FieldSpec kSecret[] = {{"key", Text, Optional}, {"value", Text, Optional}, {"account", Text, Defaulted}};
const FieldSpec kAuth[] = {{"provider", Text, Optional}, {"loginHint", Text, Optional}, {"email", Text, Optional},
                           {"code", Text, Optional},     {"mfaCode", Text, Optional}};
// The Json type lets "token" through in any shape, so whoever uses it has to check the type.
const FieldSpec kAuthProfile[] = {{"provider", Text, Optional}, {"token", Json, Optional}};
// With every row Required, a choice that lacks any one of these eight fields is refused as a
// whole.
const FieldSpec kLegal[] = {{"terms_accepted", Flag, Required},  {"terms_version", Text, Required},
                            {"terms_hash", Text, Required},      {"terms_pdf_hash", Text, Required},
                            {"profile_consent", Flag, Required}, {"consent_version", Text, Required},
                            {"consent_hash", Text, Required},    {"consent_pdf_hash", Text, Required}};
const FieldSpec kAccountApi[] = {
    {"token", Json, Optional}, {"method", Text, Optional}, {"path", Text, Optional}, {"body", Json, Optional}};
const FieldSpec kNotesApi[] = {{"provider", Text, Optional}, {"token", Json, Optional},
                               {"noteId", Text, Optional},   {"method", Text, Optional},
                               {"body", Json, Optional},     {"query", Text, Optional},
                               {"spaceSlug", Text, Optional}, {"tenantSlug", Text, Optional}};
const FieldSpec kDesignApi[] = {{"provider", Text, Optional}, {"token", Json, Optional}, {"fileId", Text, Optional},
                                {"action", Text, Optional},   {"method", Text, Optional}, {"query", Text, Optional},
                                {"body", Json, Optional},     {"trash", Flag, Optional},  {"resource", Text, Optional}};
const FieldSpec kDrawApi[] = {{"provider", Text, Optional}, {"token", Json, Optional}, {"method", Text, Optional},
                              {"path", Text, Optional},     {"query", Text, Optional}, {"body", Json, Optional}};
const FieldSpec kDesignEditor[] = {{"demo", Flag, Optional},
                                   {"fileId", Text, Optional},
                                   {"title", Text, Optional},
                                   {"user", Json, Optional},
                                   {"authToken", Text, Optional},
                                   {"localStorageOnly", Flag, Optional},
                                   {"designSyncEnabled", Flag, Optional},
                                   {"uploadOnReconnect", Flag, Optional},
                                   {"ai", Json, Optional}};
const FieldSpec kRuntime[] = {{"baseUrl", Text, Optional},           {"modelsDir", Text, Optional},
                              {"contextLength", U32, Optional},      {"idleTimeoutSeconds", U32, Optional},
                              {"exposeToNetwork", Flag, Optional},   {"channel", Text, Optional},
                              {"manifestBaseUrl", Text, Optional},   {"startAfterInstall", Flag, Optional},
                              {"localBuildDir", Text, Optional},     {"logLevel", Text, Optional},
                              {"memoryGuard", Text, Optional},       {"compute", Text, Optional}};
const FieldSpec kLocalMcp[] = {{"service", Text, Required}, {"token", Json, Optional}};
const FieldSpec kTrayModel[] = {{"id", Text, Required}, {"name", Text, Required}};
// All labels are Optional, so {} reads as an empty record, while the array form still needs all
// six elements, null where there is no text.
const FieldSpec kEditLabels[] = {{"undo", Text, Optional}, {"redo", Text, Optional},  {"cut", Text, Optional},
                                 {"copy", Text, Optional}, {"paste", Text, Optional}, {"select_all", Text, Optional}};
const FieldSpec kShortcuts[] = {{"voiceShortcut", Text, Optional}, {"quickAccessShortcut", Text, Optional}};
}  // namespace

const RecordSpec SecretPayload{"SecretPayload", kSecret};
const RecordSpec AuthPayload{"AuthPayload", kAuth};
const RecordSpec AuthProfilePayload{"AuthProfilePayload", kAuthProfile};
const RecordSpec RegistrationLegalChoice{"RegistrationLegalChoice", kLegal};
namespace {
// The last row points at the nested spec that read_field follows. "legal" itself may be null or
// missing, but once given it must satisfy every Required field of that spec.
const FieldSpec kRegister[] = {{"email", Text, Optional},
                               {"code", Text, Optional},
                               {"emailVerificationToken", Text, Optional},
                               {"name", Text, Optional},
                               {"username", Text, Optional},
                               {"password", Text, Optional},
                               {"legal", Record, Optional, &RegistrationLegalChoice}};
}  // namespace
const RecordSpec RegisterPayload{"RegisterPayload", kRegister};
const RecordSpec AccountApiPayload{"AccountApiPayload", kAccountApi};
const RecordSpec NotesApiPayload{"NotesApiPayload", kNotesApi};
const RecordSpec DesignApiPayload{"DesignApiPayload", kDesignApi};
const RecordSpec DrawApiPayload{"DrawApiPayload", kDrawApi};
const RecordSpec DesignEditorPayload{"DesignEditorPayload", kDesignEditor};
const RecordSpec RuntimeOptions{"RuntimeOptions", kRuntime};
const RecordSpec LocalMcpStartPayload{"LocalMcpStartPayload", kLocalMcp};
const RecordSpec TrayModel{"TrayModel", kTrayModel};
namespace {
// A missing "models" becomes an empty array, whereas "labels" must be present and must be an
// object of strings; null is refused for it.
const FieldSpec kTray[] = {{"running", Flag, Required},
                           {"loadedModel", Text, Optional},
                           {"models", RecordList, Defaulted, &TrayModel},
                           {"labels", TextMap, Required}};
}  // namespace
const RecordSpec TrayState{"TrayState", kTray};
const RecordSpec EditMenuLabels{"EditMenuLabels", kEditLabels};
const RecordSpec ShortcutsPayload{"ShortcutsPayload", kShortcuts};

}  // namespace records

}  // namespace velquin::commands
