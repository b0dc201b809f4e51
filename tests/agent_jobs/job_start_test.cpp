/*
 * Follows agent jobs from the tool's arguments to the record left on disk. The first tests check
 * the request built from those arguments; the Jobs fixture then opens a store in a temporary
 * folder, runs real shell commands in isolation and polls their status. Tests of unasked jobs go
 * through start(), which records the run's allowed route before each start. Tests of refusals and
 * permits call start_agent_job directly, with permits that age on a hand-moved clock.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent_jobs/agent_jobs.h"
#include "support/support.h"

namespace velquin::agent_jobs {
namespace {

TEST(JobStartRequest, BuildsTheRequestFromTheToolArguments) {
  // The timeout is brought into range, not refused: 0.5 rises to 5, and 100000 falls to 28800 for
  // a job or 900 for a shell command. Zero, negative, text and missing values become 120, and
  // 120.9 loses its fraction.
  struct Case {
    Json timeout;
    bool shell;
    std::uint64_t expected;
  } cases[] = {
      {0.5, false, 5},      {100000, false, 28800}, {100000, true, 900}, {-3, false, 120},
      {"60", false, 120},   {nullptr, false, 120},  {0, false, 120},     {120.9, true, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.dump() + (c.shell ? " shell" : " job"));
    Json payload{{"jobId", "j"}, {"runId", "run:42_a-b"}, {"root", "/p"},
                 {"route", {{"name", c.shell ? "project_run_command" : "project_job_start"}}},
                 {"args", {{"command", "npm test"}, {"mode", "server"}, {"ready_url", "http://127.0.0.1:3000/"}}}};
    // A null row leaves the argument out altogether.
    if (!c.timeout.is_null()) payload["args"]["timeout_seconds"] = c.timeout;
    auto start = build_start_request(payload);
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ(start->request["timeoutSecs"], c.expected);
    // The type is checked besides the value, since permits tell 120 from 120.0.
    EXPECT_TRUE(start->request["timeoutSecs"].is_number_unsigned());
    EXPECT_EQ(start->shell_route, c.shell);
    // The arguments ask for server mode on both routes. The shell route must drop the mode and the
    // address, or its request would be that of a server.
    EXPECT_EQ(start->request["mode"], c.shell ? "command" : "server");
    EXPECT_EQ(start->request["readyUrl"], c.shell ? Json(nullptr) : Json("http://127.0.0.1:3000/"));
    // Scope and operation id are missing from the payload and stay in the binding as null, so the
    // binding keeps one shape.
    EXPECT_EQ(start->binding, (Json{{"scope", nullptr}, {"runId", "run:42_a-b"}, {"operationId", nullptr},
                                    {"request", start->request}}));
  }
  // Empty, with a slash, with a space and outside ASCII. The run id in the rows above shows that a
  // colon, an underscore and a hyphen pass.
  for (const char* id : {"", "a/b", "a b", "é"}) {
    SCOPED_TRACE(id);
    auto refused = build_start_request(Json{{"jobId", id}, {"runId", "r"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "job_invalid_request");
  }
  // The longest id has 256 characters. The payload has no route, folder or arguments and is still
  // built, so a missing command is no error at this step.
  EXPECT_FALSE(build_start_request(Json{{"jobId", std::string(257, 'a')}, {"runId", "r"}}));
  EXPECT_TRUE(build_start_request(Json{{"jobId", std::string(256, 'a')}, {"runId", "r"}}));
}

// The front end asks for the job permit with the request it builds from the same arguments; the
// permit is refused unless both build the same request, so both are held to one table of rows.
TEST(JobStartRequest, MatchesTheRequestTheFrontEndHasPermitted) {
  auto text = read_file(fs::path(VELQUIN_SOURCE_DIR) / "frontend/src/agent/fixtures/job-start-requests.json");
  ASSERT_TRUE(text);
  Json rows = Json::parse(*text);
  // An empty table would let the loop pass without checking a single row.
  ASSERT_GT(rows.size(), 0u);
  for (const Json& row : rows) {
    SCOPED_TRACE(row["name"].get<std::string>());
    Json payload{{"jobId", "j"}, {"runId", "r"}, {"root", row["root"]}, {"route", {{"name", row["route"]}}}, {"args", row["args"]}};
    auto start = build_start_request(payload);
    ASSERT_TRUE(start) << start.error().message;
    // The printed text is compared because it shows 120 and 120.0 as different, where comparing
    // the values would call them equal.
    EXPECT_EQ(start->request.dump(), row["request"].dump());
  }
}

class Jobs : public ::testing::Test {
 protected:
  // The project gets its own folder below the temporary one, so that a test has a place beside it
  // that a job must not reach.
  Jobs() : project_(fs::canonical(dir_.path()) / "proj") {
    fs::create_directories(project_);
    options_.isolation.scratch_parent = fs::canonical(dir_.path());
    options_.output_flush_interval = std::chrono::milliseconds(0);
    options_.automatic_runs = runs_;
  }

  // The assertions that stop a test return from a void function, so they cannot stand in the
  // constructor. When one fails here, the test body is not run with an empty store_.
  void SetUp() override {
    auto store = recover_agent_jobs(dir_ / "kernel", options_);
    ASSERT_TRUE(store) << store.error().message;
    store_ = *store;
    agent_command_access::CommandRequest probe{project_.string(), "true", 120};
    auto isolated = agent_command_sandbox::prepare_command_isolation(probe, std::nullopt, options_.isolation);
    ASSERT_TRUE(isolated) << "bubblewrap cannot create namespaces on this machine";
    agent_command_sandbox::end_isolation(*isolated);
  }

  // Each key in extra replaces the whole value at the top level. Passing "args" therefore drops
  // the default command and the 60 second timeout, and passing "route" drops its permission.
  Json payload(const std::string& job, const std::string& command, Json extra = Json::object()) const {
    Json p{{"scope", {{"accountId", "a"}}}, {"runId", "run-1"}, {"jobId", job}, {"root", project_.string()},
           {"route", {{"name", "project_job_start"}, {"permission", "allow"}}},
           {"args", {{"command", command}, {"timeout_seconds", 60}}}, {"automatic", true}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }

  // Records the job route for the payload's scope and run, then starts. A test that expects a
  // refusal for an unrecorded run must not come through here, since this call would record it.
  Result<Json> start(const Json& p) {
    runs_->allow(p.value("scope", Json(nullptr)), p.value("runId", std::string()), {"project_job_start"});
    return start_agent_job(*store_, &grants_, p);
  }

  // Polls the status until the job has ended.
  Json wait_final(const Json& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Real time, not clock_: the jobs are real processes. A failed status or a job still active at
    // the deadline comes back as an object without a state, so the caller's check fails and shows
    // the reason.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = agent_job_status(*store_, p);
      if (!status) return Json{{"error", status.error().message}};
      if (!job_state_active(*status)) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Json{{"error", "still active"}};
  }

  testing::TempDir dir_;
  fs::path project_;
  // Shared with the store through options_, so a route recorded after the store was opened still
  // counts.
  std::shared_ptr<AutomaticJobRuns> runs_ = std::make_shared<AutomaticJobRuns>();
  JobStoreOptions options_;
  std::shared_ptr<JobStore> store_;
  // Moves the age of permits alone; it is not given to the store.
  testing::ManualClock clock_;
  AgentJobState job_permits_{clock_.clock()};
  agent_command_access::AgentCommandAccessState command_permits_{clock_.clock()};
  PermitGrants grants_{job_permits_, command_permits_};
};

TEST_F(Jobs, RunsPrintsAndRecordsItsExit) {
  struct Case {
    std::string command;
    std::string state;
    int exit_code;
  } cases[] = {
      {"echo hello; echo oops >&2", "succeeded", 0},
      {"echo partial; exit 3", "failed", 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // the command waits until the start's answer is checked: a quick one could end before it
    fs::remove(project_ / "go");
    Json p = payload("job-" + std::to_string(n++), "until [ -e go ]; do sleep 0.01; done; " + c.command);
    auto started = start(p);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ((*started)["state"], "running");
    EXPECT_TRUE((*started)["identity"]["pid"].is_number_integer());
    // The binding and the process scope are kept out of the answer given to the caller.
    EXPECT_FALSE(started->contains("binding"));
    EXPECT_FALSE(started->contains("processScope"));
    EXPECT_EQ((*started)["sandbox"]["backend"], "linux-bubblewrap");
    // This file releases the command, so "running" above was read while it was surely still
    // waiting.
    std::ofstream(project_ / "go") << "";
    Json done = wait_final(p);
    EXPECT_EQ(done["state"], c.state) << done.dump();
    EXPECT_EQ(done["exit_code"], c.exit_code);
    EXPECT_EQ(done["timed_out"], false);
    EXPECT_NE(done["output"].get<std::string>().find(c.exit_code ? "partial\n" : "hello\n"), std::string::npos);
    EXPECT_EQ(done["outputBytes"], done["output"].get<std::string>().size());
    // The file name comes from job_file_stem, not from the raw id. The record on disk must agree
    // with what the status call answered.
    auto on_disk = Json::parse(*read_file((*store_).jobs_folder / (job_file_stem(p["jobId"].get<std::string>()) + ".json")));
    EXPECT_EQ(on_disk["state"], c.state);
    EXPECT_EQ(on_disk["outputBytes"], done["outputBytes"]);
  }
}

TEST_F(Jobs, PagesItsOutput) {
  // Prints a zero padded to 100 digits, hence exactly 100 bytes without a line end, which gives
  // the offsets below their meaning.
  Json p = payload("pages", "printf '%0100d' 0");
  ASSERT_TRUE(start(p));
  ASSERT_EQ(wait_final(p)["outputBytes"], 100);
  // An offset at the end gives an empty page, and one past it is an error. A limit of 0 is raised
  // to 1, so the next offset is 1 and more remains. A limit far above the output's size is
  // accepted, and without an offset or limit the page reaches the end.
  struct Case {
    Json args;
    std::string error;
    std::uint64_t next;
    bool more;
  } cases[] = {
      {{{"offset", 100}}, "", 100, false},
      {{{"offset", 101}}, "job_invalid_cursor", 0, false},
      {{{"offset", 0}, {"limit", 0}}, "", 1, true},
      {{{"offset", 90}, {"limit", 1000000}}, "", 100, false},
      {Json::object(), "", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = c.args;
    args["job_id"] = "pages";
    auto page = read_agent_job_output(*store_, Json{{"scope", p["scope"]}, {"runId", "run-1"}, {"args", args}});
    if (!c.error.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["nextOffset"], c.next);
    EXPECT_EQ((*page)["hasMore"], c.more);
  }
  // Reading output needs the id inside the arguments. The status call takes it from either place,
  // as the next two calls show.
  auto only_job_id = read_agent_job_output(*store_, Json{{"scope", p["scope"]}, {"runId", "run-1"}, {"jobId", "pages"}});
  EXPECT_EQ(only_job_id.error().message, "job_invalid_request");
  // The job exists but belongs to run-1, so the answer is a mismatch and differs from the one for
  // an unknown id.
  auto other_run = agent_job_status(*store_, Json{{"scope", p["scope"]}, {"runId", "run-2"}, {"jobId", "pages"}});
  EXPECT_EQ(other_run.error().message, "job_scope_mismatch");
  auto unknown = agent_job_status(*store_, Json{{"scope", p["scope"]}, {"runId", "run-1"}, {"args", {{"job_id", "x"}}}});
  EXPECT_EQ(unknown.error().message, "job_not_found");
}

TEST_F(Jobs, StopsAtItsLimits) {
  // The deadline of 900 ms is nearer than the 60 second timeout, so it wins. Reported in whole
  // seconds it is rounded up to 1, not down to 0.
  Json timed = payload("timed", "sleep 30", {{"activeDeadlineMs", 900}});
  // The sleep outlasts the 20 seconds of wait_final, so the job has to be ended by the limit and
  // not by its own exit. The recorded output then stops exactly at kJobOutputLimit.
  Json loud = payload("loud", "head -c 300000 /dev/zero; sleep 30");
  auto started = start(timed);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["timeoutSeconds"], 1);
  ASSERT_TRUE(start(loud));
  Json t = wait_final(timed), l = wait_final(loud);
  EXPECT_EQ(t["state"], "timed_out") << t.dump();
  EXPECT_EQ(t["timed_out"], true);
  EXPECT_EQ(l["state"], "output_limit") << l.dump();
  EXPECT_EQ(l["outputBytes"], kJobOutputLimit);
}

// Without a service manager or a cgroup with a memory controller, the tree watch bounds a job: two
// processes each below the bound, past it together, end it with the reason.
TEST_F(Jobs, EndsAJobWhoseProcessesTogetherOutgrowTheMemoryBound) {
  fs::path cgroup = dir_.path() / "cgroup-without-memory";
  fs::create_directories(cgroup);
  // Both cgroup files name pids alone, and the path for systemd-run below does not exist, which
  // leaves the tree watch as the means to hold the bound.
  ASSERT_TRUE(atomic_write_file(cgroup / "cgroup.controllers", "pids\n"));
  ASSERT_TRUE(atomic_write_file(cgroup / "cgroup.subtree_control", "pids\n"));
  options_.isolation.systemd_run = (dir_.path() / "no-systemd-run").string();
  options_.isolation.cgroup_parent = cgroup;
  // 64 shifted by 20 bits is 67108864 bytes, the 64 MiB named in the reason below.
  options_.isolation.max_memory = std::size_t{64} << 20;
  // A second store is opened because the first was set up before these options changed. It takes
  // the place of store_ so that start() and wait_final() use it.
  auto watched = recover_agent_jobs(dir_ / "watched", options_);
  ASSERT_TRUE(watched) << watched.error().message;
  store_ = *watched;
  // The 40 MiB of zero bytes hold no line end, so tail has to keep them all while the sleep holds
  // the pipe open. One such pipeline stays below 64 MiB; the two together need about 80.
  std::string hold = "{ head -c 41943040 /dev/zero; sleep 29.71; } | tail | wc -c";
  Json hungry = payload("hungry", hold + " & " + hold + "; wait");
  ASSERT_TRUE(start(hungry));
  // Shorter than the sleep of 29.71 seconds, so a job that merely ran to its end could not pass.
  Json h = wait_final(hungry, std::chrono::seconds(25));
  EXPECT_EQ(h["state"], "failed") << h.dump();
  EXPECT_EQ(h["error"], "job_memory_limit");
  EXPECT_EQ(h["limitReason"], "остановлена по пределу памяти: процессы команды вместе заняли больше 64 МиБ");
  EXPECT_EQ(h["exit_code"], nullptr);
}

TEST_F(Jobs, CancelEndsTheWholeTree) {
  using testing::processes_with;
  const std::string child = testing::own_mark("41.25"), own = testing::own_mark("41.5");
  // An ignored signal stays ignored in child processes and across exec. The shells and both sleeps
  // thus ignore TERM, and a cancel that sent nothing stronger would leave them running.
  Json p = payload("tree", "trap '' TERM; (trap '' TERM; sleep " + child + ") & sleep " + own + "; wait");
  ASSERT_TRUE(start(p));
  // Both sleepers run: the one the subshell started and the shell's own.
  const std::string sleeper{"sleep\0", 6};
  // Arguments in a process's command line are parted by zero bytes. Searching for "sleep", a zero
  // byte and the number finds the sleeper itself, not the shell whose script text has a space
  // there.
  ASSERT_TRUE(testing::eventually([&] { return processes_with(sleeper + child) > 0; }));
  ASSERT_TRUE(testing::eventually([&] { return processes_with(sleeper + own) > 0; }));
  auto cancelled = cancel_agent_job(*store_, Json{{"scope", p["scope"]}, {"runId", "run-1"}, {"args", {{"job_id", "tree"}}}});
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  // Searched without the "sleep" prefix, so a shell still carrying the number in its script would
  // be counted too.
  EXPECT_EQ(processes_with(child), 0);
  // The zero byte closes the argument, so a longer number that begins the same way is not counted.
  EXPECT_EQ(processes_with(own + '\0'), 0);
  // Cancelling a job that has ended is no error and gives the same state again.
  auto again = cancel_agent_job(*store_, Json{{"scope", p["scope"]}, {"runId", "run-1"}, {"jobId", "tree"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["state"], "cancelled");
  EXPECT_EQ(cancel_agent_job(*store_, Json{{"runId", "run-1"}}).error().message, "job_invalid_request");
}

// A request's thread ends as soon as it has answered; the sandbox must neither die with it
// nor slip out of the tree a cancel ends. The job answers only once the thread has gone, so a
// job that ended with it never does.
TEST_F(Jobs, OutlivesTheThreadThatStartedIt) {
  // The thread ends right after the start in one round and 100 ms later in the other, so the job
  // is tried at two stages of coming up.
  for (int delay_ms : {0, 100}) {
    SCOPED_TRACE(delay_ms);
    std::string job = "short-" + std::to_string(delay_ms);
    std::string token = testing::own_mark("42.25" + std::to_string(delay_ms));
    fs::path go = project_ / (job + ".go"), alive = project_ / (job + ".alive");
    // With exec the shell becomes the sleep, so once the alive file is there the job goes on as
    // that one process.
    Json p = payload(job, "until [ -e '" + go.string() + "' ]; do sleep 0.01; done; echo > '" + alive.string() +
                              "'; exec sleep " + token);
    // The join comes before the go file is written. Whatever the job does after the wait, it does
    // without the thread that started it.
    std::thread([&] {
      ASSERT_TRUE(start(p));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }).join();
    ASSERT_TRUE(atomic_write_file(go, ""));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(alive); })) << agent_job_status(*store_, p)->dump();
    ASSERT_TRUE(testing::eventually([&] { return testing::processes_with(std::string("sleep\0", 6) + token) > 0; }));
    auto status = agent_job_status(*store_, p);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], "running") << status->dump();
    // The cancel comes from another thread than the start and must still find the whole tree.
    auto cancelled = cancel_agent_job(*store_, p);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ((*cancelled)["state"], "cancelled");
    EXPECT_EQ(testing::processes_with(token), 0);
  }
}

TEST_F(Jobs, RunCancellationStopsEveryJobAndBarsTheRun) {
  Json a = payload("a", "sleep 30"), b = payload("b", "sleep 30");
  ASSERT_TRUE(start(a));
  ASSERT_TRUE(start(b));
  auto cancelled = cancel_run_jobs(*store_, a["scope"], "run-1");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  ASSERT_EQ((*cancelled)["jobs"].size(), 2u);
  for (const Json& job : (*cancelled)["jobs"]) EXPECT_EQ(job["state"], "cancelled");
  // The cancel holds for jobs that come later too: a new id in the same scope and run is refused.
  EXPECT_EQ(start(payload("c", "true")).error().message, "job_run_cancelled");
  // The run id is the same, but another scope makes it another run, which the cancel did not
  // touch.
  Json other_scope = payload("c", "true", {{"scope", "other"}});
  EXPECT_TRUE(start(other_scope));
  wait_final(other_scope);
  auto listing = list_run_jobs(*store_, a["scope"], "run-1");
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["jobs"].size(), 2u);
  // The quota counts records across the store: a, b and the job of the other scope make 3, though
  // the listing shows the 2 of this run. The refused start left no record.
  EXPECT_EQ((*listing)["quota"], (Json{{"records", 3}, {"limit", 256}, {"maximum", 4096}}));
  shutdown_job_store(*store_);
  // Run run-9 was not cancelled, but a closed store bars it with the same answer.
  EXPECT_EQ(start(payload("d", "true", {{"runId", "run-9"}})).error().message, "job_run_cancelled");
}

TEST_F(Jobs, RepeatsAreIdempotentAndBindingsHold) {
  Json p = payload("same", "echo once");
  ASSERT_TRUE(start(p));
  Json done = wait_final(p);
  auto again = start(p);
  ASSERT_TRUE(again);
  // The same start time shows that the old record was returned and the command was not run again.
  EXPECT_EQ((*again)["startedAt"], done["startedAt"]);
  // The request is part of the binding, so an id already used cannot be given another command.
  EXPECT_EQ(start(payload("same", "echo twice")).error().message, "job_binding_changed");
}

TEST_F(Jobs, NeedsAPermitForTheExactRequest) {
  Json p = payload("permitted", "echo permitted", {{"automatic", false}});
  // Built from the very payload that is started later, so that the permit matches it exactly.
  Json request = build_start_request(p)->request;
  // No permit, an automatic claim in a run not set up for it, and a text "true".
  EXPECT_EQ(start_agent_job(*store_, &grants_, p).error().message, "job_permission_required");
  // Started directly, without start(), so nothing has been recorded for run-unset and the claim
  // alone must fail.
  Json claims = payload("claims", "true", {{"runId", "run-unset"}});
  EXPECT_EQ(start_agent_job(*store_, &grants_, claims).error().message, "job_permission_required");
  EXPECT_EQ(start_agent_job(*store_, &grants_, payload("text", "true", {{"automatic", "true"}})).error().message,
            "job_permission_required");
  // Here start() does record the route for the run, yet the payload's own "ask" still calls for a
  // permit.
  Json ask = payload("ask", "true", {{"route", {{"name", "project_job_start"}, {"permission", "ask"}}}});
  EXPECT_EQ(start(ask).error().message, "job_permission_required");

  const platform::Caller main{true, "main", true};
  auto permit = project_authorize_job(job_permits_, main, request);
  ASSERT_TRUE(permit) << permit.error().message;
  p["permit"] = *permit;
  // This refusal must leave the permit unspent, because the next start redeems the same one.
  EXPECT_EQ(start_agent_job(*store_, static_cast<const PermitGrants*>(nullptr), p).error().message, "job_permission_required") << "no application";
  auto started = start_agent_job(*store_, &grants_, p);
  ASSERT_TRUE(started) << started.error().message;
  Json second = payload("second", "echo permitted", {{"automatic", false}, {"permit", *permit}});
  second["args"]["command"] = "echo permitted";
  EXPECT_EQ(start_agent_job(*store_, &grants_, second).error().message, "job_permission_required")
      << "another job id builds the same request but the permit is used up";

  auto changed = project_authorize_job(job_permits_, main, request);
  Json other = payload("other", "echo changed", {{"automatic", false}, {"permit", *changed}});
  EXPECT_EQ(start_agent_job(*store_, &grants_, other).error().message, "job_permission_changed");
  auto expired = project_authorize_job(job_permits_, main, request);
  // One second past the 90 for which a permit holds. The answer is that of a changed request, not
  // of a missing permit.
  clock_.advance(std::chrono::seconds(91));
  Json late = payload("late", "echo permitted", {{"automatic", false}, {"permit", *expired}});
  EXPECT_EQ(start_agent_job(*store_, &grants_, late).error().message, "job_permission_changed");
  wait_final(p);
}

TEST_F(Jobs, ShellRouteRedeemsACommandPermit) {
  // The spaces and the line end around the command are trimmed before the permit is compared,
  // which is why the one below is issued for the bare text.
  Json p = payload("shell", "  echo via shell\n", {{"automatic", false},
                                                   {"route", {{"name", "project_run_command"}}}});
  // Cut to 900 for the shell route. The permit has to name 900 as well, since the shortened
  // request is the one checked.
  p["args"]["timeout_seconds"] = 1000;
  auto permit = agent_command_access::authorize_command(command_permits_, project_.string(), "echo via shell", 900);
  ASSERT_TRUE(permit);
  p["permit"] = *permit;
  auto started = start_agent_job(*store_, &grants_, p);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["timeoutSeconds"], 900);
  EXPECT_NE(wait_final(p)["output"].get<std::string>().find("via shell"), std::string::npos);
  Json reuse = p;
  // With the old id this would be a repeat and return the first job. A new id forces a second
  // redeem, which fails.
  reuse["jobId"] = "shell-2";
  EXPECT_EQ(start_agent_job(*store_, &grants_, reuse).error().message,
            "разрешение команды отсутствует или уже использовано");
}

TEST_F(Jobs, RefusesWhatItMustNotRun) {
  struct Case {
    const char* name;
    Json payload;
    std::string error;
  } cases[] = {
      {"relative folder", payload("r1", "true", {{"root", "proj"}}), "job_invalid_request"},
      {"missing folder", payload("r2", "true", {{"root", (project_ / "nope").string()}}), "job_invalid_request"},
      {"server without url", payload("r3", "true", {{"args", {{"command", "true"}, {"mode", "server"}}}}),
       "job_invalid_address"},
      {"server on localhost",
       payload("r4", "true", {{"args", {{"command", "true"}, {"mode", "server"}, {"ready_url", "http://localhost:3000/"}}}}),
       "job_invalid_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.payload).error().message, c.error);
  }
  // One byte below the minimum, so the refusal is tried right at its edge.
  options_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(kJobMinimumFreeBytes - 1); };
  auto tight = recover_agent_jobs(dir_ / "kernel2", options_);
  // Recorded by hand because start() works on store_, while this job goes to the second store.
  runs_->allow(payload("x", "true")["scope"], "run-1", {"project_job_start"});
  EXPECT_EQ(start_agent_job(**tight, &grants_, payload("x", "true")).error().message, "job_disk_space");

  // Inside, the job writes to the project only.
  fs::path outside = dir_ / "outside.txt";
  // The second file lies beside the project, in the temporary folder. How the job ends is left
  // unchecked; what counts is which of the two files exists outside the isolation.
  Json writer = payload("writer", "echo in > in.txt; echo out > '" + outside.string() + "'");
  ASSERT_TRUE(start(writer));
  wait_final(writer);
  EXPECT_TRUE(fs::exists(project_ / "in.txt"));
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(Jobs, KeepsToEightActiveJobsAndTheHistoryQuota) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(start(payload("busy-" + std::to_string(i), "sleep 30", {{"runId", "run-b"}})));
  // The eight belong to run-b and this one to run-1, so the limit counts active jobs across runs.
  EXPECT_EQ(start(payload("ninth", "true")).error().message, "job_limit");
  EXPECT_TRUE(start(payload("busy-0", "sleep 30", {{"runId", "run-b"}}))) << "a repeat is not a new job";
  // Frees the active places, so that the last refusal in this test can come from the history quota
  // and not from the limit of eight.
  ASSERT_TRUE(cancel_run_jobs(*store_, payload("x", "")["scope"], "run-b"));
  auto raised = increase_job_quota(*store_, nullptr, "none");
  ASSERT_TRUE(raised);
  EXPECT_EQ((*raised)["quota"]["limit"], 512);
  // The raised limit is also written to disk, in a settings file beside the job records.
  EXPECT_EQ(Json::parse(*read_file(store_->jobs_folder / "job-quota.settings")), (Json{{"version", 1}, {"records", 512}}));
  *store_->quota.lock() = 8;
  // The eight cancelled jobs still have their records and fill a quota of 8. Ending a job frees an
  // active place but not a place in the history.
  EXPECT_EQ(start(payload("over", "true")).error().message, "job_history_limit");
}

TEST_F(Jobs, ServerBecomesReadyInsideItsOwnNetwork) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 as the server";
  testing::ReservedPort reserved;
  std::string port = std::to_string(reserved.number());
  // These arguments replace the default ones whole, so the timeout has to be given again.
  Json p = payload("server", "", {{"args", {{"command", "/usr/bin/python3 -m http.server --bind 127.0.0.1 " + port},
                                            {"mode", "server"},
                                            {"ready_url", "http://127.0.0.1:" + port + "/"},
                                            {"timeout_seconds", 60}}}});
  auto started = start(p);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ((*started)["sandbox"]["network"], "loopback-listener");
  // Polled because the start answers once the process runs, which may be before the server
  // listens.
  EXPECT_TRUE(testing::eventually([&] { return (*agent_job_status(*store_, p))["ready"] == true; }));
  auto cancelled = cancel_agent_job(*store_, p);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  // Readiness must not outlive the server: the flag goes back to false with the cancel.
  EXPECT_EQ((*cancelled)["ready"], false);
}

// A store closed while its job runs leaves a record that the next recovery settles.
TEST_F(Jobs, RecoveryAfterTheStoreEndsWithAJobRunning) {
  Json p = payload("left", "sleep 30");
  ASSERT_TRUE(start(p));
  // A copy taken while the job runs, since both the table and the record go away with the store.
  Json record = *store_->table.lock()->at("left")->record.lock();
  record.erase("state");
  record["state"] = "running";
  fs::path file = store_->jobs_folder / (job_file_stem("left") + ".json");
  // The store is let go before the record is written back. In the other order, closing it could
  // overwrite the "running" state that recovery has to meet.
  store_.reset();
  ASSERT_TRUE(write_job_record(file, record));
  auto again = recover_agent_jobs(dir_ / "kernel", options_);
  ASSERT_TRUE(again) << again.error().message;
  Json recovered = *(*again)->table.lock()->at("left")->record.lock();
  // Recovery cannot know how the command ended, so it claims neither success nor failure. It does
  // establish that no process was left behind.
  EXPECT_EQ(recovered["state"], "outcome_unknown");
  EXPECT_EQ(recovered["cleanupVerified"], true);
  EXPECT_EQ(recovered["remainingProcess"], false);
}

}  // namespace
}  // namespace velquin::agent_jobs
