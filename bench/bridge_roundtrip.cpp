// A page's trivial bridge call to the shipped program, beside the same page posting the same body
// to a bare cpp-httplib keep-alive echo, in turns, spaced as a model spaces its calls. In the
// browser host the page's request is sent byte for byte as Chromium sends it over one kept-alive
// connection; in the desktop window (under Xvfb) the page itself calls the bridge and fetches from
// the echo. Prints p50 and p95 of each and their ratio (the goal is at most 1.5).
// Usage: bench_bridge_roundtrip [rounds=40] [browser|desktop|both]   (BENCH_GAP_MS, see Pacing)
#include <cstring>
#include <iostream>

#include "shipped_core.h"

using namespace velquin;

namespace {

constexpr int kWarmup = 20;
constexpr double kGoal = 1.5;

struct Case {
  const char* label;
  const char* cmd;
};
const Case kCases[] = {
    {"synchronous command", "mcp_running_servers"},
    {"asynchronous command", "deployment_bootstrap"},
};

void browser_host(int rounds) {
  bench::ShippedCore core;
  bench::EchoServer echo;
  bench::Pacing pacing;
  for (const auto& c : kCases) {
    std::string body = fmt::format(R"({{"cmd":"{}","args":{{}}}})", c.cmd);
    bench::PageConnection ours(core.port(), core.token());
    bench::PageConnection bare(echo.port(), core.token());
    bench::Side a{"bridge", {}}, b{"echo", {}};
    bench::interleave(
        pacing, kWarmup, rounds, [&] { return bench::timed_post(ours, body); }, [&] { return bench::timed_post(bare, body, "/__bridge/invoke", false); }, a, b);
    bench::report(fmt::format("browser host, {} ({}), {}", c.label, c.cmd, pacing.describe()), a, b, kGoal);
  }
}

void desktop_window(int rounds) {
  if (!bench::DesktopWindow::available()) return;
  bench::EchoServer echo;
  bench::Pacing pacing;
  Json cases = Json::array();
  for (const auto& c : kCases) cases.push_back(Json{{"label", c.label}, {"cmd", c.cmd}});
  Json plan = bench::DesktopWindow::plan(pacing, kWarmup, rounds, echo);
  plan["cases"] = cases;
  std::string script = "var plan = " + dump_json(plan) + ";\n" + R"JS(
vqMain(async function () {
  for (const c of plan.cases) {
    const body = JSON.stringify({ cmd: c.cmd, args: {} });
    const times = await vqInterleave(plan, () => vqInvoke(c.cmd, {}),
      () => fetch(plan.echo, { method: "POST", body }).then((r) => r.text()));
    vqReport({ label: c.label, cmd: c.cmd, ours: times.ours, floor: times.floor });
  }
});
)JS";
  bench::DesktopWindow window(script);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = window.next_report(std::chrono::seconds(600));
    if (!got) {
      std::cerr << "desktop window: " << got.error().message << "\n";
      std::exit(1);
    }
    bench::Side a{"bridge", (*got)["ours"].get<std::vector<double>>()};
    bench::Side b{"page fetch of the echo", (*got)["floor"].get<std::vector<double>>()};
    bench::report(fmt::format("desktop window, {} ({}), {}", (*got)["label"].get<std::string>(),
                              (*got)["cmd"].get<std::string>(), pacing.describe()),
                  a, b, kGoal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  std::string hosts = argc > 2 ? argv[2] : "both";
  if (hosts == "browser" || hosts == "both") browser_host(rounds);
  if (hosts == "desktop" || hosts == "both") desktop_window(rounds);
  return 0;
}
