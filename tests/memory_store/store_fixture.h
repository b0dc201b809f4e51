// A temporary application data folder with its own connection cache, and a side connection
// for looking at what the stores wrote.
#pragma once

#include <gtest/gtest.h>

#include "memory_store/memory_store.h"
#include "support/support.h"

namespace velquin::memory_store {

class StoreTest : public ::testing::Test {
 protected:
  StoreContext ctx() { return StoreContext{dir_.path() / "app", &connections_}; }

  // Runs work on the account's database through the stores' own connection.
  Json on_db(std::string_view account, const std::function<Result<Json>(sqlite::Database&)>& work) {
    auto r = with_memory_store(ctx(), account, work);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }

  Result<std::int64_t> count(std::string_view account, std::string_view sql) {
    auto r = with_memory_store(ctx(), account, [&](sqlite::Database& db) -> Result<Json> {
      return Json(VQ_TRY(db.query_int(sql)));
    });
    if (!r) return fail(r.error());
    return r->get<std::int64_t>();
  }

  fs::path notes_dir(std::string_view account) { return account_store_dir(ctx(), "notes", account).value(); }
  fs::path draw_dir(std::string_view account) { return account_store_dir(ctx(), "draw", account).value(); }

  testing::TempDir dir_;
  MemoryConnections connections_;
};

}  // namespace velquin::memory_store
