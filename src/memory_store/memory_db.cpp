#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <sqlite3.h>

#include "lib/shell/env/env.h"
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

// How long a connection waits for another program's lock on the same file before it gives up.
constexpr std::chrono::milliseconds kBusyWait{5000};
const std::string kBusyWaitPragma = "pragma busy_timeout = " + std::to_string(kBusyWait.count());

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
  tokenize = '{}'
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

// The ranking index (memory_rank.cpp) and the log through which the database tells it of every
// change of a chunk, whichever program made it. A chunk that was there before the index is indexed
// by the build, up to the last id there was then.
constexpr std::string_view kSchemaStep3 = R"sql(
create table if not exists memory_rank_block (
  term text not null,
  low integer not null,
  first integer not null,
  last integer not null,
  n integer not null,
  max_f integer not null,
  min_len integer not null,
  data blob not null,
  primary key (term, low, first)
) without rowid;
create table if not exists memory_rank_log (
  seq integer primary key,
  chunk integer not null,
  present integer not null,
  title text,
  text text
);
create table if not exists memory_rank_state (
  id integer primary key check (id = 1),
  built integer not null,
  build_limit integer not null
);
insert or ignore into memory_rank_state (id, built, build_limit)
  select 1, 0, coalesce(max(id), 0) from memory_chunk;
create trigger if not exists memory_chunk_rank_ai after insert on memory_chunk begin
  insert into memory_rank_log (chunk, present) values (new.id, 0);
end;
create trigger if not exists memory_chunk_rank_ad after delete on memory_chunk begin
  insert into memory_rank_log (chunk, present, title, text) values (old.id, 1, old.title, old.text);
end;
create trigger if not exists memory_chunk_rank_au after update of title, text on memory_chunk begin
  insert into memory_rank_log (chunk, present, title, text) values (old.id, 1, old.title, old.text);
end;
)sql";

// The index of the earlier version kept only some chunks of each token; its lists are built anew,
// in the background, while searches rank with the full-text query.
constexpr std::string_view kRankStep4 = R"sql(
drop table if exists memory_rank_entry;
drop table if exists memory_rank_cut;
drop table if exists memory_rank_key;
delete from memory_rank_log;
update memory_rank_state set built = 0, build_limit = (select coalesce(max(id), 0) from memory_chunk);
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
  // First: another program opening the same file at once holds it for a moment while it sets up.
  VQ_TRY_STATUS(db->exec(kBusyWaitPragma));
  VQ_TRY_STATUS(db->use_wal(kBusyWait));
  VQ_TRY_STATUS(db->exec("pragma synchronous = NORMAL"));
  if (VQ_TRY(db->query_int("pragma user_version")) >= 4) return db;
  // The whole upgrade holds the write lock and reads the version again under it: a second program
  // opening the file at once waits for the first's upgrade and finds it done, instead of running
  // the same steps beside it and being refused halfway.
  auto tx = VQ_TRY(sqlite::Transaction::begin_immediate(*db));
  auto version = VQ_TRY(db->query_int("pragma user_version"));
  if (version >= 4) {
    VQ_TRY_STATUS(tx.commit());
    return db;
  }
  if (version < 2) {
    if (version <= 0) VQ_TRY_STATUS(db->exec(kSchemaStep1));
    VQ_TRY_STATUS(db->exec(fmt::format(fmt::runtime(kSchemaStep2), kMemoryTokenizer)));
    VQ_TRY_STATUS(reindex_chat_messages(*db));
  }
  if (version == 3) VQ_TRY_STATUS(db->exec(kRankStep4));
  VQ_TRY_STATUS(db->exec(kSchemaStep3));
  VQ_TRY_STATUS(db->exec("pragma user_version = 4"));
  VQ_TRY_STATUS(tx.commit());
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
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::mutex mu;
    std::unique_ptr<sqlite::Database> db;
  };
  struct Entry {
    Connection writer, reader;
    std::atomic<bool> broken{false};
    std::atomic<bool> schema_ready{false};
    std::atomic<Clock::rep> last_used{0};
    std::uint64_t writes = 0;  // under writer.mu
    int users = 0;  // under Impl::mu
    bool building = false;  // under Impl::mu: a background build of the ranking index runs
  };

  explicit Impl(ConnectionSettings s) : settings(s) {}

  ConnectionSettings settings;
  mutable std::mutex mu;  // guards the map only; never held while a database is used
  std::map<std::string, std::shared_ptr<Entry>> entries;

  // Closes what nobody uses: files idle past the wait, then the least recently used past the
  // number kept open. An entry is dropped with its connections, unless it is broken.
  void sweep(Clock::rep now) {
    std::vector<std::pair<Clock::rep, std::string>> idle;
    std::size_t open = 0;
    for (auto& [key, e] : entries) {
      bool has = e->writer.db || e->reader.db;
      open += has ? 1 : 0;
      if (e->users == 0) idle.emplace_back(e->last_used.load(), key);
    }
    std::sort(idle.begin(), idle.end());
    const auto idle_after = std::chrono::duration_cast<Clock::duration>(settings.idle_close).count();
    for (const auto& [used, key] : idle) {
      if (now - used < idle_after && open <= settings.max_open_files) break;
      std::shared_ptr<Entry> e = entries[key];
      // Nobody holds it (users is 0 under the map lock), so neither lock is taken.
      std::lock_guard w(e->writer.mu);
      std::lock_guard r(e->reader.mu);
      if (e->writer.db || e->reader.db) --open;
      e->writer.db.reset();
      e->reader.db.reset();
      e->schema_ready = false;
      if (!e->broken) entries.erase(key);
    }
  }

  std::shared_ptr<Entry> acquire(const std::string& key) {
    std::lock_guard lk(mu);
    auto now = Clock::now().time_since_epoch().count();
    sweep(now);
    auto& e = entries[key];
    if (!e) e = std::make_shared<Entry>();
    ++e->users;
    e->last_used = now;
    return e;
  }

  void release(const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu);
    --e->users;
    e->last_used = Clock::now().time_since_epoch().count();
  }

  // Runs work on one connection of the entry, which `lock` holds.
  template <class Open>
  static Result<Json> run(Entry& e, Connection& c, const fs::path& path, const Work& work, Open open) {
    if (e.broken) return fail("memory store is unavailable");
    if (!c.db) c.db = VQ_TRY(open(path));
    try {
      return work(*c.db);
    } catch (...) {
      // The connection may be left inside a transaction or a half-used statement.
      e.broken = true;
      throw;
    }
  }

  static Result<Json> run_writer(Entry& e, const fs::path& path, const Work& work) {
    auto done = run(e, e.writer, path, work, [&](const fs::path& p) -> Result<std::unique_ptr<sqlite::Database>> {
      auto db = VQ_TRY(open_memory_store(p));
      e.schema_ready = true;
      return db;
    });
    if (done && ++e.writes % kLogCheckEvery == 0) keep_rank_log_short(*e.writer.db);
    return done;
  }

  // Searches bring the ranking index up to date; without them its log is kept short here.
  static constexpr std::uint64_t kLogCheckEvery = 64;
  static void keep_rank_log_short(sqlite::Database& db) {
    auto length = db.query_int("select coalesce(max(seq) - min(seq) + 1, 0) from memory_rank_log");
    if (!length || *length < 4000) return;
    if (auto applied = apply_rank_log(db); !applied) log_warn("memory rank log not applied: {}", applied.error().message);
  }

  // An entry in use: counted while held, so that no sweep closes it under the work.
  struct Lease {
    Impl& impl;
    std::shared_ptr<Entry> entry;
    Lease(Impl& i, const std::string& key) : impl(i), entry(i.acquire(key)) {}
    ~Lease() { impl.release(entry); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
  };
};

