/*
 * Answers a text query with a JSON list of hits, best first. The query is split into tokens and
 * stemmed into terms, which serve both as input to the ranking index and as an FTS5 prefix
 * expression. run_memory_search tries the index first and falls back to the full-text query when
 * the index gives no answer or fails. Both paths feed their rows, best first, through Hits, which
 * filters them, keeps one per reference and stops at the limit. Because either path may answer the
 * same query, they have to agree on terms, column weights, row limit and snippet settings.
 */
#include <algorithm>
#include <set>

#include "memory_store/internal.h"
#include "memory_store/unicode_text.h"

namespace velquin::memory_store {

namespace {

const std::set<std::string, std::less<>>& stop_words() {
  static const std::set<std::string, std::less<>> words = {
      "что",   "как",    "это",   "этот",  "эта",    "эти",     "того",       "этого", "так",    "его",   "она",
      "они",   "был",    "была",  "было",  "были",   "быть",    "для",        "или",   "если",   "уже",   "еще",
      "ещё",   "там",    "тут",   "где",   "есть",   "надо",    "нужно",      "можно", "чем",    "без",   "кто",
      "тот",   "про",    "при",   "над",   "под",    "после",   "перед",      "через", "между",  "всё",   "все",
      "всего", "очень",  "тоже",  "также", "только", "когда",   "потом",      "сейчас", "давай", "сделай",
      "пожалуйста", "почему", "the", "and", "for", "with", "this", "that", "are", "was"};
  return words;
}

// The list is not sorted by length, so russian_stem looks through all of it for the longest match.
const std::vector<std::u32string>& russian_suffixes() {
  static const std::vector<std::u32string> suffixes = {
      U"иями", U"ями", U"ами", U"ого", U"его", U"ому", U"ему", U"ыми", U"ими", U"ией", U"иях",
      U"ах",   U"ях",  U"ов",  U"ев",  U"ей",  U"ой",  U"ый",  U"ий",  U"ая",  U"яя",  U"ое",
      U"ее",   U"ую",  U"юю",  U"ом",  U"ем",  U"ам",  U"ям",  U"ть",  U"ся",  U"а",   U"я",
      U"о",    U"е",   U"ы",   U"и",   U"у",   U"ю",   U"ь",   U"й",   U"ешь", U"ет"};
  return suffixes;
}

// Splits at every character that is not alphanumeric, so no token is empty and punctuation,
// including FTS5 operators, never reaches the match expression.
std::vector<std::string> tokens(std::string_view query) {
  std::vector<std::string> out;
  std::u32string current;
  for (char32_t c : text::decode(query)) {
    if (text::is_alnum(c)) {
      current.push_back(c);
      continue;
    }
    if (!current.empty()) out.push_back(text::encode(current));
    current.clear();
  }
  if (!current.empty()) out.push_back(text::encode(current));
  return out;
}

// Knows lowercase letters only, so the text must be lowered first, as stem does.
bool has_cyrillic(const std::u32string& t) {
  return std::any_of(t.begin(), t.end(), [](char32_t c) { return (c >= 0x430 && c <= 0x44F) || c == 0x451; });
}

// Removes the longest listed ending that leaves at least four characters. "заметками" ends in both
// "и" and "ами" and becomes "заметк"; "дома" stays whole, since dropping "а" would leave three.
std::u32string russian_stem(std::u32string t) {
  const std::u32string* best = nullptr;
  for (const auto& s : russian_suffixes()) {
    if (t.size() < s.size() + 4 || !t.ends_with(s)) continue;
    if (!best || s.size() > best->size()) best = &s;
  }
  if (best) t.resize(t.size() - best->size());
  return t;
}

// Drops a plural "s" from words of five characters or more: "notes" becomes "note", while "cars"
// is too short and "class" ends in "ss".
std::u32string english_stem(std::u32string t) {
  if (t.size() >= 5 && t.ends_with(U"s") && !t.ends_with(U"ss")) t.pop_back();
  return t;
}

std::optional<std::string> stem(const std::string& token) {
  std::string lowered = text::lower(token);
  auto chars = text::decode(lowered);
  bool digits = std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c >= '0' && c <= '9'; });
  // Short tokens are dropped unless they are all ASCII digits, so "7" is searched and "ab" is not.
  // The ranking index relies on this: it keeps no entries for prefixes under three bytes that are
  // not digits.
  if (chars.size() < 3 && !digits) return std::nullopt;
  // Stop words are compared in lowercase and before stemming, since the list holds whole words.
  if (stop_words().contains(lowered)) return std::nullopt;
  chars = has_cyrillic(chars) ? russian_stem(std::move(chars)) : english_stem(std::move(chars));
  // A quote inside a term would end the quoted string that memory_match_expression puts around it.
  std::erase(chars, U'"');
  return text::encode(chars);
}

