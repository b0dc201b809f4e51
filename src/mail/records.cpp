// The mail records and their JSON forms: the request and its draft as the front end sends them,
// the vault (clients, mailboxes, deliveries) as the secure store keeps it.
#include <set>

#include "lib/commands/commands.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// Gives type errors one wording; found_words describes the value that was met.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", commands::found_words(v), expected);
}

// ---- request and draft: fields by position, read by kind

enum class Kind { Text, OptText, Flag, OptDraft, TextList };

// One row of a field table. The row's index is its position in the array form and the number the
// setters switch on.
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
};

// The order is part of the format: set_request_field addresses members by these indexes, so a
// moved or inserted row needs its slots table and index tests changed too. clientSecret is marked
// required but is OptText, so the object form may leave it out while the array form must reach
// position 4.
constexpr Field kRequestFields[] = {
    {"account", Kind::Text, true},      {"action", Kind::Text, true},       {"provider", Kind::Text, false},
    {"clientId", Kind::Text, false},    {"clientSecret", Kind::OptText, true}, {"mailboxId", Kind::Text, false},
    {"messageId", Kind::Text, false},   {"query", Kind::Text, false},       {"since", Kind::Text, false},
    {"before", Kind::Text, false},      {"filter", Kind::Text, false},      {"cursor", Kind::Text, false},
    {"accessToken", Kind::OptText, false}, {"allowSend", Kind::Flag, false}, {"allowManage", Kind::Flag, false},
    {"draft", Kind::OptDraft, false},   {"deliveryId", Kind::Text, false},  {"confirmed", Kind::Flag, false},
    {"attachmentId", Kind::Text, false}, {"cacheOnly", Kind::Flag, false},  {"refresh", Kind::Flag, false},
    {"imageUrl", Kind::Text, false},
};

// set_draft_field relies on these positions: 0 to 2 are the lists, 3 to 6 the texts.
constexpr Field kDraftFields[] = {
    {"to", Kind::TextList, true},     {"cc", Kind::TextList, false},   {"bcc", Kind::TextList, false},
    {"subject", Kind::Text, true},    {"body", Kind::Text, true},      {"inReplyTo", Kind::Text, false},
    {"threadId", Kind::Text, false},
};

// Stops at the first item that is not a string; an empty array gives an empty list.
Result<std::vector<std::string>> text_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Stores one value in the member that belongs to row i. The row's kind decides which types are
// accepted, and the setter is shared by the object and array forms.
Status set_request_field(Request& r, std::size_t i, const Json& v) {
  const Field& f = kRequestFields[i];
  switch (f.kind) {
    case Kind::Text: {
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      // Runs parallel to kRequestFields. The null slots stand at rows of other kinds, which never
      // reach this case; a Text row over a null slot would write through a null pointer.
      std::string* slots[] = {&r.account,  &r.action, &r.provider, &r.clientId, nullptr,     &r.mailboxId,
                              &r.messageId, &r.query, &r.since,    &r.before,   &r.filter,   &r.cursor,
                              nullptr,     nullptr,   nullptr,     nullptr,     &r.deliveryId, nullptr,
                              &r.attachmentId, nullptr, nullptr,   &r.imageUrl};
      *slots[i] = v.get<std::string>();
      return {};
    }
    case Kind::OptText: {
      // An explicit null is accepted and leaves the member as it was, the same as an absent field.
      if (v.is_null()) return {};
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      (i == 4 ? r.clientSecret : r.accessToken) = v.get<std::string>();
      return {};
    }
    case Kind::Flag: {
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      // Row 20, refresh, is the final else, so a new Flag row needs its own test or it would set
      // refresh.
      bool* slot = i == 13 ? &r.allowSend : i == 14 ? &r.allowManage : i == 17 ? &r.confirmed
                   : i == 19 ? &r.cacheOnly : &r.refresh;
      *slot = v.get<bool>();
      return {};
    }
    case Kind::OptDraft:
      if (v.is_null()) return {};
      // An error inside the draft becomes the error of the whole request.
      r.draft = VQ_TRY(read_draft(v));
      return {};
    // No request row has this kind; it is listed to keep the switch complete.
    case Kind::TextList: break;
  }
  return {};
}

