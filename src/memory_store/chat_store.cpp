#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

std::optional<std::string> message_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return dump_json(*it);
}

Status delete_chat(sqlite::Database& db, std::string_view chat_id) {
  for (std::string_view sql : {"delete from memory_chunk where kind = 'chat' and source_id = ?1",
                               "delete from chat_message where chat_id = ?1", "delete from chat where chat_id = ?1"}) {
    auto st = VQ_TRY(db.cached(sql));
    VQ_TRY_STATUS(st.bind_all(chat_id));
    VQ_TRY_STATUS(st.run());
  }
  return {};
}

// The stored messages' hashes by position, read at once: a save mostly repeats what is stored,
// and one read is far cheaper than an upsert per message that changes nothing.
Result<std::vector<std::string>> stored_hashes(sqlite::Database& db, std::string_view chat_id) {
  auto st = VQ_TRY(db.cached("select position, hash from chat_message where chat_id = ?1"));
  VQ_TRY_STATUS(st.bind_all(chat_id));
  std::vector<std::string> hashes;
  while (VQ_TRY(st.step())) {
    std::int64_t position = st.int64(0);
    if (position < 0 || position > (std::int64_t{1} << 24)) continue;
    if (static_cast<std::size_t>(position) >= hashes.size()) hashes.resize(static_cast<std::size_t>(position) + 1);
    hashes[static_cast<std::size_t>(position)] = st.text(1);
  }
  return hashes;
}

// True when the row was inserted or changed.
Result<bool> upsert_message(sqlite::Database& db, std::string_view chat_id, std::int64_t position, const Json& message,
                            const std::string& body, const std::vector<std::string>& stored) {
  std::string hash = sha256_hex(body);
  if (static_cast<std::size_t>(position) < stored.size() && stored[static_cast<std::size_t>(position)] == hash)
    return false;
  auto st = VQ_TRY(db.cached(
      "insert into chat_message (chat_id, position, message_id, role, created_at, hash, body) "
      "values (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "on conflict (chat_id, position) do update set message_id = excluded.message_id, role = excluded.role, "
      "created_at = excluded.created_at, hash = excluded.hash, body = excluded.body "
      "where chat_message.hash <> excluded.hash"));
  VQ_TRY_STATUS(st.bind_all(chat_id, position));
  VQ_TRY_STATUS(st.bind(3, optional_text(message_id(message))));
  VQ_TRY_STATUS(st.bind(4, optional_text(message_role(message))));
  VQ_TRY_STATUS(st.bind(5, optional_value(message_timestamp(message))));
  VQ_TRY_STATUS(st.bind(6, std::string_view(hash)));
  VQ_TRY_STATUS(st.bind(7, std::string_view(body)));
  VQ_TRY_STATUS(st.run());
  return db.changes() != 0;
}

Status trim_chat(sqlite::Database& db, std::string_view chat_id, std::int64_t n) {
  for (std::string_view sql : {"delete from chat_message where chat_id = ?1 and position >= ?2",
                               "delete from memory_chunk where kind = 'chat' and source_id = ?1 and pos >= ?2"}) {
    auto st = VQ_TRY(db.cached(sql));
    VQ_TRY_STATUS(st.bind_all(chat_id, n));
    VQ_TRY_STATUS(st.run());
  }
  return {};
}

// The new revision is the time of the write, moved past the stored one when the clock has not
// (two writes in one millisecond, a clock set back), so that every write tells from the last.
Result<std::int64_t> upsert_chat_row(sqlite::Database& db, std::string_view chat_id, std::int64_t n,
                                     std::int64_t stored_revision) {
  auto st = VQ_TRY(db.cached(
      "insert into chat (chat_id, updated_at, message_count) values (?1, ?2, ?3) "
      "on conflict (chat_id) do update set updated_at = excluded.updated_at, message_count = excluded.message_count"));
  std::int64_t revision = std::max({std::int64_t{0}, unix_millis(), stored_revision + 1});
  VQ_TRY_STATUS(st.bind_all(chat_id, revision, n));
  VQ_TRY_STATUS(st.run());
  return revision;
}