// Pieces of one chat message share a reference, and so do all pieces of a document, whose position
// is left out. Hits therefore shows each message or document once.
std::string make_ref(const std::string& kind, const std::string& source, std::int64_t pos) {
  if (kind == "chat") return fmt::format("chat:{}#{}", source, pos);
  return kind + ":" + source;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Duplicates are removed after stemming, so "note notes" gives the single term "note"; a repeated
// term would add its score twice. The order of first appearance is kept.
std::vector<std::string> memory_match_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto& token : tokens(query)) {
    auto s = stem(token);
    if (s && std::find(terms.begin(), terms.end(), *s) == terms.end()) terms.push_back(std::move(*s));
  }
  return terms;
}

// "Notes and drawings" becomes "note"* OR "drawing"*: a chunk needs to match just one term, and
// the star lets a stem find its longer forms.
std::optional<std::string> memory_match_expression(std::string_view query) {
  auto terms = memory_match_terms(query);
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += " OR ";
    out += "\"" + terms[i] + "\"*";
  }
  return out;
}

namespace {

// One ranked chunk as a hit.
struct Row {
  std::string kind, source;
  std::int64_t pos;
  std::optional<std::string> role;
  std::optional<std::int64_t> created;
  std::optional<std::string> title;
  double score;
};

// The hits from rows best first: the kind and exclude filters, then one hit per reference.
class Hits {
 public:
  // Keeps a reference to the request, which must outlive this object. A limit of 0 is raised to 1
  // and one above 50 is lowered to 50.
  explicit Hits(const SearchRequest& request)
      : request_(request), limit_(std::clamp<std::uint64_t>(request.limit, 1, 50)) {}
  std::uint64_t limit() const { return limit_; }
  bool full() const { return hits_.size() >= limit_; }
  // Whether the row becomes a hit; the snippet is asked for only then.
  bool take(const Row& row, const std::function<Result<std::string>()>& snippet, Status& status) {
    bool filter_kinds = request_.kinds && !request_.kinds->empty();
    if (filter_kinds && std::find(request_.kinds->begin(), request_.kinds->end(), row.kind) == request_.kinds->end())
      return false;
    // Compares the source id alone, whatever the row's kind.
    if (request_.exclude && *request_.exclude == row.source) return false;
    std::string ref = make_ref(row.kind, row.source, row.pos);
    // Rows come best first, so the one kept for a reference is its best-scoring piece. The filters
    // run before this, so a filtered row does not use up its reference.
    if (!refs_.insert(ref).second) return false;
    auto text = snippet();
    if (!text) {
      status = std::unexpected(text.error());
      return false;
    }
    hits_.push_back({{"ref", ref},
                     {"kind", row.kind},
                     {"sourceId", row.source},
                     {"pos", row.pos},
                     {"role", opt_json(row.role)},
                     {"createdAt", opt_json(row.created)},
                     {"title", opt_json(row.title)},
                     {"snippet", std::move(*text)},
                     {"score", row.score}});
    return true;
  }
  Json result() && { return std::move(hits_); }

 private:
  const SearchRequest& request_;
  std::uint64_t limit_;
  std::set<std::string> refs_;
  Json hits_ = Json::array();
};

// The full-text table's snippet of chunks ranked elsewhere: the chunks go into a table of their
// own, in memory and split alike, where the same function makes the same excerpt from them.
class Snippets {
 public:
  static Result<Snippets> open(const std::string& expression) {
    auto db = VQ_TRY(sqlite::Database::open(":memory:"));
    VQ_TRY_STATUS(db->exec(fmt::format("create virtual table piece using fts5 (title, text, tokenize = '{}')", kMemoryTokenizer)));
    return Snippets(std::move(db), expression);
  }
  // The chunk id becomes the rowid, so a chunk can be passed in only once per object; a second
  // insert with the same rowid would fail.
  Result<std::string> of(std::int64_t chunk, const std::optional<std::string>& title, const std::string& text) {
    auto ins = VQ_TRY(db_->cached("insert into piece (rowid, title, text) values (?1, ?2, ?3)"));
    VQ_TRY_STATUS(ins.bind_all(chunk, optional_text(title), std::string_view(text)));
    VQ_TRY_STATUS(ins.run());
    auto st = VQ_TRY(db_->cached(
        "select snippet(piece, 1, '«', '»', '…', 40) from piece where piece match ?1 and rowid = ?2"));
    VQ_TRY_STATUS(st.bind_all(std::string_view(expression_), chunk));
    // The index ranked a chunk that the expression does not match, so the two disagree. The error
    // makes run_memory_search fall back to the full-text query.
    if (!VQ_TRY(st.step())) return fail("the ranked chunk does not match its query");
    return st.text(0);
  }

