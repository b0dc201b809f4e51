#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "agent_kernel/agent_kernel.h"
#include "support/support.h"

namespace velquin::agent_kernel {
namespace {

using namespace std::chrono_literals;

const fs::path kStandIn = fs::path(VELQUIN_SOURCE_DIR) / "testing/kernel-echo/service.mjs";

fs::path node_path() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) return p;
  return "node";
}

const Json kScope = {{"accountId", "acc"}, {"workspaceId", "ws"}};
const platform::Caller kMain{true, "main", true};

// An installation laid out as the build lays it out: the node launcher beside the executable and
// the service script under the resource folder (here the stand-in).
class KernelService : public ::testing::Test {
 protected:
  KernelService() {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "res/agent-kernel");
    std::ofstream(tmp_ / "bin/velquin-desktop") << "";
    fs::create_symlink(node_path(), tmp_ / "bin/velquin-agent-node");
    fs::create_symlink(kStandIn, tmp_ / "res/agent-kernel/service.mjs");
    host_.executable_path = [p = tmp_ / "bin/velquin-desktop"]() -> Result<fs::path> { return p; };
    host_.resource_dir = [p = tmp_ / "res"]() -> Result<fs::path> { return p; };
    host_.app_data_dir = [p = tmp_ / "data"]() -> Result<fs::path> { return p; };
    host_.settings.reply_wait = 5s;
    host_.settings.shutdown_wait = 2s;
    host_.settings.supervisor_tick = 50ms;
    host_.settings.restart_backoff = 30s;
    host_.settings.wall_clock = [wall = wall_, reads = wall_reads_] {
      ++*reads;
      return wall->load();
    };
    installation_ = *resolve_kernel_installation(host_);
  }

  fs::path private_dir() const { return tmp_ / "data/agent-kernel-v1"; }

  void control(const Json& settings) {
    fs::create_directories(private_dir());
    std::ofstream(private_dir() / "echo-control.json") << (settings.is_null() ? Json::object() : settings).dump();
  }

  std::vector<Json> received() const {
    std::vector<Json> lines;
    std::ifstream in(private_dir() / "echo-received.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  std::vector<std::string> received_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(private_dir() / "echo-received.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> received_commands() const {
    std::vector<std::string> names;
    for (const auto& l : received())
      if (l.contains("payload")) names.push_back(l["payload"].value("command", ""));
    return names;
  }

  Result<std::unique_ptr<KernelProcess>> start() { return start_kernel_service(installation_, private_dir(), host_); }

  static Json events(Json how) { return {{"command", "Events"}, {"scope", kScope}, {"runId", "r"}, {"afterSequence", how}}; }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Returns once the supervisor has gone round `ticks` more times: each round reads the wall clock
  // once, so the rounds are counted rather than waited for.
  void supervisor_rounds(int ticks) {
    auto from = wall_reads_->load();
    ASSERT_TRUE(wait_until([&] { return wall_reads_->load() > from + ticks; }));
  }

  testing::TempDir dir_;
  fs::path tmp_ = dir_.path();
  std::shared_ptr<std::atomic<int>> wall_reads_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::chrono::system_clock::time_point>> wall_ =
      std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::now());
  KernelHost host_;
  KernelInstallation installation_;
};

