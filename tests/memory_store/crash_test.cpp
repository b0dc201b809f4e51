/*
 * Kills a separate writer program with SIGKILL at random moments, over twelve rounds, and checks
 * that the database and the JSON record files it leaves are whole. A round starts the writer,
 * waits for its first line of output, sleeps briefly, kills it and opens the store through new
 * connections for check_chats and check_records. The rounds share one data directory, so later
 * writers continue on what killed ones left.
 */
#include <signal.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/process/process.h"
#include "support/test_paths.h"
#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

using StoreCrash = StoreTest;

// Waits for the writer's first line: one whole iteration is written, the next ones are under way.
bool wait_ready(platform::ChildProcess& child) {
  // Returns false when the pipe closes or fails, so a writer that dies before its first line fails
  // the test instead of blocking it.
  char c;
  while (::read(child.stdout_fd, &c, 1) == 1)
    if (c == '\n') return true;
  return false;
}

void check_chats(StoreCrash& t, StoreContext ctx) {
  auto r = with_memory_store(ctx, "crash", [](sqlite::Database& db) -> Result<Json> {
    auto st = VQ_TRY(db.prepare("pragma integrity_check"));
    EXPECT_TRUE(VQ_TRY(st.step()));
    EXPECT_EQ(st.text(0), "ok");
    // This insert stores nothing: it is the FTS5 command that compares the index with its content
    // and fails if they disagree.
    VQ_TRY_STATUS(db.exec("insert into memory_fts (memory_fts) values ('integrity-check')"));
    auto chats = VQ_TRY(list_chats(db));
    for (const auto& chat : chats) {
      std::string id = chat["chatId"];
      SCOPED_TRACE(id);
      auto messages = VQ_TRY(read_chat(db, id));
      EXPECT_EQ(messages.size(), chat["messageCount"].get<std::size_t>());
      // Also protects the access to messages[0] below.
      if (messages.empty()) return fail("a stored chat has no messages");
      auto iteration = messages[0]["iteration"];
      // The iteration number fixes the length: 1043 % 20 + 1 gives 4 messages. Together with the
      // equal iteration in each message, this exposes a chat mixed from two writes or cut short.
      EXPECT_EQ(messages.size(), iteration.get<std::size_t>() % 20 + 1);
      for (std::size_t k = 0; k < messages.size(); ++k) {
        EXPECT_EQ(messages[k]["iteration"], iteration);
        EXPECT_EQ(messages[k]["id"], k);
      }
      auto chunks = db.prepare("select count(*) from memory_chunk where kind = 'chat' and source_id = ?1").value();
      EXPECT_TRUE(chunks.bind_all(std::string_view(id)));
      EXPECT_TRUE(chunks.step().value());
      // One piece per message shows that chat and index were committed together.
      EXPECT_EQ(chunks.int64(0), static_cast<std::int64_t>(messages.size()));
    }
    return Json();
  });
  ASSERT_TRUE(r) << r.error().message;
  (void)t;
}

void check_records(StoreContext ctx) {
  fs::path notes = account_store_dir(ctx, "notes", "crash").value();
  for (auto& entry : fs::directory_iterator(notes)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    auto record = parse_json(read_file(entry.path()).value());
    ASSERT_TRUE(record);
    // The digest stands beside the content it covers, so new content with an old digest, or the
    // reverse, is caught.
    EXPECT_EQ((*record)["check"], sha256_hex((*record)["content"].get<std::string>()));
  }
  auto project = lex_record_read(ctx, "crash", "p");
  ASSERT_TRUE(project);
  // A missing project record is accepted here, but the end of the test requires one.
  if (project->is_null()) return;
  const auto& events = (*project)["events"];
  // Ids must run e0, e1, e2 without a gap, so a lost or doubled event shows up.
  for (std::size_t k = 0; k < events.size(); ++k) EXPECT_EQ(events[k]["id"], fmt::format("e{}", k));
}

TEST_F(StoreCrash, KilledWriterLeavesReadableDatabaseAndRecords) {
  std::mt19937 random(std::random_device{}());
  StoreContext fresh = ctx();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    platform::SpawnSpec spec;
    spec.program = VELQUIN_STORE_WRITER;
    spec.args = {fresh.app_data.string(), std::to_string(round * 1000)};
    spec.out = platform::Stdio::Pipe;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(wait_ready(*child));
    // The random delay lets the kill land at different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(random)));
    ::kill(child->pid, SIGKILL);
    // A nonzero result shows that the writer did not finish normally, and waiting ensures it is
    // gone before the store is opened again.
    EXPECT_NE(platform::wait_child(*child), 0);
    platform::close_child_pipes(*child);

    // A fresh cache each round: the file is opened anew as after a restart.
    MemoryConnections connections;
    StoreContext after{fresh.app_data, &connections};
    check_chats(*this, after);
    check_records(after);
  }
  // The writer got far enough to leave chats and a project log behind.
  MemoryConnections connections;
  StoreContext after{fresh.app_data, &connections};
  auto chats = with_memory_store(after, "crash", [](sqlite::Database& db) { return list_chats(db); });
  ASSERT_TRUE(chats);
  EXPECT_FALSE(chats->empty());
  EXPECT_FALSE(lex_record_read(after, "crash", "p").value().is_null());
}

}  // namespace
}  // namespace velquin::memory_store
