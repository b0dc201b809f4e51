/*
 * Wraps a SQLite connection, its prepared statements and transactions, and reaches into the FTS5
 * module for tokenizers and table totals. Database compiles SQL and hands out Statement objects,
 * which on destruction go back through Database::release to be finalized or returned to the cache.
 * Statements therefore must be gone before their Database. Transaction rolls back unless
 * committed. The full-text part obtains the FTS5 interface through a special query and builds on
 * it both Tokenizer and the SQL function behind FullTextTotals.
 */
#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace velquin::sqlite {

// Clearing the source's pointer makes sure the statement is released once, by the new owner.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), cached_(other.cached_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) db_->release(stmt_, cached_);
}

// Parameters are numbered from 1, columns in the readers below from 0. SQLITE_TRANSIENT makes
// SQLite copy text and blobs, so the value may go away before the statement is stepped.
Status Statement::bind(int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, index, v);
        else if constexpr (std::is_same_v<T, Blob>)
          return sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        else return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      },
      value);
  if (rc != SQLITE_OK) return fail(db_->error());
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->error());
}

// Steps to the end and drops any rows; needed because a statement does its work while being
// stepped, not when bound.
Status Statement::run() {
  while (VQ_TRY(step())) {
  }
  return {};
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size. Using it instead of a terminator keeps embedded zero bytes.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<std::string> Statement::opt_blob(int col) const {
  if (is_null(col)) return std::nullopt;
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob too. The type test above has already
  // singled out NULL, so this case is an empty string and not nullopt.
  if (!p) return std::string();
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// The view points into SQLite's own memory and ends with the next step, reset or release of the
// statement. NULL and an empty blob look the same here.
std::string_view Statement::blob_view(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Database>> Database::open(const fs::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the text is copied
    // before the handle is closed.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(text);
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  // Cached statements belong to the connection and are finalized before it closes.
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
  sqlite3_close_v2(db_);
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. The text may hold
  // several statements; the first failure stops the rest.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string err = message ? message : last_error();
    sqlite3_free(message);
    return fail(err);
  }
  return {};
}

// Switching a file to write-ahead mode takes it whole for a moment, and SQLite answers another
// connection asking at that moment "busy" at once, not through the busy timeout: so it asks again
// until the switch is made or the wait is over.
Status Database::use_wal(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int rc = sqlite3_exec(db_, "pragma journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    // The low byte is the primary code, so an extended one such as 517 also counts as busy: 517 &
    // 0xff = 5. The clock is looked at only after an attempt, so a wait of zero still tries once.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return fail(last_error());
    sqlite3_sleep(2);
  }
}

Result<sqlite3_stmt*> Database::compile(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    return fail(error());
  // SQL made up of blanks or comments compiles without error to a null statement, which later
  // calls could not use.
  if (!stmt) return fail("empty statement");
  return stmt;
}

Result<Statement> Database::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  // A failed compile returns before anything is inserted, so the cache holds only usable
  // statements.
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), Slot{VQ_TRY(compile(sql)), false}).first;
  // One compiled statement has one cursor and one set of bindings. If the same SQL is asked for
  // while its first user is still reading, the second gets an uncached statement and the first
  // keeps its place.
  if (it->second.busy) return prepare(sql);
  it->second.busy = true;
  return Statement(this, it->second.stmt, true);
}

Result<Statement> Database::prepare(std::string_view sql) { return Statement(this, VQ_TRY(compile(sql)), false); }

void Database::release(sqlite3_stmt* stmt, bool cached) {
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  // The reset ends the statement's hold on the database, and clearing the bindings keeps old
  // values from reaching the next user, who may bind fewer parameters. Only then is the slot
  // marked free.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, slot] : cache_)
    if (slot.stmt == stmt) slot.busy = false;
}

