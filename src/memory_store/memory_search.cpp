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

const std::vector<std::u32string>& russian_suffixes() {
  static const std::vector<std::u32string> suffixes = {
      U"иями", U"ями", U"ами", U"ого", U"его", U"ому", U"ему", U"ыми", U"ими", U"ией", U"иях",
      U"ах",   U"ях",  U"ов",  U"ев",  U"ей",  U"ой",  U"ый",  U"ий",  U"ая",  U"яя",  U"ое",
      U"ее",   U"ую",  U"юю",  U"ом",  U"ем",  U"ам",  U"ям",  U"ть",  U"ся",  U"а",   U"я",
      U"о",    U"е",   U"ы",   U"и",   U"у",   U"ю",   U"ь",   U"й",   U"ешь", U"ет"};
  return suffixes;
}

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

bool has_cyrillic(const std::u32string& t) {
  return std::any_of(t.begin(), t.end(), [](char32_t c) { return (c >= 0x430 && c <= 0x44F) || c == 0x451; });
}

std::u32string russian_stem(std::u32string t) {
  const std::u32string* best = nullptr;
  for (const auto& s : russian_suffixes()) {
    if (t.size() < s.size() + 4 || !t.ends_with(s)) continue;
    if (!best || s.size() > best->size()) best = &s;
  }
  if (best) t.resize(t.size() - best->size());
  return t;
}

std::u32string english_stem(std::u32string t) {
  if (t.size() >= 5 && t.ends_with(U"s") && !t.ends_with(U"ss")) t.pop_back();
  return t;
}

std::optional<std::string> stem(const std::string& token) {
  std::string lowered = text::lower(token);
  auto chars = text::decode(lowered);
  bool digits = std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c >= '0' && c <= '9'; });
  if (chars.size() < 3 && !digits) return std::nullopt;
  if (stop_words().contains(lowered)) return std::nullopt;
  chars = has_cyrillic(chars) ? russian_stem(std::move(chars)) : english_stem(std::move(chars));
  std::erase(chars, U'"');
  return text::encode(chars);
}

std::string make_ref(const std::string& kind, const std::string& source, std::int64_t pos) {
  if (kind == "chat") return fmt::format("chat:{}#{}", source, pos);
  return kind + ":" + source;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<std::string> memory_match_expression(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto& token : tokens(query)) {
    auto s = stem(token);
    if (!s) continue;
    std::string term = "\"" + *s + "\"*";
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += " OR ";
    out += terms[i];
  }
  return out;
}

Result<Json> run_memory_search(sqlite::Database& db, const SearchRequest& request) {
  Json hits = Json::array();
  auto expression = memory_match_expression(request.query);
  if (!expression) return hits;
  std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, 50);
  auto st = VQ_TRY(db.cached(
      "select c.kind, c.source_id, c.pos, c.piece, c.role, c.created_at, c.title,\n"
      "snippet(memory_fts, 1, '«', '»', '…', 40), bm25(memory_fts, 4.0, 1.0)\n"
      "from memory_fts join memory_chunk c on c.id = memory_fts.rowid\n"
      "where memory_fts match ?1\n"
      "order by bm25(memory_fts, 4.0, 1.0)\n"
      "limit ?2"));
  VQ_TRY_STATUS(st.bind_all(std::string_view(*expression), static_cast<std::int64_t>(limit * 6)));
  std::set<std::string> refs;
  bool filter_kinds = request.kinds && !request.kinds->empty();
  while (hits.size() < limit && VQ_TRY(st.step())) {
    std::string kind = st.text(0), source = st.text(1);
    if (filter_kinds && std::find(request.kinds->begin(), request.kinds->end(), kind) == request.kinds->end()) continue;
    if (request.exclude && *request.exclude == source) continue;
    std::int64_t pos = st.int64(2);
    std::string ref = make_ref(kind, source, pos);
    if (!refs.insert(ref).second) continue;
    hits.push_back({{"ref", ref},
                    {"kind", kind},
                    {"sourceId", source},
                    {"pos", pos},
                    {"role", opt_json(st.opt_text(4))},
                    {"createdAt", opt_json(st.opt_int64(5))},
                    {"title", opt_json(st.opt_text(6))},
                    {"snippet", st.text(7)},
                    {"score", -st.real(8)}});
  }
  return hits;
}

Result<Json> memory_search_for_account(const StoreContext& ctx, std::string_view account, SearchRequest request) {
  fs::path notes = VQ_TRY(account_store_dir(ctx, "notes", account));
  fs::path draw = VQ_TRY(account_store_dir(ctx, "draw", account));
  VQ_TRY(sync_documents_unless_busy(ctx, account, notes, draw));
  return with_memory_reader(ctx, account, [&](sqlite::Database& db) { return run_memory_search(db, request); });
}

}  // namespace velquin::memory_store