// A value written out for its digest only: no text is escaped. Equal walks mean equal values,
// numbers of one kind included (120 and 120.0 differ), and so equal stored bodies.
void walk(std::string& out, const Json& v) {
  auto put = [&](const auto& x) { out.append(reinterpret_cast<const char*>(&x), sizeof x); };
  auto put_text = [&](const std::string& t) {
    put(t.size());
    out += t;
  };
  switch (v.type()) {
    case Json::value_t::null: out += 'n'; return;
    case Json::value_t::boolean: out += v.get<bool>() ? 't' : 'f'; return;
    case Json::value_t::number_integer: out += 'i'; put(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += 'u'; put(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += 'd'; put(v.get<double>()); return;
    case Json::value_t::string: out += 's'; put_text(v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      out += '[';
      put(v.size());
      for (const auto& e : v) walk(out, e);
      return;
    case Json::value_t::object:
      out += '{';
      put(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        put_text(it.key());
        walk(out, it.value());
      }
      return;
    default: out += 'x'; put_text(dump_json(v)); return;
  }
}

// The messages of one save: the page's list as a value, or as the texts of its items (a large
// bridge body), which are parsed only when one is written.
class Messages {
 public:
  explicit Messages(const Json& list) : list_(&list) {}
  explicit Messages(std::span<const std::string_view> items) : items_(items), parsed_(items.size()) {}

  std::size_t size() const { return list_ ? list_->size() : items_.size(); }

  // Equal digests mean equal stored bodies: the same text parses to the same value. A text's
  // digest is marked, so it never matches a value's.
  ChatSaves::Digest digest(std::size_t i) {
    if (list_) {
      scratch_.clear();
      walk(scratch_, (*list_)[i]);
      return {sha256_digest(scratch_), false};
    }
    return {sha256_digest(items_[i]), true};
  }

  Result<const Json*> value(std::size_t i) {
    if (list_) return &(*list_)[i];
    if (!parsed_[i]) {
      auto parsed = parse_json(items_[i]);
      if (!parsed) return fail("invalid JSON body: " + parsed.error().message);
      parsed_[i] = std::move(*parsed);
    }
    return &*parsed_[i];
  }

 private:
  const Json* list_ = nullptr;
  std::span<const std::string_view> items_;
  std::vector<std::optional<Json>> parsed_;
  std::string scratch_;
};

// One save's messages made ready: the stored body of each message that may have changed, and
// for every message the digest and body length the next save compares with.
struct Prepared {
  std::vector<std::optional<std::string>> bodies;  // none: unchanged since the remembered save
  ChatSaves::Saved saved;
};

Result<std::int64_t> write_messages(sqlite::Database& db, std::string_view chat_id, Messages& messages,
                                    const Prepared& prepared, bool remembered, std::int64_t stored_revision) {
  auto n = static_cast<std::int64_t>(messages.size());
  // What the remembered save wrote is what the file holds: only the others are looked at.
  std::vector<std::string> stored;
  if (!remembered) stored = VQ_TRY(stored_hashes(db, chat_id));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (!prepared.bodies[at]) continue;
    const Json& m = *VQ_TRY(messages.value(at));
    if (VQ_TRY(upsert_message(db, chat_id, i, m, *prepared.bodies[at], stored))) VQ_TRY_STATUS(index_chat_message(db, chat_id, i, m));
  }
  VQ_TRY_STATUS(trim_chat(db, chat_id, n));
  return upsert_chat_row(db, chat_id, n, stored_revision);
}

// The bodies of the messages that changed since the remembered save (all of them without one),
// or the limit the chat passes. The id is kept in every row and index piece, so a long one
// multiplies; the bounds keep one write (and the time it holds the file) small.
Result<Prepared> prepare(const ChatLimits& limits, std::string_view chat_id, Messages& messages,
                         const ChatSaves::Saved* remembered) {
  if (chat_id.size() > limits.max_chat_id) return fail(fmt::format("chat id is longer than {} bytes", limits.max_chat_id));
  if (messages.size() > limits.max_messages)
    return fail(fmt::format("a chat holds at most {} messages", limits.max_messages));
  Prepared p;
  p.bodies.reserve(messages.size());
  p.saved.digests.reserve(messages.size());
  p.saved.sizes.reserve(messages.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ChatSaves::Digest digest = messages.digest(i);
    bool same = remembered && i < remembered->digests.size() && remembered->digests[i] == digest;
    std::size_t size = same ? remembered->sizes[i] : 0;
    if (same) p.bodies.emplace_back();
    else size = p.bodies.emplace_back(dump_json(*VQ_TRY(messages.value(i))))->size();
    p.saved.digests.push_back(std::move(digest));
    p.saved.sizes.push_back(size);
    total += size;
    if (total > limits.max_bytes) return fail(fmt::format("a chat's messages hold at most {} bytes of JSON", limits.max_bytes));
  }
  return p;
}

Result<std::int64_t> write_onto(sqlite::Database& db, std::string_view chat_id, Messages& messages,
                                std::optional<std::int64_t> expected_revision, const ChatLimits& limits,
                                ChatSaves* saves, std::string_view file) {
  bool listed = messages.size() != 0;
  std::string key = fmt::format("{}\n{}", file, chat_id);
  // Taken out while the save runs: a save that fails leaves nothing remembered.
  std::optional<ChatSaves::Saved> remembered = saves ? saves->take(key) : std::nullopt;
  // Another connection (a second program on the same file) cannot write between the revision
  // read here and this write.
  auto tx = VQ_TRY(sqlite::Transaction::begin_immediate(db));
  std::int64_t stored = VQ_TRY(chat_revision(db, chat_id));
  if (expected_revision && *expected_revision != stored)
    return fail(fmt::format("{} the chat is at revision {}, not {} it was read at; nothing was written",
                            kChatConflict, stored, *expected_revision));
  // Another writer since the remembered save moved the revision on: then every message is looked at.
  if (remembered && (stored == 0 || remembered->revision != stored)) remembered.reset();
  auto prepared = VQ_TRY(prepare(limits, chat_id, messages, remembered ? &*remembered : nullptr));
  std::int64_t revision = 0;
  if (!listed) VQ_TRY_STATUS(delete_chat(db, chat_id));
  else revision = VQ_TRY(write_messages(db, chat_id, messages, prepared, remembered.has_value(), stored));
  VQ_TRY_STATUS(tx.commit());
  if (saves && listed) {
    prepared.saved.revision = revision;
    saves->put(key, std::move(prepared.saved));
  }
  return revision;
}

}  // namespace

Result<std::int64_t> chat_revision(sqlite::Database& db, std::string_view chat_id) {
  auto st = VQ_TRY(db.cached("select updated_at from chat where chat_id = ?1"));
  VQ_TRY_STATUS(st.bind_all(chat_id));
  if (!VQ_TRY(st.step())) return std::int64_t{0};
  return st.int64(0);
}

Result<std::int64_t> write_chat_onto(sqlite::Database& db, std::string_view chat_id, const Json& messages,
                                     std::optional<std::int64_t> expected_revision, const ChatLimits& limits,
                                     ChatSaves* saves, std::string_view file) {
  static const Json kNone = Json::array();
  Messages list(messages.is_array() ? messages : kNone);
  return write_onto(db, chat_id, list, expected_revision, limits, saves, file);
}

Result<std::int64_t> write_chat_items_onto(sqlite::Database& db, std::string_view chat_id,
                                           std::span<const std::string_view> items,
                                           std::optional<std::int64_t> expected_revision, const ChatLimits& limits,
                                           ChatSaves* saves, std::string_view file) {
  Messages texts(items);
  return write_onto(db, chat_id, texts, expected_revision, limits, saves, file);
}

Status write_chat(sqlite::Database& db, std::string_view chat_id, const Json& messages, const ChatLimits& limits) {
  VQ_TRY(write_chat_onto(db, chat_id, messages, std::nullopt, limits));
  return {};
}

ChatSaves::ChatSaves(std::size_t max_chats) : max_(max_chats) {}

std::optional<ChatSaves::Saved> ChatSaves::take(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it)
    if (it->first == key) {
      Saved saved = std::move(it->second);
      kept_.erase(it);
      return saved;
    }
  return std::nullopt;
}

