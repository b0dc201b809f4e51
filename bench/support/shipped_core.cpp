/*
 * Runs the built program in a scratch home for benchmarks, and supplies the floor it is compared
 * with and the figures. ShippedCore starts the browser host and takes the port and token from its
 * first line; PageConnection and call() need both to reach it. DesktopWindow starts Xvfb, then the
 * desktop program on that display, and reads the page script's results from the log file as
 * VQBENCH lines. EchoServer gives back the request body as the floor, interleave fills one Side
 * for each, and report compares them. A failed set-up ends the whole process through die, while
 * next_report returns its failures.
 */
#include "shipped_core.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

namespace velquin::bench {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "bench: " << why << "\n";
  std::exit(1);
}

// Reads what `fd` has until `line` holds a "\n" or `limit` passes; false at the end of the stream.
bool read_until_line(int fd, std::string& buf, Clock::time_point limit) {
  while (buf.find('\n') == std::string::npos) {
    // Worked out anew on each pass, so the limit covers the whole wait and not each read. The
    // check for left <= 0 comes before poll because a negative timeout would make poll wait
    // without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    // A read may bring more than one line; the rest stays in buf for the next take_line.
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// buf must hold a newline. Without one, nl + 1 wraps to 0, so the whole text would be returned and
// nothing removed.
std::string take_line(std::string& buf) {
  auto nl = buf.find('\n');
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  return line;
}

// The program with its error output (and with `all`, its output too) in `err_file`, so that
// nothing waits on a pipe nobody reads.
platform::SpawnSpec with_error_file(const fs::path& program, std::vector<std::string> args, const fs::path& err_file,
                                    Env env, bool all = false) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  // "sh" becomes $0 and the program $1, so "$@" passes the program and its arguments on without
  // splitting them. exec replaces the shell, so the child's pid is the program's own and signals
  // reach it directly.
  spec.args = {"-c", all ? "exec \"$@\" >\"$VQ_BENCH_ERR\" 2>&1" : "exec \"$@\" 2>\"$VQ_BENCH_ERR\"", "sh",
               program.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // The file's path travels in the environment, so it needs no quoting inside the shell command.
  env.emplace_back("VQ_BENCH_ERR", err_file.string());
  spec.env_overrides = std::move(env);
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  return spec;
}

// The last 3000 bytes, for error messages; a file that cannot be read gives an empty text.
std::string tail_of(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return "";
  return text->size() > 3000 ? text->substr(text->size() - 3000) : *text;
}

// A pid of 0 or less means never started or already ended. Setting it to -1 afterwards makes a
// second call do nothing.
void end_child(platform::ChildProcess& child) {
  if (child.pid <= 0) return;
  // The program's own exit clean-up gets a moment before the tree is ended.
  platform::end_process_tree(child, std::chrono::seconds(5));
  platform::close_child_pipes(child);
  child.pid = -1;
}

}  // namespace

// --- PageConnection ----------------------------------------------------------------------------

PageConnection::PageConnection(int port, std::string token) : port_(port), token_(std::move(token)) {
  // One connection serves all calls of this object, so the TCP handshake stays out of the timed
  // calls.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(fmt::format("cannot connect to port {}", port));
}

PageConnection::~PageConnection() { ::close(fd_); }

// Sends one request and blocks until its whole answer is in. The status code is not looked at;
// timed_post judges by the body.
std::string PageConnection::post(std::string_view body, std::string_view path) {
  // The arguments are numbered because the port and the token appear more than once: {0} port, {1}
  // body size, {2} token, {3} body, {4} path.
  std::string request = fmt::format(
      "POST {4} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: keep-alive\r\nContent-Length: {1}\r\n"
      "X-Velquin-Token: {2}\r\nsec-ch-ua-platform: \"Linux\"\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
      "AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36\r\nsec-ch-ua: "
      "\"Not:A-Brand\";v=\"8\", \"Chromium\";v=\"156\"\r\nContent-Type: application/json\r\nsec-ch-ua-mobile: ?0\r\n"
      "Accept-Language: ru-RU\r\nAccept: */*\r\nOrigin: http://127.0.0.1:{0}\r\nSec-Fetch-Site: same-origin\r\n"
      "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nReferer: http://127.0.0.1:{0}/?token={2}\r\n"
      "Accept-Encoding: gzip, deflate, br, zstd\r\n\r\n{3}",
      port_, body.size(), token_, body, path);
  for (std::size_t at = 0; at < request.size();) {
    ssize_t n = ::send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) die("bridge connection broken: send");
    at += static_cast<std::size_t>(n);
  }
  std::size_t head_end;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) receive();
  // Header names may come in any case, so the search runs on a lowered copy of the head; the body
  // keeps its bytes.
  std::string head = to_lower_ascii(std::string_view(in_).substr(0, head_end));
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) die("bridge connection broken: an answer without a length");
  // The searched text has 17 characters with its line break and colon, and strtoul skips the space
  // before the number.
  std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  // The 4 is the blank line's "\r\n\r\n": a head of 120 bytes and a length of 30 give 154, with
  // the body in bytes 124 to 153.
  std::size_t end = head_end + 4 + length;
  while (in_.size() < end) receive();
  std::string answer = in_.substr(head_end + 4, length);
  // Only this answer is removed; bytes already read beyond it stay for the next call.
  in_.erase(0, end);
  return answer;
}

