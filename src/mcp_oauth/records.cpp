/*
 * Turns the JSON texts of a sign-in into structs and back: the two metadata documents of a server,
 * and the client and sign-in records. A reader first runs parse_record, which parses the text and
 * notes repeated keys, then has a FieldReader check the result against a constant field table, and
 * copies values out only once that check has passed. The writers give absent values as null, which
 * the readers take as absent again. The remaining functions derive record keys, random text, the
 * status payload and the record that follows from a token reply. Nothing here keeps state between
 * calls.
 */
#include "mcp_oauth/mcp_oauth.h"

namespace velquin::mcp_oauth {

namespace {

// A parsed record text, with the table keys that an object named twice. The parser alone keeps
// the last value of a repeated key silently.
struct Parsed {
  Json value;
  std::vector<std::string> repeated_top;     // keys repeated in the top-level object
  std::vector<std::string> repeated_nested;  // in an object one level down (a StoredAuth's client)
};

// Repeated keys are found by watching the parser's events with a stack of the containers still
// open. For {"issuer":"a","issuer":"b"} the value holds issuer "b" and repeated_top holds
// "issuer"; whether that is an error is left to FieldReader, which knows the record's fields.
Result<Parsed> parse_record(std::string_view text) {
  VQ_TRY_STATUS(check_json_depth(text));
  Parsed out;
  std::vector<std::vector<std::string>> open;  // keys met in each container being read, by depth
  std::string top_key;                          // the top-level key being read
  bool top_is_object = false;
  bool nested_watched = false;                  // the depth-2 object is a record's client
  auto opened = [&](bool object) {
    if (open.empty()) top_is_object = object;
    // With one container open, the object now starting lies one level down. Inside an object it is
    // watched only under the key client; the array form has no keys to go by, so there each object
    // at this level is watched.
    if (open.size() == 1 && object) nested_watched = !top_is_object || top_key == "client";
    // Arrays get an entry too, though they never hold keys, because open.size() serves as the
    // depth in the tests on keys.
    open.emplace_back();
  };
  auto watch = [&](int, Json::parse_event_t event, Json& value) {
    switch (event) {
      case Json::parse_event_t::object_start: opened(true); break;
      case Json::parse_event_t::array_start: opened(false); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        // A key event comes only inside an object, whose start has already pushed an entry, so the
        // stack is not empty here.
        auto& keys = open.back();
        const auto& key = value.get_ref<const std::string&>();
        if (open.size() == 1) top_key = key;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
          keys.push_back(key);
        } else if (open.size() == 1) {
          out.repeated_top.push_back(key);
        } else if (open.size() == 2 && nested_watched) {
          out.repeated_nested.push_back(key);
        }
        break;
      }
      default: break;
    }
    // True keeps the value just read; false would drop it from the parsed result.
    return true;
  };
  try {
    out.value = Json::parse(text, watch);
  } catch (const Json::parse_error& e) {
    // Text left over after a complete value, as in "{} x", gets a short wording of its own; other
    // syntax errors keep the parser's message.
    std::string what = e.what();
    if (what.find("expected end of input") != std::string::npos) return fail("trailing characters");
    return fail(what);
  }
  return out;
}

std::string type_words(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// The integer 5 where text belongs gives "invalid type: integer `5`, expected a string".
std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", type_words(v), expected));
}

enum class Kind { Text, TextList, U64, Registration };

// A required field must be present and not null; an optional one may be missing or null, which
// read the same.
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
};

// One record's fields, read from an object or an array in table order.
class FieldReader {
 public:
  // The reader keeps references to the value and the list of repeated keys, and present_ points
  // into the value, so both must outlive the reader.
  FieldReader(std::string_view name, std::span<const Field> fields, const Json& value,
              const std::vector<std::string>& repeated)
      : name_(name), fields_(fields), value_(value), repeated_(repeated) {}

