// A posting list of the ranking index, stored as blocks of consecutive chunks. Each block keeps the
// highest count and the shortest length among its chunks, which bound what any of them can score,
// so a search can pass over a block without reading it. A block's chunks are LEB128 numbers: the gap to
// the previous chunk (the first from the block's own first), the count and the length.
#include <algorithm>
#include <span>

#include "memory_store/memory_rank.h"

namespace velquin::memory_store {

namespace {

void put_number(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool get_number(std::string_view in, std::size_t& at, std::uint64_t& v) {
  // Most numbers are below 128: a gap in a common word's list, a count, a length.
  if (at < in.size() && !(static_cast<unsigned char>(in[at]) & 0x80)) {
    v = static_cast<unsigned char>(in[at++]);
    return true;
  }
  v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    auto c = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

std::string encode(std::span<const Posting> postings) {
  std::string out;
  out.reserve(postings.size() * 3);
  std::int64_t previous = postings.front().chunk;
  for (const auto& p : postings) {
    put_number(out, static_cast<std::uint64_t>(p.chunk - previous));
    put_number(out, static_cast<std::uint64_t>(p.f));
    put_number(out, static_cast<std::uint64_t>(p.len));
    previous = p.chunk;
  }
  return out;
}

bool by_chunk(const Posting& a, const Posting& b) { return a.chunk < b.chunk; }

// One block of the list as it is being changed: where it is stored (none for a new one) and
// where the next stored block starts (none for the last).
struct Open {
  std::optional<std::int64_t> key;
  std::optional<std::int64_t> next;
  std::vector<Posting> postings;
};

struct Lists {
  sqlite::Database& db;
  const ListName& name;

  // The stored block a chunk belongs in: the last that starts at it or before, else the first.
  Result<Open> block_for(std::int64_t chunk) {
    Open open;
    {
      auto st = VQ_TRY(db.cached(
          "select first, last, n, max_f, min_len, data from memory_rank_block where term = ?1 and low = ?2 and "
          "first <= ?3 order by first desc limit 1"));
      VQ_TRY_STATUS(st.bind_all(std::string_view(name.term), name.low, chunk));
      if (VQ_TRY(st.step())) open = VQ_TRY(read(st));
    }
    if (!open.key) {
      auto st = VQ_TRY(db.cached(
          "select first, last, n, max_f, min_len, data from memory_rank_block where term = ?1 and low = ?2 "
          "order by first limit 1"));
      VQ_TRY_STATUS(st.bind_all(std::string_view(name.term), name.low));
      if (VQ_TRY(st.step())) open = VQ_TRY(read(st));
    }
    if (!open.key) return open;
    auto st = VQ_TRY(db.cached(
        "select first from memory_rank_block where term = ?1 and low = ?2 and first > ?3 order by first limit 1"));
    VQ_TRY_STATUS(st.bind_all(std::string_view(name.term), name.low, *open.key));
    if (VQ_TRY(st.step())) open.next = st.int64(0);
    return open;
  }

  static Result<Open> read(sqlite::Statement& st) {
    Block block{st.int64(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4), st.blob_view(5)};
    Open open{block.first, std::nullopt, {}};
    VQ_TRY_STATUS(decode_block(block, open.postings));
    return open;
  }

  // Writes the block back, cut into pieces of at most `size` chunks; an empty one goes.
  Status store(const Open& open, std::size_t size) {
    bool keeps_key = !open.postings.empty() && open.key && open.postings.front().chunk == *open.key;
    if (open.key && !keeps_key) {
      auto del = VQ_TRY(db.cached("delete from memory_rank_block where term = ?1 and low = ?2 and first = ?3"));
      VQ_TRY_STATUS(del.bind_all(std::string_view(name.term), name.low, *open.key));
      VQ_TRY_STATUS(del.run());
    }
    std::span<const Posting> rest(open.postings);
    while (!rest.empty()) {
      auto piece = rest.first(std::min(size, rest.size()));
      rest = rest.subspan(piece.size());
      std::int64_t max_f = 0, min_len = piece.front().len;
      for (const auto& p : piece) {
        max_f = std::max(max_f, p.f);
        min_len = std::min(min_len, p.len);
      }
      std::string data = encode(piece);
      auto ins = VQ_TRY(db.cached(
          "insert or replace into memory_rank_block (term, low, first, last, n, max_f, min_len, data) "
          "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
      VQ_TRY_STATUS(ins.bind_all(std::string_view(name.term), name.low, piece.front().chunk, piece.back().chunk,
                                 static_cast<std::int64_t>(piece.size()), max_f, min_len, sqlite::Blob{data}));
      VQ_TRY_STATUS(ins.run());
    }
    return {};
  }
};

}  // namespace

Status decode_block(const Block& block, std::vector<Posting>& out) {
  // What the bytes say must agree with what the block claims of them: a damaged file reads as
  // damaged, never as other counts or ranks.
  constexpr std::uint64_t kMostCount = std::uint64_t{1} << 40;
  out.clear();
  std::string_view data = block.data;
  std::int64_t chunk = block.first;
  for (std::size_t at = 0; at < data.size();) {
    std::uint64_t gap = 0, f = 0, len = 0;
    bool read = get_number(data, at, gap) && get_number(data, at, f) && get_number(data, at, len);
    bool sound = read && block.last >= chunk && (out.empty() ? gap == 0 : gap > 0) &&
                 gap <= static_cast<std::uint64_t>(block.last - chunk) && block.max_f > 0 &&
                 f > 0 && f <= static_cast<std::uint64_t>(block.max_f) && len > 0 && len < kMostCount &&
                 static_cast<std::int64_t>(len) >= block.min_len;
    if (!sound) return fail(std::string(kDamagedBlock));
    chunk += static_cast<std::int64_t>(gap);
    out.push_back({chunk, static_cast<std::int64_t>(f), static_cast<std::int64_t>(len)});
  }
  if (out.empty() || chunk != block.last || static_cast<std::int64_t>(out.size()) != block.n)
    return fail(std::string(kDamagedBlock));
  return {};
}

Status change_postings(sqlite::Database& db, const ListName& list, const std::vector<std::int64_t>& removed,
                       const std::vector<Posting>& added, std::size_t block_size) {
  Lists lists{db, list};
  std::optional<Open> open;
  // Chunks in id order, a removal before an addition of the same chunk; each goes into the block
  // open now while it lies before the next stored one.
  auto reach = [&](std::int64_t chunk) -> Status {
    if (open && (!open->next || chunk < *open->next)) return {};
    if (open) VQ_TRY_STATUS(lists.store(*open, block_size));
    open = VQ_TRY(lists.block_for(chunk));
    return {};
  };
  std::size_t r = 0, a = 0;
  while (r < removed.size() || a < added.size()) {
    bool remove = r < removed.size() && (a == added.size() || removed[r] <= added[a].chunk);
    std::int64_t chunk = remove ? removed[r] : added[a].chunk;
    VQ_TRY_STATUS(reach(chunk));
    auto& list = open->postings;
    auto at = std::lower_bound(list.begin(), list.end(), Posting{chunk, 0, 0}, by_chunk);
    if (remove) {
      if (at != list.end() && at->chunk == chunk) list.erase(at);
      ++r;
    } else {
      if (at != list.end() && at->chunk == chunk) *at = added[a];
      else list.insert(at, added[a]);
      ++a;
    }
  }
  if (open) VQ_TRY_STATUS(lists.store(*open, block_size));
  return {};
}

Result<PrefixLists> lists_of_prefix(sqlite::Database& db, std::string_view prefix) {
  constexpr std::size_t kFirstPiece = std::size_t{64} << 10;
  std::size_t read = 0;
  auto st = VQ_TRY(db.cached(
      "select term, low, first, last, n, max_f, min_len, data from memory_rank_block "
      "where term >= ?1 and term < ?2 and low < ?3 order by term, low, first"));
  std::string upper = past_prefix(std::string(prefix));
  VQ_TRY_STATUS(st.bind_all(prefix, std::string_view(upper), static_cast<std::int64_t>(prefix.size())));
  PrefixLists out;
  ListName name;
  while (VQ_TRY(st.step())) {
    auto term = st.blob_view(0);
    std::int64_t low = st.int64(1);
    if (out.lists.empty() || term != name.term || low != name.low) {
      name = {std::string(term), low};
      out.lists.emplace_back();
    }
    auto data = st.blob_view(7);
    // Each new piece as large as all before it: few pieces, and little room left unused.
    if (out.bytes.empty() || out.bytes.back().capacity() - out.bytes.back().size() < data.size())
      out.bytes.emplace_back().reserve(std::max({kFirstPiece, read, data.size()}));
    read += data.size();
    auto& piece = out.bytes.back();
    std::size_t at = piece.size();
    piece.append(data);
    Block block{st.int64(2), st.int64(3), st.int64(4), st.int64(5), st.int64(6), std::string_view(piece).substr(at)};
    out.chunks += block.n;
    out.lists.back().push_back(block);
  }
  return out;
}

}  // namespace velquin::memory_store
