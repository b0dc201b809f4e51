/*
 * Checks how native requests are routed, limited and answered, mostly by sending them through a
 * running kernel. Such a test first sets up the environment's jobs, runs and application, then
 * sends its requests in one command and matches reply i to request i. The reply frames, the stored
 * run folders and the closing of a transport are tested by direct calls without a kernel. Job
 * handlers run on the transport's threads and write to test locals by reference, so those locals
 * are declared before the kernel and read after the replies, or under a mutex while it runs.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "agent_background/agent_background.h"
#include "browser/browser.h"
#include "kernel_fixture.h"
#include "support/support.h"

namespace velquin::agent_background {
namespace {

using namespace std::chrono_literals;

// Drops the last character unchecked, as a frame ends in a newline.
Json frame(std::string_view line) { return Json::parse(line.substr(0, line.size() - 1)); }

// Two rules are pinned here. A code goes out as it is only if it looks like a code: 64 letters
// pass, while 65 letters or a text with spaces become native_executor_error. The noEffect flag is
// true just for the codes which tell that nothing was done, so job_scope_mismatch and
// native_invalid_request keep it false.
TEST(NativeReplies, CodesAndTheirEffectFlag) {
  struct Case {
    std::string code;
    std::string sent;
    bool no_effect;
  };
  const std::string letters64(64, 'a');
  const Case cases[] = {
      {"native_tool_unavailable", "native_tool_unavailable", true},
      {"job_permission_required", "job_permission_required", true},
      {"job_permission_expired", "job_permission_expired", true},
      {"job_scope_mismatch", "job_scope_mismatch", false},
      {"job_limit", "job_limit", true},
      {"native_invalid_request", "native_invalid_request", false},
      {letters64, letters64, false},
      {letters64 + "a", "native_executor_error", false},
      {"a message with spaces", "native_executor_error", false},
      {"not_built", "not_built", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Json reply = frame(native_reply_frame(7, fail(Error(c.code))));
    EXPECT_EQ(reply, Json({{"error", {{"code", c.sent}, {"noEffect", c.no_effect}}}, {"nativeReply", 7}, {"ok", false}}));
  }
  // Parsed replies compare equal whatever their key order or spacing, so this one is compared as
  // text to pin the exact bytes and the closing newline.
  EXPECT_EQ(native_reply_frame(7, fail(native_error("native_tool_unavailable"))),
            "{\"error\":{\"code\":\"native_tool_unavailable\",\"noEffect\":true},\"nativeReply\":7,\"ok\":false}\n");
}

TEST(NativeReplies, AReplyPastEightMebibytesLosesItsResult) {
  // {"nativeReply":1,"ok":true,"result":"…"} is 39 bytes around the text.
  const std::size_t fits = 8 * 1024 * 1024 - 39;
  EXPECT_EQ(native_reply_frame(1, Json(std::string(fits, 'x'))).size(), 8 * 1024 * 1024 + 1);
  EXPECT_EQ(native_reply_frame(1, Json(std::string(fits + 1, 'x'))),
            "{\"error\":{\"code\":\"native_output_limit\"},\"nativeReply\":1,\"ok\":false}\n");
}

TEST_F(NativeThroughKernel, MethodsAreRoutedAndFailuresCarryCodesOnly) {
  NativeEnvironment env;
  // Only list and status are filled in. JobStart below finds its handler empty and must answer
  // not_built, with noEffect true.
  NativeJobs jobs;
  Json seen_payload;
  jobs.list = [&](const Json& payload) -> Result<Json> {
    seen_payload = payload;
    return Json{{"jobs", Json::array()}};
  };
  // A code chosen by a handler must reach the kernel unchanged, here with noEffect false.
  jobs.status = [](const Json&) -> Result<Json> { return fail(Error("job_scope_mismatch", "job_scope_mismatch")); };
  env.open_jobs = fixed_jobs(jobs);
  std::string root = (tmp_ / "project").string();
  start_run(env, "run-1", root);
  // The order matters, since the checks below use the index. Requests 2 and 3 show that an absent
  // and an empty runId are both refused, and request 4 is the same method with a run named.
  // Request 8 leaves out the path, and request 9 names a loopback address.
  Json requests = Json::array({
      {{"method", "Unknown"}, {"payload", nullptr}},
      {{"payload", Json::object()}},
      req("Jobs", {{"scope", "s"}}),
      req("Jobs", {{"scope", "s"}, {"runId", ""}}),
      req("Jobs", {{"scope", {{"accountId", "a"}}}, {"runId", "run-1"}}),
      req("JobStatus", {{"runId", "run-1"}, {"jobId", "j"}}),
      req("JobStart", {{"runId", "run-1"}}),
      req("ProjectRead", {{"runId", "run-1"}, {"root", root}, {"path", "src/a.txt"}, {"start_line", "2"}, {"line_count", 1}}),
      req("ProjectRead", {{"runId", "run-1"}, {"root", root}}),
      req("ResearchCheckUrl", {{"url", "http://127.0.0.1/private"}}),
      req("ModelRead", {{"id", "never-opened"}}),
      req("ModelCancel", {{"id", "never-opened"}}),
  });
  auto replies = ask(env, requests);
  ASSERT_EQ(replies.size(), requests.size());
  auto code = [&](std::size_t i) { return failure(replies[i]).value("code", ""); };
  EXPECT_EQ(failure(replies[0]), Json({{"code", "native_tool_unavailable"}, {"noEffect", true}}));
  EXPECT_EQ(code(1), "native_tool_unavailable");
  EXPECT_EQ(failure(replies[2]), Json({{"code", "native_invalid_request"}, {"noEffect", false}}));
  EXPECT_EQ(code(3), "native_invalid_request");
  EXPECT_EQ(replies[4]["result"], Json({{"jobs", Json::array()}}));
  EXPECT_EQ(seen_payload["scope"], Json({{"accountId", "a"}}));
  EXPECT_EQ(failure(replies[5]), Json({{"code", "job_scope_mismatch"}, {"noEffect", false}}));
  EXPECT_EQ(failure(replies[6]), Json({{"code", "not_built"}, {"noEffect", true}}));
  // A start line given as a text counts as absent: the window starts at the first line.
  ASSERT_TRUE(replies[7]["ok"].get<bool>()) << replies[7];
  EXPECT_NE(replies[7]["result"].dump().find("one"), std::string::npos) << replies[7];
  EXPECT_EQ(code(8), "native_invalid_request");
  EXPECT_EQ(failure(replies[9]), Json({{"code", "native_executor_error"}, {"noEffect", false}}));
  EXPECT_EQ(code(10), "native_stream_missing");
  // Cancelling a stream that was never opened succeeds, while reading from it is an error, so a
  // cancel may be sent without knowing whether the stream exists.
  EXPECT_EQ(replies[11]["result"], Json({{"cancelled", true}}));
  // The ids count up from 100 in request order, so request 11 comes back as 111. This is what lets
  // the checks above treat a reply's index as its request's index.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["nativeReply"], 100 + static_cast<int>(i));
  }
}

// Document reads need the file's bytes, read inside the named folder like any project read.
TEST_F(NativeThroughKernel, ProjectReadGivesAWholeFilesBytesOnlyWhenAsked) {
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // It counts 8 for the header, 1 for the newline, 3 for the odd bytes and 7 for " binary", 19 in
  // all; as 19 is 6 * 3 + 1, the base64 text ends in two equals signs.
  const std::string pdf("%PDF-1.4\n\0\xff\x01 binary", 19);
  std::ofstream(tmp_ / "project/doc.pdf", std::ios::binary) << pdf;
  std::ofstream(tmp_ / "secret.pdf") << "outside";
  // The link lies inside the project but its target does not, so a check of the path's text alone
  // would let it through. The "../" request below tries the same file by name.
  fs::create_symlink(tmp_ / "secret.pdf", tmp_ / "project/link.pdf");
  std::string root = (tmp_ / "project").string();
  NativeEnvironment env;
  start_run(env, "r", root);
  auto read = [&](Json more) {
    Json payload = {{"runId", "r"}, {"root", root}};
    payload.update(more);
    return req("ProjectRead", payload);
  };
  Json requests = Json::array({
      read({{"path", "doc.pdf"}, {"bytes", true}}),
      read({{"path", "doc.pdf"}, {"bytes", "yes"}}),
      read({{"path", "link.pdf"}, {"bytes", true}}),
      read({{"path", "../secret.pdf"}, {"bytes", true}}),
      read({{"path", "missing.pdf"}, {"bytes", true}}),
  });
  auto replies = ask(env, requests);
  ASSERT_EQ(replies.size(), requests.size());
  const Json& whole = replies[0]["result"];
  EXPECT_EQ(whole["size"], pdf.size()) << replies[0];
  EXPECT_EQ(whole["base64"], "JVBERi0xLjQKAP8BIGJpbmFyeQ==");
  // Anything but true is the ordinary text read, which tells a binary file by a flag and no text.
  EXPECT_EQ(replies[1]["result"]["binary"], true) << replies[1];
  EXPECT_FALSE(replies[1]["result"].contains("base64"));
  // The link, the parent path and the missing file get the same failure, so the reply does not
  // tell the kernel whether a file outside the folder exists.
  for (std::size_t i = 2; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failure(replies[i]), Json({{"code", "native_executor_error"}, {"noEffect", false}}));
  }
}

// A kernel (or what steers it) names the root of every project request; only the folders the
// front end started the run with may be reached, whichever root or run the kernel names.
TEST_F(NativeThroughKernel, ProjectRequestsReachOnlyTheirRunsFolders) {
  // This folder plays two parts: it is the project of the run "theirs" and an unavailable source
  // of the run "mine". Neither may open it to "mine".
  fs::create_directories(tmp_ / "other");
  fs::create_directories(tmp_ / "attached/sub");
  fs::create_directories(tmp_ / "papers");
  std::ofstream(tmp_ / "other/o.txt") << "other run";
  std::ofstream(tmp_ / "attached/sub/s.txt") << "attached";
  std::ofstream(tmp_ / "papers/report.txt") << "report";
  std::ofstream(tmp_ / "papers/private.txt") << "private";
  const std::string project = (tmp_ / "project").string(), papers = (tmp_ / "papers").string();
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  NativeEnvironment env;
  // A directory entry opens everything below it, a file entry opens that one file in its folder,
  // and an entry that is not available opens nothing.
  Json sources = {{"version", 1}, {"workspace", nullptr}, {"entries", Json::array({
      {{"id", "a"}, {"path", (tmp_ / "attached").string()}, {"kind", "directory"}, {"status", "available"}},
      {{"id", "f"}, {"path", papers + "/report.txt"}, {"kind", "file"}, {"status", "available"}},
      {{"id", "g"}, {"path", (tmp_ / "other").string()}, {"kind", "directory"}, {"status", "unavailable"}}})}};
  start_run(env, "mine", project, {{"sources", sources}});
  start_run(env, "theirs", (tmp_ / "other").string());
  start_run(env, "rooted", "/");
  start_run(env, "homed", home);
  // Started while its folder was gone, which then came back as a link to the root.
  start_run(env, "gone", (tmp_ / "planted").string());
  // This must come after start_run. With the link already in place, the case would only repeat the
  // run started at the root.
  fs::create_directory_symlink("/", tmp_ / "planted");
  NativeJobs jobs;
  // Keeps the payload of the last job that reached the handler. The handler itself never fails, so
  // the two job refusals expected below must come from the checks around it.
  Json started;
  jobs.start = [&](const Json& payload) -> Result<Json> {
    started = payload;
    return Json{{"id", "j"}};
  };
  env.open_jobs = fixed_jobs(jobs);

  // An empty run leaves runId out altogether. That is a malformed request, whereas an unknown run
  // is well formed and fails later with another code.
  auto read = [](std::string run, std::string root, std::string path) {
    Json p = {{"root", std::move(root)}, {"path", std::move(path)}};
    if (!run.empty()) p["runId"] = std::move(run);
    return req("ProjectRead", p);
  };
  // Unlike ProjectRead, this goes through the Tool route, where a refused listing comes back as a
  // successful reply whose result carries isError.
  auto list = [](std::string run, std::string root, std::string path) {
    return req("Tool", {{"route", {{"serverId", "velquin-project"}, {"name", "project_list_files"}}},
                        {"args", {{"path", std::move(path)}}}, {"root", std::move(root)}, {"runId", std::move(run)}});
  };
  auto make_dir = [](std::string run, std::string root) {
    return req("Tool", {{"route", {{"serverId", "velquin-project"}, {"name", "project_make_dir"}}},
                        {"args", {{"path", "made"}}}, {"root", std::move(root)}, {"runId", std::move(run)}});
  };
  auto job = [](std::string run, std::string root) {
    return req("JobStart", {{"runId", std::move(run)}, {"root", std::move(root)}, {"args", {{"command", "true"}}}});
  };
  // The same refusal looks different by route: a read fails with native_executor_error, a listing
  // gives a refused result, a folder creation fails with native_tool_effect_unknown and a job with
  // job_invalid_request. Sources can be read but not written to, so "attached" is fine for a read
  // and not for project_make_dir.
  struct Case {
    std::string name;
    Json request;
    std::string outcome;  // "ok", a failure code, or "refused" for a refused tool result
  } cases[] = {
      {"own project", read("mine", project, "src/a.txt"), "ok"},
      {"own project, trailing slash", read("mine", project + "/", "src/a.txt"), "ok"},
      {"no run named", read("", project, "src/a.txt"), "native_invalid_request"},
      {"unknown run", read("nobody", project, "src/a.txt"), "native_executor_error"},
      {"the file-system root", read("mine", "/", "etc/passwd"), "native_executor_error"},
      {"the home folder", read("mine", home, ".ssh/id_rsa"), "native_executor_error"},
      {"another run's project", read("mine", (tmp_ / "other").string(), "o.txt"), "native_executor_error"},
      {"a way around the project", read("mine", project + "/..", "other/o.txt"), "native_executor_error"},
      {"a run started at the root", read("rooted", "/", "etc/passwd"), "native_executor_error"},
      {"a run started at home", read("homed", home, ".bashrc"), "native_executor_error"},
      {"a folder planted after the start", read("gone", (tmp_ / "planted").string(), "etc/passwd"), "native_executor_error"},
      {"an attached folder", read("mine", (tmp_ / "attached").string(), "sub/s.txt"), "ok"},
      {"an attached file", read("mine", papers, "report.txt"), "ok"},
      {"beside an attached file", read("mine", papers, "private.txt"), "native_executor_error"},
      {"an unavailable source", read("mine", (tmp_ / "other").string(), "o.txt"), "native_executor_error"},
      {"list the project", list("mine", project, ""), "ok"},
      {"list the root", list("mine", "/", ""), "refused"},
      {"list an attached file's folder", list("mine", papers, ""), "refused"},
      {"make a folder in the project", make_dir("mine", project), "ok"},
      {"make a folder in a source", make_dir("mine", (tmp_ / "attached").string()), "native_tool_effect_unknown"},
      {"a job in the project", job("mine", project), "ok"},
      {"a job at the root", job("mine", "/"), "job_invalid_request"},
      {"a job in another run's project", job("mine", (tmp_ / "other").string()), "job_invalid_request"},
  };
  Json requests = Json::array();
  for (const auto& c : cases) requests.push_back(c.request);
  auto replies = ask(env, requests);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json& r = replies[i];
    // The && also keeps "result" from being looked up in a failed reply, since a const Json must
    // not be indexed by a key it lacks. For example, {"ok":true,"result":{"isError":true}} counts
    // as "refused", not as "ok".
    bool refused_result = r.value("ok", false) && r["result"].value("isError", false);
    std::string outcome = !r.value("ok", false) ? failure(r).value("code", "") : refused_result ? "refused" : "ok";
    EXPECT_EQ(outcome, c.outcome) << r;
  }
  // The reply for the source only says that the effect is unknown, so the disk is checked to show
  // that no folder was made there.
  EXPECT_TRUE(fs::is_directory(tmp_ / "project/made"));
  EXPECT_FALSE(fs::exists(tmp_ / "attached/made"));
  // The job got the folder the run was started with, as the core holds it.
  EXPECT_EQ(started["root"], fs::canonical(project).string());
}

// A resumed run keeps its folders after the application restarts; a damaged list holds none.
TEST(RunFolders, SurviveARestartAndForgetTheOldest) {
  testing::TempDir dir;
  fs::create_directories(dir / "p");
  const std::string p = (dir / "p").string();
  // The runs share one project folder and differ by id alone, so a lookup that fails below is due
  // to the run and not to its path.
  auto start = [&](RunFolders& folders, std::string id) {
    folders.note_answered(Json{{"command", "Start"}, {"request", {{"binding", {{"cwd", p}}}}}}, Json{{"id", id}});
  };
  {
    // With room for two runs, noting a, b and c pushes out a. The block ends before the file is
    // opened again, so that the first object has finished with it.
    RunFolders folders(dir / "runs.json", 2);
    start(folders, "a");
    start(folders, "b");
    start(folders, "c");
    // An Answer names its run in the command, not in the reply, which is empty here. The file is
    // added to what run c may read; its neighbour in the same folder stays closed.
    folders.note_answered(Json{{"command", "Answer"}, {"runId", "c"}, {"sourcePaths", {{{"id", "x"}, {"path", "/etc/hosts"}}}}},
                          Json::object());
    // A command other than Start names no project, whatever its reply says.
    folders.note_answered(Json{{"command", "Snapshot"}, {"request", {{"binding", {{"cwd", "/"}}}}}}, Json{{"id", "d"}});
  }
  RunFolders again(dir / "runs.json", 2);
  EXPECT_FALSE(again.project_root("a", p)) << "the oldest run is forgotten";
  // This also shows that the Snapshot was not counted as a run: had d taken a place, b would have
  // been pushed out.
  EXPECT_TRUE(again.project_root("b", p));
  EXPECT_TRUE(again.readable_root("c", "/etc", "hosts")) << "a file the person named in an answer";
  EXPECT_FALSE(again.readable_root("c", "/etc", "passwd"));
  EXPECT_FALSE(again.project_root("d", "/"));
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the next object loads it.
  std::ofstream(dir / "runs.json") << "{not json";
  RunFolders damaged(dir / "runs.json");
  EXPECT_FALSE(damaged.project_root("b", p));
}

// The file is written beside the answers, by a writer of its own: a burst of starts ends on disk
// as the newest list, never an older one written last.
TEST(RunFolders, ABurstOfStartsLeavesTheNewestListOnDisk) {
  testing::TempDir dir;
  fs::create_directories(dir / "p");
  const std::string p = (dir / "p").string();
  {
    // Leaving this block destroys the object, and the newest list must be on disk by then, because
    // the file is loaded again right after.
    RunFolders folders(dir / "runs.json", 3);
    for (int i = 0; i < 200; ++i) {
      std::string id = "r" + std::to_string(i);
      folders.note_answered(Json{{"command", "Start"}, {"request", {{"binding", {{"cwd", p}}}}}}, Json{{"id", id}});
      // Asked straight after the call, so the answer cannot depend on the file having been written
      // yet.
      ASSERT_TRUE(folders.project_root(id, p)) << "a run's folder holds as soon as its Start is answered";
    }
  }
  RunFolders again(dir / "runs.json", 3);
  // With room for 3 of the 200 runs, only r197, r198 and r199 may be left; an older list written
  // last would show other ids.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(static_cast<bool>(again.project_root("r" + std::to_string(i), p)), i >= 197) << i;
}

TEST_F(NativeThroughKernel, ToolCallsComeBackAsToolResults) {
  NativeEnvironment env;
  NativeJobs jobs;
  jobs.status = [](const Json&) -> Result<Json> { return Json{{"id", "j1"}, {"state", "running"}}; };
  // The padding and the length are chosen to show the order of trimming and cutting, which the
  // check of reply 5 relies on.
  jobs.output = [](const Json&) -> Result<Json> { return fail(Error("  " + std::string(1000, 'x') + "\n")); };
  env.open_jobs = fixed_jobs(jobs);
  std::string root = (tmp_ / "project").string();
  start_run(env, "r", root);
  // extra is merged last, so it can replace the root and the run given here.
  auto tool = [&](std::string server, std::string name, Json args, Json extra = Json::object()) {
    Json payload = {{"route", {{"serverId", server}, {"name", name}}}, {"args", std::move(args)}, {"root", root}, {"runId", "r"}};
    payload.update(extra);
    return req("Tool", payload);
  };
  Json requests = Json::array({
      tool("velquin-web", "web_fetch", Json::object()),
      tool("velquin-web", "web_fetch", {{"url", "http://127.0.0.1:9/"}}),
      tool("velquin-project", "project_list_files", Json::object()),
      tool("velquin-project", "project_make_dir", {{"path", "../outside"}}),
      tool("velquin-project", "project_job_status", Json::object(), {{"runId", "r"}}),
      tool("velquin-project", "project_job_output", Json::object()),
      tool("velquin-project", "project_job_unknown", Json::object()),
      tool("velquin-web", "web_browsers", Json::object()),
      req("Tool", {{"route", {{"serverId", "velquin-web"}}}}),
  });
  // The binding is well formed, so what fails here is the environment, which has no application to
  // ask for a connected server.
  requests.push_back(req("Tool", {{"route", {{"serverId", "mcp-1"},
                                            {"name", "t"},
                                            {"connectionBinding", {{"generation", "1"}, {"configDigest", std::string(64, 'a')}}}}}}));
  auto replies = ask(env, requests);
  ASSERT_EQ(replies.size(), requests.size());
  // Gives null for a failed reply, so a wrong outcome shows up as a failed comparison.
  auto result = [&](std::size_t i) { return replies[i].value("result", Json()); };
  auto refused_text = [&](std::size_t i) { return result(i)["content"][0]["text"].get<std::string>(); };

  // Bad arguments fail the request itself, while the next call, with a URL that is well formed but
  // refused, gives a result the model can read.
  EXPECT_EQ(failure(replies[0]).value("code", ""), "native_invalid_request");
  EXPECT_EQ(result(1)["isError"], true);
  EXPECT_TRUE(refused_text(1).starts_with("Инструмент отказал в выполнении: ")) << refused_text(1);
  Json listing = result(2);
  ASSERT_TRUE(listing.contains("content")) << replies[2];
  EXPECT_NE(listing["content"][0]["text"].get<std::string>().find("src"), std::string::npos);
  // A failed folder creation is not turned into a refused result as a listing would be. It stays a
  // failure with noEffect false, so the kernel cannot take it as proof that nothing was changed.
  EXPECT_EQ(failure(replies[3]), Json({{"code", "native_tool_effect_unknown"}, {"noEffect", false}}));
  // The job appears twice, once as JSON text for the model and once as an object under "job".
  EXPECT_EQ(result(4), Json::parse(R"({"content":[{"type":"text","text":"{\"id\":\"j1\",\"state\":\"running\"}"}],
                                      "structuredContent":{"job":{"id":"j1","state":"running"}}})"));
  // Spaces are trimmed before the text is cut to 600 characters. Cutting first would keep the two
  // leading spaces among the 600 and leave only 598 letters.
  EXPECT_EQ(refused_text(5), "Инструмент отказал в выполнении: " + std::string(600, 'x'));
  EXPECT_EQ(refused_text(6), "Инструмент отказал в выполнении: native_tool_unavailable");
  // Without the application there is no browser worker: the kernel only learns that it failed.
  EXPECT_EQ(failure(replies[7]).value("code", ""), "native_executor_error");
  EXPECT_EQ(failure(replies[8]).value("code", ""), "native_invalid_request");
  EXPECT_EQ(failure(replies[9]), Json({{"code", "native_tool_unavailable"}, {"noEffect", true}}));
}

// The kernel's `web_browsers` tool asks the real browser worker; its failure reaches the model as
// a refused result, not as a failed request.
TEST_F(NativeThroughKernel, WebBrowsersComeFromTheBrowserWorker) {
  // The test needs an installed browser, so a machine without one skips it instead of failing.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
  browser::BrowserWorkerSettings settings;
  settings.node = fs::exists("/usr/bin/node") ? fs::path("/usr/bin/node") : fs::path("/usr/local/bin/node");
  settings.script = fs::path(VELQUIN_SOURCE_DIR) / "browser-worker" / "worker.mjs";
  NativeEnvironment env;
  // The lambda holds its own copy of the settings. Changing settings.script later has no effect on
  // it, which is why the second half of the test installs a new lambda.
  env.app = NativeApp{nullptr, nullptr, {}, [settings] { return browser::list_worker_browsers(settings); }};
  Json call = req("Tool", {{"route", {{"serverId", "velquin-web"}, {"name", "web_browsers"}}}, {"args", Json::object()}});
  auto replies = ask(env, Json::array({call}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]["ok"].get<bool>()) << replies[0];
  Json listed = replies[0]["result"]["structuredContent"];
  bool chromium = false;
  for (const auto& b : listed["browsers"]) chromium |= b["id"] == "chromium";
  EXPECT_TRUE(chromium) << replies[0];
  // The text must parse back to the very object in structuredContent, so both readers of the
  // result see the same list.
  EXPECT_EQ(Json::parse(replies[0]["result"]["content"][0]["text"].get<std::string>()), listed);

  // The worker cannot start from a script that does not exist. The reply is still ok, with isError
  // set, unlike the run without an application, where the request itself fails.
  settings.script = tmp_ / "missing-worker.mjs";
  env.app->worker_browsers = [settings] { return browser::list_worker_browsers(settings); };
  replies = ask(env, Json::array({call}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]["ok"].get<bool>()) << replies[0];
  EXPECT_EQ(replies[0]["result"]["isError"], true);
  EXPECT_TRUE(replies[0]["result"]["content"][0]["text"].get<std::string>().starts_with("Инструмент отказал в выполнении: "));
}

TEST_F(NativeThroughKernel, McpRoutesNeedTheLiveBinding) {
  // No server is connected in this state. It is declared before env because the application keeps
  // a plain pointer to it.
  mcp::McpState mcp;
  NativeEnvironment env;
  env.app = NativeApp{&mcp, nullptr, {}, {}};
  // Both values are texts. The second request sends the generation as a number and no digest,
  // which makes it invalid before any server is looked up; the third has no binding at all and
  // gets a refused result.
  Json binding = {{"generation", "1"}, {"configDigest", std::string(64, 'a')}};
  Json requests = Json::array({
      req("Tool", {{"route", {{"serverId", "not-connected"}, {"name", "t"}, {"connectionBinding", binding}}}}),
      req("Tool", {{"route", {{"serverId", "srv"}, {"name", "t"}, {"connectionBinding", {{"generation", 1}}}}}}),
      req("Tool", {{"route", {{"serverId", "srv"}, {"name", "t"}}}}),
  });
  auto replies = ask(env, requests);
  ASSERT_EQ(replies.size(), 3u);
  // The binding is well formed but its server is not connected, so the call was never sent and
  // noEffect can be true.
  EXPECT_EQ(failure(replies[0]), Json({{"code", "native_tool_not_started"}, {"noEffect", true}}));
  EXPECT_EQ(failure(replies[1]).value("code", ""), "native_invalid_request");
  EXPECT_EQ(replies[2]["result"]["isError"], true);
}

// Stands between the kernel's reader and the real transport, counting the requests handed on.
class CountingTransport final : public agent_kernel::NativeTransport {
 public:
  CountingTransport(std::shared_ptr<agent_kernel::NativeTransport> inner, std::function<void()> handed)
      : inner_(std::move(inner)), handed_(std::move(handed)) {}
  // The request is handed on first and counted after that, so the count covers only requests the
  // real transport has taken. Had it run a handler on this calling thread, the handler would wait
  // for a count that could not rise.
  void serve_native_request(const Json& request, const agent_kernel::FrameSender& writer) override {
    inner_->serve_native_request(request, writer);
    handed_();
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<agent_kernel::NativeTransport> inner_;
  std::function<void()> handed_;
};

// Linux lists one entry per thread in this directory. A failure to open it gives 0, and one on the
// way gives the count so far.
long threads_now() {
  std::error_code ec;
  long n = 0;
  // Threads may end while the directory is read, so the step uses increment(ec), which reports an
  // error in ec where ++ would throw.
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A burst of requests is served by a bounded set of threads: every request past it waits its turn
// and is answered, none refused. Each handler holds its thread until the whole burst has reached
// the core, so the threads taken then are all the burst ever takes.
TEST_F(NativeThroughKernel, ABurstOfRequestsWaitsForABoundedSetOfThreads) {
  constexpr int kBurst = 400;
  // Longer than the 50 seconds a handler waits, so a burst that never arrives whole shows up as a
  // false value in a reply and not as a timeout of the command.
  host_.settings.reply_wait = 60s;
  NativeEnvironment env;
  env.settings.workers = 8;
  std::mutex mu;
  std::condition_variable cv;
  int handed = 0, active = 0, peak = 0;
  long threads_at_burst = 0;
  NativeJobs jobs;
  jobs.list = [&](const Json&) -> Result<Json> {
    std::unique_lock lk(mu);
    // Both counters change under mu. The wait below gives the lock up, so other handlers can enter
    // and be counted while this one holds its thread.
    peak = std::max(peak, ++active);
    bool whole = cv.wait_for(lk, 50s, [&] { return handed == kBurst; });
    --active;
    return Json{{"wholeBurstArrived", whole}};
  };
  env.open_jobs = fixed_jobs(jobs);
  // Taken before start(), so the threads the kernel and its transport create are part of the
  // difference.
  const long threads_before = threads_now();
  auto kernel = start(env, [&](std::shared_ptr<agent_kernel::NativeTransport> inner) {
    return std::make_shared<CountingTransport>(std::move(inner), [&] {
      std::lock_guard lk(mu);
      // The count is taken once, when request 400 has been handed on. At most 8 requests can be in
      // handlers by then and the rest are waiting, so a design with a thread per request would
      // show about 400 here.
      if (++handed == kBurst) threads_at_burst = threads_now();
      cv.notify_all();
    });
  });
  ASSERT_TRUE(kernel);
  Json requests = Json::array();
  // Every request names a run of its own, so none of them shares a run with another.
  for (int i = 0; i < kBurst; ++i) requests.push_back(req("Jobs", {{"scope", "s"}, {"runId", "run-" + std::to_string(i)}}));
  auto replies = ask_through(*kernel, requests);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst));
  for (const auto& r : replies) ASSERT_EQ(r["result"], Json({{"wholeBurstArrived", true}})) << r;
  EXPECT_LE(peak, 8);
  // The kernel's own reader and writer, the lane's threads, and a few the sanitizer may start.
  EXPECT_LE(threads_at_burst - threads_before, 8 + 8) << threads_at_burst << " threads, " << threads_before << " before";
}

// A model stream's requests have threads of their own: a read is answered while tool work holds
// every thread of the rest.
TEST_F(NativeThroughKernel, ModelRequestsAreNotHeldUpByToolWork) {
  NativeEnvironment env;
  // With one worker, a single waiting handler is enough to block the tool side.
  env.settings.workers = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  NativeJobs jobs;
  // Reports release as it stands after the wait, so a wait that ran out of time gives false and
  // fails the last check.
  jobs.list = [&](const Json&) -> Result<Json> {
    std::unique_lock lk(mu);
    held = true;
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return release; });
    return Json{{"released", release}};
  };
  env.open_jobs = fixed_jobs(jobs);
  auto kernel = start(env);
  ASSERT_TRUE(kernel);
  // The call blocks until its reply arrives, so it needs a thread of its own. If an assertion
  // below returns early, the future's destructor waits for that thread, and the kernel, declared
  // earlier, is still there.
  auto tool = std::async(std::launch::async, [&] { return ask_through(*kernel, Json::array({req("Jobs", {{"scope", "s"}, {"runId", "r"}})})); });
  {
    // Without this wait the read could be answered before the only worker was taken, and the test
    // would prove nothing.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return held; }));
  }
  auto read = ask_through(*kernel, Json::array({req("ModelRead", {{"id", "never-opened"}})}));
  ASSERT_EQ(read.size(), 1u);
  // An error is enough here: it shows that the read was handled while the worker was still held.
  EXPECT_EQ(failure(read[0]).value("code", ""), "native_stream_missing");
  {
    // Set under the mutex, so the handler cannot miss the change between testing release and going
    // to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto replies = tool.get();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["result"], Json({{"released", true}}));
}

TEST(NativeTransport, EachConnectionRecoversItsJobsAndClosingShutsThemDown) {
  NativeEnvironment env;
  std::vector<fs::path> recovered;
  int shutdowns = 0;
  // Called by each start with the connection's directory. The broken store returns before it is
  // recorded, so recovered holds only the openings that worked.
  env.open_jobs = [&](const fs::path& dir) -> Result<NativeJobs> {
    if (dir == "/broken") return fail(Error("job_store_corrupt", "job store unreadable"));
    recovered.push_back(dir);
    NativeJobs jobs;
    jobs.shutdown = [&] { ++shutdowns; };
    return jobs;
  };
  auto refused = start_kernel_native_transport(env, "/broken");
  ASSERT_FALSE(refused);
  // The store's own message must come through to the caller, and no transport is made.
  EXPECT_EQ(refused.error().message, "job store unreadable");

  auto transport = start_kernel_native_transport(env, "/kernel");
  ASSERT_TRUE(transport);
  EXPECT_EQ(recovered, std::vector<fs::path>{"/kernel"});
  (*transport)->close();
  (*transport)->close();
  // Each close calls the handler again, so a shutdown handler has to accept being called twice.
  EXPECT_EQ(shutdowns, 2);
  // A closed transport still takes the call but answers "aborted", so no new model stream starts
  // after the shutdown.
  auto opened = (*transport)->handle_native_request({{"method", "ModelOpen"}, {"payload", {{"id", "s1"}}}});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "aborted");
  transport->reset();
}

}  // namespace
}  // namespace velquin::agent_background