namespace {

// The reader never changes the file: the writer brought the schema up before it opened.
Result<std::unique_ptr<sqlite::Database>> open_memory_reader(const fs::path& path) {
  auto db = VQ_TRY(sqlite::Database::open(path));
  VQ_TRY_STATUS(db->exec(kBusyWaitPragma));
  VQ_TRY_STATUS(db->exec("pragma query_only = 1"));
  return db;
}

}  // namespace

MemoryConnections::MemoryConnections(ConnectionSettings settings) : impl_(std::make_unique<Impl>(settings)) {}
MemoryConnections::~MemoryConnections() = default;

Result<Json> MemoryConnections::with(const fs::path& path, const Work& work) {
  Impl::Lease lease(*impl_, path.string());
  auto& entry = lease.entry;
  std::lock_guard lk(entry->writer.mu);
  return Impl::run_writer(*entry, path, work);
}

std::optional<Result<Json>> MemoryConnections::with_if_free(const fs::path& path, const Work& work) {
  Impl::Lease lease(*impl_, path.string());
  auto& entry = lease.entry;
  std::unique_lock lk(entry->writer.mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return Impl::run_writer(*entry, path, work);
}

Result<Json> MemoryConnections::with_reader(const fs::path& path, const Work& work) {
  Impl::Lease lease(*impl_, path.string());
  auto& entry = lease.entry;
  // The first use of a file creates and upgrades it, which only the writer does.
  if (!entry->schema_ready) return with(path, work);
  std::lock_guard lk(entry->reader.mu);
  return Impl::run(*entry, entry->reader, path, work, open_memory_reader);
}

bool MemoryConnections::claim_build(const fs::path& path) {
  std::lock_guard lk(impl_->mu);
  auto& e = impl_->entries[path.string()];
  if (!e) e = std::make_shared<Impl::Entry>();
  if (e->building) return false;
  e->building = true;
  ++e->users;  // kept open while the build runs
  return true;
}

void MemoryConnections::release_build(const fs::path& path) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->entries.find(path.string());
  if (it == impl_->entries.end() || !it->second->building) return;
  it->second->building = false;
  --it->second->users;
}

