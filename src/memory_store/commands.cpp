/*
 * Binds the command names of the memory store to handlers that read the account and other
 * arguments from the call and pass the work on. Chat commands work on the account's database,
 * through with_memory_reader for reads and with_memory_store for writes, and a write that
 * succeeded is followed by a chat-changed event. Note and board commands share one registration
 * routine and work on a folder per account and store. Search, memory_read and the lex commands are
 * thin wrappers around functions that take the store context. register_memory_store_commands is
 * the entry point.
 */
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

// The list handlers hold a reference to these vectors, so they must live as long as the command
// table; a local vector would dangle.
const std::vector<std::string_view> kNoteHeavyKeys = {"content", "conflictContent"};
const std::vector<std::string_view> kDrawHeavyKeys = {"elements", "appState", "conflictScene"};

using StoreWork = std::function<Result<Json>(sqlite::Database&, commands::Call&, const StoreContext&)>;

// Reads go on while a long write of the same account runs.
commands::Handler on_memory_reader(StoreWork work) {
  // The handler owns work, while the inner callback only borrows c and ctx from this frame and so
  // must run before with_memory_reader returns.
  return [work = std::move(work)](commands::Call& c) -> Result<Json> {
    StoreContext ctx = default_store_context();
    return with_memory_reader(ctx, c.text("account"), [&](sqlite::Database& db) { return work(db, c, ctx); });
  };
}

// Every page of the account hears that a chat changed (chatId null: maybe all of them), so an open
// copy of it is brought up to date instead of being saved over what another page wrote.
void notify_chat_changed(commands::Call& c, const Json& chat_id, std::int64_t revision) {
  c.shell().emit(kChatChangedEvent, Json{{"account", c.text("account")}, {"chatId", chat_id}, {"revision", revision}});
}

// The chat is written first, then the pages are told, then the answer is built; an error in the
// write returns before the event.
Result<Json> chat_store_write(commands::Call& c) {
  std::optional<std::int64_t> expected;
  // The revision is capped before the cast, because a value above INT64_MAX would otherwise turn
  // negative: 9223372036854775808 becomes 9223372036854775807.
  if (auto e = c.opt_u64("expectedRevision"))
    expected = static_cast<std::int64_t>(std::min<std::uint64_t>(*e, static_cast<std::uint64_t>(INT64_MAX)));
  StoreContext ctx = default_store_context();
  std::string chat_id = c.text("chatId");
  // The path is worked out before the store is opened, so a failure here returns with nothing
  // written.
  fs::path file = VQ_TRY(memory_store_path(ctx.app_data, c.text("account")));
  const platform::ArgText* texts = c.arg_text("messages");
  Json revision = VQ_TRY(with_memory_store(ctx, c.text("account"), [&](sqlite::Database& db) -> Result<Json> {
    // When messages came as a text argument, its items are passed on directly and c.json is not
    // called for them.
    if (texts)
      return Json(VQ_TRY(write_chat_items_onto(db, chat_id, texts->items, expected, ctx.chat_limits, &chat_saves(), file.string())));
    return Json(VQ_TRY(write_chat_onto(db, chat_id, c.json("messages"), expected, ctx.chat_limits, &chat_saves(), file.string())));
  }));
  // The number is read here, before revision is moved into the answer below.
  notify_chat_changed(c, Json(chat_id), revision.get<std::int64_t>());
  // A caller that names no revision gets the answer it always had.
  if (!expected) return Json(nullptr);
  return Json{{"revision", std::move(revision)}};
}

