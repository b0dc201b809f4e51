// A Codex turn's first streamed event: from `codex_send_turn` through the browser host's bridge
// to the first answer delta on its event stream, against the same turn sent to the app-server
// directly over its standard streams. Both run the real Codex CLI (testing/codex-peer) on the
// loopback model stand-in (testing/fake-codex/model-api.mjs); prints p50/p90 and the ratio.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "bench_host.h"
#include "platform/process/process.h"
#include "bench_paths.h"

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

struct Percentiles {
  double p50, p90;
};
Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

std::string method_of(const Json& m) { return m.is_object() && m.contains("method") && m["method"].is_string() ? m["method"].get<std::string>() : ""; }

// The app-server driven over its standard streams, as the bridge does, without the program.
std::vector<double> direct_turns(const fs::path& cli, const fs::path& project, int turns) {
  platform::SpawnSpec spec;
  spec.program = cli.string();
  spec.args = {"app-server"};
  spec.in = spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) die("app-server did not start: " + child.error().message);
  Lines lines(child->stdout_fd);
  std::uint64_t next_id = 0;
  auto request = [&](const std::string& method, Json params) {
    std::uint64_t id = ++next_id;
    (void)write_fully(child->stdin_fd, dump_json(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}) + "\n");
    for (;;) {
      auto line = lines.next();
      if (!line) die("no reply to " + method);
      Json m = Json::parse(*line, nullptr, false);
      if (m.is_object() && m.contains("id") && !m.contains("method") && m["id"] == id) return m.value("result", Json());
    }
  };
  request("initialize", {{"clientInfo", {{"name", "bench"}, {"version", "0"}}}, {"capabilities", {{"experimentalApi", true}}}});
  Json thread = request("thread/start", {{"sandbox", "read-only"}, {"approvalPolicy", "never"}, {"cwd", project.string()}});
  std::string thread_id = thread["thread"]["id"];
  std::vector<double> firsts;
  for (int i = 0; i <= turns; ++i) {
    auto t0 = Clock::now();
    request("turn/start", {{"threadId", thread_id}, {"input", {{{"type", "text"}, {"text", "привет"}}}}});
    bool first = true;
    for (;;) {
      auto line = lines.next();
      if (!line) die("the direct turn did not finish");
      Json m = Json::parse(*line, nullptr, false);
      std::string method = method_of(m);
      if (first && method == "item/agentMessage/delta") {
        if (i > 0) firsts.push_back(ms_since(t0));  // the first turn warms up
        first = false;
      }
      if (method == "turn/completed") break;
    }
  }
  platform::end_process_tree(*child);
  platform::close_child_pipes(*child);
  return firsts;
}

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

std::vector<double> program_turns(const fs::path& project, int turns) {
  bench::BenchHost host([](platform::Shell& s, app_framework::RunEvent e) {
    if (e == app_framework::RunEvent::Exit) app::exit_cleanup(s);
  });
  EventStream stream(host.port(), host.token(), [&](const Json& request) {
    Json result = request["method"] == "tools/list" ? Json{{"tools", Json::array()}} : Json{{"content", Json::array()}};
    host.call("codex_mcp_reply", {{"requestId", request["requestId"]}, {"result", result}});
  });
  auto [made, thread] = host.call("codex_new_thread", {{"sandbox", "read-only"}, {"approvalPolicy", "never"}, {"cwd", project.string()}});
  if (!made) die("codex_new_thread failed: " + dump_json(thread));
  std::vector<double> firsts;
  for (int i = 0; i <= turns; ++i) {
    auto t0 = Clock::now();
    auto [sent, turn] = host.call("codex_send_turn", {{"threadId", thread}, {"text", "привет"}});
    if (!sent) die("codex_send_turn failed: " + dump_json(turn));
    bool first = true;
    for (;;) {
      Json e = stream.next();
      if (e.is_null()) die("the turn through the program did not finish");
      std::string method = method_of(e);
      if (first && method == "item/agentMessage/delta") {
        if (i > 0) firsts.push_back(ms_since(t0));
        first = false;
      }
      if (method == "turn/completed") break;
    }
  }
  return firsts;
}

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
  for (const char* d : {"home", "config", "data", "codex-home", "project"}) fs::create_directories(scratch / d);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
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
  ::setenv("VELQUIN_CODEX_BINARY", cli.c_str(), 1);

  auto direct = percentiles(direct_turns(cli, scratch / "project", turns));
  auto program = percentiles(program_turns(scratch / "project", turns));
  std::cout << fmt::format("direct over the standard streams: {} turns, first event p50 {:.1f} ms, p90 {:.1f} ms\n", turns,
                           direct.p50, direct.p90);
  std::cout << fmt::format("through the program (codex_send_turn): {} turns, first event p50 {:.1f} ms, p90 {:.1f} ms\n",
                           turns, program.p50, program.p90);
  std::cout << fmt::format("ratio program/direct at p50: {:.2f}\n", program.p50 / direct.p50);

  platform::end_process_tree(*model);
  platform::close_child_pipes(*model);
  fs::remove_all(scratch);
  return 0;
}
