// The ranking index beside the full-text table. For each token of a chunk, and for each prefix that
// several tokens of one chunk share, it keeps the chunk's weighted count and length: exactly one of
// these stands for the chunk in any prefix query. Of the chunks with one count only the shortest are
// kept, the rest summed up by a bound; a search of a common word then reads a few hundred entries
// instead of ranking every matching chunk, and proves that the rest rank lower. Its answer is the
// full-text query's own, to the last bit of the score; where it cannot prove that, the full-text
// query runs as before.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

// The weights the search ranks with: a title's tokens count four times.
constexpr std::int64_t kTitleWeight = 4;
// Pending changes a search still takes into account itself rather than leave the index behind.
constexpr std::size_t kMaxPendingInSearch = 4000;

// ---------------------------------------------------------------------------------------------
// What one chunk puts into the index

struct RankEntry {
  std::string term;
  std::int64_t low;  // the entry stands for prefixes longer than this, in bytes
  std::int64_t f;    // weighted count of the chunk's tokens under it
};

struct ChunkRank {
  std::int64_t len = 0;  // the chunk's tokens in all columns
  std::vector<RankEntry> entries;
};

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size()), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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

struct TokenCount {
  std::string token;
  std::int64_t f;
};

// The chunk's distinct tokens in byte order become the leaves of a trie whose inner nodes are the
// prefixes shared by several of them; a query prefix lands on exactly one node of each chunk that
// matches it, whose count is the chunk's count for that prefix.
ChunkRank rank_of(std::vector<TokenCount> tokens, std::int64_t len) {
  ChunkRank out;
  out.len = len;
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
      out.entries.push_back({tokens[k].token, static_cast<std::int64_t>(low), tokens[k].f});
  }
  struct Open {
    std::size_t depth, left;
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
        out.entries.push_back({tokens[k].token.substr(0, node.depth), static_cast<std::int64_t>(parent),
                               sum[k + 1] - sum[node.left]});
      left = node.left;
    }
    if (open.back().depth < l) open.push_back({l, left});
  }
  return out;
}

Result<ChunkRank> analyze(const sqlite::Tokenizer& tokenizer, std::optional<std::string_view> title,
                          std::string_view text) {
  std::map<std::string, std::int64_t, std::less<>> counts;
  std::int64_t len = 0;
  auto count = [&](std::int64_t weight) {
    return [&, weight](std::string_view token) {
      ++len;
      auto it = counts.find(token);
      if (it == counts.end()) it = counts.emplace(std::string(token), 0).first;
      it->second += weight;
    };
  };
  if (title) VQ_TRY_STATUS(tokenizer.tokenize(*title, count(kTitleWeight)));
  VQ_TRY_STATUS(tokenizer.tokenize(text, count(1)));
  std::vector<TokenCount> tokens;
  tokens.reserve(counts.size());
  for (auto& [token, f] : counts) tokens.push_back({token, f});
  return rank_of(std::move(tokens), len);
}

Result<std::unique_ptr<sqlite::Tokenizer>> memory_tokenizer(sqlite::Database& db) {
  return sqlite::Tokenizer::open(db, "unicode61", {"remove_diacritics", "2"});
}

// ---------------------------------------------------------------------------------------------
// Changing the index

struct Kept {
  std::int64_t len, chunk, low;
  bool added;
  auto key() const { return std::pair(len, chunk); }
};

struct Change {
  std::int64_t chunk;
  int sign;  // +1 adds the chunk, -1 takes it out
  ChunkRank rank;
};

using Key = std::pair<std::int64_t, std::int64_t>;  // (len, chunk): the order within one count