void PageConnection::receive() {
  char buf[65536];
  // Blocks until something arrives. A closed connection ends the process, so the loops in post
  // cannot spin on an empty read.
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) die(fmt::format("bridge connection broken: port {} closed after \"{}\"", port_, in_.substr(0, 300)));
  in_.append(buf, static_cast<std::size_t>(n));
}

// The time covers sending, the server's work and reading the full answer. The check for "ok":true
// comes after the clock has stopped, so searching a large answer does not count.
double timed_post(PageConnection& page, std::string_view body, std::string_view path, bool must_answer_ok) {
  auto t = Clock::now();
  std::string answer = page.post(body, path);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  if (must_answer_ok && answer.find("\"ok\":true") == std::string::npos) die("the call failed: " + answer.substr(0, 500));
  return ms;
}

// --- EchoServer --------------------------------------------------------------------------------

struct EchoServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  // The server closes a connection after a set number of requests or an idle time. Both limits are
  // raised so that one PageConnection can last through many calls with pauses between them.
  server.set_keep_alive_max_count(INT_MAX);
  server.set_keep_alive_timeout(60);
  server.set_tcp_nodelay(true);
  // 512u << 20 is 536,870,912 bytes, or 512 MiB.
  server.set_payload_max_length(512u << 20);
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // The desktop window's page comes from another origin, and without this header the browser
    // engine would not let it read the answer.
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(req.body, "application/json; charset=utf-8");
  };
  server.Post("/__bridge/invoke", echo);
  server.Post("/echo", echo);
  // Binding before the thread starts fixes the port. The constructor then waits until the server
  // runs, so a caller can connect as soon as it returns.
  impl_->port = server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EchoServer::~EchoServer() {
  // stop() makes listen_after_bind return, which lets join finish. The join is required:
  // destroying a thread that is still joinable terminates the process.
  impl_->server.stop();
  impl_->thread.join();
}

int EchoServer::port() const { return impl_->port; }

// --- Pacing and figures ------------------------------------------------------------------------

Pacing::Pacing() {
  const char* given = std::getenv("BENCH_GAP_MS");
  // Unset or empty keeps the defaults that the members start with.
  if (!given || !*given) return;
  int lo = 0, hi = 0;
  // The range is tried first, because "%d" alone would also accept "200-800" and take just the
  // 200.
  if (std::sscanf(given, "%d-%d", &lo, &hi) == 2 && lo >= 0 && hi >= lo) {
    min_ = lo;
    max_ = hi;
  } else if (std::sscanf(given, "%d", &lo) == 1 && lo >= 0) {
    min_ = max_ = lo;
  } else {
    die("BENCH_GAP_MS takes \"MIN-MAX\" or one number of milliseconds");
  }
}