std::size_t MemoryConnections::open_files() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& [_, e] : impl_->entries) n += (e->writer.db || e->reader.db) ? 1 : 0;
  return n;
}

void MemoryConnections::release_memory() {
  std::vector<std::shared_ptr<Impl::Entry>> entries;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [_, e] : impl_->entries) {
      ++e->users;  // so that no sweep closes it meanwhile
      entries.push_back(e);
    }
  }
  for (auto& e : entries) {
    for (Impl::Connection* c : {&e->writer, &e->reader}) {
      // A connection in use is one thread's alone; its cache is left to the next pause.
      std::unique_lock lk(c->mu, std::try_to_lock);
      if (lk.owns_lock() && c->db) sqlite3_db_release_memory(c->db->handle());
    }
    impl_->release(e);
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

Result<Json> with_memory_reader(const StoreContext& ctx, std::string_view account, const MemoryConnections::Work& work) {
  fs::path path = VQ_TRY(memory_store_path(ctx.app_data, account));
  return ctx.connections->with_reader(path, work);
}

std::optional<Result<Json>> with_memory_store_if_free(const StoreContext& ctx, std::string_view account,
                                                      const MemoryConnections::Work& work) {
  auto path = memory_store_path(ctx.app_data, account);
  if (!path) return Result<Json>(fail(path.error()));
  return ctx.connections->with_if_free(*path, work);
}

Result<Json> sync_documents_unless_busy(const StoreContext& ctx, std::string_view account, const fs::path& notes,
                                        const fs::path& draw) {
  auto synced = with_memory_store_if_free(ctx, account, [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(sync_store_documents(db, notes, draw));
    // The search ranks without the index if it cannot be brought up.
    if (auto applied = apply_rank_log(db); !applied) log_warn("memory rank log not applied: {}", applied.error().message);
    return Json(nullptr);
  });
  if (!synced) return Json(nullptr);
  return std::move(*synced);
}

namespace {

// One batch of the build, then the next as a task of its own, so that the chain ends with the
// runtime instead of outliving it.
void build_rank_batch(Runtime& runtime, StoreContext ctx, std::string account, fs::path path) {
  auto done = with_memory_store(ctx, account, [&](sqlite::Database& db) -> Result<Json> {
    auto tx = VQ_TRY(sqlite::Transaction::begin(db));
    VQ_TRY_STATUS(apply_rank_log(db));
    bool complete = VQ_TRY(build_rank_step(db));
    VQ_TRY_STATUS(tx.commit());
    return Json(complete);
  });
  if (!done || done->get<bool>()) {
    if (!done) log_warn("memory rank index not built: {}", done.error().message);
    ctx.connections->release_build(path);
    return;
  }
  runtime.spawn_blocking([&runtime, ctx, account = std::move(account), path = std::move(path)]() mutable {
    build_rank_batch(runtime, std::move(ctx), std::move(account), std::move(path));
  });
}

constexpr std::int64_t kLogAppliedAfterSearch = 256;

}  // namespace

void build_rank_index_in_background(Runtime& runtime, const StoreContext& ctx, std::string_view account) {
  auto path = memory_store_path(ctx.app_data, account);
  if (!path || !ctx.connections->claim_build(*path)) return;
  // Changes a search has to take in itself are taken into the index after it, once there are
  // enough to slow searches down.
  auto waiting = with_memory_reader(ctx, account, [](sqlite::Database& db) -> Result<Json> {
    if (!VQ_TRY(rank_index_complete(db))) return Json(true);
    auto logged = VQ_TRY(db.query_int("select coalesce(max(seq) - min(seq) + 1, 0) from memory_rank_log"));
    return Json(logged >= kLogAppliedAfterSearch);
  });
  if (!waiting || !waiting->get<bool>()) {
    ctx.connections->release_build(*path);
    return;
  }
  runtime.spawn_blocking([&runtime, ctx, account = std::string(account), path = *path]() mutable {
    build_rank_batch(runtime, std::move(ctx), std::move(account), std::move(path));
  });
}

Status build_rank_index_for_account(const StoreContext& ctx, std::string_view account, const RankSettings& settings) {
  for (;;) {
    auto done = with_memory_store(ctx, account, [&](sqlite::Database& db) -> Result<Json> {
      auto tx = VQ_TRY(sqlite::Transaction::begin(db));
      // The log first: what it holds of chunks the build has not reached yet is read with them.
      VQ_TRY_STATUS(apply_rank_log(db, settings));
      bool complete = VQ_TRY(build_rank_step(db, settings));
      VQ_TRY_STATUS(tx.commit());
      return Json(complete);
    });
    if (!done) return std::unexpected(done.error());
    if (done->get<bool>()) return {};
  }
}

}  // namespace velquin::memory_store
