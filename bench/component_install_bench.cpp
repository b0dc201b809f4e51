// The component installer against curl, for the same artifact from the same loopback stand-in:
// the installer fetches the manifest, streams the executable to disk hashing it and puts it in
// place; curl downloads the file and sha256sum reads it back. Each iteration times both, so the
// ratio (installer throughput over curl's) is taken under the same load.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "base/base.h"
#include "bench_paths.h"
#include "components/components.h"
#include "platform/process/process.h"

namespace {

using namespace velquin;
using Clock = std::chrono::steady_clock;

// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::int64_t kArtifactBytes = 64ll << 20;

// An empty base marks a failed start: the constructor returns early or clears it, and the
// benchmark checks it before any work.
struct Fixture {
  fs::path dir;
  platform::ChildProcess child;
  std::string base;

  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("velquin-component-bench-{}", ::getpid());
    // HOME and XDG_CONFIG_HOME point into this directory before the installer runs, so files
    // placed by those variables are removed with the fixture.
    fs::create_directories(dir / "config");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {(bench::source_dir() / "testing/fake-components/server.mjs").string()};
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    auto c = platform::spawn_process(spec);
    if (!c) return;
    child = *c;
    std::string line;
    // Reading one byte at a time stops exactly at the newline. The 20 seconds apply to each byte,
    // not to the whole line.
    char ch;
    pollfd p{child.stdout_fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(child.stdout_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    if (!line.starts_with("PORT ")) return;
    // "PORT 40123" gives "40123": the prefix with its space is five characters.
    base = "http://127.0.0.1:" + line.substr(5);
    // Declares the artifact "big" and the component that uses it. The names must match those in
    // the curl command and in install_component() below.
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/__control";
    req.body = Json{{"artifacts", {{"big", {{"size", kArtifactBytes}}}}},
                    {"components", {{{"kind", "draw-mcp"}, {"artifact", "big"}}}}}.dump();
    if (!HttpClient().send(req)) base.clear();
    ::setenv("VELQUIN_COMPONENTS_MANIFEST_URL", (base + "/desktop/download/components/stable.json").c_str(), 1);
  }
  ~Fixture() {
    // Skipped when the spawn failed and left no process to end.
    if (child.pid > 0) platform::end_process_tree(child);
    platform::close_child_pipes(child);
    // With an error code, a failed removal does not throw, which in a destructor would terminate
    // the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_InstallerVsCurl(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.base.empty()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  components::ComponentState installer;
  components::ProgressSink quiet = [](const Json&) {};
  // -f makes curl fail on an HTTP error status, and && passes that failure on, so the exit status
  // checked below covers the download as well as the hashing.
  std::string curl = fmt::format("curl -sf -o '{}' '{}/artifacts/big' && sha256sum '{}' > /dev/null", (f.dir / "curl.bin").string(),
                                 f.base, (f.dir / "curl.bin").string());
  double installer_total = 0, curl_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto installed = components::install_component(quiet, installer, "draw-mcp");
    double took = seconds_since(start);
    if (!installed) {
      // The range-for loop does not stop by itself after SkipWithError, hence the return.
      state.SkipWithError(installed.error().message.c_str());
      return;
    }
    start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    curl_total += seconds_since(start);
    // Added only once curl has succeeded too, so both totals cover the same iterations.
    installer_total += took;
    // Only the installer's time is reported, so the benchmark's time and bytes per second leave
    // curl out.
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(state.iterations() * kArtifactBytes);
  // Eight iterations make 512 MiB. If the installer took 4 s and curl 5 s in total, the counters
  // show 128 and 102.4 MiB/s and a ratio of 1.25; the bytes are equal, so the ratio needs only the
  // times.
  double mib = static_cast<double>(kArtifactBytes) / 1048576.0 * static_cast<double>(state.iterations());
  state.counters["installer_MiB_s"] = mib / installer_total;
  state.counters["curl_MiB_s"] = mib / curl_total;
  // above 1: the installer moves the artifact faster than curl and sha256sum together
  state.counters["throughput_ratio"] = curl_total / installer_total;
}

// UseManualTime makes the library take the time set in the loop; without it, curl's run would
// count as well.
BENCHMARK(BM_InstallerVsCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