 private:
  Snippets(std::unique_ptr<sqlite::Database> db, std::string expression)
      : db_(std::move(db)), expression_(std::move(expression)) {}
  std::unique_ptr<sqlite::Database> db_;
  std::string expression_;
};

Result<Json> hits_of_ranked(sqlite::Database& db, const std::string& expression, const std::vector<RankedChunk>& ranked,
                            const SearchRequest& request) {
  Hits hits(request);
  std::optional<Snippets> snippets;
  Status status;
  for (const auto& r : ranked) {
    if (hits.full()) break;
    auto st = VQ_TRY(db.cached(
        "select kind, source_id, pos, role, created_at, title, text from memory_chunk where id = ?1"));
    VQ_TRY_STATUS(st.bind_all(r.chunk));
    if (!VQ_TRY(st.step())) return fail("a ranked chunk is gone");
    Row row{st.text(0), st.text(1), st.int64(2), st.opt_text(3), st.opt_int64(4), st.opt_text(5), r.score};
    hits.take(row, [&]() -> Result<std::string> {
      // The in-memory table is made for the first accepted row, so a search whose rows are all
      // filtered out never pays for it.
      if (!snippets) snippets.emplace(VQ_TRY(Snippets::open(expression)));
      return snippets->of(r.chunk, row.title, st.text(6));
    }, status);
    VQ_TRY_STATUS(status);
  }
  return std::move(hits).result();
}

}  // namespace

Result<Json> run_memory_search_by_fts(sqlite::Database& db, const SearchRequest& request) {
  auto expression = memory_match_expression(request.query);
  if (!expression) return Json::array();
  Hits hits(request);
  auto st = VQ_TRY(db.cached(
      "select c.kind, c.source_id, c.pos, c.piece, c.role, c.created_at, c.title,\n"
      "snippet(memory_fts, 1, '«', '»', '…', 40), bm25(memory_fts, 4.0, 1.0)\n"
      "from memory_fts join memory_chunk c on c.id = memory_fts.rowid\n"
      "where memory_fts match ?1\n"
      "order by bm25(memory_fts, 4.0, 1.0)\n"
      "limit ?2"));
  // Filters and merging by reference happen after the query, so six rows are read per wanted hit:
  // a limit of 8 reads up to 48. If more than that is discarded, fewer hits than the limit come
  // back. run_memory_search asks the index for the same number.
  VQ_TRY_STATUS(st.bind_all(std::string_view(*expression), static_cast<std::int64_t>(hits.limit() * 6)));
  Status status;
  while (!hits.full() && VQ_TRY(st.step())) {
    // FTS5's bm25 is lower for better matches, hence the ascending order in the query; the sign is
    // turned so that a higher score is better, as in RankedChunk.
    Row row{st.text(0), st.text(1), st.int64(2), st.opt_text(4), st.opt_int64(5), st.opt_text(6), -st.real(8)};
    hits.take(row, [&]() -> Result<std::string> { return st.text(7); }, status);
    VQ_TRY_STATUS(status);
  }
  return std::move(hits).result();
}

// The index answers whatever it can prove; the rest goes to the full-text query, which ranks every
// matching chunk.
Result<Json> run_memory_search(sqlite::Database& db, const SearchRequest& request) {
  auto terms = memory_match_terms(request.query);
  if (terms.empty()) return Json::array();
  std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, 50);
  // One snapshot for the index, its log and the chunks.
  std::optional<sqlite::Transaction> read;
  // A caller's open transaction already provides the snapshot, and SQLite does not allow a second
  // one to begin inside it.
  if (!db.in_transaction()) read.emplace(VQ_TRY(sqlite::Transaction::begin(db)));
  auto ranked = rank_by_index(db, terms, limit * 6);
  if (!ranked) log_warn("memory ranking index unusable: {}", ranked.error().message);
  // An error is logged, but an empty answer is an ordinary case, such as an index not fully built,
  // and falls back silently.
  if (!ranked || !*ranked) return run_memory_search_by_fts(db, request);
  // The expression has a value here, since it is built from the same terms that were found
  // non-empty above.
  auto hits = hits_of_ranked(db, *memory_match_expression(request.query), **ranked, request);
  if (hits) return hits;
  log_warn("memory ranking index unusable: {}", hits.error().message);
  return run_memory_search_by_fts(db, request);
}

Result<Json> memory_search_for_account(const StoreContext& ctx, std::string_view account, SearchRequest request) {
  fs::path notes = VQ_TRY(account_store_dir(ctx, "notes", account));
  fs::path draw = VQ_TRY(account_store_dir(ctx, "draw", account));
  // Runs before the reader is taken, so that changes it brings in can be found by this search.
  VQ_TRY(sync_documents_unless_busy(ctx, account, notes, draw));
  return with_memory_reader(ctx, account, [&](sqlite::Database& db) { return run_memory_search(db, request); });
}

}  // namespace velquin::memory_store