// The chunks of one term that a search may need. A chunk is beaten, whatever the average length,
// by every chunk of the term with a higher count that is no longer, and by those of its own count
// before it; one beaten by `kept` kept chunks is left out, the first left out of each count standing
// as the bound of the rest of that count.
Status merge_term(sqlite::Database& db, const std::string& term, std::map<std::int64_t, std::vector<Kept>> added,
                  std::size_t kept) {
  std::map<std::int64_t, Key> cuts;
  {
    auto st = VQ_TRY(db.cached("select f, len, chunk from memory_rank_cut where term = ?1"));
    VQ_TRY_STATUS(st.bind_all(std::string_view(term)));
    while (VQ_TRY(st.step())) cuts[st.int64(0)] = Key(st.int64(1), st.int64(2));
  }
  std::map<std::int64_t, std::vector<Kept>, std::greater<>> groups;
  for (auto& [f, list] : added) {
    auto cut = cuts.find(f);
    // What reaches no further than the bound stays left out; the bound holds for it as it is.
    for (auto& k : list)
      if (cut == cuts.end() || k.key() < cut->second) groups[f].push_back(k);
  }
  if (groups.empty()) return {};
  {
    auto st = VQ_TRY(db.cached("select f, len, chunk, low from memory_rank_entry where term = ?1"));
    VQ_TRY_STATUS(st.bind_all(std::string_view(term)));
    while (VQ_TRY(st.step())) groups[st.int64(0)].push_back({st.int64(1), st.int64(2), st.int64(3), false});
  }
  std::vector<std::int64_t> higher;  // lengths of the kept chunks with a higher count, sorted
  for (auto& [f, list] : groups) {
    std::sort(list.begin(), list.end(), [](const Kept& a, const Kept& b) { return a.key() < b.key(); });
    std::size_t keep = 0;
    while (keep < list.size()) {
      auto beaten = static_cast<std::size_t>(std::upper_bound(higher.begin(), higher.end(), list[keep].len) - higher.begin());
      if (keep + beaten >= kept) break;
      ++keep;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Kept& k = list[i];
      if (i < keep && k.added) {
        auto ins = VQ_TRY(db.cached(
            "insert or replace into memory_rank_entry (term, f, len, chunk, low) values (?1, ?2, ?3, ?4, ?5)"));
        VQ_TRY_STATUS(ins.bind_all(std::string_view(term), f, k.len, k.chunk, k.low));
        VQ_TRY_STATUS(ins.run());
      } else if (i >= keep && !k.added) {
        auto del = VQ_TRY(db.cached(
            "delete from memory_rank_entry where term = ?1 and f = ?2 and len = ?3 and chunk = ?4"));
        VQ_TRY_STATUS(del.bind_all(std::string_view(term), f, k.len, k.chunk));
        VQ_TRY_STATUS(del.run());
      }
    }
    auto cut = cuts.find(f);
    if (keep < list.size() && (cut == cuts.end() || list[keep].key() < cut->second)) {
      auto st = VQ_TRY(db.cached(
          "insert or replace into memory_rank_cut (term, f, len, chunk) values (?1, ?2, ?3, ?4)"));
      VQ_TRY_STATUS(st.bind_all(std::string_view(term), f, list[keep].len, list[keep].chunk));
      VQ_TRY_STATUS(st.run());
    }
    for (std::size_t i = 0; i < keep; ++i) higher.push_back(list[i].len);
    std::sort(higher.begin(), higher.end());
  }
  return {};
}

Status apply_changes(sqlite::Database& db, const std::vector<Change>& changes, std::size_t kept) {
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> key_rows;
  std::map<std::string, std::map<std::int64_t, std::vector<Kept>>> added;
  for (const auto& c : changes) {
    for (const auto& e : c.rank.entries) {
      key_rows[{e.term, e.low}] += c.sign;
      if (c.sign > 0) {
        added[e.term][e.f].push_back({c.rank.len, c.chunk, e.low, true});
        continue;
      }
      // Taken out before anything goes in, so a chunk that changed goes in as it is now. It leaves
      // no bound behind: the bound only has to hold for the chunks that stay.
      auto del = VQ_TRY(db.cached(
          "delete from memory_rank_entry where term = ?1 and f = ?2 and len = ?3 and chunk = ?4"));
      VQ_TRY_STATUS(del.bind_all(std::string_view(e.term), e.f, c.rank.len, c.chunk));
      VQ_TRY_STATUS(del.run());
    }
  }
  for (auto& [term, groups] : added) VQ_TRY_STATUS(merge_term(db, term, std::move(groups), kept));
  for (const auto& [key, rows] : key_rows) {
    if (rows == 0) continue;
    auto up = VQ_TRY(db.cached(
        "insert into memory_rank_key (term, low, rows) values (?1, ?2, ?3) "
        "on conflict (term, low) do update set rows = rows + excluded.rows"));
    VQ_TRY_STATUS(up.bind_all(std::string_view(key.first), key.second, rows));
    VQ_TRY_STATUS(up.run());
    if (rows > 0) continue;
    auto gone = VQ_TRY(db.cached("delete from memory_rank_key where term = ?1 and low = ?2 and rows <= 0"));
    VQ_TRY_STATUS(gone.bind_all(std::string_view(key.first), key.second));
    VQ_TRY_STATUS(gone.run());
  }
  return {};
}