TEST_F(KernelService, StartsWithLeaseArgumentsAndClearedEnvironment) {
  auto kernel = start();
  ASSERT_TRUE(kernel) << kernel.error().message;
  auto lease = read_file(private_dir() / "service.native-lease");
  ASSERT_TRUE(lease);
  auto parsed = Json::parse(*lease);
  EXPECT_EQ(*lease, fmt::format(R"({{"nonce":"{}","pid":{}}})", parsed["nonce"].get<std::string>(), ::getpid()));
  std::string nonce = parsed["nonce"];
  ASSERT_EQ(nonce.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(nonce[i], '-');

  auto start_info = Json::parse(*read_file(private_dir() / "echo-start.json"));
  EXPECT_EQ(start_info["args"], Json({"--directory", private_dir().string(), "--native-lease", nonce}));
  EXPECT_EQ(start_info["env"], Json({"TMPDIR"}));
  EXPECT_EQ(received_commands(), std::vector<std::string>{"Attach"});
  EXPECT_EQ(received()[0]["payload"], Json({{"command", "Attach"}, {"version", 4}}));

  auto echoed = send_kernel_request((*kernel)->connection(), Json{{"command", "Pause"}, {"runId", "r"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ((*echoed)["echo"]["runId"], "r");
}

TEST_F(KernelService, HandshakeMustNameEngineAndIntegerVersion) {
  struct Case {
    std::string mode;
    std::string expected;
  };
  // Long enough for node to start on a busy machine, short enough for the silent case.
  host_.settings.reply_wait = 3s;
  for (const auto& c : std::vector<Case>{{"ok", ""},
                                         {"v3", "Kernel handshake failed; saved state retained"},
                                         {"v4float", "Kernel handshake failed; saved state retained"},
                                         {"wrong-engine", "Kernel handshake failed; saved state retained"},
                                         {"silent", "Kernel response unavailable; command was not retried"}}) {
    SCOPED_TRACE(c.mode);
    control({{"handshake", c.mode}});
    auto kernel = start();
    EXPECT_EQ(kernel ? "" : kernel.error().message, c.expected);
    if (!kernel) {
      // The child was stopped and the lock released: the next start can take it.
      control({});
      auto again = start();
      EXPECT_TRUE(again) << again.error().message;
    }
  }
}

TEST_F(KernelService, SecondOwnerIsRefusedWhileTheFirstRuns) {
  auto first = start();
  ASSERT_TRUE(first);
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Kernel: owner_busy");
  first->reset();  // stop sequence: shutdown frame, exit, unlock
  auto third = start();
  EXPECT_TRUE(third) << third.error().message;
}

TEST_F(KernelService, LinksInThePrivateFolderAreRefused) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directories(tmp_ / "data");
  fs::create_directory_symlink(tmp_ / "elsewhere", private_dir());
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kernel private directory is invalid");
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  fs::remove(private_dir());

  fs::create_directories(private_dir());
  fs::create_symlink(tmp_ / "elsewhere/lock", private_dir() / "service.native-lock");
  EXPECT_EQ(start().error().message, "Kernel ownership file is invalid");
  fs::remove(private_dir() / "service.native-lock");
  fs::create_symlink(tmp_ / "elsewhere/lease", private_dir() / "service.native-lease");
  EXPECT_EQ(start().error().message, "Kernel ownership identity is invalid");
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/lease"));
}

TEST_F(KernelService, RepliesMatchByIdAndFailuresName) {
  auto kernel = start();
  ASSERT_TRUE(kernel);
  const auto& conn = (*kernel)->connection();
  // Answered in the opposite order: the first one's reply waits for the second one's.
  auto first = std::async(std::launch::async, [&] { return send_kernel_request(conn, events({{"answerAfter", "second"}})); });
  ASSERT_TRUE(wait_until([&] { return received().size() == 2; }));  // the handshake and the first
  auto second = send_kernel_request(conn, events({{"tag", "second"}}));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["echo"]["afterSequence"]["tag"], "second");
  auto first_result = first.get();
  ASSERT_TRUE(first_result) << first_result.error().message;
  EXPECT_EQ((*first_result)["echo"]["afterSequence"]["answerAfter"], "second");

  struct Case {
    std::string raw;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"$ID","ok":false,"error":{"code":"run_missing"}})", "Kernel: run_missing"},
           {R"({"id":"$ID","ok":false,"error":{"code":"a-b"}})", "Kernel: command_failed"},
           {R"({"id":"$ID","ok":true})", "Kernel: command_failed"},
           {R"({"id":"$ID","ok":false,"error":{"code":""}})", "Kernel: "},
       }) {
    SCOPED_TRACE(c.raw);
    auto got = send_kernel_request(conn, events({{"raw", c.raw}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.expected);
  }
  auto null_result = send_kernel_request(conn, events({{"raw", R"({"id":"$ID","ok":true,"result":null})"}}));
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->is_null());
}