// Both ends are included; equal ends give the same gap each time.
std::chrono::milliseconds Pacing::next() {
  std::uniform_int_distribution<int> gap(min_, max_);
  return std::chrono::milliseconds(gap(random_));
}

void Pacing::pause() {
  auto gap = next();
  if (gap.count() > 0) std::this_thread::sleep_for(gap);
}

std::string Pacing::describe() const {
  if (max_ == 0) return "back to back";
  if (min_ == max_) return fmt::format("{} ms apart", min_);
  // 500 and 2500 print as "0.5-2.5 s apart".
  return fmt::format("{:g}-{:g} s apart", min_ / 1000.0, max_ / 1000.0);
}

// Nearest rank, so the result is a measured value and not a blend of two. Takes a copy because it
// sorts; an empty list gives 0.
double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  // With 10 values, p 0.5 gives rank 5 (index 4) and p 0.95 gives 9.5, raised to rank 10 (index
  // 9). The clamp keeps a p of 0 on the first value.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size())));
  return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
}

// The call count is printed from ours alone, so both sides should hold equally many values, as
// interleave leaves them. The ratios are ours divided by the floor: 3 ms against 2 ms prints 1.50.
// The goal is only printed, not enforced, and 0 or less means there is none.
void report(std::string_view what, const Side& ours, const Side& floor, double goal) {
  auto mean = [](const std::vector<double>& ms) {
    double sum = 0;
    for (double m : ms) sum += m;
    return ms.empty() ? 0 : sum / static_cast<double>(ms.size());
  };
  double a50 = percentile(ours.ms, 0.5), a95 = percentile(ours.ms, 0.95), am = mean(ours.ms);
  double b50 = percentile(floor.ms, 0.5), b95 = percentile(floor.ms, 0.95), bm = mean(floor.ms);
  std::string against = goal > 0 ? fmt::format("goal at most {:.2f}", goal) : std::string("no goal here");
  std::cout << fmt::format(
                   "{}, {} calls each:\n  {} p50 {:.3f} ms, p95 {:.3f} ms, mean {:.3f} ms; floor ({}) p50 {:.3f} ms, "
                   "p95 {:.3f} ms, mean {:.3f} ms\n  ratio against the floor p50 {:.2f}, p95 {:.2f}, mean {:.2f} ({})",
                   what, ours.ms.size(), ours.label, a50, a95, am, floor.label, b50, b95, bm, a50 / b50, a95 / b95,
                   am / bm, against)
            << std::endl;
}

// ours and floor each make one call and return its milliseconds, so the pauses never enter the
// figures. Warm-up results are dropped and run without pauses; afterwards each side has gained one
// value per round.
void interleave(Pacing& pacing, int warmup, int rounds, const std::function<double()>& ours,
                const std::function<double()>& floor, Side& a, Side& b, const std::function<void()>& next_round) {
  for (int i = 0; i < warmup; ++i) {
    if (next_round) next_round();
    (void)ours();
    (void)floor();
  }
  for (int round = 0; round < rounds; ++round) {
    if (next_round) next_round();
    // Swapping the order each round keeps one side from always running in the state the other has
    // just left behind.
    bool ours_first = round % 2 == 0;
    pacing.pause();
    (ours_first ? a.ms : b.ms).push_back(ours_first ? ours() : floor());
    pacing.pause();
    (ours_first ? b.ms : a.ms).push_back(ours_first ? floor() : ours());
  }
}

// --- The shipped program -----------------------------------------------------------------------