// The last choice in each chain has no test of its own: row 2 is bcc and row 6 is threadId.
Status set_draft_field(Draft& d, std::size_t i, const Json& v) {
  if (kDraftFields[i].kind == Kind::TextList) {
    auto list = VQ_TRY(text_list(v));
    (i == 0 ? d.to : i == 1 ? d.cc : d.bcc) = std::move(list);
    return {};
  }
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  std::string* slot = i == 3 ? &d.subject : i == 4 ? &d.body : i == 5 ? &d.inReplyTo : &d.threadId;
  *slot = v.get<std::string>();
  return {};
}

// Object form: members in key order (the order the JSON value keeps), then the missing ones.
template <class Record, std::size_t N, class Set>
Result<Record> read_object(std::span<const Field, N> fields, const Json& v, bool refuse_unknown, Set set) {
  // Starts from a default record, so optional fields that are absent keep their defaults.
  Record r;
  // Marks the rows seen, for the check of missing fields after the loop.
  std::array<bool, N> met{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::size_t i = 0;
    while (i < N && fields[i].key != it.key()) ++i;
    if (i == N) {
      // Requests skip unknown keys, while drafts refuse them and list the allowed names.
      if (!refuse_unknown) continue;
      std::string keys;
      for (const auto& f : fields) keys += fmt::format("{}`{}`", keys.empty() ? "" : ", ", f.key);
      return fail(fmt::format("unknown field `{}`, expected one of {}", it.key(), keys));
    }
    met[i] = true;
    VQ_TRY_STATUS(set(r, i, it.value()));
  }
  // Runs after all members were read, so a wrong type is reported before a missing field. A
  // request without account fails with "missing field `account`"; one without clientSecret passes.
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !met[i] && fields[i].kind != Kind::OptText)
      return fail(fmt::format("missing field `{}`", fields[i].key));
  return r;
}

// Elements are matched to rows by position. A short array is fine as long as no required row lies
// beyond its end: a request of five elements passes and one of four fails at row 4, clientSecret.
template <class Record, std::size_t N, class Set>
Result<Record> read_array(std::span<const Field, N> fields, const Json& v, std::string_view name, Set set) {
  Record r;
  for (std::size_t i = 0; i < N; ++i) {
    if (i < v.size()) {
      VQ_TRY_STATUS(set(r, i, v[i]));
      continue;
    }
    if (fields[i].required) return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, N));
  }
  // Checked after the known positions, so a wrong type among them is reported before the excess
  // length.
  if (v.size() > N) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  return r;
}

// ---- the vault text

// Where a parsed document named a key twice in one object, by the object's path, and whether it
// nested too deep; the JSON value itself keeps the last of such keys.
struct TrackedDoc {
  Json value;
  // Holds the paths of the objects that repeat a key, not the keys themselves.
  std::set<std::string> repeated;
};

// Containers open at once must stay below this number: 127 levels pass, and the 128th sets
// too_deep.
constexpr std::size_t kVaultDepthLimit = 128;

// Parses with a callback that follows the open containers and builds a path for each. A member
// adds "/k" and its key, an array element "/" and its index, so the client of the second mailbox
// is "/kmailboxes/1/kclient". Reader builds the same paths by hand, and the two must agree.
Result<TrackedDoc> parse_tracked(std::string_view text) {
  // Runs before the parser sees the text.
  VQ_TRY_STATUS(check_json_depth(text));
  // One open container. key is the member being read in an object; index is the next element's
  // position in an array.
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  TrackedDoc doc;
  bool too_deep = false;
  // Has a side effect: for an array parent it moves the index on, so it must be called once for
  // each container and before that container is pushed.
  auto child_path = [&]() -> std::string {
    if (stack.empty()) return "";
    Frame& top = stack.back();
    if (top.object) return top.path + "/k" + top.key;
    return top.path + "/" + std::to_string(top.index++);
  };
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    using E = Json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        stack.push_back({ev == E::object_start, child_path(), {}, {}, 0});
        if (stack.size() >= kVaultDepthLimit) too_deep = true;
        break;
      case E::object_end:
      case E::array_end:
        stack.pop_back();
        break;
      // insert reports false for a key already met in this object, and the object's own path is
      // then recorded.
      case E::key: {
        Frame& top = stack.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second) doc.repeated.insert(top.path);
        break;
      }
      // Plain values in an array take up an index too. Without this step the object in [1,{}]
      // would get the path "/0" instead of "/1".
      case E::value:
        if (!stack.empty() && !stack.back().object) ++stack.back().index;
        break;
    }
    // True keeps each value; false would make the parser drop it.
    return true;
  };
  try {
    doc.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Reported only after parsing ended, so a syntax error takes precedence.
  if (too_deep) return fail("recursion limit exceeded");
  return doc;
}