TEST_F(KernelService, LateReplyIsDroppedAndTheNextRequestWorks) {
  auto kernel = start();
  ASSERT_TRUE(kernel);
  KernelConnection conn = (*kernel)->connection();
  conn.reply_wait = 200ms;
  auto late = send_kernel_request(conn, events({{"delayMs", 500}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Kernel response unavailable; command was not retried");
  // the late reply may come before or during the next request: either way only the next one's counts
  conn.reply_wait = 30s;
  auto next = send_kernel_request(conn, events({{"tag", "next"}}));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)["echo"]["afterSequence"]["tag"], "next");
  EXPECT_FALSE((*kernel)->exited());
}

TEST_F(KernelService, NativeRequestsGetAnHonestFailure) {
  auto kernel = start();
  ASSERT_TRUE(kernel);
  auto got = send_kernel_request((*kernel)->connection(), events({{"native", true}}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["nativeReply"],
            Json::parse(R"({"error":{"code":"not_built","noEffect":true},"nativeReply":7,"ok":false})"));
}

TEST_F(KernelService, BrokenOutputDisconnectsAndCountsAsExited) {
  struct Case {
    std::string name;
    Json how;
  };
  for (const auto& c : std::vector<Case>{{"not JSON", {{"garbage", true}}},
                                         {"oversize line", {{"oversize", kMaxKernelFrame + 1}}},
                                         {"closed output", {{"closeOutput", true}}},
                                         {"exit", {{"exit", 3}}}}) {
    SCOPED_TRACE(c.name);
    auto kernel = start();
    ASSERT_TRUE(kernel) << kernel.error().message;
    // One request is in flight, never to be answered, when the output breaks.
    std::size_t before = received().size();
    auto waiting = std::async(std::launch::async, [&] { return send_kernel_request((*kernel)->connection(), events({{"answerAfter", "never"}})); });
    ASSERT_TRUE(wait_until([&] { return received().size() == before + 1; }));
    auto got = send_kernel_request((*kernel)->connection(), events(c.how));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Kernel disconnected; saved state retained");
    auto other = waiting.get();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "Kernel disconnected; saved state retained");
    EXPECT_TRUE((*kernel)->exited());
  }
}

TEST_F(KernelService, ShutdownWaitsThenEndsTheChild) {
  // long enough for the stand-in to record the frame on a loaded machine before it is ended
  host_.settings.shutdown_wait = 2s;
  control({{"ignoreShutdown", true}});
  auto stubborn = start();
  ASSERT_TRUE(stubborn);
  int pid = (*stubborn)->pid();
  (*stubborn)->send_kernel_shutdown();
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_EQ(received_commands().back(), "Shutdown");
  EXPECT_EQ(received().back().dump() + "\n", std::string(kShutdownFrame));

  EXPECT_FALSE(fs::exists(private_dir() / "echo-exit.json"));  // it had to be ended

  // One that leaves on its own is not ended: its exit is its own.
  control({});
  host_.settings.shutdown_wait = 60s;
  auto polite = start();
  ASSERT_TRUE(polite) << polite.error().message;
  int polite_pid = (*polite)->pid();
  polite->reset();
  auto exit = read_file(private_dir() / "echo-exit.json");
  ASSERT_TRUE(exit) << "the polite kernel was ended instead of leaving";
  EXPECT_EQ(Json::parse(*exit), Json({{"code", 0}, {"pid", polite_pid}}));
  EXPECT_TRUE(start());  // the lock was released
}

class KernelBridge : public KernelService {
 protected:
  KernelBridge() { state_.host = host_; }
  ~KernelBridge() override { shutdown_kernel_on_exit(state_); }

  Result<Json> request(Json payload, const platform::Caller& caller = kMain, bool visible = true) {
    return agent_kernel_request(state_, caller, std::move(payload), [visible](const platform::Caller&) { return visible; });
  }
  int running_pid() {
    auto lock = state_.supervisor->lock();
    return lock->slot ? lock->slot->pid() : -1;
  }

  AgentKernelState state_;
};

TEST_F(KernelBridge, ForeignCallersAreRefusedBeforeAnythingHappens) {
  struct Case {
    platform::Caller caller;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{{false, "", false}, "Kernel caller unavailable"},
                                         {{true, "settings", true}, "Kernel is available only to the main local webview"},
                                         {{true, "main", false}, "Kernel is available only to the main local webview"}}) {
    auto got = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}, c.caller);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.expected);
    auto status = kernel_status(host_, c.caller);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.expected);
  }
  auto invalid = request(Json{{"command", "Pause"}, {"scope", kScope}});
  EXPECT_EQ(invalid.error().message, "Kernel run identity is required");
  EXPECT_FALSE(fs::exists(private_dir()));
  EXPECT_FALSE(state_.supervisor->lock()->supervisor_started);
}

