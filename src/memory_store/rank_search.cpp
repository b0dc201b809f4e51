// Ranking with the index: the best chunks for a query's terms, exactly as the full-text query
// ranks them, without scoring every chunk that matches.
//
// The chunk ids are cut into windows. A window's bound is the score its best possible chunk would
// have: per term the highest count among the term's blocks that reach into the window, with the
// shortest length among them; bm25 grows with the count and falls with the length, so no chunk of
// the window scores more, to the last bit. The windows with the highest bounds are scored first,
// then every other window whose bound could still beat the last of the best so far, in id order.
// The chunks of the windows passed over cannot get in (on an equal score the lower id ranks first,
// and a window passed over for a tie lies after the chunk it ties with), so the best are the
// full-text query's own, ties included.
#include <algorithm>
#include <cmath>
#include <limits>

#include "memory_store/memory_rank.h"

namespace velquin::memory_store {

namespace {

// Pending changes a search still takes into account itself rather than leave the index behind.
constexpr std::size_t kMaxPendingInSearch = 4000;
// The windows with the highest bounds scored before the rest, to set a high bar early.
constexpr std::size_t kFirstWindows = 8;
// More windows than this and they widen instead.
constexpr std::int64_t kMaxWindows = 1 << 16;
// Wider windows than this (ids spread thinly over a vast range) and the full-text query ranks.
constexpr std::int64_t kMaxWindowWidth = 1 << 16;
// Counts up to this keep a bound above every score it stands for, rounding and all (see bounds()).
constexpr std::int64_t kMaxBoundedCount = std::int64_t{1} << 20;

// Whether a chunk ranks before another in the full-text query: a higher score, on equal scores the
// lower id (the query's rows come in id order and its sort keeps that order for ties).
bool before(double score_a, std::int64_t chunk_a, double score_b, std::int64_t chunk_b) {
  return score_a > score_b || (score_a == score_b && chunk_a < chunk_b);
}

class Best {
 public:
  explicit Best(std::size_t wanted) : wanted_(wanted) {}
  // Whether a chunk of this score, or one with a later id, could still get in.
  bool could_take(double score, std::int64_t chunk) const {
    return list_.size() < wanted_ || before(score, chunk, list_.back().score, list_.back().chunk);
  }
  void offer(std::int64_t chunk, double score) {
    if (!could_take(score, chunk)) return;
    auto at = std::upper_bound(list_.begin(), list_.end(), RankedChunk{chunk, score},
                               [](const RankedChunk& a, const RankedChunk& b) { return before(a.score, a.chunk, b.score, b.chunk); });
    list_.insert(at, {chunk, score});
    if (list_.size() > wanted_) list_.pop_back();
  }
  std::vector<RankedChunk> take() && { return std::move(list_); }

 private:
  std::size_t wanted_;
  std::vector<RankedChunk> list_;
};

// Walks one list a window at a time, reading each block once while the windows go up.
class Cursor {
 public:
  explicit Cursor(const std::vector<Block>& blocks) : blocks_(&blocks) {}

  template <class Each>
  Status each_in(std::int64_t lo, std::int64_t hi, Each&& each) {
    const auto& blocks = *blocks_;
    if (lo < lo_) {
      at_ = static_cast<std::size_t>(std::lower_bound(blocks.begin(), blocks.end(), lo,
                                                      [](const Block& b, std::int64_t v) { return b.last < v; }) -
                                     blocks.begin());
      open_ = false;
    }
    lo_ = lo;
    for (; at_ < blocks.size() && blocks[at_].first < hi; ++at_, open_ = false) {
      if (blocks[at_].last < lo) continue;
      if (!open_) {
        VQ_TRY_STATUS(decode_block(blocks[at_], postings_));
        pos_ = 0;
        open_ = true;
      }
      const std::size_t n = postings_.size();
      while (pos_ < n && postings_[pos_].chunk < lo) ++pos_;
      while (pos_ < n && postings_[pos_].chunk < hi) each(postings_[pos_++]);
      if (pos_ < n) break;  // the block reaches into a later window
    }
    return {};
  }

 private:
  const std::vector<Block>* blocks_;
  std::size_t at_ = 0;
  std::int64_t lo_ = std::numeric_limits<std::int64_t>::min();
  bool open_ = false;
  std::vector<Posting> postings_;  // of the open block
  std::size_t pos_ = 0;
};

struct Term {
  std::string prefix;
  PrefixLists lists;
  std::vector<Cursor> cursors;
};

class WindowRanker {
 public:
  WindowRanker(std::vector<Term>& terms, const Bm25& bm25, const std::vector<std::int64_t>& touched, Best& best)
      : terms_(terms), bm25_(bm25), touched_(touched), best_(best) {}