void ChatSaves::put(const std::string& key, Saved saved) {
  std::lock_guard lk(mu_);
  std::erase_if(kept_, [&](const auto& e) { return e.first == key; });
  kept_.emplace_front(key, std::move(saved));
  while (kept_.size() > max_) kept_.pop_back();
}

ChatSaves& chat_saves() {
  static ChatSaves saves;
  return saves;
}

Result<Json> list_chats(sqlite::Database& db) {
  auto st = VQ_TRY(db.cached("select chat_id, updated_at, message_count from chat order by updated_at desc"));
  Json out = Json::array();
  while (VQ_TRY(st.step()))
    out.push_back({{"chatId", st.text(0)}, {"updatedAt", st.int64(1)}, {"messageCount", st.int64(2)}});
  return out;
}

Result<Json> read_chat(sqlite::Database& db, std::string_view chat_id) {
  auto st = VQ_TRY(db.cached("select body from chat_message where chat_id = ?1 order by position"));
  VQ_TRY_STATUS(st.bind_all(chat_id));
  Json out = Json::array();
  while (VQ_TRY(st.step()))
    if (auto m = parse_json(st.text(0))) out.push_back(std::move(*m));
  return out;
}

Result<Json> read_chat_with_revision(sqlite::Database& db, std::string_view chat_id) {
  // One snapshot, so the revision is the one the messages were read at.
  auto tx = VQ_TRY(sqlite::Transaction::begin(db));
  std::int64_t revision = VQ_TRY(chat_revision(db, chat_id));
  Json messages = VQ_TRY(read_chat(db, chat_id));
  VQ_TRY_STATUS(tx.commit());
  return Json{{"messages", std::move(messages)}, {"revision", revision}};
}

Result<Json> import_chats(sqlite::Database& db, const Json& items, const ChatLimits& limits) {
  Json out = Json::array();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("chatId");
    if (id == item.end() || !id->is_string()) continue;
    const std::string& chat_id = id->get_ref<const std::string&>();
    bool stored;
    {
      auto st = VQ_TRY(db.cached("select 1 from chat where chat_id = ?1"));
      VQ_TRY_STATUS(st.bind_all(std::string_view(chat_id)));
      stored = VQ_TRY(st.step());
    }
    if (!stored) {
      auto messages = item.find("messages");
      bool listed = messages != item.end() && messages->is_array();
      VQ_TRY_STATUS(write_chat(db, chat_id, listed ? *messages : Json::array(), limits));
    }
    out.push_back(chat_id);
  }
  return out;
}

Status clear_chats(sqlite::Database& db) {
  VQ_TRY_STATUS(db.exec("delete from memory_chunk where kind = 'chat'"));
  VQ_TRY_STATUS(db.exec("delete from chat_message"));
  return db.exec("delete from chat");
}

}  // namespace velquin::memory_store