TEST_F(KernelBridge, WorkCarriesTheWindowsVisibility) {
  Json work = {{"command", "Work"}, {"scope", kScope}, {"executorId", "e"}, {"uiAvailable", false}};
  auto shown = request(work, kMain, true);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ((*shown)["echo"]["uiAvailable"], true);
  auto hidden = request(work, kMain, false);
  EXPECT_EQ((*hidden)["echo"]["uiAvailable"], false);
  auto other = request(Json{{"scope", kScope}, {"command", "Pause"}, {"runId", "r"}});
  EXPECT_FALSE((*other)["echo"].contains("uiAvailable"));
}

TEST_F(KernelBridge, SupervisorReplacesAnExitedKernel) {
  ASSERT_TRUE(request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}));
  int first = running_pid();
  ASSERT_GT(first, 0);
  EXPECT_FALSE(request(events({{"exit", 1}})));
  ASSERT_TRUE(wait_until([&] { int now = running_pid(); return now > 0 && now != first; }));
  auto after = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r2"}});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ((*after)["echo"]["runId"], "r2");
}

TEST_F(KernelBridge, FailedSupervisorStartsBackOffButRequestsTryAtOnce) {
  ASSERT_TRUE(request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}));
  // A planted lease link makes every start fail before anything runs.
  fs::remove(private_dir() / "service.native-lease");
  fs::create_symlink(tmp_ / "nowhere", private_dir() / "service.native-lease");
  EXPECT_FALSE(request(events({{"exit", 1}})));
  ASSERT_TRUE(wait_until([&] { return running_pid() == -1; }));
  supervisor_rounds(1);  // the first attempt failed
  // Installed, but it cannot start: the status says why.
  EXPECT_EQ(*kernel_status(state_.host, kMain),
            Json({{"available", false}, {"engine", "velquin-kernel-v1"}, {"reason", "Kernel ownership identity is invalid"}}));
  fs::remove(private_dir() / "service.native-lease");
  supervisor_rounds(6);
  EXPECT_EQ(running_pid(), -1);  // still within the 30-second pause
  auto direct = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r2"}});
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_GT(running_pid(), 0);
  EXPECT_EQ((*kernel_status(state_.host, kMain))["available"], true);
}

// A kernel that never answers its handshake: a request that came while a start was under way
// takes that start's failure, the request's or the supervisor's, instead of making another one
// after it (each one is the handshake's wait and the stop sequence). Both say what the wait cut.
TEST_F(KernelBridge, RequestsThatWaitedForAFailedStartShareItsFailure) {
  control({{"handshake", "silent"}});
  fs::remove(tmp_ / "res/agent-kernel/service.mjs");
  std::ofstream(tmp_ / "res/agent-kernel/service.mjs")
      << "import fs from 'node:fs';\nconst a = process.argv.slice(2);\n"
         "fs.appendFileSync(a[a.indexOf('--directory') + 1] + '/starts.log', 'start\\n');\n"
      << "await import(" << Json(kStandIn.string()).dump() << ");\n";
  auto starts = [&] {
    auto text = read_file(private_dir() / "starts.log");
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  auto pause = [&](const char* run) { return request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", run}}); };
  auto first = std::async(std::launch::async, [&] { return pause("r1"); });
  ASSERT_TRUE(wait_until([&] { return starts() >= 1; }));
  auto second = std::async(std::launch::async, [&] { return pause("r2"); });
  for (auto* answer : {&first, &second}) {
    auto got = answer->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Kernel response unavailable; command was not retried");
  }
  supervisor_rounds(2);  // the supervisor's own attempt, if it made one, is over
  // The first request's start, and the supervisor's when it came first: never one for the second.
  EXPECT_LE(starts(), 2);
}

TEST_F(KernelBridge, ARequestReplacesAKernelWhoseOutputClosed) {
  ASSERT_TRUE(request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}));
  int first = running_pid();
  EXPECT_FALSE(request(events({{"closeOutput", true}})));
  auto after = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r2"}});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_NE(running_pid(), first);
}

TEST_F(KernelBridge, WakeNoticeAfterAGapOnly) {
  ASSERT_TRUE(request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}));
  auto wakes = [&] {
    auto names = received_commands();
    return std::count(names.begin(), names.end(), "OwnerWake");
  };
  supervisor_rounds(1);
  *wall_ = wall_->load() + 45s;  // exactly the gap: no notice
  supervisor_rounds(1);
  *wall_ = wall_->load() - 60s;  // the clock went back: no notice
  supervisor_rounds(1);
  EXPECT_EQ(wakes(), 0);
  *wall_ = wall_->load() + 46s;
  ASSERT_TRUE(wait_until([&] { return wakes() == 1; }));
  supervisor_rounds(4);
  EXPECT_EQ(wakes(), 1);
}

