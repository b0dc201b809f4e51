// Native requests as the kernel sees them: the round trip of a cheap request from the kernel
// stand-in (testing/kernel-echo) through the wire and the native transport and back (requests/s,
// p50/p99), and a streamed model answer from the provider stand-in (testing/fake-openai) read
// through the transport beside the same answer read straight from the stand-in.
// Usage: bench_native_requests [round trips] [stream pieces]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>
#include <iostream>
#include <thread>

#include "agent_background/agent_background.h"
#include "platform/process/process.h"
#include "bench_paths.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSource = velquin::bench::source_dir();

// Takes the sorted value at index p * n, rounded down and held to the last element. For 5 values
// p50 is index 2, the middle one; an empty list gives 0, so a failed run still prints.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

fs::path find_node() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) return p;
  return "node";
}

void round_trips(const fs::path& scratch, int count) {
  fs::create_directories(scratch / "bin");
  fs::create_directories(scratch / "res/agent-kernel");
  fs::create_symlink(find_node(), scratch / "bin/velquin-agent-node");
  fs::create_symlink(kSource / "testing/kernel-echo/service.mjs", scratch / "res/agent-kernel/service.mjs");
  (void)atomic_write_file(scratch / "bin/velquin-desktop", "");
  agent_kernel::KernelHost host;
  host.executable_path = [p = scratch / "bin/velquin-desktop"]() -> Result<fs::path> { return p; };
  host.resource_dir = [p = scratch / "res"]() -> Result<fs::path> { return p; };
  host.app_data_dir = [p = scratch / "data"]() -> Result<fs::path> { return p; };
  // One Events request carries a whole timed run, so its reply comes only after all the round
  // trips are done. The wait has to cover the full count, not a single request.
  host.settings.reply_wait = std::chrono::seconds(120);
  host.native_transport = agent_background::native_transport_factory({});
  auto installation = agent_kernel::resolve_kernel_installation(host);
  if (!installation) {
    std::cerr << "kernel stand-in not found: " << installation.error().message << "\n";
    return;
  }
  auto kernel = agent_kernel::start_kernel_service(*installation, scratch / "data/agent-kernel-v1", host);
  if (!kernel) {
    std::cerr << "kernel stand-in did not start: " << kernel.error().message << "\n";
    return;
  }
  auto timed = [&](const Json& request, int n) -> std::vector<double> {
    Json how = {{"timed", {{"count", n}, {"method", request["method"]}, {"payload", request["payload"]}}}};
    auto got = agent_kernel::send_kernel_request(
        (*kernel)->connection(),
        {{"command", "Events"}, {"scope", {{"accountId", "a"}, {"workspaceId", "w"}}}, {"runId", "r"}, {"afterSequence", how}});
    if (!got) return {};
    return (*got)["latenciesMs"].get<std::vector<double>>();
  };
  auto report = [&](const char* label, const Json& request) {
    (void)timed(request, 200);  // warm-up
    auto start = Clock::now();
    auto ms = timed(request, count);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << fmt::format("{}: {} round trips, {:.0f} requests/s, p50 {:.3f} ms, p99 {:.3f} ms\n", label, ms.size(),
                             static_cast<double>(ms.size()) / seconds, percentile(ms, 0.5), percentile(ms, 0.99));
  };
  report("native ModelCancel (no work)", {{"method", "ModelCancel"}, {"payload", {{"id", "x"}}}});
  report("native unknown method (router only)", {{"method", "Nothing"}, {"payload", nullptr}});
}