// Turns the parsed document into records. It holds only a reference to the set of repeated paths,
// so the TrackedDoc must outlive it.
struct Reader {
  const std::set<std::string>& repeated;

  // Called first for each record, which may be an object or an array. Any repeated key in an
  // object is refused, even one the record does not know, because only the path was recorded.
  Status record_form(const Json& v, const std::string& path, std::string_view name) const {
    if (!v.is_object() && !v.is_array()) return fail(invalid_type(v, fmt::format("struct {}", name)));
    if (v.is_object() && repeated.contains(path)) return fail(fmt::format("duplicate field in struct {}", name));
    return {};
  }
  static Result<std::string> text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  // Accepts unsigned numbers and signed ones from 0 up; -1 and 1.0 are both refused.
  static Result<std::uint64_t> u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail(invalid_type(v, "u64"));
  }
  static Result<bool> flag(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }

  // The value of field `i` of a record given as object (by `keys`) or array (by position); none
  // when absent. `min` fields are required.
  static Result<std::vector<const Json*>> fields(const Json& v, std::span<const std::string_view> keys, std::size_t min,
                                                 std::string_view name) {
    // The pointers lead into v, so v must stay alive and unchanged while they are used.
    std::vector<const Json*> out(keys.size(), nullptr);
    if (v.is_array()) {
      if (v.size() > keys.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      if (v.size() < min) return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, keys.size()));
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
      return out;
    }
    // Only the listed names are looked up, so unknown members are ignored.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (auto it = v.find(keys[i]); it != v.end()) out[i] = &*it;
    // Callers dereference the first min pointers without a test, and rely on this loop or on the
    // length check above.
    for (std::size_t i = 0; i < min; ++i)
      if (!out[i]) return fail(fmt::format("missing field `{}`", keys[i]));
    return out;
  }

  Result<ClientConfig> client(const Json& v, const std::string& path) const {
    VQ_TRY_STATUS(record_form(v, path, "ClientConfig"));
    static constexpr std::string_view keys[] = {"clientId", "clientSecret"};
    auto f = VQ_TRY(fields(v, keys, 1, "ClientConfig"));
    ClientConfig c;
    c.clientId = VQ_TRY(text(*f[0]));
    // Absent leaves the secret at its default, but a null is an error because text takes only
    // strings.
    if (f[1]) c.clientSecret = VQ_TRY(text(*f[1]));
    return c;
  }

  Result<Mailbox> mailbox(const Json& v, const std::string& path) const {
    VQ_TRY_STATUS(record_form(v, path, "Mailbox"));
    static constexpr std::string_view keys[] = {"id", "provider", "email", "client", "accessToken", "refreshToken",
                                                "expiresAt", "grantId", "brokerAccountId", "canSend", "canManage"};
    // The first seven keys, up to expiresAt, are required; the other four keep their defaults when
    // absent. New keys belong at the end, or the positions of stored arrays would shift.
    auto f = VQ_TRY(fields(v, keys, 7, "Mailbox"));
    Mailbox m;
    m.id = VQ_TRY(text(*f[0]));
    m.provider = VQ_TRY(text(*f[1]));
    m.email = VQ_TRY(text(*f[2]));
    // client is the fourth key, so its path ends in "/3" when the mailbox is an array and in
    // "/kclient" when it is an object, as parse_tracked recorded it.
    m.client = VQ_TRY(client(*f[3], path + (v.is_array() ? "/3" : "/kclient")));
    m.accessToken = VQ_TRY(text(*f[4]));
    m.refreshToken = VQ_TRY(text(*f[5]));
    m.expiresAt = VQ_TRY(u64(*f[6]));
    if (f[7]) m.grantId = VQ_TRY(text(*f[7]));
    if (f[8]) m.brokerAccountId = VQ_TRY(u64(*f[8]));
    if (f[9]) m.canSend = VQ_TRY(flag(*f[9]));
    if (f[10]) m.canManage = VQ_TRY(flag(*f[10]));
    return m;
  }

  Result<Delivery> delivery(const Json& v, const std::string& path) const {
    VQ_TRY_STATUS(record_form(v, path, "Delivery"));
    static constexpr std::string_view keys[] = {"id",         "mailbox_id", "grant_id",   "expires_at", "state",
                                                "raw",        "recipients", "message_id", "thread_id",  "preview"};
    // The array form must also fill position 7, message_id, although that may be null; the object
    // form may leave it out.
    auto f = VQ_TRY(fields(v, keys, v.is_array() ? 8 : 7, "Delivery"));
    Delivery d;
    d.id = VQ_TRY(text(*f[0]));
    d.mailbox_id = VQ_TRY(text(*f[1]));
    d.grant_id = VQ_TRY(text(*f[2]));
    d.expires_at = VQ_TRY(u64(*f[3]));
    d.state = VQ_TRY(text(*f[4]));
    d.raw = VQ_TRY(text(*f[5]));
    d.recipients = VQ_TRY(text_list(*f[6]));
    // null means no value for message_id and for preview, but thread_id must be a string if it is
    // present.
    if (f[7] && !f[7]->is_null()) d.message_id = VQ_TRY(text(*f[7]));
    if (f[8]) d.thread_id = VQ_TRY(text(*f[8]));
    if (f[9] && !f[9]->is_null()) d.preview = *f[9];
    return d;
  }

  // Reads each element with the given member function and extends the path by its index. The first
  // bad element fails the whole list.
  template <class T, class Read>
  Result<std::vector<T>> list(const Json& v, const std::string& path, Read read) const {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(VQ_TRY((this->*read)(v[i], path + "/" + std::to_string(i))));
    return out;
  }

  Result<Vault> vault(const Json& v) const {
    VQ_TRY_STATUS(record_form(v, "", "Vault"));
    static constexpr std::string_view keys[] = {"clients", "mailboxes", "deliveries"};
    // clients and mailboxes are required; a vault without deliveries loads with an empty list.
    auto f = VQ_TRY(fields(v, keys, 2, "Vault"));
    // Path of a top-level part: "/1" or "/kmailboxes" for the mailboxes, by the form of the vault.
    auto at = [&](std::size_t i) { return v.is_array() ? "/" + std::to_string(i) : "/k" + std::string(keys[i]); };
    Vault out;
    // clients has no array form, even in a vault given as an array, since its keys are the
    // provider names.
    if (!f[0]->is_object()) return fail(invalid_type(*f[0], "a map"));
    for (auto it = f[0]->begin(); it != f[0]->end(); ++it)
      out.clients[it.key()] = VQ_TRY(client(it.value(), at(0) + "/k" + it.key()));
    out.mailboxes = VQ_TRY(list<Mailbox>(*f[1], at(1), &Reader::mailbox));
    if (f[2]) out.deliveries = VQ_TRY(list<Delivery>(*f[2], at(2), &Reader::delivery));
    return out;
  }
};

