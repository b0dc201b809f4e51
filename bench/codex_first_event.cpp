// A Codex turn's first streamed event: from `codex_send_turn` through the browser host's bridge of
// the shipped program to the first answer delta on its event stream, against the same turn sent
// to the app-server directly over its standard streams; one turn of each in turns, spaced as a
// user's turns are at the least, after one warm-up turn each. Both run the real Codex CLI
// (testing/codex-peer) on the loopback model stand-in (testing/fake-codex/model-api.mjs); prints
// p50 and p95 of each and their ratio.
// Usage: bench_codex_first_event [turns=20]   (BENCH_GAP_MS, see Pacing)
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <deque>
#include <mutex>

#include "bench_paths.h"
#include "platform/process/process.h"
#include "shipped_core.h"

using namespace velquin;

namespace {

const fs::path kSource = velquin::bench::source_dir();
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Lines of a child's output, read with a time limit.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "codex bench: " << why << "\n";
  std::exit(1);
}

std::string method_of(const Json& m) { return m.is_object() && m.contains("method") && m["method"].is_string() ? m["method"].get<std::string>() : ""; }

// The first event of a turn: the delta that starts the answer, read to the turn's end.
template <class Next>
double first_event_ms(Clock::time_point t0, Next next) {
  double first = -1;
  for (;;) {
    Json m = next();
    if (m.is_null()) die("the turn did not finish");
    std::string method = method_of(m);
    if (first < 0 && method == "item/agentMessage/delta") first = ms_since(t0);
    if (method == "turn/completed") return first;
  }
}

// The app-server driven over its standard streams, as the bridge does, without the program.
class DirectCodex {
 public:
  DirectCodex(const fs::path& cli, const fs::path& project) {
    platform::SpawnSpec spec;
    spec.program = cli.string();
    spec.args = {"app-server"};
    spec.in = spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    if (!child) die("app-server did not start: " + child.error().message);
    child_ = *child;
    lines_ = std::make_unique<Lines>(child_.stdout_fd);
    request("initialize", {{"clientInfo", {{"name", "bench"}, {"version", "0"}}}, {"capabilities", {{"experimentalApi", true}}}});
    Json thread = request("thread/start", {{"sandbox", "read-only"}, {"approvalPolicy", "never"}, {"cwd", project.string()}});
    thread_id_ = thread["thread"]["id"];
  }
  ~DirectCodex() {
    platform::end_process_tree(child_);
    platform::close_child_pipes(child_);
  }
  double turn() {
    auto t0 = Clock::now();
    request("turn/start", {{"threadId", thread_id_}, {"input", {{{"type", "text"}, {"text", "привет"}}}}});
    return first_event_ms(t0, [&] {
      auto line = lines_->next();
      return line ? Json::parse(*line, nullptr, false) : Json();
    });
  }

 private:
  Json request(const std::string& method, Json params) {
    std::uint64_t id = ++next_id_;
    (void)write_fully(child_.stdin_fd, dump_json(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}) + "\n");
    for (;;) {
      auto line = lines_->next();
      if (!line) die("no reply to " + method);
      Json m = Json::parse(*line, nullptr, false);
      if (m.is_object() && m.contains("id") && !m.contains("method") && m["id"] == id) return m.value("result", Json());
    }
  }
  platform::ChildProcess child_;
  std::unique_ptr<Lines> lines_;
  std::uint64_t next_id_ = 0;
  std::string thread_id_;
};

// The browser host's event stream, read on a thread of its own; answers Codex's tool listings as
// the front end would, with no tools.
class EventStream {
 public:
  EventStream(int port, std::string token, std::function<void(const Json&)> on_tool_request)
      : on_tool_request_(std::move(on_tool_request)) {
    reader_ = std::thread([this, port, token] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(300, 0);
      std::string buffer;
      client.Get("/__bridge/events?token=" + token, {{"Origin", fmt::format("http://127.0.0.1:{}", port)}},
                 [&](const char* data, size_t size) {
                   buffer.append(data, size);
                   for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                     std::string frame = buffer.substr(0, end);
                     buffer.erase(0, end + 2);
                     if (frame.starts_with("data: ")) take(Json::parse(frame.substr(6), nullptr, false));
                   }
                   return !closing_.load();
                 });
    });
  }
  ~EventStream() {
    closing_ = true;
    reader_.detach();  // it ends with the host's stream
  }
  // The next Codex event (waiting at most a minute); null when none came.
  Json next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !queue_.empty(); })) return nullptr;
    Json e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 private:
  void take(const Json& frame) {
    if (!frame.is_object()) return;
    if (frame["event"] == "codex-mcp-request") return on_tool_request_(frame["payload"]);
    if (frame["event"] != "codex-event") return;
    std::lock_guard lk(mu_);
    queue_.push_back(frame["payload"]);
    cv_.notify_one();
  }
  std::function<void(const Json&)> on_tool_request_;
  std::thread reader_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
};

