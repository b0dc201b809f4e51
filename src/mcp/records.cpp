/*
 * Reads bindings and request contexts from JSON, and writes bindings and command errors back to
 * it. A Shape describes a record as data; read_shape walks the value, checks names and counts, and
 * hands each field's index and value to a lambda that stores it. The index is the only link
 * between the two, so the order of names in a Shape must match the indices its lambda tests.
 * Reading stops at the first error, and the half-filled record is dropped.
 */
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

using commands::found_words;

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_words(v), expected);
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null gives an empty optional, not an error. A negative integer is an invalid value, while a
// fraction such as 1.5 or a string is an invalid type.
Result<std::optional<std::uint64_t>> read_u64(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return fail(fmt::format("invalid value: {}, expected u64", found_words(v)));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  return fail(invalid_type(v, "u64"));
}

// One record's shape: its name, field names in declaration order and how a field is read.
struct Shape {
  std::string_view name;
  std::vector<std::string_view> fields;
  std::string_view expected_names;
  std::size_t optional_from;  // fields at or after this index may be missing in object form
};

using FieldReader = std::function<Status(std::size_t index, const Json& value)>;

// Takes a record either as an object, by name, or as an array, by position. optional_from counts
// only for objects: an array needs exactly one element per field, so a request context of five
// elements fails with "invalid length 5, expected struct McpRequestContext with 6 elements".
Status read_shape(const Shape& shape, const Json& value, const FieldReader& read_field) {
  if (value.is_object()) {
    std::vector<bool> met(shape.fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto pos = std::find(shape.fields.begin(), shape.fields.end(), it.key());
      if (pos == shape.fields.end())
        return fail(fmt::format("unknown field `{}`, expected {}", it.key(), shape.expected_names));
      // The index follows the Shape's order, not the object's key order, so the callback sees the
      // same numbers in both forms.
      auto index = static_cast<std::size_t>(pos - shape.fields.begin());
      met[index] = true;
      VQ_TRY_STATUS(read_field(index, it.value()));
    }
    // Runs after the whole object is read, so an unknown name or a bad value is reported ahead of
    // a missing field.
    for (std::size_t i = 0; i < shape.optional_from; ++i)
      if (!met[i]) return fail(fmt::format("missing field `{}`", shape.fields[i]));
    return {};
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= n)
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, shape.name,
                                shape.fields.size()));
      VQ_TRY_STATUS(read_field(i, value[i]));
    }
    if (n > shape.fields.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    return {};
  }
  return fail(invalid_type(value, fmt::format("struct {}", shape.name)));
}

const Shape kBindingShape{"McpBinding", {"generation", "configDigest"}, "`generation` or `configDigest`", 2};
const Shape kScopeShape{"McpScope", {"accountId", "workspaceId"}, "`accountId` or `workspaceId`", 2};
// With six fields and optional_from at 5, only timeoutMs may be left out of an object.
const Shape kContextShape{"McpRequestContext",
                          {"scope", "chatId", "runId", "operationId", "connectionBinding", "timeoutMs"},
                          "one of `scope`, `chatId`, `runId`, `operationId`, `connectionBinding`, `timeoutMs`",
                          5};

Result<McpScope> read_mcp_scope(const Json& value) {
  McpScope scope;
  VQ_TRY_STATUS(read_shape(kScopeShape, value, [&](std::size_t i, const Json& v) -> Status {
    (i == 0 ? scope.accountId : scope.workspaceId) = VQ_TRY(read_text(v));
    return {};
  }));
  return scope;
}

}  // namespace

Result<McpBinding> read_mcp_binding(const Json& value) {
  McpBinding binding;
  VQ_TRY_STATUS(read_shape(kBindingShape, value, [&](std::size_t i, const Json& v) -> Status {
    (i == 0 ? binding.generation : binding.configDigest) = VQ_TRY(read_text(v));
    return {};
  }));
  return binding;
}

Result<McpRequestContext> read_mcp_request_context(const Json& value) {
  McpRequestContext context;
  VQ_TRY_STATUS(read_shape(kContextShape, value, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: context.scope = VQ_TRY(read_mcp_scope(v)); break;
      case 1: context.chatId = VQ_TRY(read_text(v)); break;
      case 2: context.runId = VQ_TRY(read_text(v)); break;
      case 3: context.operationId = VQ_TRY(read_text(v)); break;
      case 4: context.connectionBinding = VQ_TRY(read_mcp_binding(v)); break;
      // Only index 5 gets here, as read_shape passes no index beyond the field list.
      default: context.timeoutMs = VQ_TRY(read_u64(v)); break;
    }
    return {};
  }));
  return context;
}

Json serialize_mcp_binding(const McpBinding& binding) {
  Json out = Json::object();
  out["generation"] = binding.generation;
  out["configDigest"] = binding.configDigest;
  return out;
}

// `sent` is stored inverted as noEffect: a request that was not sent had no effect. The name must
// be chosen before `code` is moved from; swapping those two lines would compare an emptied string.
McpCommandError mcp_failure_new(std::string code, std::string_view message, bool sent) {
  McpCommandError error;
  error.name = code == "mcp_cancelled" ? "AbortError" : "Error";
  error.code = std::move(code);
  error.message = utf8_prefix(message, 1024);
  error.noEffect = !sent;
  return error;
}

Json mcp_command_error_json(const McpCommandError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["name"] = error.name;
  out["noEffect"] = error.noEffect;
  return out;
}

}  // namespace velquin::mcp