// Quotes and escapes a string as JSON, so that it can be placed into the templates below.
std::string js(std::string_view s) { return dump_json(Json(std::string(s))); }

// Doubled braces are fmt's escape for literal ones.
std::string client_text(const ClientConfig& c) {
  return fmt::format(R"({{"clientId":{},"clientSecret":{}}})", js(c.clientId), js(c.clientSecret));
}

// The names must match the keys in Reader::mailbox. Every field is written, defaults included, and
// the two flags come out as true or false.
std::string mailbox_text(const Mailbox& m) {
  return fmt::format(
      R"({{"id":{},"provider":{},"email":{},"client":{},"accessToken":{},"refreshToken":{},"expiresAt":{},"grantId":{},"brokerAccountId":{},"canSend":{},"canManage":{}}})",
      js(m.id), js(m.provider), js(m.email), client_text(m.client), js(m.accessToken), js(m.refreshToken), m.expiresAt,
      js(m.grantId), m.brokerAccountId, m.canSend, m.canManage);
}

// A missing message_id or preview is written as null, which Reader::delivery reads back as absent.
std::string delivery_text(const Delivery& d) {
  std::string recipients = "[";
  for (std::size_t i = 0; i < d.recipients.size(); ++i) recipients += (i ? "," : "") + js(d.recipients[i]);
  recipients += "]";
  return fmt::format(
      R"({{"id":{},"mailbox_id":{},"grant_id":{},"expires_at":{},"state":{},"raw":{},"recipients":{},"message_id":{},"thread_id":{},"preview":{}}})",
      js(d.id), js(d.mailbox_id), js(d.grant_id), d.expires_at, js(d.state), js(d.raw), recipients,
      d.message_id ? js(*d.message_id) : "null", js(d.thread_id), d.preview ? dump_json(*d.preview) : "null");
}

}  // namespace