// The same turns through the shipped program's bridge, their events read from its stream.
class ProgramCodex {
 public:
  ProgramCodex(const fs::path& project, bench::Env env)
      : core_(std::move(env)), stream_(core_.port(), core_.token(), [this](const Json& request) {
          Json result = request["method"] == "tools/list" ? Json{{"tools", Json::array()}} : Json{{"content", Json::array()}};
          core_.call("codex_mcp_reply", {{"requestId", request["requestId"]}, {"result", result}});
        }) {
    auto [made, thread] =
        core_.call("codex_new_thread", {{"sandbox", "read-only"}, {"approvalPolicy", "never"}, {"cwd", project.string()}});
    if (!made) die("codex_new_thread failed: " + dump_json(thread));
    thread_ = thread;
  }
  double turn() {
    auto t0 = Clock::now();
    auto [sent, turn] = core_.call("codex_send_turn", {{"threadId", thread_}, {"text", "привет"}});
    if (!sent) die("codex_send_turn failed: " + dump_json(turn));
    return first_event_ms(t0, [&] { return stream_.next(); });
  }

 private:
  bench::ShippedCore core_;
  EventStream stream_;
  Json thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::atoi(argv[1]) : 20;
  fs::path peer = kSource / "testing/codex-peer/node_modules/.bin/codex";
  if (!fs::exists(peer)) {
    std::cout << "codex bench: the Codex CLI is not installed (scripts/deps.sh installs testing/codex-peer)\n";
    return 0;
  }
  char scratch_template[] = "/tmp/velquin-codex-bench-XXXXXX";
  fs::path scratch = ::mkdtemp(scratch_template);
  for (const char* d : {"home", "codex-home", "program-codex-home", "project"}) fs::create_directories(scratch / d);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("CODEX_HOME", (scratch / "codex-home").c_str(), 1);

  platform::SpawnSpec model_spec;
  model_spec.program = "node";
  model_spec.args = {(kSource / "testing/fake-codex/model-api.mjs").string()};
  model_spec.in = model_spec.out = platform::Stdio::Pipe;
  auto model = platform::spawn_process(model_spec);
  if (!model) die("the model stand-in did not start");
  auto port_line = Lines(model->stdout_fd).next();
  if (!port_line || !port_line->starts_with("PORT ")) die("the model stand-in gave no port");
  std::string wrapper = fmt::format(
      "#!/bin/sh\nexec '{}' -c model_provider='\"loopback\"' "
      "-c 'model_providers.loopback={{name=\"loopback\",base_url=\"http://127.0.0.1:{}/v1\",wire_api=\"responses\"}}' "
      "-c 'model=\"test-model\"' \"$@\"\n",
      peer.string(), port_line->substr(5));
  fs::path cli = scratch / "codex";
  if (!atomic_write_file(cli, wrapper, fs::perms::owner_all)) die("no wrapper");

  {
    DirectCodex direct(cli, scratch / "project");
    ProgramCodex program(scratch / "project", {{"CODEX_HOME", (scratch / "program-codex-home").string()},
                                               {"VELQUIN_CODEX_BINARY", cli.string()}});
    bench::Pacing pacing;
    bench::Side ours{"through the program (codex_send_turn)", {}}, floor{"direct over the standard streams", {}};
    bench::interleave(pacing, 1, turns, [&] { return program.turn(); }, [&] { return direct.turn(); }, ours, floor);
    bench::report(fmt::format("Codex turn, first event, {}", pacing.describe()), ours, floor, 0);
  }

  platform::end_process_tree(*model);
  platform::close_child_pipes(*model);
  fs::remove_all(scratch);
  return 0;
}
