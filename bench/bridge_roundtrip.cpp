// Browser-host bridge round trip: a page's trivial call (as Chromium sends it, over one kept-alive
// connection) to the real host and dispatcher, beside the same request to a bare cpp-httplib
// server that echoes the body, in interleaved blocks. Prints each p50, the ratio (the goal is at
// most 1.5) and the context switches of the process per call.
// Usage: bench_bridge_roundtrip [blocks=10] [calls per block=500]
#include <climits>

#include "bench_host.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

// The floor: a plain server of the same library, answering in the same content type.
class EchoServer {
 public:
  EchoServer() {
    server_.set_keep_alive_max_count(INT_MAX);
    server_.set_tcp_nodelay(true);
    server_.Post("/__bridge/invoke", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

struct Side {
  std::vector<double> ms;
  long switches = 0;
};

void time_block(bench::PageConnection& page, const std::string& body, int calls, Side& side) {
  long before = bench::context_switches();
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    std::string answer = page.post(body);
    side.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (answer.find("\"ok\":false") != std::string::npos) {
      std::cerr << "call failed: " << answer << "\n";
      std::exit(1);
    }
  }
  side.switches += bench::context_switches() - before;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = argc > 1 ? std::atoi(argv[1]) : 10;
  int calls = argc > 2 ? std::atoi(argv[2]) : 500;
  bench::BenchHost host;
  EchoServer echo;
  struct Case {
    const char* label;
    std::string body;
  };
  const Case cases[] = {
      {"synchronous command", R"({"cmd":"mcp_running_servers","args":{}})"},
      {"asynchronous command", R"({"cmd":"deployment_bootstrap","args":{}})"},
  };
  for (const auto& c : cases) {
    bench::PageConnection ours(host.port(), host.token());
    bench::PageConnection bare(echo.port(), host.token());
    for (int i = 0; i < 50; ++i) {
      (void)ours.post(c.body);
      (void)bare.post(c.body);
    }
    Side a, b;
    for (int block = 0; block < blocks; ++block) {
      time_block(ours, c.body, calls, a);
      time_block(bare, c.body, calls, b);
    }
    double n = static_cast<double>(a.ms.size());
    std::cout << fmt::format("{}: {} calls each, p50 bridge {:.3f} ms, raw echo {:.3f} ms; ratio {:.2f} (goal at most "
                             "1.50); context switches a call {:.1f} vs {:.1f}\n",
                             c.label, a.ms.size(), bench::p50(a.ms), bench::p50(b.ms),
                             bench::p50(a.ms) / bench::p50(b.ms), static_cast<double>(a.switches) / n,
                             static_cast<double>(b.switches) / n);
  }
  return 0;
}