fs::path shipped_binary() {
  // A path given in VELQUIN_BINARY is taken without checking that it exists.
  if (const char* given = std::getenv("VELQUIN_BINARY"); given && *given) return given;
  std::error_code ec;
  // The link names the running bench itself, so the lookup does not depend on the current folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot tell where this bench is");
  fs::path beside = exe.parent_path() / "velquin-desktop";
  if (!fs::exists(beside)) die(fmt::format("no {} (make build-bench builds it), or set VELQUIN_BINARY", beside.string()));
  return beside;
}

ScratchHome::ScratchHome(std::string_view prefix) {
  // mkdtemp writes over the six X characters in place, so path_ may be set only after it has
  // succeeded.
  std::string made = (fs::temp_directory_path() / fmt::format("{}XXXXXX", prefix)).string();
  if (!::mkdtemp(made.data())) die("no scratch folder");
  path_ = made;
  // These are the folders env() names. The runtime folder must be open to its owner alone, hence
  // the 0700 below.
  for (const char* d : {"config", "data", "cache", "state", "runtime"}) fs::create_directories(path_ / d);
  ::chmod((path_ / "runtime").c_str(), 0700);
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // Any value of BENCH_KEEP_HOME, even an empty one, keeps the folder for a look at its logs. The
  // error code overload reports a failed removal without throwing out of the destructor.
  if (!std::getenv("BENCH_KEEP_HOME")) fs::remove_all(path_, ec);
}

// Points the home and XDG folders at the scratch folder, so the user's own profile is not the one
// used. The service addresses lead to port 9 on the loopback address, so these calls do not depend
// on the network.
Env ScratchHome::env() const {
  return {{"HOME", path_.string()},
          {"XDG_CONFIG_HOME", (path_ / "config").string()},
          {"XDG_DATA_HOME", (path_ / "data").string()},
          {"XDG_CACHE_HOME", (path_ / "cache").string()},
          {"XDG_STATE_HOME", (path_ / "state").string()},
          {"XDG_RUNTIME_DIR", (path_ / "runtime").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velquin-bench-bus"},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velquin-bench-bus"},
          {"VELQUIN_UPDATER_ENDPOINT", "http://127.0.0.1:9/desktop/updates/latest.json"},
          {"VELQUIN_NOTES_URL", "http://127.0.0.1:9/api/notes"},
          {"VELQUIN_DRAW_API_URL", "http://127.0.0.1:9/api/draw"},
          {"VELQUIN_DESIGN_FILES_URL", "http://127.0.0.1:9/api/design/files"},
          {"LANG", "C.UTF-8"}};
}

ShippedCore::ShippedCore(Env extra) : home_("velquin-bench-") {
  Env env = home_.env();
  // A name given in `extra` takes the place of the home's own (the first of a name is the one read).
  for (auto& [name, value] : extra) {
    auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (same != env.end()) same->second = std::move(value);
    else env.emplace_back(std::move(name), std::move(value));
  }
  // Empty display names, added last: since the first of a name is read, a DISPLAY given in extra
  // still wins.
  env.emplace_back("DISPLAY", "");
  env.emplace_back("WAYLAND_DISPLAY", "");
  // Lies inside the scratch home, so it is removed with it.
  auto err = home_.path() / "core.err";
  auto child = platform::spawn_process(with_error_file(shipped_binary(), {"--browser", "--port", "0"}, err, env));
  if (!child) die("the program did not start: " + child.error().message);
  child_ = *child;
  std::string out;
  if (!read_until_line(child_.stdout_fd, out, Clock::now() + std::chrono::seconds(60)))
    die("the program printed no address:\n" + tail_of(err));
  std::string url = take_line(out);
  // The last colon has to be the one before the port, so the token must hold none. With no colon
  // at all, npos + 1 wraps to 0 and atoi reads from the start of the line, which gives 0 for plain
  // text and is rejected below.
  auto colon = url.rfind(':');
  port_ = std::atoi(url.c_str() + colon + 1);
  auto token = url.find("token=");
  if (port_ <= 0 || token == std::string::npos) die("not an address: " + url);
  token_ = url.substr(token + 6);
}