void register_chat_store(commands::CommandTable& table) {
  table.on("chat_store_list",
           on_memory_reader([](sqlite::Database& db, commands::Call&, const StoreContext&) { return list_chats(db); }));
  table.on("chat_store_read", on_memory_reader([](sqlite::Database& db, commands::Call& c, const StoreContext&) {
             // A call without the flag counts as false and gets the plain read_chat answer.
             if (c.opt_flag("withRevision").value_or(false)) return read_chat_with_revision(db, c.text("chatId"));
             return read_chat(db, c.text("chatId"));
           }));
  table.on("chat_store_write", chat_store_write);
  table.on("chat_store_import", [](commands::Call& c) -> Result<Json> {
    StoreContext ctx = default_store_context();
    Json ids = VQ_TRY(with_memory_store(ctx, c.text("account"), [&](sqlite::Database& db) {
      return import_chats(db, c.json("chats"), ctx.chat_limits);
    }));
    // An import can touch many chats, so no single id or revision fits; null and 0 are sent
    // instead.
    notify_chat_changed(c, Json(nullptr), 0);
    return ids;
  });
  table.on("chat_store_clear", [](commands::Call& c) -> Result<Json> {
    VQ_TRY(with_memory_store(default_store_context(), c.text("account"), [](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(clear_chats(db));
      return Json(nullptr);
    }));
    // Sent only after the clear went through, in the same null and 0 form as for an import.
    notify_chat_changed(c, Json(nullptr), 0);
    return Json(nullptr);
  });
}

using RecordWork = std::function<Result<Json>(const fs::path&, commands::Call&)>;

// The folder is resolved on each call, since the account is known only then. store is kept as a
// view, so the text behind it must outlive the handler; the callers pass string literals.
commands::Handler on_record_store(std::string_view store, RecordWork work) {
  return [store, work = std::move(work)](commands::Call& c) -> Result<Json> {
    fs::path folder = VQ_TRY(account_store_dir(default_store_context(), store, c.text("account")));
    return work(folder, c);
  };
}

// Registers four commands under one prefix: "draw" gives draw_store_list, draw_store_read,
// draw_store_write and draw_store_remove. record_arg names the call argument that carries the
// record on a write, and like heavy it must refer to storage that outlives the table.
void register_record_store(commands::CommandTable& table, std::string_view prefix, std::string_view store,
                           std::string_view record_arg, const std::vector<std::string_view>& heavy) {
  auto name = [&](std::string_view op) { return fmt::format("{}_store_{}", prefix, op); };
  table.on(name("list"), on_record_store(store, [&heavy](const fs::path& f, commands::Call&) {
             return list_store_records(f, heavy);
           }));
  table.on(name("read"), on_record_store(store, [](const fs::path& f, commands::Call& c) {
             return read_store_record(f, c.text("id"));
           }));
  // expectedRevision is handed on as an optional, so the store function can tell a missing
  // revision from 0.
  table.on(name("write"), on_record_store(store, [record_arg](const fs::path& f, commands::Call& c) {
             return write_store_record(f, c.json(record_arg), c.opt_u64("expectedRevision"));
           }));
  table.on(name("remove"), on_record_store(store, [](const fs::path& f, commands::Call& c) {
             return remove_store_record(f, c.text("id"));
           }));
}

}  // namespace

void register_memory_store_commands(commands::CommandTable& table) {
  register_chat_store(table);
  register_record_store(table, "notes", "notes", "note", kNoteHeavyKeys);
  register_record_store(table, "draw", "draw", "board", kDrawHeavyKeys);
  table.on("memory_search", [](commands::Call& c) {
    // A call that names no limit asks for 8 hits.
    SearchRequest request{c.text("query"), c.opt_text_list("kinds"), c.opt_text("exclude"), c.opt_u64("limit").value_or(8)};
    StoreContext ctx = default_store_context();
    // request is moved away here and must not be used afterwards. A failed search starts no index
    // build and its error goes back to the caller.
    auto hits = memory_search_for_account(ctx, c.text("account"), std::move(request));
    // What the index lacks (an older file's chunks, many changes since) is taken in after the search.
    if (hits) build_rank_index_in_background(c.shell().runtime(), ctx, c.text("account"));
    return hits;
  });
  table.on("memory_read", [](commands::Call& c) {
    return memory_read_for_account(default_store_context(), c.text("account"), c.text("reference"));
  });
  table.on("lex_store_read", [](commands::Call& c) {
    return lex_record_read(default_store_context(), c.text("account"), c.text("id"));
  });
  table.on("lex_store_write", [](commands::Call& c) {
    return lex_record_write(default_store_context(), c.text("account"), c.json("record"), c.opt_u64("expectedSequence"));
  });
}

}  // namespace velquin::memory_store