struct BuildState {
  std::int64_t built = 0, limit = 0;
  bool complete() const { return built >= limit; }
};

Result<BuildState> build_state(sqlite::Database& db) {
  auto st = VQ_TRY(db.cached("select built, build_limit from memory_rank_state where id = 1"));
  if (!VQ_TRY(st.step())) return fail("memory rank state is missing");
  return BuildState{st.int64(0), st.int64(1)};
}

struct Stored {
  std::optional<std::string> title;
  std::string text;
};

Result<std::optional<Stored>> chunk_text(sqlite::Database& db, std::int64_t chunk) {
  auto st = VQ_TRY(db.cached("select title, text from memory_chunk where id = ?1"));
  VQ_TRY_STATUS(st.bind_all(chunk));
  if (!VQ_TRY(st.step())) return std::optional<Stored>();
  return std::optional<Stored>(Stored{st.opt_text(0), st.text(1)});
}

// What changed since the index was last brought up: per chunk, how it stood before its first
// pending change (when it was there then), and how it stands now.
struct Pending {
  std::int64_t chunk;
  std::optional<Stored> before;
  std::optional<Stored> now;
};

Result<std::vector<Pending>> pending_changes(sqlite::Database& db, const BuildState& state, std::size_t at_most,
                                             bool& too_many, std::int64_t& last_seq) {
  std::map<std::int64_t, Pending> by_chunk;
  too_many = false;
  last_seq = 0;
  {
    auto st = VQ_TRY(db.cached("select seq, chunk, present, title, text from memory_rank_log order by seq"));
    while (VQ_TRY(st.step())) {
      last_seq = st.int64(0);
      std::int64_t chunk = st.int64(1);
      // The build reads chunks it has not reached as they stand when it gets there.
      if (chunk > state.built && chunk <= state.limit) continue;
      if (by_chunk.contains(chunk)) continue;
      if (by_chunk.size() >= at_most) {
        too_many = true;
        return std::vector<Pending>();
      }
      Pending p{chunk, std::nullopt, std::nullopt};
      if (st.int64(2) != 0) p.before = Stored{st.opt_text(3), st.text(4)};
      by_chunk.emplace(chunk, std::move(p));
    }
  }
  std::vector<Pending> out;
  out.reserve(by_chunk.size());
  for (auto& [chunk, p] : by_chunk) {
    p.now = VQ_TRY(chunk_text(db, chunk));
    out.push_back(std::move(p));
  }
  return out;
}

Result<ChunkRank> analyze_stored(const sqlite::Tokenizer& tokenizer, const Stored& s) {
  return analyze(tokenizer, s.title ? std::optional<std::string_view>(*s.title) : std::nullopt, s.text);
}