  // Checks the shape; afterwards `get` hands out each present, non-null value by key.
  Status check() {
    if (value_.is_array()) return check_array();
    if (!value_.is_object()) return invalid_type(value_, fmt::format("struct {}", name_));
    // Only keys of the table are looked up, so a repeated unknown key passes. This loop comes
    // before the fields are taken, so a duplicate is reported ahead of a missing field or a wrong
    // type.
    for (const auto& f : fields_) {
      if (std::find(repeated_.begin(), repeated_.end(), f.key) != repeated_.end())
        return fail(fmt::format("duplicate field `{}`", f.key));
    }
    for (const auto& f : fields_) {
      auto it = value_.find(f.key);
      const Json* v = it == value_.end() ? nullptr : &*it;
      VQ_TRY_STATUS(take(f, v));
    }
    return {};
  }

  // Null means that the key was absent or an optional null. The answer counts only after check has
  // succeeded, since check fills present_.
  const Json* get(std::string_view key) const {
    auto it = present_.find(std::string(key));
    return it == present_.end() ? nullptr : it->second;
  }

 private:
  Status check_array() {
    // The shortest array allowed ends at the last required field; only optional ones after it may
    // be left off. In kStoredAuth accessToken is the eighth of ten fields, so lengths 8 to 10
    // pass, and an absent optional field before it must be written as null.
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required) required = i + 1;
    if (value_.size() > fields_.size() || value_.size() < required)
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), name_,
                              fields_.size()));
    for (std::size_t i = 0; i < fields_.size(); ++i)
      VQ_TRY_STATUS(take(fields_[i], i < value_.size() ? &value_[i] : nullptr));
    return {};
  }

  // Records a value that is there and of the right kind. A missing required key fails as a missing
  // field, while a required key holding null goes on to check_kind and fails as "invalid type:
  // null".
  Status take(const Field& f, const Json* v) {
    if (!v || (v->is_null() && !f.required)) {
      if (f.required && !v) return fail(fmt::format("missing field `{}`", f.key));
      return {};
    }
    VQ_TRY_STATUS(check_kind(f, *v));
    present_[std::string(f.key)] = v;
    return {};
  }

  static Status check_kind(const Field& f, const Json& v) {
    switch (f.kind) {
      case Kind::Text:
        if (!v.is_string()) return invalid_type(v, "a string");
        return {};
      case Kind::TextList:
        if (!v.is_array()) return invalid_type(v, "a sequence");
        for (const auto& e : v)
          if (!e.is_string()) return invalid_type(e, "a string");
        return {};
      case Kind::U64:
        // The parser types whole numbers from zero up as unsigned, so an integer that gets past
        // this line is negative: -5 is an invalid value. A float such as 3.0 is refused as a wrong
        // type even though it is whole.
        if (v.is_number_unsigned()) return {};
        if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v.dump()));
        return invalid_type(v, "u64");
      // Only the outer shape is checked here; the fields inside are checked by read_registration.
      case Kind::Registration:
        if (!v.is_object() && !v.is_array()) return invalid_type(v, "struct Registration");
        return {};
    }
    return {};
  }

  std::string_view name_;
  std::span<const Field> fields_;
  const Json& value_;
  const std::vector<std::string>& repeated_;
  std::map<std::string, const Json*> present_;
};

// Only for required fields after a successful check: the pointer is not tested, and check
// guarantees it just for those.
std::string text_of(const FieldReader& r, std::string_view key) { return r.get(key)->get<std::string>(); }