// The destructor's body runs before home_ is destroyed, so the program is ended before its folder
// is removed.
ShippedCore::~ShippedCore() { end_child(child_); }

// Opens its own client for each call and returns success with the value, or false with the
// program's error. A failed exchange gives a message in its place, and an answer that is no JSON
// object gives the raw body.
std::pair<bool, Json> ShippedCore::call(const std::string& cmd, const Json& args) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(300, 0);
  httplib::Headers headers{{"X-Velquin-Token", token_}, {"Origin", fmt::format("http://127.0.0.1:{}", port_)}};
  auto res = client.Post("/__bridge/invoke", headers, dump_json(Json{{"cmd", cmd}, {"args", args}}), "application/json");
  if (!res) return {false, "no answer: " + httplib::to_string(res.error())};
  auto answer = parse_json(res->body);
  if (!answer || !answer->is_object()) return {false, res->body};
  bool ok = answer->value("ok", false);
  return {ok, ok ? (*answer)["value"] : (*answer)["error"]};
}

namespace {

fs::path bench_desktop_binary() {
  if (const char* given = std::getenv("VELQUIN_DESKTOP_BENCH_BINARY"); given && *given) return given;
  return shipped_binary().parent_path() / "bench-desktop" / "velquin-desktop";
}

}  // namespace

// Lets a bench leave out its window part instead of ending when the copy has not been built.
bool DesktopWindow::available() {
  if (fs::exists(bench_desktop_binary())) return true;
  std::cout << "desktop window: no bench copy of the program (make build-bench builds it)" << std::endl;
  return false;
}

// The keys warmup, rounds, gapMin and gapMax are the ones vqInterleave reads in the page, so a
// rename has to happen in both places.
Json DesktopWindow::plan(const Pacing& pacing, int warmup, int rounds, const EchoServer& echo) {
  return Json{{"warmup", warmup},           {"rounds", rounds},
              {"gapMin", pacing.min_ms()},  {"gapMax", pacing.max_ms()},
              {"echo", fmt::format("http://127.0.0.1:{}/echo", echo.port())}};
}

DesktopWindow::DesktopWindow(const std::string& page_script, Env extra) : home_("velquin-bench-desktop-") {
  platform::SpawnSpec x;
  x.program = "Xvfb";
  // -displayfd 1 lets Xvfb choose a free display and print its number on stdout, so runs side by
  // side do not clash.
  x.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  x.in = platform::Stdio::Null;
  x.out = platform::Stdio::Pipe;
  x.err = platform::Stdio::Null;
  auto xvfb = platform::spawn_process(x);
  if (!xvfb) die("Xvfb did not start: " + xvfb.error().message);
  xvfb_ = *xvfb;
  std::string display;
  if (!read_until_line(xvfb_.stdout_fd, display, Clock::now() + std::chrono::seconds(30))) die("Xvfb named no display");
  // The line "99" becomes ":99", the form DISPLAY takes.
  display = ":" + trim(take_line(display));

  auto script = home_.path() / "bench.js";
  // The helpers come first in the file, so they are defined when the page's own script runs.
  if (auto st = atomic_write_file(script, page_helpers() + page_script); !st) die(st.error().message);
  Env env = home_.env();
  env.insert(env.end(), extra.begin(), extra.end());
  env.emplace_back("DISPLAY", display);
  env.emplace_back("WAYLAND_DISPLAY", "");
  env.emplace_back("VELQUIN_TEST_SCRIPT", script.string());
  // The kernel service's files stay in the release build, beside the program the copy was made of.
  env.emplace_back("VELQUIN_RESOURCE_DIR", shipped_binary().parent_path().string());
  // The views' console lines come on the error output, with the program's own.
  auto child = platform::spawn_process(with_error_file(bench_desktop_binary(), {}, log_file(), env, true));
  if (!child) die("the desktop program did not start: " + child.error().message);
  child_ = *child;
}

