// Direct versus through the relay, against one local provider stand-in over HTTPS: the time
// to the first byte of a streamed answer and the throughput of a 10,000-chunk stream. At the end
// it prints the first byte of a one-chunk answer both ways and what the relay adds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "base/base.h"
#include "platform/process/process.h"
#include "relay_proxy/relay_proxy.h"
#include "bench_paths.h"

namespace {

using namespace velquin;

struct Fixture {
  fs::path dir;
  platform::ChildProcess child;
  std::string api;
  std::string pem;
  std::unique_ptr<relay_proxy::RelayProxy> relay;
  std::string relay_url;
  // One client for every run, so that the direct path pays for its TLS handshake once, as the
  // relay's own client does.
  std::unique_ptr<HttpClient> client;

  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("velquin-relay-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::string d = dir.string();
    std::string make =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA "
        ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    pem = read_file(dir / "ca.pem").value_or("");
    ::setenv("VELQUIN_TEST_TLS_DIR", d.c_str(), 1);
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {(velquin::bench::source_dir() / "testing/fake-openai/server.mjs").string()};
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    auto c = platform::spawn_process(spec);
    if (!c) return;
    child = *c;
    for (int lines = 0; lines < 2;) {
      std::string line;
      char ch;
      pollfd p{child.stdout_fd, POLLIN, 0};
      while (::poll(&p, 1, 20000) > 0 && ::read(child.stdout_fd, &ch, 1) == 1 && ch != '\n') line += ch;
      ++lines;
      if (line.starts_with("TLS ")) api = "https://127.0.0.1:" + line.substr(4);
    }
    relay_proxy::RelaySettings s;
    s.log_dir = dir / "logs";
    s.extra_root_pem = pem;
    relay = std::make_unique<relay_proxy::RelayProxy>(s);
    relay_url = relay->relay_proxy_url(api + "/v1").value_or("");
    client = std::make_unique<HttpClient>(HttpClientOptions{}, pem);
    // The first exchange of each path carries the connection set-up and the stand-in's warm-up.
    for (const std::string& base : {api + "/v1", relay_url}) {
      HttpRequest req = request(base, 10000);
      req.on_body = [](const HttpBodyPiece&) { return true; };
      (void)client->send(req);
    }
  }
  static HttpRequest request(const std::string& base, std::int64_t chunks) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/chat/completions";
    req.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
    req.body = Json{{"model", "bench"}, {"stream", true}, {"chunks", chunks}, {"messages", Json::array()}}.dump();
    return req;
  }
  ~Fixture() {
    if (child.pid > 0) platform::end_process_tree(child);
    platform::close_child_pipes(child);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The first-byte times of every one-chunk run, by path, for the closing summary.
struct FirstBytes {
  double total[2] = {0, 0};
  std::int64_t count[2] = {0, 0};
};
FirstBytes& first_bytes() {
  static FirstBytes f;
  return f;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One request per iteration, as a caller sends it; the time to the first byte of the body and
// the bytes of the whole answer are counted, and an answer that does not end as the stand-in
// ends it fails the run. Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// so that the two paths take turns on a shared machine.
void stream(benchmark::State& state, bool through_relay) {
  Fixture& f = fixture();
  if (f.relay_url.empty()) {
    state.SkipWithError("the stand-in or the relay did not start");
    return;
  }
  const std::string base = through_relay ? f.relay_url : f.api + "/v1";
  double ttfb_total = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    HttpRequest req = Fixture::request(base, state.range(0));
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    std::string tail;
    req.on_body = [&](const HttpBodyPiece& piece) {
      if (first) {
        ttfb_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        first = false;
      }
      bytes += static_cast<std::int64_t>(piece.data.size());
      tail.append(piece.data);
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      return true;
    };
    auto r = f.client->send(req);
    if (!r || r->status != 200 || !tail.ends_with("data: [DONE]\n\n")) {
      state.SkipWithError("the stream failed");
      return;
    }
  }
  if (state.range(0) == 1) {
    first_bytes().total[through_relay] += ttfb_total;
    first_bytes().count[through_relay] += static_cast<std::int64_t>(state.iterations());
  }
  state.SetBytesProcessed(bytes);
  state.counters["ttfb_ms"] = benchmark::Counter(ttfb_total / static_cast<double>(state.iterations()));
  state.counters["answer_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

void BM_StreamDirect(benchmark::State& state) { stream(state, false); }
void BM_StreamThroughRelay(benchmark::State& state) { stream(state, true); }

BENCHMARK(BM_StreamDirect)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamThroughRelay)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const FirstBytes& f = first_bytes();
  if (f.count[0] > 0 && f.count[1] > 0) {
    double direct = f.total[0] / static_cast<double>(f.count[0]);
    double relay = f.total[1] / static_cast<double>(f.count[1]);
    fmt::print("first byte of a one-chunk answer: direct {:.3f} ms, through the relay {:.3f} ms, the relay adds {:+.3f} ms\n",
               direct, relay, relay - direct);
  }
  return 0;
}
