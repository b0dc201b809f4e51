// One small RAII face over SQLite: a connection with a cache of prepared statements, statements
// that take bound parameters only, transactions that roll back unless committed, and database
// errors returned as values carrying SQLite's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <functional>

#include "base/base.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velquin::sqlite {

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

// A value bound to a parameter; monostate binds NULL.
using Value = std::variant<std::monostate, std::int64_t, double, std::string_view, Blob>;

class Database;

// A statement in use. Bindings and position are cleared when it goes out of scope, so a cached
// statement is ready for its next user.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds ?1, ?2, … in order (earlier bindings are kept).
  Status bind(int index, const Value& value);
  template <class... V>
  Status bind_all(const V&... values) {
    int i = 1;
    Status s;
    ((s = s ? bind(i++, Value(values)) : s), ...);
    return s;
  }
  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end; for statements that give no rows.
  Status run();

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  // A BLOB (or any value) as bytes; none for NULL.
  std::optional<std::string> opt_blob(int col) const;
  // The same without a copy: valid until the statement steps again.
  std::string_view blob_view(int col) const;

 private:
  friend class Database;
  friend class Tokenizer;
  Statement(Database* db, sqlite3_stmt* stmt, bool cached) : db_(db), stmt_(stmt), cached_(cached) {}
  Database* db_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

class Database {
 public:
  // Opens read-write, creating the file. The connection has no mutex of its own: its owner
  // keeps it to one thread at a time.
  static Result<std::unique_ptr<Database>> open(const fs::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL text (several statements allowed). Never pass text built from input.
  Status exec(std::string_view sql);
  // A statement from the connection's cache; compiled on its first use. When the cached one is
  // busy (a nested use), a fresh one is compiled for this use.
  Result<Statement> cached(std::string_view sql);
  // A statement compiled for this use only.
  Result<Statement> prepare(std::string_view sql);

  Result<std::int64_t> query_int(std::string_view sql);
  // Puts the file in write-ahead mode, waiting up to `wait` for another connection that holds it.
  Status use_wal(std::chrono::milliseconds wait);
  // Rows changed by the last insert, update or delete.
  std::int64_t changes() const;
  bool in_transaction() const;
  std::string last_error() const;
  Error error() const { return Error(last_error()); }

  sqlite3* handle() { return db_; }

 private:
  friend class Statement;
  friend struct FullTextTotals;
  explicit Database(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> compile(std::string_view sql);
  void release(sqlite3_stmt* stmt, bool cached);

  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* db_;
  std::map<std::string, Slot, std::less<>> cache_;
  bool totals_function_ = false;  // FullTextTotals' function is registered on this connection
};

// What an FTS5 table's own bm25 ranks with besides the row itself: the table's rows and their
// tokens in all columns, read through the module's extension interface as bm25 reads them.
struct FullTextTotals {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  // `table` is the plain name of an FTS5 table of the connection.
  static Result<FullTextTotals> of(Database& db, std::string_view table);
};

// A tokenizer of the connection's full-text module ("unicode61" and its arguments), for code that
// must split text exactly as an FTS5 table of that connection does. It lives no longer than the
// connection.
class Tokenizer {
 public:
  static Result<std::unique_ptr<Tokenizer>> open(Database& db, std::string_view name,
                                                 const std::vector<std::string>& args);
  // The one a table declared with "tokenize = '<spec>'" uses: its name and arguments, blank-separated.
  static Result<std::unique_ptr<Tokenizer>> open(Database& db, std::string_view spec);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  // Calls `token` with the bytes of each token of `text`, in order, as a document is split.
  Status tokenize(std::string_view text, const std::function<void(std::string_view)>& token) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A deferred transaction; rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  // Takes the file's write lock at once (waiting as the busy timeout says): what the transaction
  // reads then stays current until it commits, even with other connections writing.
  static Result<Transaction> begin_immediate(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace velquin::sqlite
