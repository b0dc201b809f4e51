// Launch → the desktop window on the screen, as a user sees it: the clock starts right before the
// program is spawned on the X display in $DISPLAY; the probe then looks at the display every few
// milliseconds for the main window ("Velquin Desktop"), notes when it is mapped and when what it
// shows has become the drawn application (the window's pixels hold many colours: text and icons,
// not an empty or one-colour surface). The first start of each program fills its caches and is not
// counted: the figures are for a second start, as a user starts the program again. Several
// executables given are run in turn, round after round (the order flips every round).
//
// With -s SCRIPT, the first start runs SCRIPT in the page (the tests' hook, VELQUIN_TEST_SCRIPT: the
// executables must sit beside a window module built with it, as bench-desktop/'s do) and lasts until
// the page has written "VQBENCH seeded" to its error log: the script leaves the state a returning user's start finds,
// and the counted starts run without it.
//
//   window_probe [-n RUNS] [-s SCRIPT] EXECUTABLE...    (each run in a home of its own, kept between runs)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTitle[] = "Velquin Desktop";
// An empty window, one of one colour or a frame of a few shades has far fewer.
constexpr std::size_t kDrawnColours = 64;
constexpr auto kLimit = std::chrono::seconds(30);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The viewable top-level window of that title, or none.
Window main_window(Display* d) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, children[i], &name) && name && std::strcmp(name, kTitle) == 0 &&
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 100)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

// The number of distinct colours among a grid of the window's pixels on the screen: read from the
// screen, since the image of a window that reaches past its edge (a maximised one with its frame)
// cannot be read from the window itself.
std::size_t colours(Display* d, Window w) {
  XWindowAttributes a, screen;
  Window root = DefaultRootWindow(d), child;
  int x = 0, y = 0;
  if (!XGetWindowAttributes(d, w, &a) || !XGetWindowAttributes(d, root, &screen) ||
      !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child))
    return 0;
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + a.width, screen.width), y1 = std::min(y + a.height, screen.height);
  if (x1 <= x0 || y1 <= y0) return 0;
  XImage* image = XGetImage(d, root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!image) return 0;
  std::unordered_set<unsigned long> seen;
  for (int py = 0; py < y1 - y0; py += 2)
    for (int px = 0; px < x1 - x0; px += 2) seen.insert(XGetPixel(image, px, py));
  XDestroyImage(image);
  return seen.size();
}

int no_x_errors(Display*, XErrorEvent*) { return 0; }

struct Run {
  double mapped = -1, drawn = -1;
};

bool file_holds(const std::string& path, std::string_view text) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// `seed`: the script the first start runs, or empty.
std::optional<Run> run_once(Display* d, const std::string& exe, const std::string& home, const std::string& seed,
                            std::string& why) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_DATA_HOME=") ||
        kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") || kv.starts_with("VELQUIN_TEST_SCRIPT="))
      continue;
    env_text.emplace_back(kv);
  }
  for (const char* kv : {"HOME=", "XDG_CONFIG_HOME=/config", "XDG_DATA_HOME=/data", "XDG_CACHE_HOME=/cache",
                         "XDG_RUNTIME_DIR=/run"}) {
    std::string k(kv);
    env_text.push_back(k.back() == '=' ? k + home : k.substr(0, k.find('=') + 1) + home + k.substr(k.find('=') + 1));
  }
  if (!seed.empty()) env_text.push_back("VELQUIN_TEST_SCRIPT=" + seed);
  const std::string page_log = home + "/data/com.velquin.desktop/logs/webview-errors.log";
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (home + "/err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  auto t0 = Clock::now();
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    why = exe + ": " + std::strerror(rc);
    return std::nullopt;
  }
  Run run;
  bool seeded = seed.empty();
  while (Clock::now() - t0 < kLimit && (run.drawn < 0 || !seeded)) {
    Window w = main_window(d);
    if (w && run.mapped < 0) run.mapped = ms_since(t0);
    if (w && run.drawn < 0 && colours(d, w) >= kDrawnColours) run.drawn = ms_since(t0);
    if (!seeded) seeded = file_holds(page_log, "VQBENCH seeded");
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (run.drawn < 0 || !seeded) {
    why = exe + (run.drawn < 0 ? ": the window was not drawn" : ": the page did not say it was seeded") +
          " within 30 s (see " + home + "/err.log)";
    return std::nullopt;
  }
  return run;
}

void print_row(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))), 1, v.size()) - 1]; };
  std::printf("  %-34s p50 %7.1f ms, p95 %7.1f ms, min %7.1f ms\n", what, at(0.5), at(0.95), v.front());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::vector<std::string> exes;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "-s" && i + 1 < argc) seed = argv[++i];
    else exes.push_back(a);
  }
  if (exes.empty() || runs < 1) {
    std::fprintf(stderr, "usage: window_probe [-n RUNS] [-s SCRIPT] EXECUTABLE...   (on the display in $DISPLAY)\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "window_probe: no X display (DISPLAY=%s)\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 2;
  }
  XSetErrorHandler(no_x_errors);
  std::vector<std::string> homes;
  for (std::size_t i = 0; i < exes.size(); ++i) {
    char made[] = "/tmp/window_probe_XXXXXX";
    if (!::mkdtemp(made)) return 1;
    homes.emplace_back(made);
    for (const char* sub : {"/config", "/data", "/cache", "/run"}) ::mkdir((homes.back() + sub).c_str(), 0700);
  }
  std::vector<std::vector<double>> mapped(exes.size()), drawn(exes.size());
  for (int r = -1; r < runs; ++r) {
    for (std::size_t k = 0; k < exes.size(); ++k) {
      std::size_t i = r % 2 ? exes.size() - 1 - k : k;
      std::string why;
      auto run = run_once(d, exes[i], homes[i], r < 0 ? seed : std::string(), why);
      if (!run) {
        std::fprintf(stderr, "window_probe: %s\n", why.c_str());
        return 1;
      }
      if (r < 0) continue;  // the first start
      mapped[i].push_back(run->mapped);
      drawn[i].push_back(run->drawn);
    }
  }
  for (std::size_t i = 0; i < exes.size(); ++i) {
    std::printf("%s (%d second starts)\n", exes[i].c_str(), runs);
    print_row("launch -> the window mapped", mapped[i]);
    print_row("launch -> the application drawn", drawn[i]);
    std::printf("  goal: drawn at most 1000 ms after launch\n");
  }
  for (auto& h : homes) std::system(("rm -rf '" + h + "'").c_str());
  XCloseDisplay(d);
  return 0;
}