Result<std::int64_t> Database::query_int(std::string_view sql) {
  auto st = VQ_TRY(prepare(sql));
  // No row is a failure, but a NULL in the row reads as 0.
  if (!VQ_TRY(st.step())) return fail("no row");
  return st.int64(0);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Database::last_error() const { return sqlite3_errmsg(db_); }

// ---------------------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& db) {
  // A plain BEGIN takes no lock until the first read or write, so "busy" may come up in the middle
  // of the work; BEGIN IMMEDIATE asks for the write lock at once.
  VQ_TRY_STATUS(db.exec("BEGIN"));
  return Transaction(db);
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
  VQ_TRY_STATUS(db.exec("BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // SQLite ends a transaction by itself after some errors, such as a full disk, and a ROLLBACK
  // would then only fail.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Database* db = db_;
  // Cleared first so that the destructor does nothing afterwards; commit may thus be called only
  // once.
  db_ = nullptr;
  if (auto s = db->exec("COMMIT"); !s) {
    // A COMMIT refused as busy leaves the transaction open. Rolling back here means a failed
    // commit never leaves the connection inside it, and the caller still gets the COMMIT's own
    // error.
    if (db->in_transaction()) (void)db->exec("ROLLBACK");
    return s;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

namespace {

Result<fts5_api*> full_text_api(Database& db) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "select fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return fail(db.error());
  // FTS5 writes its interface pointer into fts while the query runs. The type name has to match
  // exactly, otherwise the pointer is not accepted and fts stays null.
  int rc = sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return fail(db.error());
  if (!fts) return fail("the full-text module is not available");
  return fts;
}

}  // namespace

struct Tokenizer::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tokenizer = nullptr;
  ~Impl() {
    // The pointer stays null until xCreate succeeds, so an Impl dropped on an early return has
    // nothing to delete.
    if (tokenizer) api.xDelete(tokenizer);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::unique_ptr<Tokenizer>> Tokenizer::open(Database& db, std::string_view name,
                                                   const std::vector<std::string>& args) {
  fts5_api* fts = VQ_TRY(full_text_api(db));
  auto impl = std::make_unique<Impl>();
  void* context = nullptr;
  std::string name_text(name);
  if (fts->xFindTokenizer(fts, name_text.c_str(), &context, &impl->api) != SQLITE_OK)
    return fail(fmt::format("no tokenizer {}", name));
  std::vector<const char*> argv;
  // The pointers borrow from args, which outlives the xCreate call.
  for (const auto& a : args) argv.push_back(a.c_str());
  if (impl->api.xCreate(context, argv.data(), static_cast<int>(argv.size()), &impl->tokenizer) != SQLITE_OK)
    return fail(fmt::format("the tokenizer {} could not be made", name));
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::open(Database& db, std::string_view spec) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < spec.size();) {
    // Without another space the end is the text's length. "porter unicode61" gives 0 to 6, then 7
    // to 16, so the name is porter and unicode61 its argument; repeated spaces give empty pieces,
    // which are skipped.
    std::size_t end = std::min(spec.find(' ', at), spec.size());
    if (end > at) words.emplace_back(spec.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return fail("no tokenizer named");
  std::string name = std::move(words.front());
  words.erase(words.begin());
  return open(db, name, words);
}

Status Tokenizer::tokenize(std::string_view text, const std::function<void(std::string_view)>& token) const {
  // The lambda captures nothing, so it can serve as a C callback; the caller's function travels
  // through ctx. The bytes handed on are valid only during the call, so a token to be kept must be
  // copied.
  auto each = [](void* ctx, int flags, const char* bytes, int n, int, int) -> int {
    // Synonyms at the same place are no tokens of their own, as the table counts them.
    if (!(flags & FTS5_TOKEN_COLOCATED))
      (*static_cast<const std::function<void(std::string_view)>*>(ctx))(std::string_view(bytes, static_cast<std::size_t>(n)));
    return SQLITE_OK;
  };
  void* ctx = const_cast<void*>(static_cast<const void*>(&token));
  int rc = impl_->api.xTokenize(impl_->tokenizer, ctx, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each);
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return {};
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kTotalsFunction = "velquin_fts_totals";

void totals_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 both[2] = {0, 0};
  int rc = api->xRowCount(fts, &both[0]);
  // Column -1 asks for the tokens of all columns together.
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &both[1]);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // An SQL function returns one value, so both numbers travel as one 16-byte blob in the machine's
  // own byte order, which FullTextTotals::of unpacks in the same process.
  sqlite3_result_blob(ctx, both, sizeof both, SQLITE_TRANSIENT);
}

// A table name cannot be bound as a parameter and goes into the SQL text itself, so only ASCII
// letters, digits and underscores are let through.
bool plain_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Result<FullTextTotals> FullTextTotals::of(Database& db, std::string_view table) {
  if (!plain_name(table)) return fail(fmt::format("not a table name: {}", table));
  // The function is registered per connection, and the flag saves doing it again on later calls.
  if (!db.totals_function_) {
    fts5_api* fts = VQ_TRY(full_text_api(db));
    std::string name(kTotalsFunction);
    if (fts->xCreateFunction(fts, name.c_str(), nullptr, totals_function, nullptr) != SQLITE_OK) return fail(db.error());
    db.totals_function_ = true;
  }
  // Any row will do (an empty table has none, and no totals either); a scan reads only the first.
  auto st = VQ_TRY(db.cached(fmt::format("select {0}({1}) from {1} limit 1", kTotalsFunction, table)));
  FullTextTotals totals;
  if (!VQ_TRY(st.step())) return totals;
  auto bytes = st.blob_view(0);
  sqlite3_int64 both[2];
  if (bytes.size() != sizeof both) return fail("the full-text totals are unreadable");
  // Copied because the blob's address need not be aligned for 64-bit integers. A table of 3 rows
  // and 40 tokens arrives as both[0] = 3 and both[1] = 40.
  std::memcpy(both, bytes.data(), sizeof both);
  totals.rows = both[0];
  totals.tokens = both[1];
  return totals;
}

}  // namespace velquin::sqlite