// Indexes everything again, a batch at a time: cheaper than taking in a change of most chunks.
Status restart_build(sqlite::Database& db) {
  return db.exec(
      "delete from memory_rank_key; delete from memory_rank_entry; delete from memory_rank_cut;"
      "delete from memory_rank_log;"
      "update memory_rank_state set built = 0, build_limit = (select coalesce(max(id), 0) from memory_chunk);");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keeping it up

Status apply_rank_log(sqlite::Database& db, const RankSettings& settings) {
  std::optional<sqlite::Transaction> tx;
  if (!db.in_transaction()) tx.emplace(VQ_TRY(sqlite::Transaction::begin(db)));
  auto state = VQ_TRY(build_state(db));
  bool too_many = false;
  std::int64_t last_seq = 0;
  auto pending = VQ_TRY(pending_changes(db, state, settings.rebuild_past, too_many, last_seq));
  if (too_many) {
    VQ_TRY_STATUS(restart_build(db));
    return tx ? tx->commit() : Status{};
  }
  if (last_seq == 0) return tx ? tx->commit() : Status{};
  auto tokenizer = VQ_TRY(memory_tokenizer(db));
  std::vector<Change> changes;
  for (const auto& p : pending) {
    if (p.before) changes.push_back({p.chunk, -1, VQ_TRY(analyze_stored(*tokenizer, *p.before))});
    if (p.now) changes.push_back({p.chunk, +1, VQ_TRY(analyze_stored(*tokenizer, *p.now))});
  }
  VQ_TRY_STATUS(apply_changes(db, changes, settings.kept));
  auto clear = VQ_TRY(db.cached("delete from memory_rank_log where seq <= ?1"));
  VQ_TRY_STATUS(clear.bind_all(last_seq));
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
      auto title = st.opt_text(1);
      auto text = st.text(2);
      changes.push_back({last, +1, VQ_TRY(analyze(*tokenizer, title ? std::optional<std::string_view>(*title) : std::nullopt, text))});
    }
  }
  if (changes.size() < settings.batch) last = state.limit;
  VQ_TRY_STATUS(apply_changes(db, changes, settings.kept));
  auto st = VQ_TRY(db.cached("update memory_rank_state set built = ?1 where id = 1"));
  VQ_TRY_STATUS(st.bind_all(last));
  VQ_TRY_STATUS(st.run());
  return last >= state.limit;
}

Result<bool> rank_index_complete(sqlite::Database& db) { return VQ_TRY(build_state(db)).complete(); }

// ---------------------------------------------------------------------------------------------
// Ranking with it

namespace {

// FTS5's own bm25, in its order of operations, so that the scores agree to the bit.
struct Bm25 {
  std::vector<double> idf;
  double avgdl = 0;

  double score(const std::vector<double>& freq, std::int64_t len) const {
    double score = 0.0;
    for (std::size_t i = 0; i < idf.size(); ++i) score += one(i, freq[i], len);
    return score;
  }
  // One term's share: what score() adds for it (a sum of it and zeros is it).
  double one(std::size_t i, double freq, std::int64_t len) const {
    const double k1 = 1.2;
    const double b = 0.75;
    double D = static_cast<double>(len);
    return idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
  }
};

double inverse_frequency(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

std::uint64_t read_varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9 && at < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) return (v << 8) | c;
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return v;
  }
  return v;
}

// The table's rows and tokens, from the record FTS5 keeps of them.
struct Totals {
  std::int64_t rows = 0, tokens = 0;
};

Result<Totals> fts_totals(sqlite::Database& db) {
  auto st = VQ_TRY(db.cached("select block from memory_fts_data where id = 1"));
  Totals t;
  if (!VQ_TRY(st.step())) return t;
  auto block = st.opt_blob(0).value_or("");
  std::size_t at = 0;
  t.rows = static_cast<std::int64_t>(read_varint(block, at));
  for (int col = 0; col < 2; ++col) t.tokens += static_cast<std::int64_t>(read_varint(block, at));
  return t;
}

// The first byte string after every one that starts with `prefix` (UTF-8 holds no 0xFF byte, so
// there always is one).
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

bool stands_for(const RankEntry& e, std::string_view prefix) {
  return e.term.starts_with(prefix) && e.low < static_cast<std::int64_t>(prefix.size());
}

struct Candidate {
  std::int64_t len = -1;
  std::vector<double> freq;
  std::vector<bool> known;
  bool exact = false;
  double score = 0;
};

struct Cut {
  std::size_t term;
  std::int64_t f, len, chunk;
};

// Whether a chunk ranks before another: higher score, then the lower id (the full-text query's
// order for equal scores).
bool before(double score_a, std::int64_t chunk_a, double score_b, std::int64_t chunk_b) {
  return score_a > score_b || (score_a == score_b && chunk_a < chunk_b);
}

}  // namespace

