/*
 * Turns a reference such as "chat:ID#12" or "KIND:ID" into the stored content behind it, as JSON.
 * memory_read_for_account splits the reference and runs one of two readers on the account's
 * reading connection: a chat reference yields the messages around one position, another kind
 * yields the pieces of one source joined into a single text. A reference without a colon, or one
 * that matches no rows, gives a JSON null rather than an error. make_ref in memory_search.cpp
 * builds references in these two forms, so both sides must change together.
 */
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

struct ChatRef {
  std::string chat_id;
  std::int64_t position = 0;
};

// Accepts one optional sign and then digits only: "12" and "-3" are read, while "", "+" and "12a"
// give 0. The check comes first because stoll alone would take "12a" as 12.
std::int64_t parse_position(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  try {
    return std::stoll(std::string(text));
  } catch (...) {
    // Digits that do not fit in 64 bits make stoll throw, and count as position 0 too.
    return 0;
  }
}

// Cuts at the first '#': "abc#7" is chat abc at position 7, and plain "abc" is position 0.
ChatRef chat_ref(std::string_view rest) {
  auto hash = rest.find('#');
  if (hash == std::string_view::npos) return {std::string(rest), 0};
  return {std::string(rest.substr(0, hash)), parse_position(rest.substr(hash + 1))};
}

Json member_or_null(const Json& message, std::string_view key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? Json(nullptr) : *it;
}

std::optional<Json> parse_chat_message_record(const std::string& body, std::int64_t pos, std::int64_t focus) {
  auto message = parse_json(body);
  if (!message) return std::nullopt;
  return Json{{"pos", pos},
              {"role", member_or_null(*message, "role")},
              {"createdAt", member_or_null(*message, "timestamp")},
              {"text", extract_chat_text(*message)},
              {"focus", pos == focus}};
}

Result<Json> read_chat_reference(sqlite::Database& db, std::string_view reference, const ChatRef& ref) {
  auto st = VQ_TRY(db.cached(
      "select position, body from chat_message where chat_id = ?1 and position between ?2 and ?3 order by position"));
  // The position comes from the caller's reference and may lie at either end of the 64-bit range,
  // where adding or subtracting 2 would be signed overflow; the sum stops at the limit instead.
  auto clamp_add = [](std::int64_t p, std::int64_t d) {
    if (d > 0 && p > INT64_MAX - d) return INT64_MAX;
    if (d < 0 && p < INT64_MIN - d) return INT64_MIN;
    return p + d;
  };
  // Position 7 reads positions 5 to 9, and only the message at 7 gets "focus" set.
  VQ_TRY_STATUS(st.bind_all(std::string_view(ref.chat_id), clamp_add(ref.position, -2), clamp_add(ref.position, 2)));
  Json messages = Json::array();
  while (true) {
    auto row = st.step();
    if (!row || !*row) break;
    // A body that does not parse as JSON is left out, and its neighbours are still returned.
    if (auto m = parse_chat_message_record(st.text(1), st.int64(0), ref.position)) messages.push_back(std::move(*m));
  }
  if (messages.empty()) return Json(nullptr);
  return Json{{"ref", reference}, {"kind", "chat"}, {"sourceId", ref.chat_id}, {"messages", messages}};
}

Result<Json> read_document_reference(sqlite::Database& db, std::string_view reference, std::string_view kind,
                                     std::string_view source) {
  auto st = VQ_TRY(db.cached("select title, text, created_at from memory_chunk where kind = ?1 and source_id = ?2 order by pos, piece"));
  VQ_TRY_STATUS(st.bind_all(kind, source));
  Json title, updated;
  std::string text;
  bool any = false;
  while (VQ_TRY(st.step())) {
    // Title and time are taken from the first piece alone; later pieces add only their text, after
    // a blank line.
    if (!any) {
      auto t = st.opt_text(0);
      title = t ? Json(*t) : Json(nullptr);
      auto c = st.opt_int64(2);
      updated = c ? Json(*c) : Json(nullptr);
    } else {
      text += "\n\n";
    }
    text += st.text(1);
    any = true;
  }
  if (!any) return Json(nullptr);
  return Json{{"ref", reference}, {"kind", kind},          {"sourceId", source},
              {"title", title},   {"updatedAt", updated}, {"text", text}};
}

}  // namespace

Result<Json> memory_read_for_account(const StoreContext& ctx, std::string_view account, std::string_view reference) {
  fs::path notes = VQ_TRY(account_store_dir(ctx, "notes", account));
  fs::path draw = VQ_TRY(account_store_dir(ctx, "draw", account));
  // Only notes and drawings are synced from files, so a chat reference skips that work.
  if (!reference.starts_with("chat:")) VQ_TRY(sync_documents_unless_busy(ctx, account, notes, draw));
  return with_memory_reader(ctx, account, [&](sqlite::Database& db) -> Result<Json> {
    auto colon = reference.find(':');
    if (colon == std::string_view::npos) return Json(nullptr);
    // Only the first colon separates, so a source id may contain colons itself.
    std::string_view kind = reference.substr(0, colon), rest = reference.substr(colon + 1);
    if (kind == "chat") return read_chat_reference(db, reference, chat_ref(rest));
    return read_document_reference(db, reference, kind, rest);
  });
}

}  // namespace velquin::memory_store
