// What the files of the ranking index share: a chunk as the index splits it, its posting lists,
// the log of chunk changes it has not taken in yet, and the full-text table's bm25.
#pragma once

#include "memory_store/internal.h"

namespace velquin::memory_store {

// ---------------------------------------------------------------------------------------------
// A chunk as the index sees it

struct TokenCount {
  std::string token;
  std::int64_t f;  // weighted count: a title's tokens count four times
};

// A node of the trie of a chunk's tokens, and the name of a posting list: the prefix `term`,
// standing for every query prefix longer than `low` bytes that leads to it, with the chunk's
// weighted count of the tokens under it. Exactly one node of a chunk stands for any prefix of its
// tokens, so a query prefix finds each chunk it matches in one list only, with its count.
struct TrieKey {
  std::string term;
  std::int64_t low;
  std::int64_t f;
};

struct ChunkRank {
  std::int64_t len = 0;             // the chunk's tokens in all columns
  std::vector<TokenCount> tokens;   // distinct, in byte order
  std::vector<TrieKey> keys;
  // The chunk's weighted count under a query prefix: 0 when none of its tokens starts with it.
  std::int64_t count_under(std::string_view prefix) const;
};

Result<std::unique_ptr<sqlite::Tokenizer>> memory_tokenizer(sqlite::Database& db);
Result<ChunkRank> analyze_chunk(const sqlite::Tokenizer& tokenizer, const std::optional<std::string>& title,
                                std::string_view text);

// Whether a token is ASCII digits only: such a query prefix may be shorter than three bytes.
bool all_digits(std::string_view s);

// The first byte string after every one that starts with `prefix`.
std::string past_prefix(std::string prefix);

// ---------------------------------------------------------------------------------------------
// Posting lists: per trie node, its chunks in id order, kept in blocks that bound their scores

struct Posting {
  std::int64_t chunk;
  std::int64_t f;
  std::int64_t len;
};

struct ListName {
  std::string term;
  std::int64_t low;
  auto operator<=>(const ListName&) const = default;
};

// One stored block of a list; `data` points into the bytes it was read with.
struct Block {
  std::int64_t first = 0, last = 0;
  std::int64_t n = 0;        // chunks in the block
  std::int64_t max_f = 0;    // no chunk of the block counts more
  std::int64_t min_len = 0;  // nor is shorter
  std::string_view data;
};

inline constexpr std::string_view kDamagedBlock = "a posting block of the ranking index is damaged";

// A block's postings, into `out` (emptied first, its room kept).
Status decode_block(const Block& block, std::vector<Posting>& out);

// Takes chunks out of a list and puts others in (each sorted by chunk).
Status change_postings(sqlite::Database& db, const ListName& list, const std::vector<std::int64_t>& removed,
                       const std::vector<Posting>& added, std::size_t block_size);

// The lists a query prefix reads: those of the nodes that stand for it, which between them hold
// each chunk it matches once.
struct PrefixLists {
  // The stored blocks' data in pieces that never grow past what they reserved, so that the blocks'
  // views stay valid as more are read and as this moves.
  std::vector<std::string> bytes;
  std::vector<std::vector<Block>> lists;  // each in chunk order
  std::int64_t chunks = 0;                // in all of them
};
Result<PrefixLists> lists_of_prefix(sqlite::Database& db, std::string_view prefix);

// ---------------------------------------------------------------------------------------------
// Changes the index has not taken in

struct BuildState {
  std::int64_t built = 0, limit = 0;
  bool complete() const { return built >= limit; }
};
Result<BuildState> build_state(sqlite::Database& db);

struct Stored {
  std::optional<std::string> title;
  std::string text;
};

// Per chunk, how it stood before its first pending change (when it was there then) and how it
// stands now. None when more than `at_most` chunks changed.
struct Pending {
  std::int64_t chunk;
  std::optional<Stored> before;
  std::optional<Stored> now;
};
struct PendingLog {
  std::vector<Pending> chunks;  // by chunk id
  std::int64_t last_seq = 0;    // 0: the log is empty
};
Result<std::optional<PendingLog>> pending_changes(sqlite::Database& db, const BuildState& state, std::size_t at_most);

Result<std::optional<Stored>> chunk_text(sqlite::Database& db, std::int64_t chunk);

// ---------------------------------------------------------------------------------------------
// The full-text table's bm25, in its own order of operations, so that the scores agree to the bit

struct Bm25 {
  std::vector<double> idf;  // per query term, in the query's order
  double avgdl = 0;

  // What the term adds to a chunk's score that counts `f` of it among `len` tokens.
  double one(std::size_t term, double f, double len) const {
    const double k1 = 1.2;
    const double b = 0.75;
    return idf[term] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * len / avgdl)));
  }
};

// The inverse document frequency of a term `hits` of `rows` chunks match, as the table computes it.
double inverse_frequency(std::int64_t rows, std::int64_t hits);

}  // namespace velquin::memory_store
