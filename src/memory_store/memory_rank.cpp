// The ranking index beside the full-text table: per node of the trie of each chunk's tokens, the
// posting list of the chunks with their counts and lengths, so that a search can rank without the
// full-text table ranking every match (rank_search.cpp). Chunk changes
// reach it through a log the database writes itself; an older file is indexed in batches.
#include <algorithm>
#include <cmath>
#include <map>

#include "memory_store/memory_rank.h"

namespace velquin::memory_store {

namespace {

// The weights the search ranks with: a title's tokens count four times.
constexpr std::int64_t kTitleWeight = 4;

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Whether a query term could be a prefix of `token` of a length in (low, depth]: whole characters,
// and three bytes at least unless digits only (a search never asks for shorter ones).
bool queried(std::string_view token, std::size_t low, std::size_t depth) {
  for (std::size_t l = depth; l > low; --l) {
    if (l < token.size() && (static_cast<unsigned char>(token[l]) & 0xC0) == 0x80) continue;
    if (l >= 3 || all_digits(token.substr(0, l))) return true;
  }
  return false;
}

// The chunk's distinct tokens in byte order are the leaves of a trie whose inner nodes are the
// prefixes several of them share; a query prefix lands on exactly one node of each chunk it
// matches, whose count is the chunk's count under that prefix.
std::vector<TrieKey> trie_keys(const std::vector<TokenCount>& tokens) {
  std::vector<TrieKey> out;
  std::size_t n = tokens.size();
  std::vector<std::size_t> lcp(n, 0);  // lcp[k]: between tokens k and k + 1
  std::vector<std::int64_t> sum(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n) lcp[k] = common_prefix(tokens[k].token, tokens[k + 1].token);
    sum[k + 1] = sum[k] + tokens[k].f;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t low = std::max(k > 0 ? lcp[k - 1] : 0, lcp[k]);
    if (queried(tokens[k].token, low, tokens[k].token.size()))
      out.push_back({tokens[k].token, static_cast<std::int64_t>(low), tokens[k].f});
  }
  struct Open {
    std::size_t depth, left;  // an inner node on the way down, and its first token
  };
  std::vector<Open> open{{0, 0}};
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t l = k + 1 < n ? lcp[k] : 0;
    std::size_t left = k;
    while (open.back().depth > l) {
      Open node = open.back();
      open.pop_back();
      std::size_t parent = std::max(l, open.back().depth);
      if (queried(tokens[k].token, parent, node.depth))
        out.push_back({tokens[k].token.substr(0, node.depth), static_cast<std::int64_t>(parent),
                       sum[k + 1] - sum[node.left]});
      left = node.left;
    }
    if (open.back().depth < l) open.push_back({l, left});
  }
  return out;
}

}  // namespace

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t ChunkRank::count_under(std::string_view prefix) const {
  auto it = std::lower_bound(tokens.begin(), tokens.end(), prefix,
                             [](const TokenCount& t, std::string_view p) { return t.token < p; });
  std::int64_t f = 0;
  for (; it != tokens.end() && it->token.starts_with(prefix); ++it) f += it->f;
  return f;
}

Result<std::unique_ptr<sqlite::Tokenizer>> memory_tokenizer(sqlite::Database& db) {
  return sqlite::Tokenizer::open(db, kMemoryTokenizer);
}

Result<ChunkRank> analyze_chunk(const sqlite::Tokenizer& tokenizer, const std::optional<std::string>& title,
                                std::string_view text) {
  std::map<std::string, std::int64_t, std::less<>> counts;
  ChunkRank out;
  auto count = [&](std::int64_t weight) {
    return [&, weight](std::string_view token) {
      ++out.len;
      auto it = counts.find(token);
      if (it == counts.end()) it = counts.emplace(std::string(token), 0).first;
      it->second += weight;
    };
  };
  if (title) VQ_TRY_STATUS(tokenizer.tokenize(*title, count(kTitleWeight)));
  VQ_TRY_STATUS(tokenizer.tokenize(text, count(1)));
  out.tokens.reserve(counts.size());
  for (auto& [token, f] : counts) out.tokens.push_back({token, f});
  out.keys = trie_keys(out.tokens);
  return out;
}

// UTF-8 holds no 0xFF byte, so there always is one.
std::string past_prefix(std::string prefix) {
  while (!prefix.empty()) {
    auto& c = reinterpret_cast<unsigned char&>(prefix.back());
    if (c != 0xFF) {
      ++c;
      return prefix;
    }
    prefix.pop_back();
  }
  return prefix;
}

// ---------------------------------------------------------------------------------------------
// The log

Result<BuildState> build_state(sqlite::Database& db) {
  auto st = VQ_TRY(db.cached("select built, build_limit from memory_rank_state where id = 1"));
  if (!VQ_TRY(st.step())) return fail("memory rank state is missing");
  return BuildState{st.int64(0), st.int64(1)};
}

Result<std::optional<Stored>> chunk_text(sqlite::Database& db, std::int64_t chunk) {
  auto st = VQ_TRY(db.cached("select title, text from memory_chunk where id = ?1"));
  VQ_TRY_STATUS(st.bind_all(chunk));
  if (!VQ_TRY(st.step())) return std::optional<Stored>();
  return std::optional<Stored>(Stored{st.opt_text(0), st.text(1)});
}

