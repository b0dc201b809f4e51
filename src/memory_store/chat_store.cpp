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

Result<std::int64_t> write_messages(sqlite::Database& db, std::string_view chat_id, const Json& messages,
                                    const std::vector<std::string>& bodies, std::int64_t stored_revision) {
  auto n = static_cast<std::int64_t>(messages.size());
  auto stored = VQ_TRY(stored_hashes(db, chat_id));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const Json& m = messages[at];
    if (VQ_TRY(upsert_message(db, chat_id, i, m, bodies[at], stored))) VQ_TRY_STATUS(index_chat_message(db, chat_id, i, m));
  }
  VQ_TRY_STATUS(trim_chat(db, chat_id, n));
  return upsert_chat_row(db, chat_id, n, stored_revision);
}

// The stored bodies, or the limit the chat passes. The id is kept in every row and index piece,
// so a long one multiplies; the bounds keep one write (and the time it holds the file) small.
Result<std::vector<std::string>> chat_bodies(const ChatLimits& limits, std::string_view chat_id, const Json& messages) {
  if (chat_id.size() > limits.max_chat_id) return fail(fmt::format("chat id is longer than {} bytes", limits.max_chat_id));
  if (messages.size() > limits.max_messages)
    return fail(fmt::format("a chat holds at most {} messages", limits.max_messages));
  std::vector<std::string> bodies;
  bodies.reserve(messages.size());
  std::size_t total = 0;
  for (const Json& m : messages) {
    bodies.push_back(dump_json(m));
    total += bodies.back().size();
    if (total > limits.max_bytes) return fail(fmt::format("a chat's messages hold at most {} bytes of JSON", limits.max_bytes));
  }
  return bodies;
}

}  // namespace

Result<std::int64_t> chat_revision(sqlite::Database& db, std::string_view chat_id) {
  auto st = VQ_TRY(db.cached("select updated_at from chat where chat_id = ?1"));
  VQ_TRY_STATUS(st.bind_all(chat_id));
  if (!VQ_TRY(st.step())) return std::int64_t{0};
  return st.int64(0);
}

Result<std::int64_t> write_chat_onto(sqlite::Database& db, std::string_view chat_id, const Json& messages,
                                     std::optional<std::int64_t> expected_revision, const ChatLimits& limits) {
  bool listed = messages.is_array() && !messages.empty();
  auto bodies = VQ_TRY(chat_bodies(limits, chat_id, listed ? messages : Json::array()));
  // Another connection (a second program on the same file) cannot write between the revision
  // read here and this write.
  auto tx = VQ_TRY(sqlite::Transaction::begin_immediate(db));
  std::int64_t stored = VQ_TRY(chat_revision(db, chat_id));
  if (expected_revision && *expected_revision != stored)
    return fail(fmt::format("{} the chat is at revision {}, not {} it was read at; nothing was written",
                            kChatConflict, stored, *expected_revision));
  std::int64_t revision = 0;
  if (!listed) VQ_TRY_STATUS(delete_chat(db, chat_id));
  else revision = VQ_TRY(write_messages(db, chat_id, messages, bodies, stored));
  VQ_TRY_STATUS(tx.commit());
  return revision;
}

Status write_chat(sqlite::Database& db, std::string_view chat_id, const Json& messages, const ChatLimits& limits) {
  VQ_TRY(write_chat_onto(db, chat_id, messages, std::nullopt, limits));
  return {};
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
