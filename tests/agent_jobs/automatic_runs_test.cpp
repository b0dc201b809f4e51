// Automatic job starts: a run may start a job without a permit only where the `Start` the front
// end began it with allowed that route, and only as the kernel filed that run.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "agent_jobs/agent_jobs.h"
#include "agent_kernel/agent_kernel.h"
#include "support/support.h"

namespace velquin::agent_jobs {
namespace {

// The Start and the run as filed both carry this scope. Cases that must fail on scope change one
// field of it and leave the other alone.
const Json kScope = {{"accountId", "acc"}, {"workspaceId", "ws"}};

// Four strings in a row, so a swapped pair would still compile: the order is id, server, name,
// permission.
Json route(std::string id, std::string server, std::string name, std::string permission) {
  return Json{{"id", std::move(id)},         {"serverId", std::move(server)}, {"name", std::move(name)},
              {"permission", std::move(permission)}, {"pinned", false},       {"annotations", Json::object()}};
}

// Puts each route's id in three places: the tools, the tool routes and the config's allowedTools.
// A route with permission "ask" is therefore in allowedTools as well, which shows that being
// listed there is not enough for an unasked start. An empty array leaves the three lists empty.
Json start_command(Json routes) {
  Json tools = Json::array();
  Json allowed = Json::array();
  for (const Json& r : routes) {
    tools.push_back({{"id", r["id"]}, {"name", r["name"]}, {"description", ""}, {"parameters", Json::object()}});
    allowed.push_back(r["id"]);
  }
  return Json{{"command", "Start"},
              {"scope", kScope},
              {"commandId", "3f0c8a2e-1b7d-4c55-9e21-7a4b6c1d2e3f"},
              {"chatId", "chat-1"},
              {"request",
               {{"text", "Запусти сборку"},
                {"messages", Json::array()},
                {"tools", tools},
                {"toolRoutes", routes},
                {"binding", {{"model", "m1"}, {"provider", "quorvanta"}}},
                {"assistantId", "assistant-1"},
                {"storageKey", "store-1"}}},
              {"config", {{"modelId", "m1"}, {"profile", {{"id", "general"}}}, {"allowedTools", allowed}, {"maxSteps", 20}}}};
}

TEST(AutomaticJobRuns, RecordsOnlyTheAllowedRoutesOfTheRunTheKernelFiled) {
  // The second and third routes share a name on purpose. "project_run_command" is allowed on
  // some-mcp but asked on velquin-project, so a check by name and permission alone would wrongly
  // let the shell route through.
  Json allowed = Json::array({route("job", "velquin-project", "project_job_start", "allow"),
                              route("sh", "velquin-project", "project_run_command", "ask"),
                              route("other", "some-mcp", "project_run_command", "allow")});
  Json run{{"id", "run_1"}, {"scope", kScope}};
  struct Case {
    const char* name;
    Json command;
    Json run;
    std::string route;
    bool allowed;
  } cases[] = {
      {"allowed job route", start_command(allowed), run, "project_job_start", true},
      {"asked shell route", start_command(allowed), run, "project_run_command", false},
      {"same name on another server", start_command(Json::array({allowed[2]})), run, "project_run_command", false},
      {"no tool routes", start_command(Json::array()), run, "project_job_start", false},
      {"filed under another scope", start_command(allowed),
       Json{{"id", "run_1"}, {"scope", {{"accountId", "other"}, {"workspaceId", "ws"}}}}, "project_job_start", false},
      {"not a Start", Json{{"command", "Resume"}, {"scope", kScope}, {"request", start_command(allowed)["request"]}}, run,
       "project_job_start", false},
      {"reply without a run id", start_command(allowed), Json{{"scope", kScope}}, "project_job_start", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so that a run noted by one row cannot answer for the next.
    AutomaticJobRuns runs;
    runs.note_started_run(c.command, c.run);
    // The question stays the same whatever the row filed: kScope and run_1. A run filed under
    // account "other" or a reply without an id therefore has to come out as not allowed.
    EXPECT_EQ(runs.allows(kScope, "run_1", c.route), c.allowed);
    // Even in the row that is allowed, a neighbouring run id and a neighbouring workspace get
    // nothing: the record is tied to scope and run together.
    EXPECT_FALSE(runs.allows(kScope, "run_2", c.route));
    EXPECT_FALSE(runs.allows(Json{{"accountId", "acc"}, {"workspaceId", "other"}}, "run_1", c.route));
  }

  // Room for two runs: r1 and r2 fill it, and r3 pushes out r1, the oldest.
  AutomaticJobRuns two(2);
  for (std::string id : {"r1", "r2", "r3"}) two.allow(kScope, id, {"project_job_start"});
  EXPECT_FALSE(two.allows(kScope, "r1", "project_job_start")) << "the oldest run is forgotten";
  EXPECT_TRUE(two.allows(kScope, "r3", "project_job_start"));
  // An empty list for a run already held must take its route away. Merging with the earlier list
  // would leave project_job_start allowed.
  two.allow(kScope, "r3", {});
  EXPECT_FALSE(two.allows(kScope, "r3", "project_job_start")) << "a repeated Start replaces the routes";
}

// The whole road on real things: the bridge sends a `Start` to the program's own kernel service,
// the reply's run is recorded, and a job of that run then starts inside the isolation unasked.
class AutomaticStart : public ::testing::Test {
 protected:
  AutomaticStart() {
    ::signal(SIGPIPE, SIG_IGN);
    // Resolved once, so that the project, the kernel's folders and the scratch parent are spelled
    // the same way, without symbolic links.
    fs::path tmp = fs::canonical(dir_.path());
    project_ = tmp / "proj";
    fs::create_directories(project_);
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "res");
    // An empty file stands in for the desktop program. The agent node beside it and the kernel's
    // resources are links to the real ones.
    std::ofstream(tmp / "bin/velquin-desktop") << "";
    fs::create_symlink(fs::path(VELQUIN_BINARY).parent_path() / "velquin-agent-node", tmp / "bin/velquin-agent-node");
    fs::create_directory_symlink(fs::path(VELQUIN_SOURCE_DIR) / "agent-kernel", tmp / "res/agent-kernel");
    auto& host = kernel_.host;
    // The reset comes before the hooks are set, as it would wipe them.
    host = agent_kernel::KernelHost{};
    // The paths are captured by value because tmp ends with this constructor, while the host calls
    // these later.
    host.executable_path = [p = tmp / "bin/velquin-desktop"]() -> Result<fs::path> { return p; };
    host.resource_dir = [p = tmp / "res"]() -> Result<fs::path> { return p; };
    host.app_data_dir = [p = tmp / "data"]() -> Result<fs::path> { return p; };
    // The hook writes to the same automatic_runs that options_ hands to the job store below. That
    // shared object is the link between a kernel reply and a later job start.
    host.command_answered = [runs = jobs_.automatic_runs](const Json& command, const Json& reply) {
      runs->note_started_run(command, reply);
    };
    options_.isolation.scratch_parent = tmp;
    options_.output_flush_interval = std::chrono::milliseconds(0);
    options_.automatic_runs = jobs_.automatic_runs;
  }
  // Members are destroyed in reverse order, so jobs_ would go before kernel_. Ending the kernel in
  // the destructor body does it while jobs_ and the folder still exist.
  ~AutomaticStart() override { agent_kernel::shutdown_kernel_on_exit(kernel_); }

  Result<Json> send(const Json& command) {
    return agent_kernel::agent_kernel_request(kernel_, platform::Caller{true, "main", true}, command,
                                              [](const platform::Caller&) { return true; });
  }

  // The payload claims permission "allow" and automatic true for whatever route it is given. A
  // refusal must then come from what was recorded for the run, not from what the job says about
  // itself.
  Json job(const std::string& run_id, const std::string& job_id, const std::string& route_name) const {
    return Json{{"scope", kScope},
                {"runId", run_id},
                {"jobId", job_id},
                {"root", project_.string()},
                {"route", {{"name", route_name}, {"permission", "allow"}}},
                {"args", {{"command", "echo unasked"}, {"timeout_seconds", 30}}},
                {"automatic", true}};
  }

  // Starts a run with an allowed job route and an asked shell route, the Start shaped by `shaped`;
  // only the job route's jobs start unasked.
  void expect_jobs_unasked(const std::function<Json(Json)>& shaped) {
    auto started = send(shaped(start_command(Json::array({route("job", "velquin-project", "project_job_start", "allow"),
                                                          route("sh", "velquin-project", "project_run_command", "ask")}))));
    ASSERT_TRUE(started) << started.error().message;
    // The reply may be the run itself or hold it under "run"; both shapes are taken.
    const Json& run = started->contains("run") ? (*started)["run"] : *started;
    ASSERT_TRUE(run["id"].is_string()) << started->dump();
    std::string run_id = run["id"];
    // The store opens inside the data folder the host gave the kernel, with the options that carry
    // the recorded runs.
    auto store = recover_agent_jobs(dir_.path() / "data/agent-kernel-v1", options_);
    ASSERT_TRUE(store) << store.error().message;
    // A trial isolation, ended at once, so that a machine without namespaces fails here with a
    // clear message and not later as a puzzling job failure.
    agent_command_access::CommandRequest probe{project_.string(), "true", 120};
    auto isolated = agent_command_sandbox::prepare_command_isolation(probe, std::nullopt, options_.isolation);
    ASSERT_TRUE(isolated) << "bubblewrap cannot create namespaces on this machine";
    agent_command_sandbox::end_isolation(*isolated);

    EXPECT_EQ(start_agent_job(**store, &grants_, job(run_id, "asked", "project_run_command")).error().message,
              "job_permission_required")
        << "the shell route was to be asked";
    // The route name is the allowed one here, so the unknown run id is the sole ground for
    // refusal.
    EXPECT_EQ(start_agent_job(**store, &grants_, job("run_forged", "forged", "project_job_start")).error().message,
              "job_permission_required")
        << "a run the front end never started";
    Json p = job(run_id, "unasked", "project_job_start");
    auto running = start_agent_job(**store, &grants_, p);
    ASSERT_TRUE(running) << running.error().message;
    Json status;
    // At most 1000 rounds of 20 ms, about 20 seconds. A job still active after that fails the
    // state check below, which prints its status.
    for (int i = 0; i < 1000; ++i) {
      status = *agent_job_status(**store, p);
      if (!job_state_active(status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status["state"], "succeeded") << status.dump();
    EXPECT_NE(status["output"].get<std::string>().find("unasked"), std::string::npos);
    // Closed before the fixture's destructor ends the kernel in whose data folder the store lives.
    shutdown_job_store(**store);
  }

  // grants_ is built from jobs_ and commands_, so it must stay declared after them.
  testing::TempDir dir_;
  fs::path project_;
  agent_kernel::AgentKernelState kernel_;
  AgentJobState jobs_;
  agent_command_access::AgentCommandAccessState commands_;
  PermitGrants grants_{jobs_, commands_};
  JobStoreOptions options_;
};

TEST_F(AutomaticStart, ARunStartedWithAnAllowedJobRouteStartsJobsUnasked) {
  expect_jobs_unasked([](Json start) { return start; });
}

// The page's Start hands the run's first step over to it: the run it made is recorded the same way.
TEST_F(AutomaticStart, AStartThatHandsOverItsFirstStepStartsJobsUnasked) {
  expect_jobs_unasked([](Json start) {
    // These fields are added to the finished command, so heldTools equals the number of tools
    // actually sent, two here.
    start["executorId"] = "executor-1";
    start["next"] = {{"heldTools", start["request"]["tools"].size()}, {"claimTools", true}};
    return start;
  });
}

}  // namespace
}  // namespace velquin::agent_jobs
