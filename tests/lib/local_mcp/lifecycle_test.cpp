/*
 * Takes the local MCP services through their life: start, reuse, crash, restart and stop, as well
 * as servers on their ports that the application did not start. A test puts a program in place
 * with install, starts the service through state_ and reads the outcome from the returned status.
 * The environment the child received is read from launch-env.json in the service's folder, and the
 * absence of that file proves that nothing was launched. The last test repeats part of this
 * through the command dispatcher, with states of its own.
 */
#include <pwd.h>

#include "lib/local_mcp/local_mcp_fixture.h"

namespace velquin::local_mcp {
namespace {

class LocalMcpLifecycle : public LocalMcpFixture {
 protected:
  // The stand-in started by the test on a port: a server this application did not start.
  void start_outside_server(int port, const std::string& root_name) {
    // The root variable is the Notes one whatever service the port belongs to, and root_name keeps
    // the folders of two servers apart. The tests find the process again as the last entry of
    // outside_.
    start_stranger(port, "VELQUIN_NOTES_MCP_ROOT", home_ / root_name, R"({"ok":true})");
  }
};

TEST_F(LocalMcpLifecycle, TokenIsCheckedFirstAndPassedTrimmedToServicesThatTakeOne) {
  install("velquin-draw-mcp-http");
  install("velquin-runtime-mcp-http");
  // Four ways of having no token: none passed, a number, blanks only, and an object whose
  // accessToken is not text. All of them must give the same message.
  for (const Json& token : {Json(nullptr), Json(42), Json("   "), Json{{"accessToken", 7}}}) {
    SCOPED_TRACE(token.dump());
    auto refused = start("draw", token.is_null() ? std::nullopt : std::optional<Json>(token));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Velquin Draw MCP requires an Velquin ID access token. Sign in to Velquin ID or set VELQUIN_ACCESS_TOKEN.");
  }
  // The refusal comes before anything is written: even the service's folder has not been made.
  EXPECT_FALSE(fs::exists(home_ / "Velquin" / "Draw"));

  // A token may come as bare text or inside an object. "  tok-1  " is trimmed to tok-1 before it
  // is passed on under both variable names.
  auto draw = start("draw", Json{{"accessToken", "  tok-1  "}});
  ASSERT_TRUE(draw) << draw.error().message;
  EXPECT_EQ((*draw)["running"], true);
  EXPECT_EQ((*draw)["managed"], true);
  Json env = launch_env("Draw");
  EXPECT_EQ(env["VELQUIN_ACCESS_TOKEN"], "tok-1");
  EXPECT_EQ(env["VELQUIN_DRAW_TOKEN"], "tok-1");
  EXPECT_EQ(env["HOST"], "127.0.0.1");
  EXPECT_EQ(env["PORT"], std::to_string(draw_http_.number()));
  EXPECT_EQ(env["WS_PORT"], std::to_string(draw_ws_.number()));
  EXPECT_EQ(env["VELQUIN_DRAW_MCP_ROOT"], (home_ / "Velquin" / "Draw").string());
  // The application's own page origins only: a development server's port is anyone's.
  EXPECT_EQ(env["VELQUIN_DRAW_MCP_CORS_ORIGIN"], "velquin://localhost,http://velquin.localhost,https://velquin.localhost");
  EXPECT_EQ(draw->dump().find("tok-1"), std::string::npos) << "a status never carries the token";

  // A token given to a service that takes none is no error. It is left out of the child's
  // environment.
  auto runtime = start("runtime", Json("ignored"));
  ASSERT_TRUE(runtime) << runtime.error().message;
  Json renv = launch_env("Runtime");
  EXPECT_FALSE(renv.contains("VELQUIN_ACCESS_TOKEN"));
  EXPECT_FALSE(renv.contains("VELQUIN_RUNTIME_TOKEN"));
}

TEST_F(LocalMcpLifecycle, SecondStartReusesTheChildAndStopEndsIt) {
  install("velquin-runtime-mcp-http");
  auto first = start("runtime");
  ASSERT_TRUE(first) << first.error().message;
  // The pid is the identity used below: equal after the second start means reuse.
  int pid = (*first)["pid"];
  EXPECT_TRUE(testing::process_alive(pid));
  EXPECT_EQ((*first)["lastError"], "");
  EXPECT_EQ((*first)["health"]["ok"], true);
  auto second = start("runtime");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["pid"], pid);