  // False when the ids spread too thinly for windows.
  bool lay_out(std::int64_t window) {
    std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
    for (const auto& term : terms_)
      for (const auto& list : term.lists.lists) {
        low = std::min(low, list.front().first);
        high = std::max(high, list.back().last);
      }
    if (low > high) return true;  // nothing matches
    base_ = low;
    std::int64_t span = high - low + 1;
    width_ = std::max(window, (span + kMaxWindows - 1) / kMaxWindows);
    if (width_ > kMaxWindowWidth) return false;
    count_ = static_cast<std::size_t>((span + width_ - 1) / width_);
    return bounds();
  }

  Status rank() {
    std::vector<std::size_t> order;
    for (std::size_t w = 0; w < count_; ++w)
      if (bound_[w] > 0) order.push_back(w);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return bound_[a] > bound_[b] || (bound_[a] == bound_[b] && a < b);
    });
    std::vector<bool> done(count_, false);
    f_.assign(terms_.size() * static_cast<std::size_t>(width_), 0);
    len_.assign(static_cast<std::size_t>(width_), 0);
    shares_.assign(terms_.size() * kSharesKept, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < order.size() && i < kFirstWindows; ++i) {
      std::size_t w = order[i];
      // In bound order: when this one cannot beat the bar, no other can.
      if (!best_.could_take(bound_[w], start(w))) return {};
      VQ_TRY_STATUS(score(w));
      done[w] = true;
    }
    for (std::size_t w = 0; w < count_; ++w)
      if (!done[w] && bound_[w] > 0 && best_.could_take(bound_[w], start(w))) VQ_TRY_STATUS(score(w));
    return {};
  }

 private:
  std::int64_t start(std::size_t w) const { return base_ + static_cast<std::int64_t>(w) * width_; }
  std::size_t window_of(std::int64_t chunk) const { return static_cast<std::size_t>((chunk - base_) / width_); }

  // Per window and term the highest count and the shortest length among the term's blocks that
  // reach into it (the term's lists hold each chunk once), and the bound computed from them exactly
  // as a score is. Each step of that computation rounds monotonically, so a larger count or a
  // shorter length never gives less; and below kMaxBoundedCount one more count raises the exact
  // value by far more than the rounding can take away. So no chunk of the window scores more than
  // its bound, and one that reaches it scores it to the bit. False past that count: the full-text
  // query ranks.
  bool bounds() {
    std::size_t m = terms_.size();
    std::vector<std::int64_t> count(m * count_, 0), shortest(m * count_, std::numeric_limits<std::int64_t>::max());
    for (std::size_t i = 0; i < m; ++i) {
      for (const auto& list : terms_[i].lists.lists) {
        for (const auto& block : list) {
          if (block.max_f > kMaxBoundedCount) return false;
          for (std::size_t w = window_of(block.first), end = window_of(block.last); w <= end; ++w) {
            count[i * count_ + w] = std::max(count[i * count_ + w], block.max_f);
            shortest[i * count_ + w] = std::min(shortest[i * count_ + w], block.min_len);
          }
        }
      }
    }
    bound_.assign(count_, 0.0);
    for (std::size_t w = 0; w < count_; ++w) {
      double b = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        std::int64_t f = count[i * count_ + w];
        if (f > 0) b += bm25_.one(i, static_cast<double>(f), static_cast<double>(shortest[i * count_ + w]));
      }
      bound_[w] = b;
    }
    return true;
  }

  Status score(std::size_t w) {
    std::int64_t lo = start(w), hi = lo + width_;
    std::size_t width = static_cast<std::size_t>(width_);
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      for (auto& cursor : terms_[i].cursors) {
        VQ_TRY_STATUS(cursor.each_in(lo, hi, [&](const Posting& p) {
          auto off = static_cast<std::size_t>(p.chunk - lo);
          len_[off] = p.len;
          f_[i * width + off] += p.f;
        }));
      }
    }
    // Every chunk has a token or more: a length of 0 is no chunk that matches.
    for (std::size_t off = 0; off < width; ++off) {
      if (len_[off] == 0) continue;
      std::int64_t chunk = lo + static_cast<std::int64_t>(off);
      // A chunk changed since the index took it in is ranked as it stands now, apart.
      if (!touched_.empty() && std::binary_search(touched_.begin(), touched_.end(), chunk)) continue;
      // As the table's bm25 does, every term adds its share; one the chunk lacks adds +0.0.
      double s = 0.0;
      for (std::size_t i = 0; i < terms_.size(); ++i) s += share(i, f_[i * width + off], len_[off]);
      best_.offer(chunk, s);
    }
    std::fill(f_.begin(), f_.end(), 0);
    std::fill(len_.begin(), len_.end(), 0);
    return {};
  }

  // A term's share of a chunk's score, the same value however often it is asked for: most chunks
  // share a few small counts and lengths, so those are kept rather than divided out again.
  double share(std::size_t term, std::int64_t f, std::int64_t len) {
    if (f >= kSharedCounts || len >= kSharedLengths) return bm25_.one(term, static_cast<double>(f), static_cast<double>(len));
    double& kept = shares_[term * kSharesKept + static_cast<std::size_t>(f * kSharedLengths + len)];
    if (std::isnan(kept)) kept = bm25_.one(term, static_cast<double>(f), static_cast<double>(len));
    return kept;
  }

  std::vector<Term>& terms_;
  const Bm25& bm25_;
  const std::vector<std::int64_t>& touched_;
  Best& best_;
  std::int64_t base_ = 0, width_ = 1;
  std::size_t count_ = 0;
  std::vector<double> bound_;
  std::vector<std::int64_t> f_, len_;
  static constexpr std::int64_t kSharedCounts = 32, kSharedLengths = 512;
  static constexpr std::size_t kSharesKept = kSharedCounts * kSharedLengths;
  std::vector<double> shares_;
};

