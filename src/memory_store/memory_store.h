// The local stores of an account: the memory database (chats, project map records and the
// full-text index over chats, notes and drawings), the JSON record folders of notes and
// drawings, memory search and memory read, and the commands that reach them.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "sqlite/sqlite.h"

namespace velquin::memory_store {

// ---------------------------------------------------------------------------------------------
// Text rules

// The searchable text of a chat message: its content without reasoning and markup blocks.
std::string extract_chat_text(const Json& message);
std::string normalize_text_lines(std::string_view text);
// Pieces of at most 1200 characters, cut at natural breaks; trimmed and never empty.
std::vector<std::string> split_memory_text(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Names on disk. A name that the mapping changed carries "~" and a short hash of the trimmed
// text, so that two different texts never share a database, folder or file.

std::string sanitize_memory_account(std::string_view account);
// The folder name of an account's memory database, or "Account is required".
Result<std::string> memory_account_key(std::string_view account);
std::string sanitize_store_name(std::string_view text);
// The folder name of an account's record store, or "Account is required".
Result<std::string> store_account_name(std::string_view account);
// The file stem of a record id, or "Record id is required".
Result<std::string> record_stem(std::string_view id);

// ---------------------------------------------------------------------------------------------
// Memory database

// base / "memory" / key / "memory.sqlite"; creates the folder.
Result<fs::path> memory_store_path(const fs::path& base, std::string_view account);
// Opens or creates the file, applies the settings and brings the schema to version 2.
Result<std::unique_ptr<sqlite::Database>> open_memory_store(const fs::path& path);
// Replaces the index pieces of one chat message.
Status index_chat_message(sqlite::Database& db, std::string_view chat_id, std::int64_t position, const Json& message);

// The open connections, two per database file, each behind a lock of its own: work on one
// account never waits for another's, and reads of an account go on beside its writes (the file
// keeps a write-ahead log, so a reader sees the last committed state). A file whose work ended
// abnormally is refused from then on with "memory store is unavailable". Connections left
// unused for a while, or past the number kept open, are closed.
struct ConnectionSettings {
  std::chrono::milliseconds idle_close{300000};
  std::size_t max_open_files = 8;
};

class MemoryConnections {
 public:
  explicit MemoryConnections(ConnectionSettings settings = {});
  ~MemoryConnections();
  using Work = std::function<Result<Json>(sqlite::Database&)>;
  // The writing connection: one piece of work at a time per file.
  Result<Json> with(const fs::path& path, const Work& work);
  // The same, but none when a write holds the file right now.
  std::optional<Result<Json>> with_if_free(const fs::path& path, const Work& work);
  // The reading connection: never waits for a write. The work must not write.
  Result<Json> with_reader(const fs::path& path, const Work& work);
  // Database files with a connection open.
  std::size_t open_files() const;
  // Gives back the page cache of every connection not in use right now. Between bursts of work a
  // cache only holds memory: the reader's is dropped by the next write anyway, and the system's
  // file cache serves the pages again.
  void release_memory();
  // One background build of the ranking index per file: false when one runs already.
  bool claim_build(const fs::path& path);
  void release_build(const fs::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's connections, used by the commands.
MemoryConnections& memory_connections();

// What one chat write may hold: its id in bytes, its messages, and their JSON text together.
struct ChatLimits {
  std::size_t max_chat_id = 512;
  std::size_t max_messages = 20000;
  std::size_t max_bytes = std::size_t{64} << 20;
};

// The folders and connections one account's stores use; the commands build it from the shell.
struct StoreContext {
  fs::path app_data;                 // the memory databases and the record folders lie under it
  MemoryConnections* connections;
  ChatLimits chat_limits{};
};
StoreContext default_store_context();

Result<Json> with_memory_store(const StoreContext& ctx, std::string_view account, const MemoryConnections::Work& work);
Result<Json> with_memory_reader(const StoreContext& ctx, std::string_view account, const MemoryConnections::Work& work);
std::optional<Result<Json>> with_memory_store_if_free(const StoreContext& ctx, std::string_view account,
                                                      const MemoryConnections::Work& work);

// ---------------------------------------------------------------------------------------------
// Chat store

// A chat's revision is the time of its last write, which every write moves forward (also within
// one millisecond); 0 for a chat that is not stored.
Result<std::int64_t> chat_revision(sqlite::Database& db, std::string_view chat_id);
// The start of the error of a write refused because the chat moved on since it was read.
inline constexpr std::string_view kChatConflict = "chat_conflict:";

// What the last saves of a few chats held, per message a digest of its value and the length of its
// stored body, with the revision they made. A save onto that revision writes out and hashes only
// the messages whose digest changed, so it costs what changed rather than the chat's length;
// another writer's save in between moves the revision on, and the save then looks at every message.
class ChatSaves {
 public:
  // A message's SHA-256: of its text as the page sent it, or of its value (never equal to a text's).
  struct Digest {
    std::array<std::uint8_t, 32> sha{};
    bool of_text = false;
    bool operator==(const Digest&) const = default;
  };
  struct Saved {
    std::int64_t revision = 0;
    std::vector<Digest> digests;
    std::vector<std::size_t> sizes;
  };
  explicit ChatSaves(std::size_t max_chats = 8);
  std::optional<Saved> take(const std::string& key);
  void put(const std::string& key, Saved saved);

 private:
  std::mutex mu_;
  std::size_t max_;
  std::list<std::pair<std::string, Saved>> kept_;  // the most recent first
};
// The program's, used by the commands.
ChatSaves& chat_saves();
// A chat id, message list or total past the limits is refused before anything is written. With an
// expected revision the write goes only onto that revision of the chat, and is refused with
// kChatConflict otherwise, so that a copy read before another writer's save never replaces it.
// The chat's new revision (0 once it is deleted).
// With `saves`, the save compares with what it remembers of the chat in the database `file`.
Result<std::int64_t> write_chat_onto(sqlite::Database& db, std::string_view chat_id, const Json& messages,
                                     std::optional<std::int64_t> expected_revision, const ChatLimits& limits = {},
                                     ChatSaves* saves = nullptr, std::string_view file = {});
// The same with the messages as the JSON texts of the list's items: only those that changed
// since the remembered save are parsed.
Result<std::int64_t> write_chat_items_onto(sqlite::Database& db, std::string_view chat_id,
                                           std::span<const std::string_view> items,
                                           std::optional<std::int64_t> expected_revision, const ChatLimits& limits = {},
                                           ChatSaves* saves = nullptr, std::string_view file = {});
Status write_chat(sqlite::Database& db, std::string_view chat_id, const Json& messages, const ChatLimits& limits = {});
Result<Json> list_chats(sqlite::Database& db);
Result<Json> read_chat(sqlite::Database& db, std::string_view chat_id);
// {"messages": [...], "revision": n} from one snapshot.
Result<Json> read_chat_with_revision(sqlite::Database& db, std::string_view chat_id);
Result<Json> import_chats(sqlite::Database& db, const Json& items, const ChatLimits& limits = {});
Status clear_chats(sqlite::Database& db);

// ---------------------------------------------------------------------------------------------
// JSON record stores ("notes", "draw", "lex")

Result<fs::path> account_store_dir(const StoreContext& ctx, std::string_view store, std::string_view account);
Result<Json> list_store_records(const fs::path& folder, const std::vector<std::string_view>& heavy_keys);
Result<Json> read_store_record(const fs::path& folder, std::string_view id);
// The start of the error of a write refused because the record moved on since it was read.
inline constexpr std::string_view kRecordConflict = "record_conflict:";
// With an expected revision the record is written only while the stored one's "revision" member
// (0 when it has none, or there is no record) is that number, else refused with kRecordConflict.
Result<Json> write_store_record(const fs::path& folder, const Json& record,
                                std::optional<std::uint64_t> expected_revision = std::nullopt);
Result<Json> remove_store_record(const fs::path& folder, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Document sync of notes and drawings

struct StoreDocument {
  std::optional<std::int64_t> updated_at;
  std::string id;
  std::string title;
  std::string text;
  std::string fingerprint;
};

std::optional<std::int64_t> parse_iso_date_millis(const Json* value);
std::string note_html_to_text(std::string_view content);
// Parsed documents are kept by file fingerprint, so an unchanged file is not parsed again.
std::vector<StoreDocument> load_store_documents(const fs::path& folder, std::string_view kind);
Status sync_memory_documents(sqlite::Database& db, std::string_view kind, const std::vector<StoreDocument>& docs);
// Notes, then drawings.
Status sync_store_documents(sqlite::Database& db, const fs::path& notes, const fs::path& draw);

// ---------------------------------------------------------------------------------------------
// Search and read

// The FTS5 match expression of a query, or nothing when it yields no term.
std::optional<std::string> memory_match_expression(std::string_view query);

struct SearchRequest {
  std::string query;
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::string> exclude;
  std::uint64_t limit = 8;
};
Result<Json> run_memory_search(sqlite::Database& db, const SearchRequest& request);

// The stems a query searches for (the terms of its match expression, in order).
std::vector<std::string> memory_match_terms(std::string_view query);

// The ranking index that lets a search stop early (memory_rank.cpp, rank_search.cpp): per token
// the chunks that hold it, in blocks of at most `block` chunks that bound what their chunks score,
// and per prefix the number of chunks it matches. Changes reach it through a log the database
// writes itself, applied by the writer; an older file is indexed `batch` chunks at a time. A
// search scores the chunks of windows of `window` ids whose bounds can still beat its best.
struct RankSettings {
  std::size_t batch = 2000;
  // Past this many changed chunks the index is built again instead.
  std::size_t rebuild_past = 20000;
  std::size_t block = 128;
  std::size_t window = 512;
};
Status apply_rank_log(sqlite::Database& db, const RankSettings& settings = {});
// One batch of indexing the chunks that were there before the index; true once all are in.
Result<bool> build_rank_step(sqlite::Database& db, const RankSettings& settings = {});
Result<bool> rank_index_complete(sqlite::Database& db);
struct RankedChunk {
  std::int64_t chunk;
  double score;  // the full-text table's bm25 value, negated
};
// The best `wanted` chunks for the terms, best first, exactly as the full-text query ranks them
// (its scores to the bit, its order of equal scores); none when the index cannot tell (not built
// yet, too much not applied, a term it keeps no counts for), and the full-text query must rank.
Result<std::optional<std::vector<RankedChunk>>> rank_by_index(sqlite::Database& db, const std::vector<std::string>& terms,
                                                              std::size_t wanted, const RankSettings& settings = {});
// The search by the full-text query alone, as it ranked before the index.
Result<Json> run_memory_search_by_fts(sqlite::Database& db, const SearchRequest& request);
// Brings the index up to date and indexes what an older file held, a batch at a time on the
// writing connection, so that chat writes go on meanwhile.
Status build_rank_index_for_account(const StoreContext& ctx, std::string_view account, const RankSettings& settings = {});
// The same as tasks of the runtime, one batch each, unless the index is complete and its log short,
// or a build runs.
void build_rank_index_in_background(Runtime& runtime, const StoreContext& ctx, std::string_view account);

Result<Json> memory_search_for_account(const StoreContext& ctx, std::string_view account, SearchRequest request);
Result<Json> memory_read_for_account(const StoreContext& ctx, std::string_view account, std::string_view reference);

// ---------------------------------------------------------------------------------------------
// Project map records

// With an expected sequence (the number of events the writer read) the write only appends, and is
// refused with "lex_conflict: ..." when the stored events are not exactly the ones read.
Status write_lex_rows(sqlite::Database& db, const Json& record, std::string_view key,
                      std::optional<std::uint64_t> expected_sequence = std::nullopt);
Result<Json> lex_record_read(const StoreContext& ctx, std::string_view account, std::string_view id);
Result<Json> lex_record_write(const StoreContext& ctx, std::string_view account, const Json& record,
                              std::optional<std::uint64_t> expected_sequence = std::nullopt);

// The event every page hears after a chat was written, imported or cleared:
// {"account", "chatId" (null: any chat of the account), "revision"}.
inline constexpr std::string_view kChatChangedEvent = "chat-store-changed";

void register_memory_store_commands(commands::CommandTable& table);

}  // namespace velquin::memory_store