std::optional<std::string> opt_text_of(const FieldReader& r, std::string_view key) {
  const Json* v = r.get(key);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

std::optional<TextList> opt_list_of(const FieldReader& r, std::string_view key) {
  const Json* v = r.get(key);
  if (!v) return std::nullopt;
  return v->get<TextList>();
}

// In this and the following tables the order is part of the format: an array is read by position,
// and the first missing field in table order is the one reported. A new field in the middle would
// shift the array positions after it.
constexpr Field kProtectedResource[] = {
    {"resource", Kind::Text, false},
    {"authorization_servers", Kind::TextList, false},
    {"scopes_supported", Kind::TextList, false},
};

constexpr Field kAuthServer[] = {
    {"issuer", Kind::Text, false},
    {"authorization_endpoint", Kind::Text, true},
    {"token_endpoint", Kind::Text, true},
    {"registration_endpoint", Kind::Text, false},
    {"revocation_endpoint", Kind::Text, false},
    {"scopes_supported", Kind::TextList, false},
    {"code_challenge_methods_supported", Kind::TextList, false},
    {"token_endpoint_auth_methods_supported", Kind::TextList, false},
};

constexpr Field kRegistration[] = {
    {"clientId", Kind::Text, true},
    {"clientSecret", Kind::Text, false},
    {"authMethod", Kind::Text, true},
    {"redirectUri", Kind::Text, true},
};

// The keys must match those written by stored_auth_text, or a record that was written would not
// read back.
constexpr Field kStoredAuth[] = {
    {"serverUrl", Kind::Text, true},
    {"issuer", Kind::Text, true},
    {"resource", Kind::Text, true},
    {"scope", Kind::Text, false},
    {"tokenEndpoint", Kind::Text, true},
    {"revocationEndpoint", Kind::Text, false},
    {"client", Kind::Registration, true},
    {"accessToken", Kind::Text, true},
    {"refreshToken", Kind::Text, false},
    {"expiresAt", Kind::U64, false},
};

// Serves both a registration text of its own and the client inside a StoredAuth; the caller passes
// the repeated keys found at the matching level.
Result<Registration> read_registration(const Json& value, const std::vector<std::string>& repeated) {
  FieldReader r("Registration", kRegistration, value, repeated);
  VQ_TRY_STATUS(r.check());
  return Registration{text_of(r, "clientId"), opt_text_of(r, "clientSecret"), text_of(r, "authMethod"),
                      text_of(r, "redirectUri")};
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Writes members in the order given, which the sorted object type would not keep.
std::string ordered_object(const std::vector<std::pair<std::string_view, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The opening brace is already in the text, so a length above 1 means that a member has been
    // written. Each value is inserted as it stands and must be finished JSON: the members a with 1
    // and b with null give {"a":1,"b":null}.
    if (out.size() > 1) out += ',';
    out += Json(std::string(key)).dump();
    out += ':';
    out += value;
  }
  return out + "}";
}

std::string opt_text_json(const std::optional<std::string>& v) { return dump_json(opt_json(v)); }

}  // namespace

Result<ProtectedResource> visit_protected_resource_map(std::string_view text) {
  auto parsed = VQ_TRY(parse_record(text));
  FieldReader r("ProtectedResource", kProtectedResource, parsed.value, parsed.repeated_top);
  VQ_TRY_STATUS(r.check());
  return ProtectedResource{opt_text_of(r, "resource"), opt_list_of(r, "authorization_servers"),
                           opt_list_of(r, "scopes_supported")};
}

Result<AuthServer> visit_auth_server_map(std::string_view text) {
  auto parsed = VQ_TRY(parse_record(text));
  FieldReader r("AuthServer", kAuthServer, parsed.value, parsed.repeated_top);
  VQ_TRY_STATUS(r.check());
  return AuthServer{opt_text_of(r, "issuer"),
                    text_of(r, "authorization_endpoint"),
                    text_of(r, "token_endpoint"),
                    opt_text_of(r, "registration_endpoint"),
                    opt_text_of(r, "revocation_endpoint"),
                    opt_list_of(r, "scopes_supported"),
                    opt_list_of(r, "code_challenge_methods_supported"),
                    opt_list_of(r, "token_endpoint_auth_methods_supported")};
}

Result<Registration> visit_registration_map(std::string_view text) {
  auto parsed = VQ_TRY(parse_record(text));
  return read_registration(parsed.value, parsed.repeated_top);
}

Result<StoredAuth> visit_stored_auth_map(std::string_view text) {
  auto parsed = VQ_TRY(parse_record(text));
  FieldReader r("StoredAuth", kStoredAuth, parsed.value, parsed.repeated_top);
  VQ_TRY_STATUS(r.check());
  // The check above has made sure that client is present and an object or an array, so the pointer
  // holds. Its repeated keys come from the nested list, not the top one.
  auto client = VQ_TRY(read_registration(*r.get("client"), parsed.repeated_nested));
  std::optional<std::uint64_t> expires;
  if (const Json* e = r.get("expiresAt")) expires = e->get<std::uint64_t>();
  return StoredAuth{text_of(r, "serverUrl"),      text_of(r, "issuer"),        text_of(r, "resource"),
                    opt_text_of(r, "scope"),      text_of(r, "tokenEndpoint"), opt_text_of(r, "revocationEndpoint"),
                    std::move(client),            text_of(r, "accessToken"),   opt_text_of(r, "refreshToken"),
                    expires};
}

