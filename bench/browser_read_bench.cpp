// One fixture page read two ways: the page reader's direct fetch and the browser worker driving
// headless Chromium. The worker pays for a browser start on every read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "agent_tools/agent_tools.h"
#include "base/base.h"
#include "browser/browser.h"
#include "bench_paths.h"

namespace {

using namespace velquin;

// The process id in the directory's name keeps simultaneous runs apart. The directory goes away
// with the fixture.
struct Fixture {
  fs::path dir;
  std::string url;
  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("velquin-browser-bench-{}", ::getpid());
    fs::create_directories(dir / "site");
    std::string body = "<title>Bench</title><body>";
    for (int i = 0; i < 200; ++i) body += fmt::format("<p>Paragraph {} of the bench page, with some words.</p>", i);
    body += "</body>";
    (void)atomic_write_file(dir / "site" / "index.html", body);
    url = browser::browser_local_url((dir / "site").string()).value_or("");
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call and shared by both benchmarks, then destroyed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

bool loopback_allowed(const agent_tools::IpAddress& ip) { return agent_tools::is_public_address(ip) || ip.text() == "127.0.0.1"; }

void BM_DirectPageReader(benchmark::State& state) {
  for (auto _ : state) {
    // A new cache for each iteration, so a page kept by an earlier one cannot stand in for the
    // fetch.
    agent_tools::PageCache cache;
    agent_tools::PageReader reader{cache};
    reader.policy.allow = loopback_allowed;
    auto page = agent_tools::fetch_and_extract_page(reader, fixture().url, 20000, 0, std::nullopt);
    if (!page) state.SkipWithError(page.error().message.c_str());
  }
}
BENCHMARK(BM_DirectPageReader)->Unit(benchmark::kMillisecond);

void BM_BrowserWorkerRead(benchmark::State& state) {
  browser::BrowserWorkerSettings settings;
  settings.node = "/usr/bin/node";
  settings.script = velquin::bench::source_dir() / "browser-worker" / "worker.mjs";
  // The worker has its own list of local hosts, so the fixture's host is named here as
  // loopback_allowed does for the reader.
  settings.allowed_local_hosts = {"127.0.0.1"};
  for (auto _ : state) {
    auto page = browser::browser_worker_read(settings, fixture().url, std::nullopt);
    if (!page) state.SkipWithError(page.error().message.c_str());
  }
}
// The count is fixed at three because a browser start makes each read slow.
BENCHMARK(BM_BrowserWorkerRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
