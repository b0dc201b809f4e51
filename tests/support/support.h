// Helpers shared by the tests: temporary folders, environment overrides and a fake shell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "app_framework/app_framework.h"
#include "platform/platform.h"
#include "platform/process/process.h"
#include "support/test_paths.h"

namespace velquin::testing {

// A loopback HTTP server written as a Node one-liner: `script` prints its port as its first
// line and exits when its stdin closes.
class NodeScriptServer {
 public:
  explicit NodeScriptServer(std::string script);
  ~NodeScriptServer();
  NodeScriptServer(const NodeScriptServer&) = delete;
  NodeScriptServer& operator=(const NodeScriptServer&) = delete;
  const std::string& port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }

 private:
  platform::ChildProcess child_;
  std::string port_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

 private:
  fs::path path_;
};

// A loopback port nothing listens on, which no other test process is handed while this lives:
// each is held by a lock file, and taken below the ephemeral range so no client socket gets it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int number() const { return number_; }

 private:
  int number_ = 0;
  int lock_fd_ = -1;
};

// Sets (or unsets, with nullopt) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A steady clock that moves only when the test advances it; hand `clock()` to the unit under test.
class ManualClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [now = now_] { return now->load(); };
  }
  void advance(std::chrono::steady_clock::duration by) { now_->store(now_->load() + by); }

 private:
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{});
};

// A shell without windows: states, a runtime, the events sent, main-thread work run at once.
class FakeShell : public platform::Shell {
 public:
  FakeShell();
  const app_framework::AppContext& context() const override { return ctx_; }
  app_framework::StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void post_main(std::function<void()> fn) override;
  void request_exit(int) override { exit_requested = true; }
  bool has_window(std::string_view label) override { return label == "main"; }
  Result<bool> window_is_visible(std::string_view) override { return visible.load(); }
  Status window_show(std::string_view) override {
    visible = true;
    return {};
  }
  Status window_hide(std::string_view) override {
    visible = false;
    return {};
  }
  Status window_focus(std::string_view) override {
    ++focus_count_;
    return {};
  }
  Result<bool> window_is_fullscreen(std::string_view) override { return fullscreen.load(); }
  Status window_set_fullscreen(std::string_view, bool on) override {
    fullscreen = on;
    return {};
  }

  // Records the URL instead of starting a browser; a test plays the browser from here.
  Status open_url(std::string_view url) override;
  std::vector<std::string> opened_urls() const;
  // Called (on the opening thread) with each URL opened; unset: only recorded.
  std::function<void(const std::string&)> on_open_url;
  // When set, open_url fails with this text.
  std::optional<std::string> open_url_failure;

  // Every event sent, to every window or to one.
  std::vector<std::pair<std::string, Json>> events() const;
  // The events sent to every window and those sent to window `label` alone.
  std::vector<std::pair<std::string, Json>> events_to(std::string_view label) const;
  int focus_count() const { return focus_count_.load(); }

  // Desktop integration, recorded; with `desktop` false the host answers as one without a
  // desktop. Shortcuts are checked with the real accelerator syntax.
  bool tray_exists(std::string_view id) override { return tray && tray->id == id; }
  Status tray_create(platform::TraySpec spec) override;
  Status tray_set_menu(std::string_view id, std::vector<platform::MenuEntry> menu) override;
  bool tray_remove(std::string_view id) override;
  Status shortcut_register(std::string_view accelerator, std::function<void()> on_press) override;
  Status shortcuts_unregister_all() override;

  bool desktop = true;
  std::optional<platform::TraySpec> tray;  // the icon, with its current menu
  int trays_created = 0;
  std::vector<std::pair<std::string, std::function<void()>>> shortcuts;  // in registration order
  std::optional<std::string> tray_failure;  // when set, creating or changing the tray fails with it

  // Native dialogs: each request is recorded and answered by `on_choose` (unset: cancelled);
  // with `desktop` false the host answers as one without a desktop.
  Result<std::optional<fs::path>> choose_path(const platform::ChooserRequest& request) override;
  std::vector<platform::ChooserRequest> chooser_requests() const;
  std::function<std::optional<fs::path>(const platform::ChooserRequest&)> on_choose;

  std::atomic<bool> visible{false};
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> exit_requested{false};

 private:
  app_framework::AppContext ctx_;
  app_framework::StateRegistry states_;
  Runtime runtime_;
  mutable std::mutex mu_;
  struct SentEvent {
    std::string name;
    Json payload;
    std::optional<std::string> window;  // none: every window
  };
  std::vector<SentEvent> events_;
  std::vector<std::string> opened_;
  std::vector<platform::ChooserRequest> chooser_requests_;
  std::atomic<int> focus_count_{0};
};

// The answer of one command call.
struct Answer {
  bool ok = false;
  Json value;
};

// An invocation whose answer can be waited for.
struct PendingCall {
  platform::Invocation invocation;
  std::future<Answer> answer;
};
PendingCall make_call(std::string name, std::optional<Json> args,
                      platform::Caller caller = platform::Caller{true, "main", true});

// Whether a process runs (a zombie that waits to be reaped counts as ended).
bool process_alive(int pid);

// The processes anywhere on the machine whose command line holds `token`, and how many there are.
// Another run of the suites may share the machine, so a test makes its token its own with `own_mark`.
std::vector<int> process_ids_with(std::string_view token);
int processes_with(std::string_view token);

// `base` followed by this test process's id, as a sleep's seconds that no other process has.
std::string own_mark(std::string_view base);

// Polls `done` until it holds, for a state the code under test reaches by itself; false when it
// never did within `limit`, a bound that only catches a hang.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velquin::testing

namespace velquin::testing {

// A raw TCP connection to 127.0.0.1:`port`, for requests an HTTP client library would not send
// (bare CRs, dot segments, heads that trickle in).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  bool connected() const { return fd_ >= 0; }
  // False once the peer is gone.
  bool send(std::string_view bytes);
  // Everything until the peer closes.
  std::string read_all();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The port of an address "http://127.0.0.1:PORT/…".
int port_of(std::string_view url);

// Sends `request` as is on a fresh connection and gives all the server sent until it closed.
std::string raw_http(int port, std::string_view request);

}  // namespace velquin::testing