// The prefixes the full-text table compares, each term split as the table splits it; none when a
// term is no single prefix the index keeps lists for.
Result<std::optional<std::vector<std::string>>> table_prefixes(const sqlite::Tokenizer& tokenizer,
                                                               const std::vector<std::string>& terms) {
  std::vector<std::string> prefixes;
  for (const auto& term : terms) {
    std::vector<std::string> pieces;
    VQ_TRY_STATUS(tokenizer.tokenize(term, [&](std::string_view t) { pieces.emplace_back(t); }));
    if (pieces.size() != 1 || (pieces[0].size() < 3 && !all_digits(pieces[0]))) return std::optional<std::vector<std::string>>();
    prefixes.push_back(std::move(pieces[0]));
  }
  return std::optional<std::vector<std::string>>(std::move(prefixes));
}

}  // namespace

Result<std::optional<std::vector<RankedChunk>>> rank_by_index(sqlite::Database& db, const std::vector<std::string>& terms,
                                                              std::size_t wanted, const RankSettings& settings) {
  using Outcome = std::optional<std::vector<RankedChunk>>;
  auto state = VQ_TRY(build_state(db));
  if (!state.complete()) return Outcome();
  auto tokenizer = VQ_TRY(memory_tokenizer(db));
  auto prefixes = VQ_TRY(table_prefixes(*tokenizer, terms));
  if (!prefixes) return Outcome();
  const std::size_t m = prefixes->size();
  auto pending = VQ_TRY(pending_changes(db, state, kMaxPendingInSearch));
  if (!pending) return Outcome();

  // The chunks changed since the index took them in, as they stand now, and what the changes did
  // to the number of chunks each term matches.
  std::vector<std::int64_t> touched;
  std::vector<std::pair<std::int64_t, ChunkRank>> now;
  std::vector<std::int64_t> hit_change(m, 0);
  for (const auto& p : pending->chunks) {
    touched.push_back(p.chunk);
    if (p.before) {
      auto r = VQ_TRY(analyze_chunk(*tokenizer, p.before->title, p.before->text));
      for (std::size_t i = 0; i < m; ++i) hit_change[i] -= r.count_under((*prefixes)[i]) > 0 ? 1 : 0;
    }
    if (p.now) {
      auto r = VQ_TRY(analyze_chunk(*tokenizer, p.now->title, p.now->text));
      for (std::size_t i = 0; i < m; ++i) hit_change[i] += r.count_under((*prefixes)[i]) > 0 ? 1 : 0;
      now.emplace_back(p.chunk, std::move(r));
    }
  }

  std::vector<Term> lists(m);
  for (std::size_t i = 0; i < m; ++i) {
    lists[i].prefix = (*prefixes)[i];
    lists[i].lists = VQ_TRY(lists_of_prefix(db, lists[i].prefix));
    for (const auto& blocks : lists[i].lists.lists) lists[i].cursors.emplace_back(blocks);
  }
  auto totals = VQ_TRY(sqlite::FullTextTotals::of(db, "memory_fts"));
  if (totals.rows <= 0) return Outcome(std::vector<RankedChunk>());
  Bm25 bm25;
  bm25.avgdl = static_cast<double>(totals.tokens) / static_cast<double>(totals.rows);
  for (std::size_t i = 0; i < m; ++i) bm25.idf.push_back(inverse_frequency(totals.rows, lists[i].lists.chunks + hit_change[i]));

  Best best(wanted);
  for (const auto& [chunk, rank] : now) {
    double s = 0.0;
    bool matches = false;
    for (std::size_t i = 0; i < m; ++i) {
      std::int64_t f = rank.count_under((*prefixes)[i]);
      if (f == 0) continue;
      matches = true;
      s += bm25.one(i, static_cast<double>(f), static_cast<double>(rank.len));
    }
    if (matches) best.offer(chunk, s);
  }

  WindowRanker ranker(lists, bm25, touched, best);
  if (!ranker.lay_out(static_cast<std::int64_t>(settings.window))) return Outcome();
  VQ_TRY_STATUS(ranker.rank());
  return Outcome(std::move(best).take());
}

}  // namespace velquin::memory_store