Result<std::optional<PendingLog>> pending_changes(sqlite::Database& db, const BuildState& state, std::size_t at_most) {
  std::map<std::int64_t, Pending> by_chunk;
  PendingLog log;
  {
    auto st = VQ_TRY(db.cached("select seq, chunk, present, title, text from memory_rank_log order by seq"));
    while (VQ_TRY(st.step())) {
      log.last_seq = st.int64(0);
      std::int64_t chunk = st.int64(1);
      // The build reads chunks it has not reached as they stand when it gets there.
      if (chunk > state.built && chunk <= state.limit) continue;
      if (by_chunk.contains(chunk)) continue;
      if (by_chunk.size() >= at_most) return std::optional<PendingLog>();
      Pending p{chunk, std::nullopt, std::nullopt};
      if (st.int64(2) != 0) p.before = Stored{st.opt_text(3), st.text(4)};
      by_chunk.emplace(chunk, std::move(p));
    }
  }
  log.chunks.reserve(by_chunk.size());
  for (auto& [chunk, p] : by_chunk) {
    p.now = VQ_TRY(chunk_text(db, chunk));
    log.chunks.push_back(std::move(p));
  }
  return std::optional<PendingLog>(std::move(log));
}

double inverse_frequency(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// ---------------------------------------------------------------------------------------------
// Changing the index

namespace {

struct Change {
  std::int64_t chunk;
  int sign;  // +1 adds the chunk, -1 takes it out
  ChunkRank rank;
};

Status apply_changes(sqlite::Database& db, const std::vector<Change>& changes, const RankSettings& settings) {
  struct ListChange {
    std::vector<std::int64_t> removed;
    std::vector<Posting> added;
  };
  std::map<ListName, ListChange> by_list;
  for (const auto& c : changes) {
    for (const auto& k : c.rank.keys) {
      auto& lc = by_list[ListName{k.term, k.low}];
      if (c.sign < 0) lc.removed.push_back(c.chunk);
      else lc.added.push_back({c.chunk, k.f, c.rank.len});
    }
  }
  for (auto& [name, lc] : by_list) {
    std::sort(lc.removed.begin(), lc.removed.end());
    std::sort(lc.added.begin(), lc.added.end(), [](const Posting& a, const Posting& b) { return a.chunk < b.chunk; });
    VQ_TRY_STATUS(change_postings(db, name, lc.removed, lc.added, settings.block));
  }
  return {};
}

Result<ChunkRank> analyze_stored(const sqlite::Tokenizer& tokenizer, const Stored& s) {
  return analyze_chunk(tokenizer, s.title, s.text);
}

// Indexes everything again, a batch at a time: cheaper than taking in a change of most chunks.
Status restart_build(sqlite::Database& db) {
  return db.exec(
      "delete from memory_rank_block; delete from memory_rank_log;"
      "update memory_rank_state set built = 0, build_limit = (select coalesce(max(id), 0) from memory_chunk);");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keeping it up

Status apply_rank_log(sqlite::Database& db, const RankSettings& settings) {
  std::optional<sqlite::Transaction> tx;
  if (!db.in_transaction()) tx.emplace(VQ_TRY(sqlite::Transaction::begin(db)));
  auto state = VQ_TRY(build_state(db));
  auto pending = VQ_TRY(pending_changes(db, state, settings.rebuild_past));
  if (!pending) {
    VQ_TRY_STATUS(restart_build(db));
    return tx ? tx->commit() : Status{};
  }
  if (pending->last_seq == 0) return tx ? tx->commit() : Status{};
  auto tokenizer = VQ_TRY(memory_tokenizer(db));
  std::vector<Change> changes;
  for (const auto& p : pending->chunks) {
    if (p.before) changes.push_back({p.chunk, -1, VQ_TRY(analyze_stored(*tokenizer, *p.before))});
    if (p.now) changes.push_back({p.chunk, +1, VQ_TRY(analyze_stored(*tokenizer, *p.now))});
  }
  VQ_TRY_STATUS(apply_changes(db, changes, settings));
  auto clear = VQ_TRY(db.cached("delete from memory_rank_log where seq <= ?1"));
  VQ_TRY_STATUS(clear.bind_all(pending->last_seq));
  VQ_TRY_STATUS(clear.run());
  return tx ? tx->commit() : Status{};
}

Result<bool> build_rank_step(sqlite::Database& db, const RankSettings& settings) {
  auto state = VQ_TRY(build_state(db));
  if (state.complete()) return true;
  auto tokenizer = VQ_TRY(memory_tokenizer(db));
  std::vector<Change> changes;
  std::int64_t last = state.built;
  {
    auto st = VQ_TRY(db.cached("select id, title, text from memory_chunk where id > ?1 and id <= ?2 order by id limit ?3"));
    VQ_TRY_STATUS(st.bind_all(state.built, state.limit, static_cast<std::int64_t>(settings.batch)));
    while (VQ_TRY(st.step())) {
      last = st.int64(0);
      changes.push_back({last, +1, VQ_TRY(analyze_chunk(*tokenizer, st.opt_text(1), st.text(2)))});
    }
  }
  if (changes.size() < settings.batch) last = state.limit;
  VQ_TRY_STATUS(apply_changes(db, changes, settings));
  auto st = VQ_TRY(db.cached("update memory_rank_state set built = ?1 where id = 1"));
  VQ_TRY_STATUS(st.bind_all(last));
  VQ_TRY_STATUS(st.run());
  return last >= state.limit;
}

Result<bool> rank_index_complete(sqlite::Database& db) { return VQ_TRY(build_state(db)).complete(); }

}  // namespace velquin::memory_store