TEST_F(KernelBridge, AfterTheExitHookNothingStarts) {
  ASSERT_TRUE(request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}));
  int pid = running_pid();
  shutdown_kernel_on_exit(state_);
  EXPECT_EQ(::kill(pid, 0), -1);
  auto refused = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kernel is shutting down");
  EXPECT_EQ(running_pid(), -1);
}

// A kernel that stops reading its input is a failed one, whether it left its input alone or hung
// altogether: once a frame lies unread with no sign of work for the stall time the status says
// so, the kernel is asked to leave (one whose loop still runs does; a hung one is ended after the
// grace) and replaced, and the command it never read is sent to the new one.
TEST_F(KernelBridge, AKernelThatStopsReadingIsReplacedAndTheStatusSaysSo) {
  // well past what a loaded machine keeps a live kernel from reading, well within the waits below
  state_.host.settings.write_stall = 2s;
  state_.host.settings.shutdown_wait = 2s;
  auto available = [&] {
    auto s = kernel_status(state_.host, kMain);
    return s && (*s)["available"] == true;
  };
  struct Case {
    const char* mode;
    bool leaves_when_asked;
  };
  for (const Case& c : {Case{"stopReading", true}, Case{"freeze", false}}) {
    SCOPED_TRACE(c.mode);
    auto stopped = request(events({{c.mode, true}}));
    ASSERT_TRUE(stopped) << stopped.error().message;
    int first = running_pid();
    ASSERT_GT(first, 0);
    EXPECT_TRUE(available());
    std::optional<Json> seen;
    auto unread = std::async(std::launch::async, [&] { return request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}}); });
    // The status takes no lock: it is asked while the supervisor stops the stuck kernel.
    ASSERT_TRUE(wait_until([&] {
      auto s = kernel_status(state_.host, kMain);
      if (s && (*s)["available"] == false) seen = *s;
      return seen.has_value();
    })) << "the status never told of the stuck kernel";
    EXPECT_EQ(*seen, Json({{"available", false}, {"engine", "velquin-kernel-v1"}, {"reason", kKernelStoppedReading}}));
    auto answered = unread.get();
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ((*answered)["echo"]["runId"], "r");
    int second = running_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(::kill(first, 0), -1);  // ended and reaped
    auto exit = read_file(private_dir() / "echo-exit.json");
    bool left = exit && Json::parse(*exit)["pid"] == first;
    EXPECT_EQ(left, c.leaves_when_asked);
    EXPECT_TRUE(available());
    auto after = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r2"}});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ((*after)["echo"]["runId"], "r2");
  }
}

// A kernel whose loop is held up by work of its own (as by a slow disk) for longer than the stall
// time is busy, not stalled: it is not replaced, the command it was working on is answered past
// its reply wait, and so is the one that lay unread in its input meanwhile.
TEST_F(KernelBridge, ABusyKernelIsNotTakenForAStalledOne) {
  state_.host.settings.write_stall = 1s;
  state_.host.settings.reply_wait = 1s;
  ASSERT_TRUE(request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r0"}}));
  int first = running_pid();
  auto working = std::async(std::launch::async, [&] { return request(events({{"busyMs", 3000}})); });
  // The kernel took the command and is at work on it.
  ASSERT_TRUE(wait_until([&] {
    auto names = received_commands();
    return !names.empty() && names.back() == "Events";
  }));
  auto unread = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r1"}});
  ASSERT_TRUE(unread) << unread.error().message;
  EXPECT_EQ((*unread)["echo"]["runId"], "r1");
  auto worked = working.get();
  ASSERT_TRUE(worked) << worked.error().message;
  EXPECT_EQ((*worked)["busy"], 3000);
  EXPECT_EQ(running_pid(), first);
  auto status = kernel_status(state_.host, kMain);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["available"], true);
}

