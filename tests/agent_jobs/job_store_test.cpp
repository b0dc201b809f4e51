/*
 * Checks how job records are written, recovered after a stop, and tied to leftover child
 * processes. Writer tests save a record in a temporary folder and inspect the bytes and names left
 * behind. Recovery tests plant record and output files under jobs, call recover_agent_jobs, and
 * compare the returned store with the disk; planting has to come first, since the expectations
 * concern the folder as it stands at that call. The process tests start real children, so signals
 * and reaping matter, and the last one kills a record-writing program at several moments and
 * expects a readable record each time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "agent_jobs/agent_jobs.h"
#include "lib/shell/env/env.h"
#include "support/support.h"
#include "support/test_paths.h"

namespace velquin::agent_jobs {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JobRecordWriter, KeepsToTheSizeLimitAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  fs::path target = dir / "a.json";
  // {"p":"…"} is 8 bytes around the text.
  ASSERT_TRUE(write_job_record(target, Json{{"p", std::string(kJobRecordLimit - 8, 'x')}}));
  EXPECT_EQ(fs::file_size(target), kJobRecordLimit);
  // One byte longer: 8 + (limit - 7) is limit + 1, so the write is refused. The limit itself is
  // still allowed, as the write above shows.
  auto over = write_job_record(target, Json{{"p", std::string(kJobRecordLimit - 7, 'y')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "job_storage_limit");
  // The text starts at byte 6, after {"p":", so an x there proves that the refused y record did
  // not replace the file.
  EXPECT_EQ(read_file(target)->substr(6, 1), "x") << "the old record stays";
  ASSERT_TRUE(write_job_record(target, Json{{"b", 1}, {"a", 2}}));
  ASSERT_TRUE(write_job_record(target, Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
  EXPECT_EQ(*read_file(target), R"({"a":2,"b":1})");
  auto orphan = write_job_record(dir / "missing" / "a.json", Json::object());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "job_storage_unavailable");
}

TEST(JobRecordWriter, NamesFilesByDigestAndRunsByCanonicalJson) {
  // Ids that differ only in case get unlike digests, so their files stay apart even where file
  // names ignore case.
  EXPECT_NE(job_file_stem("Job-1"), job_file_stem("job-1"));
  EXPECT_EQ(job_file_stem("job-1").size(), 64u);
  EXPECT_EQ(job_file_stem("job-1"), sha256_hex("job-1"));
  EXPECT_EQ(run_key(Json::parse(R"({"b":1,"a":2})"), "r"), run_key(Json::parse(R"({"a":2,"b":1})"), "r"));
  EXPECT_EQ(run_key(nullptr, "r"), R"([null,"r"])");
}

class JobRecovery : public ::testing::Test {
 protected:
  fs::path jobs() const { return dir_ / "jobs"; }

  // Writes a record and its output file as a start would.
  fs::path plant(const std::string& id, Json changes = Json::object()) {
    fs::create_directories(jobs());
    Json record{{"version", 1},
                {"jobId", id},
                {"scope", nullptr},
                {"runId", "run"},
                {"state", "failed"},
                {"startedAt", 1000},
                {"outputBytes", 0},
                {"binding", {{"request", {{"path", dir_.path().string()}}}}}};
    // Each change replaces a whole top-level member, so {"binding": {}} takes away the nested
    // request path too.
    for (const auto& [k, v] : changes.items()) record[k] = v;
    fs::path file = jobs() / (job_file_stem(id) + ".json");
    // Written without write_job_record, whose size limit would stop a test from planting a record
    // that is too large.
    EXPECT_TRUE(atomic_write_file(file, record.dump()));
    EXPECT_TRUE(atomic_write_file(jobs() / (job_file_stem(id) + ".output"), std::string(16, '\0')));
    return file;
  }

  // Returns a copy made while both locks are held, table first and then record; an unknown id
  // gives null, which callers can test for.
  Json record_of(JobStore& store, const std::string& id) {
    auto table = store.table.lock();
    auto it = table->find(id);
    if (it == table->end()) return nullptr;
    return *it->second->record.lock();
  }

  testing::TempDir dir_;
};

TEST_F(JobRecovery, StartsEmptyAndMakesTheFolder) {
  auto store = recover_agent_jobs(dir_.path());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(fs::is_directory(jobs()));
  EXPECT_EQ(*(*store)->quota.lock(), 256u);
  EXPECT_TRUE((*store)->table.lock()->empty());
}

TEST_F(JobRecovery, ReadsTheQuotaStrictly) {
  struct Case {
    std::string settings;
    std::optional<std::uint64_t> quota;  // none: recovery fails
  } cases[] = {
      {R"({"version":1,"records":4096})", 4096}, {R"({"version":1,"records":512,"x":1})", 512},
      {R"({"version":1,"records":255})", {}},    {R"({"version":1,"records":4097})", {}},
      {R"({"version":2,"records":512})", {}},    {R"({"version":1,"records":512.0})", {}},
      {"not json", {}},
  };
  // Version has to be 1 and records an integer: 512 and 4096 pass, 255 and 4097 fail, and 512.0
  // fails because it parses as a float. An extra member does no harm. Each round overwrites the
  // settings file of the round before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::create_directories(jobs());
    ASSERT_TRUE(atomic_write_file(jobs() / "job-quota.settings", c.settings));
    auto store = recover_agent_jobs(dir_.path());
    if (c.quota) {
      ASSERT_TRUE(store) << store.error().message;
      EXPECT_EQ(*(*store)->quota.lock(), *c.quota);
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message, "job_storage_unavailable");
    }
  }
}

TEST_F(JobRecovery, RefusesALinkedJobsFolder) {
  fs::create_directories(dir_ / "elsewhere");
  // The link leads to a real folder, so the refusal is about the link itself.
  fs::create_symlink(dir_ / "elsewhere", jobs());
  auto store = recover_agent_jobs(dir_.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "job_storage_unavailable");
}

TEST_F(JobRecovery, ClosesTheBooksOnActiveJobsAndKeepsFinishedOnes) {
  plant("was-starting", {{"state", "starting"}});
  plant("was-running", {{"state", "running"}, {"children", Json::array({{{"pid", 4000000}, {"startTime", 1}}})}});
  fs::path failed = plant("failed");
  std::string failed_text = *read_file(failed);
  auto store = recover_agent_jobs(dir_.path());
  ASSERT_TRUE(store) << store.error().message;
  for (const char* id : {"was-starting", "was-running"}) {
    SCOPED_TRACE(id);
    Json r = record_of(**store, id);
    EXPECT_EQ(r["state"], "outcome_unknown");
    EXPECT_EQ(r["cleanupVerified"], true);
    EXPECT_EQ(r["children"], Json::array());
    EXPECT_EQ(r["remainingProcess"], false);
    EXPECT_TRUE(r["recoveredAt"].is_number_unsigned());
    // The closing state has to reach the file as well as the table, or the next recovery would see
    // an active job again.
    auto on_disk = Json::parse(*read_file(jobs() / (job_file_stem(id) + ".json")));
    EXPECT_EQ(on_disk, r);
  }
  // Comparing raw text, not parsed JSON, shows that a finished record is not even reformatted.
  EXPECT_EQ(*read_file(failed), failed_text);
  EXPECT_EQ(record_of(**store, "failed")["state"], "failed");
}

// An untrusted file is moved aside rather than keeping the kernel from starting.
TEST_F(JobRecovery, MovesUntrustedRecordsAside) {
  plant("good");
  // make runs inside the loop, so one bad file is planted per round. Earlier ones have already
  // been moved away, which is why every round expects one record and one note.
  struct Case {
    const char* name;
    std::function<fs::path()> make;
  } cases[] = {
      {"not json", [&] { fs::path f = plant("bad1"); atomic_write_file(f, "{"); return f; }},
      {"space in the id", [&] { return plant("bad 2"); }},
      {"another job's file name",
       [&] {
         // The output file moves along with the record, leaving the mismatch between job id and
         // file stem as the only fault.
         fs::path f = plant("bad3");
         fs::path moved = jobs() / (job_file_stem("other") + ".json");
         fs::rename(f, moved);
         fs::rename(jobs() / (job_file_stem("bad3") + ".output"), jobs() / (job_file_stem("other") + ".output"));
         return moved;
       }},
      {"too large", [&] { return plant("bad4", {{"pad", std::string(kJobRecordLimit, 'p')}}); }},
      {"no output file",
       [&] {
         fs::path f = plant("bad5");
         fs::remove(jobs() / (job_file_stem("bad5") + ".output"));
         return f;
       }},
      {"no project path", [&] { return plant("bad6", {{"binding", Json::object()}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = c.make();
    auto store = recover_agent_jobs(dir_.path());
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ((*store)->table.lock()->size(), 1u);
    auto notes = *(*store)->recovery_notes.lock();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(file.filename().string()), std::string::npos);
  }
}

TEST_F(JobRecovery, SkipsOtherFilesAndPrunesTheOldestPastTheQuota) {
  plant("keep");
  ASSERT_TRUE(atomic_write_file(jobs() / "upper.JSON", "{"));
  ASSERT_TRUE(atomic_write_file(jobs() / "x.0123456789abcdef.tmp", "{"));
  // These start at 10 to 265 and keep at 1000, which makes 257 records for a quota of 256. One has
  // to go, and old-0 with 10 is the oldest.
  for (int i = 0; i < 256; ++i) plant("old-" + std::to_string(i), {{"startedAt", 10 + i}});
  auto store = recover_agent_jobs(dir_.path());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ((*store)->table.lock()->size(), 256u);
  EXPECT_TRUE(record_of(**store, "keep").is_object());
  EXPECT_TRUE(record_of(**store, "old-0").is_null()) << "the oldest gave way";
  EXPECT_FALSE(fs::exists(jobs() / (job_file_stem("old-0") + ".json")));
  EXPECT_FALSE(fs::exists(jobs() / (job_file_stem("old-0") + ".output")));
  EXPECT_TRUE(fs::exists(jobs() / "upper.JSON"));
}

TEST(ProcessTree, ReadsOnlyUsablePids) {
  // Three pids are dropped: a negative one, 4294967296, which is one past 32 bits, and a string.
  // Pid 7 comes twice and the later entry wins; the result is ordered by pid, so 3 precedes 7.
  Json record{{"children", Json::array({{{"pid", -1}},
                                         {{"pid", 4294967296}},
                                         {{"pid", "12"}},
                                         {{"pid", 7}, {"n", 1}},
                                         {{"pid", 3}},
                                         {{"pid", 7}, {"n", 2}}})},
              {"identity", {{"pid", 9}}}};
  ProcessTree tree = read_process_tree(record);
  EXPECT_EQ(process_tree_children_json(tree), Json::parse(R"([{"pid":3},{"pid":7,"n":2}])"));
  EXPECT_EQ(tree.identity, Json::parse(R"({"pid":9})"));
  EXPECT_TRUE(tree.process_scope.is_null());
  EXPECT_TRUE(read_process_tree(Json{{"children", "x"}}).children.empty());
  ProcessTree empty;
  EXPECT_TRUE(wait_process_tree_children(empty));
}

// A leftover child is ended only when its pid still runs with the recorded start time.
TEST(ProcessTree, EndsOnlyTheRecordedProcess) {
  auto spawn_sleep = [] {
    platform::SpawnSpec spec = shell::hidden_command("/bin/sleep");
    spec.args = {"30"};
    spec.in = spec.out = spec.err = platform::Stdio::Null;
    return *platform::spawn_process(spec);
  };
  platform::ChildProcess recorded = spawn_sleep(), stranger = spawn_sleep();
  auto recorded_start = process_start_time(static_cast<std::uint32_t>(recorded.pid));
  ASSERT_TRUE(recorded_start);
  Json record{{"children", Json::array({{{"pid", recorded.pid}, {"startTime", *recorded_start}},
                                         {{"pid", stranger.pid}, {"startTime", 1}}})}};
  ProcessTree tree = read_process_tree(record);
  // True although the stranger still runs: an entry whose start time does not match counts as
  // gone.
  EXPECT_TRUE(wait_process_tree_children(tree));
  EXPECT_TRUE(tree.children.empty());
  int status = 0;
  // The killed child stays a zombie until its parent, this process, reaps it. WIFSIGNALED tells a
  // kill from sleep ending by itself after 30 seconds.
  EXPECT_EQ(::waitpid(recorded.pid, &status, 0), recorded.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(*platform::try_wait_child(stranger)) << "a pid with another start time is someone else";
  shell::kill_process_tree(stranger);
}

TEST(JobRecordWriterCrash, RecoveryAfterACoreKilledMidWrite) {
  testing::TempDir dir;
  fs::create_directories(dir / "jobs");
  ASSERT_TRUE(atomic_write_file(dir / "jobs" / (job_file_stem("crash") + ".output"), ""));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    platform::SpawnSpec spec = shell::hidden_command(VELQUIN_JOB_RECORD_WRITER);
    spec.args = {dir.path().string()};
    spec.out = platform::Stdio::Pipe;
    spec.in = spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child);
    // the writer's line follows its first whole record
    std::string seen;
    char buf[256];
    // Text is gathered across reads because the pipe may split the word; end of file or a read
    // error also ends the loop, and the assertion below then fails.
    for (ssize_t r; seen.find("ready") == std::string::npos && (r = ::read(child->stdout_fd, buf, sizeof buf)) > 0;)
      seen.append(buf, static_cast<std::size_t>(r));
    ASSERT_NE(seen.find("ready"), std::string::npos) << seen;
    // Waits of 3, 10, 17, 24 and 31 ms let the kill land at different points of the writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
    ::kill(child->pid, SIGKILL);
    // Reaping first makes certain that the writer is gone before recovery reads the folder.
    platform::wait_child(*child);
    platform::close_child_pipes(*child);
    auto store = recover_agent_jobs(dir.path());
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE((*store)->recovery_notes.lock()->empty());
    auto table = (*store)->table.lock();
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ((*table->at("crash")->record.lock())["state"], "outcome_unknown");
  }
}

}  // namespace
}  // namespace velquin::agent_jobs