std::string registration_text(const Registration& r) {
  return ordered_object({{"clientId", dump_json(Json(r.clientId))},
                         {"clientSecret", opt_text_json(r.clientSecret)},
                         {"authMethod", dump_json(Json(r.authMethod))},
                         {"redirectUri", dump_json(Json(r.redirectUri))}});
}

// The client goes in as the nested object that registration_text returns, not as a quoted string,
// which is the shape visit_stored_auth_map expects.
std::string stored_auth_text(const StoredAuth& a) {
  return ordered_object({{"serverUrl", dump_json(Json(a.serverUrl))},
                         {"issuer", dump_json(Json(a.issuer))},
                         {"resource", dump_json(Json(a.resource))},
                         {"scope", opt_text_json(a.scope)},
                         {"tokenEndpoint", dump_json(Json(a.tokenEndpoint))},
                         {"revocationEndpoint", opt_text_json(a.revocationEndpoint)},
                         {"client", registration_text(a.client)},
                         {"accessToken", dump_json(Json(a.accessToken))},
                         {"refreshToken", opt_text_json(a.refreshToken)},
                         {"expiresAt", a.expiresAt ? std::to_string(*a.expiresAt) : "null"}});
}

Json mcp_oauth_status_payload(const std::optional<StoredAuth>& auth) {
  if (!auth) return Json{{"signedIn", false}};
  return Json{{"expiresAt", auth->expiresAt ? Json(*auth->expiresAt) : Json(nullptr)},
              {"issuer", auth->issuer},
              {"refreshable", auth->refreshToken.has_value()},
              {"scope", opt_json(auth->scope)},
              {"signedIn", true}};
}

// Works on its own copy, so the caller's record stays as it was until the result is assigned.
// Server, issuer, endpoints and client pass through unchanged.
StoredAuth apply_token_response(StoredAuth auth, const Json& reply, std::uint64_t now) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A reply without a text access_token would leave the token empty, so the caller must have made
  // sure that there is one.
  auth.accessToken = text("access_token").value_or("");
  // A reply may leave the refresh token out; the one held then stays, so that the next refresh is
  // still possible.
  if (auto refresh = text("refresh_token")) auth.refreshToken = std::move(refresh);
  // With now at 1000 and expires_in 3600 the token expires at 4600. A missing, negative,
  // fractional or text value clears the expiry, because the old one belonged to the token just
  // replaced.
  auto expires_in = reply.find("expires_in");
  // a whole number of seconds, however the JSON reader typed it; a negative one counts as none
  if (expires_in != reply.end() && expires_in->is_number_integer() &&
      (expires_in->is_number_unsigned() || expires_in->get<std::int64_t>() >= 0))
    auth.expiresAt = now + expires_in->get<std::uint64_t>();
  else
    auth.expiresAt.reset();
  if (auto scope = text("scope")) auth.scope = std::move(scope);
  return auth;
}

// The hash gives keys of fixed length whatever the text, 39 characters for kTokenPrefix. Changing
// the prefix, the hash or the cut would leave records already stored under keys that are no longer
// looked up.
std::string mcp_oauth_record_key(std::string_view prefix, std::string_view text) {
  return fmt::format("{}.{}", prefix, sha256_hex(text).substr(0, 24));
}

// Storing, reusing and forgetting a client all come through here, so an issuer written with or
// without the final slash leads to one record.
std::string mcp_oauth_client_key(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return mcp_oauth_record_key(kClientPrefix, issuer);
}

// Unpadded base64url spends 4 characters on 3 bytes, so 24 bytes give 32 characters and 32 bytes
// give 43.
Result<std::string> mcp_oauth_random_text(std::size_t bytes) {
  auto random = VQ_TRY(random_bytes(bytes));
  return base64url_encode(random);
}

}  // namespace velquin::mcp_oauth
