// Writes chats, note records and project-map logs in an endless loop, for the crash test that
// kills it at random points. Usage: store_writer APP_DATA_DIR FIRST_ITERATION
#include <cstdio>
#include <cstdlib>

#include "memory_store/memory_store.h"

using namespace velquin;
using namespace velquin::memory_store;

namespace {

Json chat_messages(long iteration) {
  Json out = Json::array();
  for (long k = 0; k <= iteration % 20; ++k)
    out.push_back({{"id", k}, {"role", "user"}, {"iteration", iteration},
                   {"content", fmt::format("message {} of iteration {} {}", k, iteration, std::string(k * 40, 'w'))}});
  return out;
}

Json note(long iteration) {
  std::string content(2000 + (iteration % 7) * 3000, static_cast<char>('a' + iteration % 26));
  return {{"id", fmt::format("n{}", iteration % 5)}, {"iteration", iteration}, {"content", content},
          {"check", sha256_hex(content)}};
}

Json project(long iteration) {
  Json events = Json::array();
  for (long k = 0; k <= iteration % 30; ++k) events.push_back({{"id", fmt::format("e{}", k)}, {"n", k}});
  return {{"id", "p"}, {"events", events}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  MemoryConnections connections;
  StoreContext ctx{argv[1], &connections};
  long iteration = std::atol(argv[2]);
  auto notes = account_store_dir(ctx, "notes", "crash");
  if (!notes) return 3;
  for (long done = 0;; ++iteration, ++done) {
    // "ready" once a whole iteration is on disk, so every kill lands after some progress.
    if (done == 1) {
      std::puts("ready");
      std::fflush(stdout);
    }
    auto chat = with_memory_store(ctx, "crash", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, fmt::format("c{}", iteration % 3), chat_messages(iteration)));
      return Json();
    });
    if (!chat) return 4;
    if (!write_store_record(*notes, note(iteration))) return 5;
    if (!lex_record_write(ctx, "crash", project(iteration))) return 6;
    if (iteration % 4 == 0 && !memory_search_for_account(ctx, "crash", SearchRequest{"iteration", {}, {}, 8})) return 7;
  }
}