TEST_F(KernelBridge, StatusReportsTheInstallation) {
  EXPECT_EQ(*kernel_status(host_, kMain),
            Json::parse(R"({"available":true,"background":true,"engine":"velquin-kernel-v1","protocolVersion":4})"));
  fs::remove(tmp_ / "res/agent-kernel/service.mjs");
  EXPECT_EQ(*kernel_status(host_, kMain),
            Json::parse(R"({"available":false,"engine":"velquin-kernel-v1","reason":"Kernel runtime is missing from this installation; reinstall the app"})"));
  auto refused = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}});
  EXPECT_EQ(refused.error().message, "Kernel runtime is missing from this installation; reinstall the app");
}

// An installation with the service's entry but not the files it loads: node ends as it loads the
// script, without reading its input. The start fails as soon as the kernel's output ends, rather
// than after the wait for a reply that nobody can send (the question then hung on it), and the
// status says why.
TEST_F(KernelBridge, AServiceThatCannotLoadFailsItsStartAtOnce) {
  fs::remove(tmp_ / "res/agent-kernel/service.mjs");
  std::ofstream(tmp_ / "res/agent-kernel/service.mjs") << "import './lib/service-main.mjs';\n";
  // Far longer than node takes to fail on the busiest machine: a start that waited for its reply
  // would answer with the time-out's text.
  state_.host.settings.reply_wait = 60s;
  auto refused = request(Json{{"command", "Pause"}, {"scope", kScope}, {"runId", "r"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kernel disconnected; saved state retained");
  EXPECT_EQ(running_pid(), -1);
  EXPECT_EQ(*kernel_status(state_.host, kMain),
            Json({{"available", false}, {"engine", "velquin-kernel-v1"}, {"reason", "Kernel disconnected; saved state retained"}}));
}

}  // namespace
}  // namespace velquin::agent_kernel

namespace velquin::agent_kernel {
namespace {

// Through the dispatcher: the shell's window visibility reaches the kernel as `uiAvailable`.
TEST_F(KernelBridge, CommandsAreRegisteredAndAnswer) {
  testing::FakeShell shell;
  shell.states().manage(std::make_unique<AgentKernelState>());
  shell.states().get<AgentKernelState>().host = host_;
  commands::CommandTable table;
  register_agent_kernel_commands(table);
  auto unbuilt = table.unbuilt();
  for (std::string name : {"agent_kernel_request", "agent_kernel_status", "agent_kernel_diagnostics"})
    EXPECT_EQ(std::count(unbuilt.begin(), unbuilt.end(), name), 0) << name;
  auto call = [&](std::string name, Json args, platform::Caller caller = kMain) {
    auto pending = testing::make_call(std::move(name), std::move(args), caller);
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  shell.visible = false;
  auto work = call("agent_kernel_request",
                   {{"payload", {{"command", "Work"}, {"scope", kScope}, {"executorId", "e"}, {"uiAvailable", true}}}});
  ASSERT_TRUE(work.ok) << work.value.dump();
  EXPECT_EQ(work.value["echo"]["uiAvailable"], false);
  // The page's command reaches the kernel as the frame of its whole tree, members in byte order,
  // and the kernel's answer reaches the page whole.
  Json events_command = events({{"note", "Привет, \"мир\" \\ \u0001\u2028"},
                                {"numbers", Json::array({1, -2, 1.5, 1e300})},
                                {"nested", {{"z", nullptr}, {"a", {{"b", true}}}, {"", Json::array()}}}});
  auto echoed = call("agent_kernel_request", {{"payload", events_command}});
  ASSERT_TRUE(echoed.ok) << echoed.value.dump();
  EXPECT_EQ(echoed.value["echo"], events_command);
  std::string line = received_lines().back();
  Json id = Json::parse(line)["id"];
  EXPECT_EQ(line, encode_kernel_json(Json{{"id", id}, {"payload", events_command}}));
  auto foreign = call("agent_kernel_diagnostics", {{"record", Json::object()}}, platform::Caller{true, "tab", false});
  EXPECT_EQ(foreign.value, "Kernel is available only to the main local webview");
  shell.states().get<AgentKernelState>().step_log.folder = [p = tmp_ / "logs"]() -> Result<fs::path> { return p; };
  auto diagnostics = call("agent_kernel_diagnostics", {{"record", Json::object()}});
  EXPECT_FALSE(diagnostics.ok);
  EXPECT_EQ(diagnostics.value, "Invalid model diagnostics");
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
  shutdown_kernel_on_exit(shell.states().get<AgentKernelState>());
}

}  // namespace
}  // namespace velquin::agent_kernel