  ASSERT_TRUE(local_mcp_stop_service(state_, "runtime"));
  // Checked without polling, so stop must not return before the process is gone.
  EXPECT_FALSE(testing::process_alive(pid));
  Json after = status("runtime");
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["managed"], false);
  EXPECT_EQ(after["pid"], nullptr);
  EXPECT_EQ(after["health"], nullptr);
  // A stop without a child is still a success.
  EXPECT_EQ(local_mcp_stop_service(state_, "runtime").value(), true);
}

TEST_F(LocalMcpLifecycle, OwnChildThatAnswersItsHealthIsRunningWhateverItSays) {
  install("velquin-notes-mcp-http");
  struct Case {
    std::optional<std::string> health, fork;
    Json reported;
  } cases[] = {
      {R"({"ok":true})", std::nullopt, Json{{"ok", true}}},
      {"[1,2]", std::nullopt, Json{1, 2}},
      // A sidecar whose own child listens is still ours.
      {R"({"ok":true,"token":"kept-out"})", "1", Json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health.value_or(""));
    // A nullopt fork clears the switch, so only the third case has the listening done by a child
    // of the sidecar.
    testing::ScopedEnv knobs{{"FAKE_SIDECAR_HEALTH", c.health}, {"FAKE_SIDECAR_FORK", c.fork}};
    auto started = start("notes", Json("tok"));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ((*started)["running"], true);
    EXPECT_EQ((*started)["managed"], true);
    EXPECT_EQ((*started)["foreign"], false);
    EXPECT_EQ((*started)["trusted"], true);
    EXPECT_EQ((*started)["foreignServer"], nullptr);
    EXPECT_EQ((*started)["health"], c.reported);
    Json env = launch_env("Notes");
    // Only the names are looked at, and the failing one is printed without its value.
    for (const auto& [name, value] : env.items()) EXPECT_FALSE(name.find("SECRET") != std::string::npos) << name;
    // Without this stop the next start would reuse the running child, which still has the
    // environment and health reply of the case before.
    ASSERT_TRUE(local_mcp_stop_service(state_, "notes"));
  }
}