Result<Draft> read_draft(const Json& v) {
  // The row count is part of the type, so a new draft row needs this 7 changed as well.
  std::span<const Field, 7> fields(kDraftFields);
  if (v.is_object()) return read_object<Draft>(fields, v, true, set_draft_field);
  if (v.is_array()) return read_array<Draft>(fields, v, "Draft", set_draft_field);
  return fail(invalid_type(v, "struct Draft"));
}

// Accepts an object or an array. Also used by unread_count to build its request for a single
// mailbox, so a change in the required fields affects that too.
Result<Request> read_mail_request(const Json& v) {
  std::span<const Field, 22> fields(kRequestFields);
  if (v.is_object()) return read_object<Request>(fields, v, false, set_request_field);
  if (v.is_array()) return read_array<Request>(fields, v, "Request", set_request_field);
  return fail(invalid_type(v, "struct Request"));
}

// doc stays alive for the whole call, as Reader refers to its set of repeated paths.
Result<Vault> deserialize_vault(std::string_view text) {
  auto doc = VQ_TRY(parse_tracked(text));
  return Reader{doc.repeated}.vault(doc.value);
}

// Written by hand in a fixed order of fields, always in the object form, which deserialize_vault
// reads back.
std::string serialize_vault(const Vault& vault) {
  std::string out = R"({"clients":{)";
  // The map has no index to test, so this flag keeps the comma away from the first entry.
  bool first = true;
  for (const auto& [name, client] : vault.clients) {
    out += (first ? "" : ",") + js(name) + ":" + client_text(client);
    first = false;
  }
  out += R"(},"mailboxes":[)";
  for (std::size_t i = 0; i < vault.mailboxes.size(); ++i) out += (i ? "," : "") + mailbox_text(vault.mailboxes[i]);
  out += R"(],"deliveries":[)";
  for (std::size_t i = 0; i < vault.deliveries.size(); ++i) out += (i ? "," : "") + delivery_text(vault.deliveries[i]);
  return out + "]}";
}

// Only deliveries in the state "prepared" change. They lose their raw letter, recipients and
// preview, but the entry with its ids stays in the vault. The caller has to save the vault.
void cancel_mailbox_deliveries(Vault& vault, std::string_view mailbox_id) {
  for (auto& d : vault.deliveries) {
    if (d.mailbox_id != mailbox_id || d.state != "prepared") continue;
    d.state = "cancelled";
    d.raw.clear();
    d.recipients.clear();
    d.preview.reset();
  }
}

}  // namespace velquin::mail