// Reads one byte at a time so that whatever follows the newline stays in the pipe for the next
// call. End of file or an error also ends the line, so the result may be empty or cut short.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void streams(const fs::path& scratch, int pieces) {
  std::string d = scratch.string();
  // Makes a one-day CA, then a server certificate signed by it. The subjectAltName entry is needed
  // because the client connects by IP address and a certificate is matched against that. The steps
  // are joined with &&, so any failure makes the whole command fail; the cd affects only the
  // shell.
  std::string make =
      "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    std::cerr << "openssl could not make the test certificates\n";
    return;
  }
  ::setenv("VELQUIN_TEST_TLS_DIR", d.c_str(), 1);
  ::unsetenv("VELQUIN_EXTRA_CA_CERT");
  // The stand-in prints its ports; it lives while its standard input is open.
  platform::SpawnSpec spec;
  spec.program = "node";
  spec.args = {(kSource / "testing/fake-openai/server.mjs").string()};
  spec.in = platform::Stdio::Pipe;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Inherit;
  auto child = platform::spawn_process(spec);
  if (!child) return;
  (void)read_line(child->stdout_fd);
  std::string tls = read_line(child->stdout_fd);
  if (!tls.starts_with("TLS ")) {
    std::cerr << "provider stand-in did not start\n";
    platform::end_process_tree(*child);
    return;
  }
  std::string api = "https://127.0.0.1:" + tls.substr(4);
  std::string ca = read_file(scratch / "ca.pem").value_or("");
  // Both paths send this same body, so they ask for the same number of pieces.
  Json body = {{"model", "model-a"}, {"stream", true}, {"chunks", pieces}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};

  const int rounds = 5;
  std::vector<double> direct, through;
  HttpClient client(HttpClientOptions{}, ca);
  for (int i = 0; i < rounds; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.url = api + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}};
    req.body = body.dump();
    std::size_t bytes = 0;
    req.on_body = [&](const HttpBodyPiece& p) {
      bytes += p.data.size();
      return true;
    };
    auto start = Clock::now();
    (void)client.send(req);
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  // The transport gets the same CA and the same key as the direct client, and the "api" binding is
  // noted before the start because each ModelOpen below names that provider and base URL.
  agent_background::NativeEnvironment env;
  env.settings.extra_root_pem = ca;
  env.provider_key = [](std::string_view) -> Result<std::optional<std::string>> { return std::optional<std::string>("sk-test"); };
  env.bindings->note("api", api + "/v1", api + "/v1");
  auto transport = agent_background::start_kernel_native_transport(env, scratch);
  if (!transport) return;
  for (int i = 0; i < rounds; ++i) {
    // The id ties the reads to their open stream, so each round takes a new one, bench-0 to
    // bench-4.
    std::string id = "bench-" + std::to_string(i);
    auto start = Clock::now();
    auto head = (*transport)->handle_native_request(
        {{"method", "ModelOpen"},
         {"payload", {{"id", id}, {"binding", {{"provider", "api"}, {"baseUrl", api + "/v1"}}},
                      {"url", api + "/v1/chat/completions"}, {"body", body.dump()}}}});
    if (!head) {
      std::cerr << "ModelOpen failed: " << head.error().message << "\n";
      return;
    }
    // Each read is a separate request, repeated until an answer says done or a read fails. The
    // measured time therefore spans the open and all the reads.
    for (;;) {
      auto r = (*transport)->handle_native_request({{"method", "ModelRead"}, {"payload", {{"id", id}}}});
      if (!r || (*r)["done"] == true) break;
    }
    through.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::cout << fmt::format("stream of {} pieces read straight from the stand-in: p50 {:.2f} ms\n", pieces,
                           percentile(direct, 0.5));
  // The overhead is the difference of the two medians, printed with its sign: 12 ms through the
  // transport against 10 ms direct shows as +2.00 ms.
  std::cout << fmt::format("the same through ModelOpen/ModelRead: p50 {:.2f} ms (overhead {:+.2f} ms)\n",
                           percentile(through, 0.5), percentile(through, 0.5) - percentile(direct, 0.5));
  platform::end_process_tree(*child);
  platform::close_child_pipes(*child);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  int pieces = argc > 2 ? std::atoi(argv[2]) : 2000;
  // A writable array, because mkdtemp replaces the X's in place with the name it chose.
  char scratch_template[] = "/tmp/velquin-native-bench-XXXXXX";
  fs::path scratch = ::mkdtemp(scratch_template);
  // The kernel run gets a subfolder of its own, while the certificates go straight into scratch;
  // removing scratch at the end clears both.
  round_trips(scratch / "kernel", count);
  streams(scratch, pieces);
  fs::remove_all(scratch);
  return 0;
}