Result<std::optional<std::vector<RankedChunk>>> rank_by_index(sqlite::Database& db,
                                                              const std::vector<std::string>& terms,
                                                              std::size_t wanted) {
  using Outcome = std::optional<std::vector<RankedChunk>>;
  auto state = VQ_TRY(build_state(db));
  if (!state.complete()) return Outcome();
  auto tokenizer = VQ_TRY(memory_tokenizer(db));

  // The prefixes the full-text table compares, each term split as the table splits it.
  std::vector<std::string> prefixes;
  for (const auto& term : terms) {
    std::vector<std::string> pieces;
    VQ_TRY_STATUS(tokenizer->tokenize(term, [&](std::string_view t) { pieces.emplace_back(t); }));
    if (pieces.size() != 1 || (pieces[0].size() < 3 && !all_digits(pieces[0]))) return Outcome();
    prefixes.push_back(std::move(pieces[0]));
  }
  const std::size_t m = prefixes.size();

  bool too_many = false;
  std::int64_t last_seq = 0;
  auto pending = VQ_TRY(pending_changes(db, state, kMaxPendingInSearch, too_many, last_seq));
  if (too_many) return Outcome();
  std::unordered_set<std::int64_t> touched;
  std::vector<std::pair<std::int64_t, ChunkRank>> now;  // pending chunks as they stand
  std::vector<std::int64_t> hit_change(m, 0);
  for (const auto& p : pending) {
    touched.insert(p.chunk);
    auto matches = [&](const ChunkRank& r, std::size_t i) {
      return std::any_of(r.entries.begin(), r.entries.end(), [&](const RankEntry& e) { return stands_for(e, prefixes[i]); });
    };
    if (p.before) {
      auto r = VQ_TRY(analyze_stored(*tokenizer, *p.before));
      for (std::size_t i = 0; i < m; ++i) hit_change[i] -= matches(r, i) ? 1 : 0;
    }
    if (p.now) {
      auto r = VQ_TRY(analyze_stored(*tokenizer, *p.now));
      for (std::size_t i = 0; i < m; ++i) hit_change[i] += matches(r, i) ? 1 : 0;
      now.emplace_back(p.chunk, std::move(r));
    }
  }

  auto totals = VQ_TRY(fts_totals(db));
  if (totals.rows <= 0) return Outcome(std::vector<RankedChunk>());
  Bm25 bm25;
  bm25.avgdl = static_cast<double>(totals.tokens) / static_cast<double>(totals.rows);
  for (std::size_t i = 0; i < m; ++i) {
    auto st = VQ_TRY(db.cached(
        "select coalesce(sum(rows), 0) from memory_rank_key where term >= ?1 and term < ?2 and low < ?3"));
    VQ_TRY_STATUS(st.bind_all(std::string_view(prefixes[i]), std::string_view(past_prefix(prefixes[i])),
                              static_cast<std::int64_t>(prefixes[i].size())));
    VQ_TRY(st.step());
    bm25.idf.push_back(inverse_frequency(totals.rows, st.int64(0) + hit_change[i]));
  }

  std::unordered_map<std::int64_t, Candidate> candidates;
  auto candidate = [&](std::int64_t chunk) -> Candidate& {
    auto& c = candidates[chunk];
    if (c.freq.empty()) {
      c.freq.assign(m, 0.0);
      c.known.assign(m, false);
    }
    return c;
  };
  std::vector<Cut> cuts;
  for (std::size_t i = 0; i < m; ++i) {
    std::string upper = past_prefix(prefixes[i]);
    auto entries = VQ_TRY(db.cached(
        "select f, len, chunk from memory_rank_entry where term >= ?1 and term < ?2 and low < ?3"));
    VQ_TRY_STATUS(entries.bind_all(std::string_view(prefixes[i]), std::string_view(upper),
                                   static_cast<std::int64_t>(prefixes[i].size())));
    while (VQ_TRY(entries.step())) {
      std::int64_t chunk = entries.int64(2);
      if (touched.contains(chunk)) continue;
      auto& c = candidate(chunk);
      c.len = entries.int64(1);
      c.freq[i] = static_cast<double>(entries.int64(0));
      c.known[i] = true;
    }
    auto bounds = VQ_TRY(db.cached("select f, len, chunk from memory_rank_cut where term >= ?1 and term < ?2"));
    VQ_TRY_STATUS(bounds.bind_all(std::string_view(prefixes[i]), std::string_view(upper)));
    while (VQ_TRY(bounds.step())) cuts.push_back({i, bounds.int64(0), bounds.int64(1), bounds.int64(2)});
  }
  for (auto& [chunk, rank] : now) {
    std::vector<double> freq(m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (const auto& e : rank.entries)
        if (stands_for(e, prefixes[i])) freq[i] = static_cast<double>(e.f);
    // A changed chunk that matches no term is no hit at all.
    if (std::all_of(freq.begin(), freq.end(), [](double f) { return f == 0.0; })) continue;
    auto& c = candidate(chunk);
    c.len = rank.len;
    c.freq = std::move(freq);
    c.known.assign(m, true);
  }

  // What a chunk can score for a term it was not found under: a count left out of the index,
  // reaching no shorter than the bound.
  std::vector<std::vector<const Cut*>> cuts_of(m);
  for (const auto& cut : cuts) cuts_of[cut.term].push_back(&cut);
  auto unseen_bound = [&](std::size_t i, std::int64_t len, std::int64_t chunk) {
    double best = 0;
    for (const Cut* cut : cuts_of[i])
      if (std::pair(cut->len, cut->chunk) <= std::pair(len, chunk))
        best = std::max(best, bm25.one(i, static_cast<double>(cut->f), len));
    return best;
  };
  struct Ranked {
    std::int64_t chunk;
    double score;
    double upper;
  };
  std::vector<Ranked> order;
  order.reserve(candidates.size());
  for (auto& [chunk, c] : candidates) {
    c.score = bm25.score(c.freq, c.len);
    double more = 0;
    for (std::size_t i = 0; i < m; ++i)
      if (!c.known[i]) more += unseen_bound(i, c.len, chunk);
    c.exact = more == 0;
    order.push_back({chunk, c.score, c.score + more});
  }
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) { return before(a.upper, a.chunk, b.upper, b.chunk); });

  // Chunks are looked at in order of what they can score at most; one that may still rise is
  // read and split to learn its counts for every term.
  std::vector<Ranked> best;
  auto kth = [&]() -> const Ranked* {
    if (best.size() < wanted) return nullptr;
    return &best[wanted - 1];
  };
  auto insert_best = [&](Ranked r) {
    auto at = std::upper_bound(best.begin(), best.end(), r, [](const Ranked& a, const Ranked& b) {
      return before(a.score, a.chunk, b.score, b.chunk);
    });
    best.insert(at, r);
    if (best.size() > wanted) best.pop_back();
  };
  for (const auto& r : order) {
    const Ranked* k = kth();
    if (k && !before(r.upper, r.chunk, k->score, k->chunk)) break;
    auto& c = candidates[r.chunk];
    if (!c.exact) {
      auto stored = VQ_TRY(chunk_text(db, r.chunk));
      if (!stored) return Outcome();
      auto rank = VQ_TRY(analyze_stored(*tokenizer, *stored));
      std::fill(c.freq.begin(), c.freq.end(), 0.0);
      for (std::size_t i = 0; i < m; ++i)
        for (const auto& e : rank.entries)
          if (stands_for(e, prefixes[i])) c.freq[i] = static_cast<double>(e.f);
      c.len = rank.len;
      c.score = bm25.score(c.freq, c.len);
      c.exact = true;
    }
    insert_best({r.chunk, c.score, c.score});
  }

  // A chunk under no kept entry of any term was left out under each term it has. Where only one
  // term left chunks out, such a chunk has that term alone: it scores at most its count's bound,
  // the same only from a later chunk on. Otherwise it scores less than all the terms' bounds
  // together.
  if (!cuts.empty()) {
    const Ranked* k = kth();
    if (!k) return Outcome();
    std::size_t cut_terms = 0, cut_term = 0;
    for (std::size_t i = 0; i < m; ++i) {
      if (cuts_of[i].empty()) continue;
      ++cut_terms;
      cut_term = i;
    }
    if (cut_terms == 1) {
      for (const Cut* cut : cuts_of[cut_term])
        if (!before(k->score, k->chunk, bm25.one(cut_term, static_cast<double>(cut->f), cut->len), cut->chunk))
          return Outcome();
    } else {
      double unseen = 0;
      for (std::size_t i = 0; i < m; ++i) {
        double term_best = 0;
        for (const Cut* cut : cuts_of[i]) term_best = std::max(term_best, bm25.one(i, static_cast<double>(cut->f), cut->len));
        unseen += term_best;
      }
      if (!(k->score > unseen)) return Outcome();
    }
  }
  std::vector<RankedChunk> out;
  out.reserve(best.size());
  for (const auto& r : best) out.push_back({r.chunk, r.score});
  return Outcome(std::move(out));
}

}  // namespace velquin::memory_store
