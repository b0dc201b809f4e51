#include <map>
#include <mutex>

#include "lib/shell/env/env.h"
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

constexpr std::string_view kSchemaStep1 = R"sql(
create table if not exists chat (
  chat_id text primary key,
  updated_at integer not null,
  message_count integer not null
);
create table if not exists chat_message (
  chat_id text not null,
  position integer not null,
  message_id text,
  role text,
  created_at integer,
  hash text not null,
  body text not null,
  primary key (chat_id, position)
) without rowid;
create table if not exists lex_project (
  record_id text primary key,
  project_id text,
  schema integer,
  views text,
  updated_at text
);
create table if not exists lex_event (
  record_id text not null,
  position integer not null,
  event_id text not null,
  event_time text,
  recorded_time text,
  source_key text,
  body text not null,
  primary key (record_id, position)
) without rowid;
create index if not exists lex_event_by_id on lex_event (record_id, event_id);
)sql";

constexpr std::string_view kSchemaStep2 = R"sql(
create table if not exists memory_chunk (
  id integer primary key,
  kind text not null,
  source_id text not null,
  pos integer not null,
  piece integer not null,
  role text,
  created_at integer,
  title text,
  text text not null,
  unique (kind, source_id, pos, piece)
);
create virtual table if not exists memory_fts using fts5 (
  title, text,
  content = 'memory_chunk', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2'
);
create trigger if not exists memory_chunk_ai after insert on memory_chunk begin
  insert into memory_fts (rowid, title, text) values (new.id, new.title, new.text);
end;
create trigger if not exists memory_chunk_ad after delete on memory_chunk begin
  insert into memory_fts (memory_fts, rowid, title, text) values ('delete', old.id, old.title, old.text);
end;
create trigger if not exists memory_chunk_au after update on memory_chunk begin
  insert into memory_fts (memory_fts, rowid, title, text) values ('delete', old.id, old.title, old.text);
  insert into memory_fts (rowid, title, text) values (new.id, new.title, new.text);
end;
create table if not exists memory_document (
  kind text not null,
  source_id text not null,
  fingerprint text not null,
  primary key (kind, source_id)
) without rowid;
)sql";

struct StoredMessage {
  std::string chat_id;
  std::int64_t position;
  std::string body;
};

Status reindex_chat_messages(sqlite::Database& db) {
  std::vector<StoredMessage> rows;
  {
    auto st = VQ_TRY(db.prepare("select chat_id, position, body from chat_message order by chat_id, position"));
    while (VQ_TRY(st.step())) rows.push_back({st.text(0), st.int64(1), st.text(2)});
  }
  for (const auto& row : rows) {
    auto message = parse_json(row.body);
    if (!message) continue;
    VQ_TRY_STATUS(index_chat_message(db, row.chat_id, row.position, *message));
  }
  return {};
}

std::optional<std::int64_t> signed_integer(const Json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

sqlite::Value optional_value(const std::optional<std::int64_t>& v) {
  return v ? sqlite::Value(*v) : sqlite::Value();
}

std::optional<std::int64_t> message_timestamp(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  return signed_integer(message, "timestamp");
}

std::optional<std::string> message_role(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("role");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<fs::path> memory_store_path(const fs::path& base, std::string_view account) {
  std::string key = VQ_TRY(memory_account_key(account));
  fs::path dir = base / "memory" / key;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir / "memory.sqlite";
}

Result<std::unique_ptr<sqlite::Database>> open_memory_store(const fs::path& path) {
  auto db = VQ_TRY(sqlite::Database::open(path));
  VQ_TRY_STATUS(db->exec("pragma journal_mode = WAL"));
  VQ_TRY_STATUS(db->exec("pragma synchronous = NORMAL"));
  VQ_TRY_STATUS(db->exec("pragma busy_timeout = 5000"));
  auto version = VQ_TRY(db->query_int("pragma user_version"));
  if (version >= 2) return db;
  if (version <= 0) VQ_TRY_STATUS(db->exec(kSchemaStep1));
  VQ_TRY_STATUS(db->exec(kSchemaStep2));
  VQ_TRY_STATUS(reindex_chat_messages(*db));
  VQ_TRY_STATUS(db->exec("pragma user_version = 2"));
  return db;
}

Status index_chat_message(sqlite::Database& db, std::string_view chat_id, std::int64_t position, const Json& message) {
  {
    auto del = VQ_TRY(db.cached("delete from memory_chunk where kind = 'chat' and source_id = ?1 and pos = ?2"));
    VQ_TRY_STATUS(del.bind_all(chat_id, position));
    VQ_TRY_STATUS(del.run());
  }
  if (message.is_object())
    if (auto it = message.find("isError"); it != message.end() && *it == Json(true)) return {};
  auto role = message_role(message);
  auto created = message_timestamp(message);
  auto pieces = split_memory_text(extract_chat_text(message));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto ins = VQ_TRY(db.cached(
        "insert into memory_chunk (kind, source_id, pos, piece, role, created_at, title, text) "
        "values ('chat', ?1, ?2, ?3, ?4, ?5, null, ?6)"));
    VQ_TRY_STATUS(ins.bind_all(chat_id, position, static_cast<std::int64_t>(i)));
    VQ_TRY_STATUS(ins.bind(4, role ? sqlite::Value(std::string_view(*role)) : sqlite::Value()));
    VQ_TRY_STATUS(ins.bind(5, optional_value(created)));
    VQ_TRY_STATUS(ins.bind(6, std::string_view(pieces[i])));
    VQ_TRY_STATUS(ins.run());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

struct MemoryConnections::Impl {
  struct Entry {
    std::mutex mu;
    std::unique_ptr<sqlite::Database> db;
    bool broken = false;
  };
  std::mutex mu;  // guards the map only; never held while a database is used
  std::map<std::string, std::shared_ptr<Entry>> entries;

  std::shared_ptr<Entry> entry(const std::string& key) {
    std::lock_guard lk(mu);
    auto& e = entries[key];
    if (!e) e = std::make_shared<Entry>();
    return e;
  }
};

MemoryConnections::MemoryConnections() : impl_(std::make_unique<Impl>()) {}
MemoryConnections::~MemoryConnections() = default;

Result<Json> MemoryConnections::with(const fs::path& path, const Work& work) {
  auto entry = impl_->entry(path.string());
  std::lock_guard lk(entry->mu);
  if (entry->broken) return fail("memory store is unavailable");
  if (!entry->db) entry->db = VQ_TRY(open_memory_store(path));
  try {
    return work(*entry->db);
  } catch (...) {
    // The connection may be left inside a transaction or a half-used statement.
    entry->broken = true;
    throw;
  }
}

MemoryConnections& memory_connections() {
  static MemoryConnections connections;
  return connections;
}

StoreContext default_store_context() { return StoreContext{shell::app_data_dir(), &memory_connections()}; }

Result<Json> with_memory_store(const StoreContext& ctx, std::string_view account, const MemoryConnections::Work& work) {
  fs::path path = VQ_TRY(memory_store_path(ctx.app_data, account));
  return ctx.connections->with(path, work);
}

}  // namespace velquin::memory_store