TEST_F(LocalMcpLifecycle, ServerOnThePortNotStartedByUsIsNamedAndTrustedOnlyOnceTheUserSaysSo) {
  // The program is installed, so a launch would be possible. That gives the later check for
  // launch-env.json its meaning.
  install("velquin-draw-mcp-http");
  start_outside_server(draw_http_.number(), "outside");
  Json s = status("draw");
  EXPECT_EQ(s["running"], true) << s.dump();
  EXPECT_EQ(s["managed"], false);
  // pid stands for our own child and stays null. The process found on the port is described under
  // foreignServer.
  EXPECT_EQ(s["pid"], nullptr);
  EXPECT_EQ(s["foreign"], true);
  EXPECT_EQ(s["foreignReason"], "not-started-here");
  EXPECT_EQ(s["trusted"], false);
  EXPECT_EQ(s["health"], (Json{{"ok", true}}));
  const Json& server = s["foreignServer"];
  EXPECT_EQ(server["port"], draw_http_.number());
  EXPECT_EQ(server["pid"], outside_.back().pid) << "the machine names the process holding the socket";
  EXPECT_NE(server["program"].get<std::string>().find("fake-local-mcp/sidecar"), std::string::npos) << server.dump();
  // The test started the server itself, so its owner is the user the test runs as.
  EXPECT_EQ(server["user"], std::string(getpwuid(geteuid())->pw_name));
  auto used = start("draw", Json("tok"));
  // Start accepts the server that is already answering, and says in its status that it is neither
  // managed nor trusted.
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ((*used)["managed"], false);
  EXPECT_EQ((*used)["trusted"], false);
  EXPECT_FALSE(fs::exists(home_ / "Velquin" / "Draw" / "launch-env.json")) << "nothing was launched";

  // A yes counts only for the listener the user was shown.
  auto stale = local_mcp_approve(state_, "draw", fmt::format("{}:1", draw_http_.number()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Сервер на этом адресе сменился или больше не отвечает. Проверьте его состояние ещё раз.");
  // A failed approval must leave the trust as it was.
  EXPECT_EQ(status("draw")["trusted"], false);
  auto approved = local_mcp_approve(state_, "draw", s["listener"].get<std::string>());
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ((*approved)["trusted"], true);
  EXPECT_EQ((*approved)["foreign"], true) << "still not ours, and still said";

  // Another server on the port later is a stranger again.
  platform::end_process_tree(outside_.back());
  outside_.pop_back();
  start_outside_server(draw_http_.number(), "outside-again");
  Json again = status("draw");
  EXPECT_EQ(again["running"], true);
  // The port is the same but the listener is not, and the approval given to the first server does
  // not carry over.
  EXPECT_NE(again["listener"], s["listener"]);
  EXPECT_EQ(again["trusted"], false);
}

TEST_F(LocalMcpLifecycle, OwnChildAliveButAnotherProcessServesTheUrlIsNoticed) {
  install("velquin-notes-mcp-http");
  auto own = start("notes", Json("tok"));
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ((*own)["foreign"], false);
  // The URL setting points at a listener of another process while our child serves its own port.
  testing::ReservedPort other;
  start_outside_server(other.number(), "outside");
  // Set after the start, so the child keeps its own port and only the status call below looks at
  // the other address.
  testing::ScopedEnv url{{"VELQUIN_NOTES_MCP_URL", fmt::format("http://127.0.0.1:{}", other.number())}};
  Json s = status("notes");
  EXPECT_EQ(s["running"], true);
  // managed and foreign hold together here: our child lives, yet the address is served by someone
  // else. The reason is therefore other-process and not not-started-here.
  EXPECT_EQ(s["managed"], true);
  EXPECT_EQ(s["foreign"], true);
  EXPECT_EQ(s["foreignReason"], "other-process");
  EXPECT_EQ(s["trusted"], false);
}

TEST_F(LocalMcpLifecycle, ChildThatCannotTakeItsPortFailsTheStartAndIsRecorded) {
  install("velquin-notes-mcp-http");
  // A plain listener holds the port and never answers HTTP: the stand-in's listen fails (exit 2).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(notes_http_.number()));
  // Bound on the loopback address, the one the health URL in the expected message names.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  // Each probe of the silent listener waits out its limit.
  state_.settings.health_limit = std::chrono::milliseconds(300);
  // Ten attempts of 300 ms keep the waiting for replies to about 3 seconds, pauses aside.
  state_.settings.start_attempts = 10;
  auto failed = start("notes", Json("tok"));
  ::close(fd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, fmt::format("Velquin Notes MCP запущен, но health-check не ответил на "
                                                "http://127.0.0.1:{}/health",
                                                notes_http_.number()));
  Json s = status("notes");
  EXPECT_EQ(s["managed"], false);
  auto log = read_file(home_ / "data" / "com.velquin.desktop" / "logs" / "velquin-notes-mcp.log");
  ASSERT_TRUE(log);
  // The child's own message in the log shows that it did run and failed on the port, as opposed to
  // never having been started.
  EXPECT_NE(log->find("listen failed"), std::string::npos);
}

TEST_F(LocalMcpLifecycle, CrashIsNoticedByTheStatusAndAStartRunsItAgain) {
  install("velquin-draw-mcp-http");
  auto first = start("draw", Json("tok"));
  ASSERT_TRUE(first) << first.error().message;
  int pid = (*first)["pid"];
  HttpRequest crash;
  crash.url = fmt::format("http://127.0.0.1:{}/__exit?code=3", draw_http_.number());
  (void)HttpClient().send(crash);
  // The exit is not seen at once, so the status is polled until the child no longer counts as
  // managed.
  Json crashed = status_until("draw", [](const Json& s) { return s["managed"] == false; });
  EXPECT_EQ(crashed["managed"], false);
  EXPECT_EQ(crashed["running"], false);
  EXPECT_EQ(crashed["lastError"], "Velquin Draw MCP stopped: exit code: 3");

  auto again = start("draw", Json("tok"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE((*again)["pid"], pid);
  // A successful start clears the error left by the crash.
  EXPECT_EQ((*again)["lastError"], "");
  // Log lines of both runs stay in the one file.
  auto log = read_file(home_ / "data" / "com.velquin.desktop" / "logs" / "velquin-draw-mcp.log").value();
  // The first and the last occurrence differ only if the line is there at least twice. With one
  // line, or none, find and rfind agree and the check fails.
  EXPECT_NE(log.find("fake sidecar on"), log.rfind("fake sidecar on"));
}

TEST_F(LocalMcpLifecycle, ExitCodesBecomeTheLastError) {
  install("velquin-runtime-mcp-http");
  // An exit with 0 is not an error and leaves lastError empty, while 1 is recorded. To the caller
  // of start both look alike, as the service did not answer in either case.
  struct Case {
    std::string mode;
    std::string last_error;
  } cases[] = {{"exit:0", ""}, {"exit:1", "Velquin Runtime MCP stopped: exit code: 1"}};
  // long enough for the node stand-in to start and end on a loaded machine: a child still running
  // when the attempts run out is stopped, and its own exit code is never seen
  state_.settings.start_attempts = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode goes through the environment, so it must be set before start creates the child.
    testing::ScopedEnv mode{{"FAKE_SIDECAR_MODE", c.mode}};
    auto failed = start("runtime");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("health-check не ответил"), std::string::npos);
    Json s = status("runtime");
    EXPECT_EQ(s["managed"], false);
    EXPECT_EQ(s["lastError"], c.last_error);
  }
}

TEST_F(LocalMcpLifecycle, UnknownIdsAndAMissingProgram) {
  // Ids are matched exactly, without folding case or trimming. "design" is unknown here too, since
  // that server has functions of its own.
  for (std::string id : {"Draw", "draw ", "", "design"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(local_mcp_status_payload(state_, id).error().message, "Unknown MCP service: " + id);
    EXPECT_EQ(local_mcp_stop_service(state_, id).error().message, "Unknown MCP service: " + id);
    EXPECT_EQ(start(id, Json("tok")).error().message, "Unknown MCP service: " + id);
  }
  // Name, addresses and command come from the service's description and are reported even with no
  // program installed.
  Json s = status("draw");
  EXPECT_EQ(s["commandInstalled"], false);
  EXPECT_EQ(s["command"], "velquin-draw-mcp-http");
  EXPECT_EQ(s["lastError"], "");
  EXPECT_EQ(s["name"], "velquin-draw");
  EXPECT_EQ(s["displayName"], "Velquin Draw");
  EXPECT_EQ(s["wsUrl"], fmt::format("ws://127.0.0.1:{}", draw_ws_.number()));
  // The installer is asked for the missing program and its text ends the start.
  EXPECT_EQ(start("draw", Json("tok")).error().message, "velquin-draw-mcp-http не найден");
}

// A developer's checkout of each service under the home folder is where its built program is found.
TEST_F(LocalMcpLifecycle, EachServiceIsFoundInItsDefaultSourceCheckout) {
  // The runtime's checkout lies directly under the home folder, the other three inside
  // velquin-core.
  struct Case {
    std::string id, checkout, program;
  } cases[] = {
      {"draw", "velquin-core/draw-backend", "velquin-draw-mcp-http"},
      {"notes", "velquin-core/notes-backend", "velquin-notes-mcp-http"},
      {"worker", "velquin-core/backend", "velquin-worker-mcp-http"},
      {"runtime", "quorvanta-runtime", "velquin-runtime-mcp-http"},
  };
  // The checkouts of earlier rounds stay in place, so a service that picked up another one's
  // program would be caught.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::path built = home_ / c.checkout / "desktop" / "binaries" / c.program;
    fs::create_directories(built.parent_path());
    // The content does not matter, for the program is looked up here but not started.
    ASSERT_TRUE(atomic_write_file(built, "#!/bin/sh\n"));
    EXPECT_EQ(local_mcp_service_binary(local_mcp_service_spec(c.id).value()), built);
    EXPECT_EQ(status(c.id)["commandInstalled"], true);
  }
}

TEST_F(LocalMcpLifecycle, UrlOverridesAreProbedAndReportedAsGiven) {
  struct Case {
    std::optional<std::string> plain, vite;
    std::string url, mcp_url;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:9/x/", "http://127.0.0.1:9/x/", "http://127.0.0.1:9/x/mcp"},
      {"   ", "http://127.0.0.1:9", fmt::format("http://127.0.0.1:{}", draw_http_.number()),
       fmt::format("http://127.0.0.1:{}/mcp", draw_http_.number())},
      {" http://127.0.0.1:9//", std::nullopt, " http://127.0.0.1:9//", " http://127.0.0.1:9/mcp"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env{{"VELQUIN_DRAW_MCP_URL", c.plain}, {"VITE_VELQUIN_DRAW_MCP_URL", c.vite}};
    Json s = status("draw");
    EXPECT_EQ(s["url"], c.url);
    EXPECT_EQ(s["mcpUrl"], c.mcp_url);
  }
}

}  // namespace
}  // namespace velquin::local_mcp

namespace velquin::local_mcp {
namespace {

// Through the dispatcher, as the front end calls them.
TEST_F(LocalMcpLifecycle, CommandsAreRegisteredAndAnswer) {
  testing::FakeShell shell;
  // The commands find their states in the shell, so children started here belong to these two
  // objects and not to the fixture's state_, which only lends its settings. A state must be
  // managed before get can return it.
  shell.states().manage(std::make_unique<LocalMcpState>());
  shell.states().manage(std::make_unique<DesignMcpState>());
  shell.states().get<LocalMcpState>().settings = state_.settings;
  commands::CommandTable table;
  register_local_mcp_commands(table, [] { return std::string("http://127.0.0.1:9"); });
  // A registered command must no longer be listed as unbuilt, so each name has to be counted zero
  // times.
  auto unbuilt = table.unbuilt();
  for (std::string name : {"local_mcp_start", "local_mcp_stop", "local_mcp_status", "design_mcp_status",
                           "design_mcp_start", "design_mcp_stop"})
    EXPECT_EQ(std::count(unbuilt.begin(), unbuilt.end(), name), 0) << name;
  // The invocation is moved into the dispatcher while the answer stays here, and get waits until
  // the command has delivered it.
  auto call = [&](std::string name, Json args) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  install("velquin-notes-mcp-http");
  // The token comes as an object with access_token this time, a spelling accepted besides
  // accessToken.
  auto started = call("local_mcp_start", {{"payload", {{"service", "notes"}, {"token", {{"access_token", "t"}}}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value["running"], true);
  EXPECT_EQ(call("local_mcp_status", {{"service", "notes"}}).value["managed"], true);
  // This stop also ends the child started above before the shell and its states go out of scope.
  auto stopped = call("local_mcp_stop", {{"service", "notes"}});
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, true);
  // A failure arrives as an answer with ok false and the message as its value. The capital N is
  // enough to make the id unknown.
  auto unknown = call("local_mcp_status", {{"service", "Notes"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Unknown MCP service: Notes");
  // The design server was not started in this test, so its stop is again the success without a
  // child.
  EXPECT_EQ(call("design_mcp_stop", Json::object()).value, true);
  EXPECT_EQ(call("design_mcp_status", Json::object()).value["managed"], false);
}

}  // namespace
}  // namespace velquin::local_mcp
