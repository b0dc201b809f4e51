// One MCP tool call over HTTP against a loopback stand-in, carried by a stored sign-in (the token
// read from its holder, its lifetime checked on every request) versus the same token given as a
// static bearer. The server's work is the same on both paths.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving so that the two paths
// take turns on a shared machine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <future>

#include "mcp/mcp.h"
#include "mcp_oauth/mcp_oauth.h"
#include "platform/process/process.h"
#include "platform/secrets/secrets.h"
#include "../tests/mcp_oauth/oauth_helpers.h"
#include "bench_paths.h"

namespace {

using namespace velquin;

// The setup both benchmarks share: one signed-in state and two open connections to the same
// server, "stored" and "static". A step that fails leaves its reason in error and returns early,
// so the destructor still cleans up and call() reports the reason instead of timing anything.
struct Fixture {
  platform::ChildProcess child;
  std::string url;
  account::AuthState auth{platform::make_memory_secret_store()};
  mcp::McpState mcp;
  std::map<std::string, Json> started;
  std::string error;
  // Operation ids must never repeat, across repetitions too.
  std::uint64_t calls = 0;

  Fixture() {
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {(velquin::bench::source_dir() / "testing/fake-mcp-oauth/server.mjs").string()};
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    auto c = platform::spawn_process(spec);
    if (!c) {
      error = "the stand-in did not start";
      return;
    }
    child = *c;
    std::string line;
    char ch;
    // The timeout covers each wait for a byte, not the whole line. Reading byte by byte stops
    // exactly at the newline; "PORT 4123" then yields the port "4123".
    pollfd p{child.stdout_fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(child.stdout_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    if (!line.starts_with("PORT ")) {
      error = "the stand-in printed no port";
      return;
    }
    url = "http://127.0.0.1:" + line.substr(5) + "/mcp";

    account::set_current_secret_account(auth, std::string("bench"));
    mcp.oauth = std::make_shared<mcp_oauth::McpOAuthState>(auth);
    // Kept outside the lambda because a future from std::async waits in its destructor: dropped
    // inside open, it would block there until the visit ended. The page is copied to a string so
    // that the other thread does not depend on the view.
    std::future<mcp_oauth::BrowserVisit> visit;
    auto open = [&](std::string_view page) -> Status {
      visit = std::async(std::launch::async, mcp_oauth::follow_authorization, std::string(page));
      return {};
    };
    auto signed_in = mcp_oauth::mcp_oauth_sign_in(*mcp.oauth, url, open, {});
    // The future is invalid if the sign-in ended without opening a page, and get() must not be
    // called then.
    if (visit.valid()) (void)visit.get();
    if (!signed_in) {
      error = "sign-in: " + signed_in.error().message;
      return;
    }
    auto stored = mcp_oauth::load_stored_auth(*mcp.oauth, mcp_oauth::mcp_oauth_record_key(mcp_oauth::kTokenPrefix, url));
    if (!stored) {
      error = "the sign-in was not stored";
      return;
    }
    // With no bearer the first connection relies on the sign-in in mcp.oauth; the second gets that
    // sign-in's own access token.
    for (auto [id, bearer] : {std::pair<std::string, std::optional<std::string>>{"stored", std::nullopt},
                              {"static", stored->accessToken}}) {
      auto answer = mcp::mcp_start_http_connection(mcp, id, url, bearer, std::nullopt);
      if (!answer) {
        error = id + ": " + answer.error().message;
        return;
      }
      started[id] = *answer;
    }
  }
  ~Fixture() {
    mcp::mcp_shutdown_all(mcp);
    if (child.pid > 0) platform::end_process_tree(child);
    platform::close_child_pipes(child);
  }
};

Fixture& fixture() {
  // Built on first use, before the timed loop, and shared by both benchmarks and their
  // repetitions.
  static Fixture f;
  return f;
}

void call(benchmark::State& state, const std::string& id) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto context = mcp_oauth::call_context(f.started[id], "", "bench");
  for (auto _ : state) {
    // The count is shared by both ids and outlives a run: after stored-3 comes static-4.
    context.operationId = fmt::format("{}-{}", id, ++f.calls);
    auto r = mcp::mcp_call_tool_checked(f.mcp, id, "whoami", Json::object(), context);
    if (!r) {
      state.SkipWithError(("the call failed: " + r.error().message).c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_ToolCallStoredSignIn(benchmark::State& state) { call(state, "stored"); }
void BM_ToolCallStaticBearer(benchmark::State& state) { call(state, "static"); }

// Wall-clock time is used because the time spent waiting for the server would not show in CPU
// time.
BENCHMARK(BM_ToolCallStoredSignIn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ToolCallStaticBearer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
