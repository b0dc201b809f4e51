#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

const std::vector<std::string_view> kNoteHeavyKeys = {"content", "conflictContent"};
const std::vector<std::string_view> kDrawHeavyKeys = {"elements", "appState", "conflictScene"};

using StoreWork = std::function<Result<Json>(sqlite::Database&, commands::Call&, const StoreContext&)>;

commands::Handler on_memory_store(StoreWork work) {
  return [work = std::move(work)](commands::Call& c) -> Result<Json> {
    StoreContext ctx = default_store_context();
    return with_memory_store(ctx, c.text("account"), [&](sqlite::Database& db) { return work(db, c, ctx); });
  };
}

// Reads go on while a long write of the same account runs.
commands::Handler on_memory_reader(StoreWork work) {
  return [work = std::move(work)](commands::Call& c) -> Result<Json> {
    StoreContext ctx = default_store_context();
    return with_memory_reader(ctx, c.text("account"), [&](sqlite::Database& db) { return work(db, c, ctx); });
  };
}

void register_chat_store(commands::CommandTable& table) {
  table.on("chat_store_list",
           on_memory_reader([](sqlite::Database& db, commands::Call&, const StoreContext&) { return list_chats(db); }));
  table.on("chat_store_read", on_memory_reader([](sqlite::Database& db, commands::Call& c, const StoreContext&) {
             return read_chat(db, c.text("chatId"));
           }));
  table.on("chat_store_write",
           on_memory_store([](sqlite::Database& db, commands::Call& c, const StoreContext& ctx) -> Result<Json> {
             VQ_TRY_STATUS(write_chat(db, c.text("chatId"), c.json("messages"), ctx.chat_limits));
             return Json(nullptr);
           }));
  table.on("chat_store_import", on_memory_store([](sqlite::Database& db, commands::Call& c, const StoreContext& ctx) {
             return import_chats(db, c.json("chats"), ctx.chat_limits);
           }));
  table.on("chat_store_clear", on_memory_store([](sqlite::Database& db, commands::Call&, const StoreContext&) -> Result<Json> {
             VQ_TRY_STATUS(clear_chats(db));
             return Json(nullptr);
           }));
}

using RecordWork = std::function<Result<Json>(const fs::path&, commands::Call&)>;

commands::Handler on_record_store(std::string_view store, RecordWork work) {
  return [store, work = std::move(work)](commands::Call& c) -> Result<Json> {
    fs::path folder = VQ_TRY(account_store_dir(default_store_context(), store, c.text("account")));
    return work(folder, c);
  };
}

void register_record_store(commands::CommandTable& table, std::string_view prefix, std::string_view store,
                           std::string_view record_arg, const std::vector<std::string_view>& heavy) {
  auto name = [&](std::string_view op) { return fmt::format("{}_store_{}", prefix, op); };
  table.on(name("list"), on_record_store(store, [&heavy](const fs::path& f, commands::Call&) {
             return list_store_records(f, heavy);
           }));
  table.on(name("read"), on_record_store(store, [](const fs::path& f, commands::Call& c) {
             return read_store_record(f, c.text("id"));
           }));
  table.on(name("write"), on_record_store(store, [record_arg](const fs::path& f, commands::Call& c) {
             return write_store_record(f, c.json(record_arg));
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
    SearchRequest request{c.text("query"), c.opt_text_list("kinds"), c.opt_text("exclude"), c.opt_u64("limit").value_or(8)};
    return memory_search_for_account(default_store_context(), c.text("account"), std::move(request));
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