fs::path DesktopWindow::log_file() const { return home_.path() / "desktop.err"; }

DesktopWindow::~DesktopWindow() {
  // The program goes before the X server, so it still has its display during its own clean-up.
  end_child(child_);
  end_child(xvfb_);
}

Result<Json> DesktopWindow::next_report(std::chrono::seconds limit) {
  // One deadline for the whole call, however many other lines arrive before a report.
  auto until = Clock::now() + limit;
  for (;;) {
    while (out_.find('\n') != std::string::npos) {
      std::string line = take_line(out_);
      // Ordinary log lines have no marker and are skipped. The marker may stand anywhere in the
      // line, so text that the program puts before a console message does no harm; the JSON starts
      // eight characters after it.
      auto at = line.find("VQBENCH ");
      if (at == std::string::npos) continue;
      auto value = parse_json(std::string_view(line).substr(at + 8));
      if (!value) return fail("the page's report is not JSON: " + line.substr(0, 300));
      // vqMain reports a script's exception as an object with an error key, which becomes a
      // failure here instead of a result.
      if (value->is_object() && value->contains("error"))
        return fail("the page failed: " + dump_json((*value)["error"]));
      return *value;
    }
    // An unfinished line stays in out_ until the rest of it has been read.
    if (!read_more(until)) return fail("the page reported nothing more:\n" + tail_of(log_file()));
  }
}

// The log file as it grows; false once `until` has passed or the program has ended.
bool DesktopWindow::read_more(Clock::time_point until) {
  for (;;) {
    auto text = read_file(log_file());
    // read_ counts the bytes already taken: with 100 read and 140 in the file, the last 40 are
    // appended.
    if (text && text->size() > read_) {
      out_ += text->substr(read_);
      read_ = text->size();
      return true;
    }
    if (Clock::now() >= until || platform::child_has_ended(child_)) return false;
    // The polling step does not affect the figures, because the page takes its own times.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Script text placed before each page script. vqInterleave follows the same order as interleave
// above, so figures from the window and from the bridge compare. vqRandom starts from a fixed
// seed, so the pauses repeat from run to run.
std::string page_helpers() {
  // vqMain does nothing in a page without __velquinHost and runs its body at most once per window,
  // even if the script is loaded again.
  return R"JS(
var vqRandom = (function () {
  var s = 20260;
  return function () {
    s = (s + 0x6d2b79f5) | 0;
    var t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
})();
function vqReport(value) { console.log("VQBENCH " + JSON.stringify(value)); }
function vqPause(minMs, maxMs) {
  var ms = minMs + Math.floor(vqRandom() * (maxMs - minMs + 1));
  return new Promise(function (r) { setTimeout(r, ms); });
}
function vqInvoke(cmd, args) { return window.__velquinHost.invoke(cmd, args); }
async function vqTime(fn) {
  var t = performance.now();
  await fn();
  return performance.now() - t;
}
// Both sides in turns after the same warm-up, each call after a pause; the first swaps every round.
async function vqInterleave(plan, ours, floor, nextRound) {
  for (var i = 0; i < plan.warmup; i++) {
    if (nextRound) nextRound();
    await ours();
    await floor();
  }
  var a = [], b = [];
  for (var round = 0; round < plan.rounds; round++) {
    if (nextRound) nextRound();
    var first = round % 2 === 0 ? [ours, a, floor, b] : [floor, b, ours, a];
    await vqPause(plan.gapMin, plan.gapMax);
    first[1].push(await vqTime(first[0]));
    await vqPause(plan.gapMin, plan.gapMax);
    first[3].push(await vqTime(first[2]));
  }
  return { ours: a, floor: b };
}
function vqMain(body) {
  if (window.__vqBenchStarted || !window.__velquinHost) return;
  window.__vqBenchStarted = true;
  body().catch(function (e) { vqReport({ error: String(e && e.stack || e) }); });
}
)JS";
}

}  // namespace velquin::bench
