// The road a user's call takes, as every bridge bench measures it: the shipped program (the
// release executable, with its own allocator settings and heap trim) started in a home of its
// own, in the browser host or in the desktop window under Xvfb; the page's request; calls spaced
// as a model spaces its tool calls; the same warm-up on both sides; and p50 and p95 of each side
// with their ratio against the bench's floor.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "platform/process/process.h"

namespace velquin::bench {

using Env = std::vector<std::pair<std::string, std::string>>;

// A page's bridge calls over one kept-alive connection, byte for byte as Debian's Chromium sends
// a page's fetch (headers in its order). A broken connection ends the program.
class PageConnection {
 public:
  PageConnection(int port, std::string token);
  ~PageConnection();
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  // One POST of `body` to `path`; the answer's body.
  std::string post(std::string_view body, std::string_view path = "/__bridge/invoke");

 private:
  void receive();

  int port_;
  std::string token_;
  int fd_ = -1;
  std::string in_;
};

// One POST's time in milliseconds. With `must_answer_ok`, an answer that is not {"ok":true,…}
// ends the program with its text.
double timed_post(PageConnection& page, std::string_view body, std::string_view path = "/__bridge/invoke",
                  bool must_answer_ok = true);

// A loopback cpp-httplib server on its own thread that answers a POST with its body, keeping
// connections alive as long as their client does: the floor of the bridge benches. It lets any
// origin read the answer, so a page of the desktop window can post to it too.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pauses between calls. A model's next tool call follows its last result by the time it takes
// to write the call (some tens of tokens at 20 to 100 tokens a second), so by default each call
// waits 0.5 to 2 s, drawn evenly from a fixed seed; BENCH_GAP_MS="MIN-MAX" (or "0") changes it.
// Back to back, a call would take the fast paths that only a burst takes.
class Pacing {
 public:
  Pacing();
  // The next pause.
  std::chrono::milliseconds next();
  // Sleeps for the next pause.
  void pause();
  // "0.5-2 s apart", for the report.
  std::string describe() const;
  // The bounds in milliseconds, for a page that paces its own calls.
  int min_ms() const { return min_; }
  int max_ms() const { return max_; }

 private:
  int min_ = 500, max_ = 2000;
  std::mt19937 random_{20260};
};

// One side's call times in milliseconds.
struct Side {
  std::string label;
  std::vector<double> ms;
};

double percentile(std::vector<double> ms, double p);

// "ours: p50 … ms, p95 … ms; floor: …; ratio p50 … p95 … (goal at most G)".
void report(std::string_view what, const Side& ours, const Side& floor, double goal);

// Calls `ours` and `floor` in turns, `rounds` times each after `warmup` untimed calls of each,
// each call after a pause; the side that goes first swaps every round. `next_round`, when given,
// runs before each round's calls (warm-up rounds too), outside the times.
void interleave(Pacing& pacing, int warmup, int rounds, const std::function<double()>& ours,
                const std::function<double()>& floor, Side& a, Side& b,
                const std::function<void()>& next_round = nullptr);

// The shipped executable: VELQUIN_BINARY, else the release build's beside this bench.
fs::path shipped_binary();

// A scratch home with the XDG folders; removed with the object.
class ScratchHome {
 public:
  explicit ScratchHome(std::string_view prefix);
  ~ScratchHome();
  const fs::path& path() const { return path_; }
  // HOME and the XDG folders under it, the outside services pointed at a closed port, no bus.
  Env env() const;

 private:
  fs::path path_;
};

// The shipped program in the browser host: `--browser --port 0`, its address read from its output.
class ShippedCore {
 public:
  explicit ShippedCore(Env extra = {});
  ~ShippedCore();
  ShippedCore(const ShippedCore&) = delete;
  ShippedCore& operator=(const ShippedCore&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const fs::path& home() const { return home_.path(); }
  int pid() const { return child_.pid; }
  // A bridge call on a connection of its own: whether it answered ok, and its value or error.
  std::pair<bool, Json> call(const std::string& cmd, const Json& args) const;

 private:
  ScratchHome home_;
  platform::ChildProcess child_;
  int port_ = 0;
  std::string token_;
};

// The shipped program in the desktop window, on an Xvfb display of its own, its main page running
// `page_script` (the tests' hook, which the bench copy of the window module has; the executable
// is the release one). The script reports with console lines "VQBENCH <json>". WebKit's page
// clock counts whole milliseconds: a page's times are means of many calls at best.
class DesktopWindow {
 public:
  DesktopWindow(const std::string& page_script, Env extra = {});
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // The next "VQBENCH" report of the page, parsed; an error when the program ended or the page
  // said nothing within `limit`.
  Result<Json> next_report(std::chrono::seconds limit);
  const fs::path& home() const { return home_.path(); }

  // Whether the bench copy of the desktop program was built (make build-bench builds it); says so
  // when it was not.
  static bool available();
  // What every page's plan holds: its warm-up and rounds, the pauses' bounds and the echo's address.
  static Json plan(const Pacing& pacing, int warmup, int rounds, const EchoServer& echo);

 private:
  fs::path log_file() const;
  bool read_more(std::chrono::steady_clock::time_point until);

  ScratchHome home_;
  platform::ChildProcess xvfb_;
  platform::ChildProcess child_;
  std::string out_;
  std::size_t read_ = 0;
};

// The page script's part every desktop bench shares: `vqReport(value)`, `vqPause(minMs, maxMs)`
// (the same seeded pauses as Pacing), `vqInvoke(cmd, args)` and `vqTime(fn)`.
std::string page_helpers();

}  // namespace velquin::bench
