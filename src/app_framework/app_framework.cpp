/*
 * Runs the application's host from start to exit and decides which page requests it answers. Asset
 * helpers map a request path to a front-end file and its content type. Each command call is first
 * checked against the context's tables by window, and plugin commands by page origin too; then
 * built-in queries, plugins or the application's handler answer it. The builder collects plugins
 * and handlers, creates the host, runs its loop, and then winds down in a fixed order: exit event,
 * host, task pool.
 */
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app_framework/app_framework.h"

namespace velquin::app_framework {

using platform::Caller;
using platform::Invocation;
using platform::Monitor;
using platform::NativeWindow;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Shell;
using platform::WindowEvent;

// ---------------------------------------------------------------------------------------------
// Assets

std::string content_type_for(std::string_view key) {
  // The dot is part of each suffix, so "a.mjs" does not match ".js" and "a.json" matches only
  // ".json"; the order of the table therefore does not matter.
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"}, {".pdf", "application/pdf"},
      {".wav", "audio/wav"}, {".mp3", "audio/mpeg"},
  };
  std::string lower = to_lower_ascii(key);
  for (auto [ext, type] : kTypes)
    if (lower.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

// Maps a request path to a key with a leading slash. "/docs/?x=1" is cut to "docs", then tried as
// "/docs", "/docs.html" and "/docs/index.html". A path that matches nothing gets the index page,
// so routes known only to the page's own script still load. The result is empty only when the
// index page is absent too.
std::optional<std::string> resolve_asset_key(const AssetSource& assets, std::string_view request_path) {
  std::string path(request_path);
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    // The stored form is asked for first because a source may have to unpack a file for the other
    // two; the embedded assets answer it without decompressing. The later calls serve sources that
    // hold no brotli form.
    if (assets.stored_brotli("/" + candidate) || assets.view("/" + candidate) || assets.get("/" + candidate))
      return "/" + candidate;
  }
  log_debug("asset {} not found; serving index.html instead", path);
  if (assets.stored_brotli("/index.html") || assets.view("/index.html") || assets.get("/index.html")) return "/index.html";
  return std::nullopt;
}

std::optional<Asset> resolve_asset(const AssetSource& assets, std::string_view request_path) {
  auto key = resolve_asset_key(assets, request_path);
  if (!key) return std::nullopt;
  auto bytes = assets.get(*key);
  if (!bytes) return std::nullopt;
  // The type follows the key that was found, not the path requested: "/docs" answered by
  // "/docs.html" is sent as HTML.
  return Asset{*key, std::move(*bytes), content_type_for(*key)};
}

// A command passes if one of its entries fits both the page and the window. An entry for local
// pages never admits a remote page, nor the reverse. A command without entries is refused.
bool plugin_command_allowed(const AppContext& ctx, std::string_view command, std::string_view window_label,
                            bool local_page, std::string_view origin) {
  auto it = ctx.permissions.find(std::string(command));
  if (it == ctx.permissions.end()) return false;
  std::string label(window_label);
  std::string page = std::string(origin) + "/";
  for (const auto& entry : it->second) {
    bool context_ok = entry.local_pages ? local_page : (!local_page && fnmatch(entry.remote_pattern.c_str(), page.c_str(), 0) == 0);
    if (!context_ok) continue;
    for (const auto& w : entry.windows)
      if (fnmatch(w.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

// Command names are compared exactly, unlike events, which go by pattern. A window without an
// entry may call nothing.
bool app_command_allowed(const AppContext& ctx, std::string_view command, std::string_view window_label) {
  auto it = ctx.window_commands.find(std::string(window_label));
  if (it == ctx.window_commands.end()) return false;
  const auto& granted = it->second;
  return granted.all || std::find(granted.commands.begin(), granted.commands.end(), command) != granted.commands.end();
}

bool app_event_allowed(const AppContext& ctx, std::string_view event, std::string_view window_label) {
  auto it = ctx.window_events.find(std::string(window_label));
  if (it == ctx.window_events.end()) return false;
  if (it->second.all) return true;
  std::string name(event);
  return std::any_of(it->second.events.begin(), it->second.events.end(),
                     [&](const std::string& pattern) { return fnmatch(pattern.c_str(), name.c_str(), 0) == 0; });
}

// Written around the value's own text: wrapping the value in an object first would copy it.
std::string bridge_reply_text(bool ok, const Json& value) {
  // The value 5 gives {"ok":true,"value":5}; the error "no" gives {"error":"no","ok":false}. The
  // pieces join into valid JSON only because dump_json returns one complete value.
  return ok ? R"({"ok":true,"value":)" + dump_json(value) + "}" : R"({"error":)" + dump_json(value) + R"(,"ok":false})";
}

// ---------------------------------------------------------------------------------------------
// State registry

void StateRegistry::die_duplicate(const char* type) {
  // abort ends the process at once, without destructors or the exit clean-up, so callers never get
  // control back. The same holds for die_missing.
  std::cerr << "velquin: managed state registered twice: " << type << "\n";
  std::abort();
}
void StateRegistry::die_missing(const char* type) {
  std::cerr << "velquin: managed state not registered: " << type << "\n";
  std::abort();
}

// ---------------------------------------------------------------------------------------------
// Plugins

namespace {
// Gives the host a plugin with a name and settings but no behaviour of its own: starting and
// command handling are left to the base class. name() returns a view into name_, so that string
// must live as long as the plugin.
class InertPlugin final : public Plugin {
 public:
  InertPlugin(std::string name, Json settings) : name_(std::move(name)), settings_(std::move(settings)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
  Json settings_;
};
}  // namespace

std::unique_ptr<Plugin> make_inert_plugin(std::string name, Json settings) {
  return std::make_unique<InertPlugin>(std::move(name), std::move(settings));
}

// ---------------------------------------------------------------------------------------------
// Host base

void HostBase::serve_call(Invocation inv, std::string_view origin) {
  // Plugin commands have the form "plugin:window|title": 7 skips the prefix, the part before the
  // bar is the plugin and the part after it the command. Without a bar the command is empty. The
  // permission check uses the full name and comes before any handler sees the call.
  if (inv.name.starts_with("plugin:")) {
    if (!plugin_command_allowed(ctx_, inv.name, inv.caller.window_label, inv.caller.local_page, origin)) {
      inv.respond(false, Json(fmt::format("Command {} not allowed by ACL", inv.name)));
      return;
    }
    std::string_view rest = std::string_view(inv.name).substr(7);
    auto bar = rest.find('|');
    std::string_view plugin = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    // A call without arguments gets an empty object, so handlers can look up members without a
    // separate case.
    Json args = inv.args.value_or(Json::object());
    // The built-in queries come before the plugins, so a plugin named "app" or "window" sees only
    // what these decline. Returning true means the call is taken and the reply is the handler's
    // business; false must mean that nothing was sent, because the search goes on and ends in an
    // error reply.
    if (plugin == "app" && serve_app_query(command, inv.respond)) return;
    if (plugin == "window" && serve_window_query(command, args, inv.caller, inv.respond)) return;
    for (auto& p : plugins_) {
      if (p->name() == plugin && p->handle(*this, command, args, inv.respond)) return;
    }
    inv.respond(false, Json(not_built_text(inv.name)));
    return;
  }
  if (!app_command_allowed(ctx_, inv.name, inv.caller.window_label)) {
    inv.respond(false, Json(fmt::format("Command {} not allowed in window {}", inv.name, inv.caller.window_label)));
    return;
  }
  // Copied out because the invocation is moved into the handler, and the error reply below still
  // needs both. A handler that returns false must not have replied, or the page would get two
  // answers.
  std::string name = inv.name;
  auto respond = inv.respond;
  if (!handlers_.invoke || !handlers_.invoke(*this, std::move(inv)))
    respond(false, Json(fmt::format("Command {} not found", name)));
}

// Replies only to the names it knows; for others it returns false without replying, and the call
// goes on to the plugins.
bool HostBase::serve_app_query(std::string_view command, const std::function<void(bool, Json)>& respond) {
  if (command == "version") respond(true, Json(ctx_.version));
  else if (command == "name") respond(true, Json(ctx_.product_name));
  else if (command == "identifier") respond(true, Json(ctx_.identifier));
  else return false;
  return true;
}

namespace {

Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

Json monitor_json(const std::optional<Monitor>& m) {
  // No monitor is a valid answer and becomes JSON null; a failed query stays an error.
  if (!m) return nullptr;
  return Json{{"name", m->name},
              {"position", position_json(m->position)},
              {"size", size_json(m->size)},
              {"workArea", {{"position", position_json(m->work_position)}, {"size", size_json(m->work_size)}}},
              {"scaleFactor", m->scale_factor}};
}

// Passes a failure on unchanged and converts only a present value, so each query below stays one
// line.
template <class T, class F>
Result<Json> as_json(Result<T> r, F convert) {
  if (!r) return std::unexpected(r.error());
  return Json(convert(*r));
}

Result<Json> window_query(NativeWindow& w, std::string_view command) {
  auto same = [](const auto& v) { return v; };
  if (command == "is_focused") return as_json(w.is_focused(), same);
  if (command == "is_fullscreen") return as_json(w.is_fullscreen(), same);
  if (command == "is_minimized") return as_json(w.is_minimized(), same);
  if (command == "is_maximized") return as_json(w.is_maximized(), same);
  if (command == "is_visible") return as_json(w.is_visible(), same);
  if (command == "is_resizable") return as_json(w.is_resizable(), same);
  if (command == "is_maximizable") return as_json(w.is_maximizable(), same);
  if (command == "is_decorated") return as_json(w.is_decorated(), same);
  if (command == "scale_factor") return as_json(w.scale_factor(), same);
  if (command == "title") return Json(w.title());
  if (command == "inner_size") return as_json(w.inner_size(), size_json);
  if (command == "outer_size") return as_json(w.outer_size(), size_json);
  if (command == "inner_position") return as_json(w.inner_position(), position_json);
  if (command == "outer_position") return as_json(w.outer_position(), position_json);
  if (command == "current_monitor") return as_json(w.current_monitor(), monitor_json);
  if (command == "primary_monitor") return as_json(w.primary_monitor(), monitor_json);
  return fail("unknown window query");
}

// Must list the same names as window_query. A name missing here is never asked there; a name only
// here ends in the "unknown window query" error.
constexpr std::string_view kWindowQueries[] = {
    "is_focused",  "is_fullscreen", "is_minimized", "is_maximized",   "is_visible",     "is_resizable",
    "is_maximizable", "is_decorated", "scale_factor", "title",       "inner_size",     "outer_size",
    "inner_position", "outer_position", "current_monitor", "primary_monitor"};

}  // namespace

// Returns false only for commands outside the list. After that it has replied, with an error if
// the window is not found or the query fails, and returns true so that no plugin answers a second
// time.
bool HostBase::serve_window_query(std::string_view command, const Json& args, const Caller& caller,
                                  const std::function<void(bool, Json)>& respond) {
  if (std::find(std::begin(kWindowQueries), std::end(kWindowQueries), command) == std::end(kWindowQueries)) return false;
  // The page may name a window; otherwise the question is about its own.
  std::string label = caller.window_label;
  if (auto it = args.find("label"); it != args.end() && it->is_string()) label = it->get<std::string>();
  auto window = native_window(label);
  if (!window) {
    respond(false, Json(window.error().message));
    return true;
  }
  auto answer = window_query(**window, command);
  if (answer) respond(true, std::move(*answer));
  else respond(false, Json(answer.error().message));
  return true;
}

// Plugins start in the order they were added, all before the setup handler, so setup can rely on
// them. Without a setup handler the start counts as successful.
Status HostBase::start() {
  for (auto& p : plugins_) p->start(*this);
  if (handlers_.setup) return handlers_.setup(*this);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Exit signals: SIGINT, SIGTERM and SIGHUP ask the event loop to stop, so that the exit
// clean-up runs. The handler only writes to a pipe; a thread turns that into the request.

namespace {
// Read end, then write end; -1 means not yet created. Global because a signal handler receives
// nothing but the signal number.
int g_signal_pipe[2] = {-1, -1};

// write is among the few calls allowed inside a signal handler; locking, allocating or calling the
// host here could deadlock. The result is dropped because nothing could be done about a failure.
void on_exit_signal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

// The pipe must exist before the handlers are installed, as a signal may arrive at once. If it
// cannot be made, the signals keep the action they had. Close-on-exec keeps the pipe out of
// programs the application starts.
void watch_exit_signals(HostBase& host) {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A byte written before this thread runs waits in the pipe, so an early signal is not lost. The
  // read is repeated when a signal interrupts it. The thread is detached and may sit here until
  // the process ends, so the host must never be destroyed before then; run sees to that.
  std::thread([&host] {
    char b;
    while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    host.request_exit(0);
  }).detach();
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder

struct AppBuilder::Impl {
  HostOptions options;
  std::vector<std::unique_ptr<Plugin>> plugins;
  HostHandlers handlers;
};

// The parts and the state registry are shared rather than solely owned, so that run can keep them
// alive beyond the builder when tasks outlast it.
AppBuilder::AppBuilder(HostOptions options)
    : impl_(std::make_shared<Impl>()), states_(std::make_shared<StateRegistry>()) {
  impl_->options = std::move(options);
}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

// The order of these calls matters: plugins are started, and asked for a command, in the order
// they were added.
AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> p) {
  impl_->plugins.push_back(std::move(p));
  return *this;
}
// There is one slot for each kind of handler: a second call to this, setup or invoke_handler
// replaces the earlier function.
AppBuilder& AppBuilder::on_window_event(std::function<void(Shell&, WindowEvent&)> fn) {
  impl_->handlers.window_event = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<Status(Shell&)> fn) {
  impl_->handlers.setup = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(std::function<bool(Shell&, Invocation)> fn) {
  impl_->handlers.invoke = std::move(fn);
  return *this;
}

std::vector<std::string> AppBuilder::plugin_names() const {
  std::vector<std::string> out;
  for (auto& p : impl_->plugins) out.emplace_back(p->name());
  return out;
}

// Blocks until the event loop ends and returns its exit code, or an error if no host could be
// made. The exit callback runs after the loop but while host, states and task pool are all still
// alive.
Result<int> AppBuilder::run(AppContext context, std::function<void(Shell&, RunEvent)> on_run_event) {
  auto runtime = std::make_unique<Runtime>();
  std::unique_ptr<HostBase> host;
  if (impl_->options.kind == HostKind::Desktop)
    host = load_desktop_host(std::move(context), *states_, impl_->plugins, impl_->handlers, *runtime, impl_->options);
  else
    host = make_browser_host(std::move(context), *states_, impl_->plugins, impl_->handlers, *runtime, impl_->options);
  if (!host) return fail("building the application failed: the desktop shell could not start");
  watch_exit_signals(*host);
  int code = host->run_loop();
  // The exit clean-up ends what tasks wait on (children, sign-ins, connections); then the tasks
  // are joined before anything they were lent can go.
  if (on_run_event) on_run_event(*host, RunEvent::Exit);
  bool served = host->finish(impl_->options.exit_grace);
  // shutdown stands on the left so that it runs even when the host did not finish in time; the
  // other way round, a false value would skip it. Each of the two steps is given the full grace
  // period.
  bool joined = runtime->shutdown(impl_->options.exit_grace) && served;
  // Threads outside the pool may still hold references into the host; it stays until the end.
  static auto* const keep = new std::vector<std::shared_ptr<void>>();
  // The vector is never deleted, so its contents escape static destruction as well. The signal
  // thread's reference to the host depends on this.
  keep->emplace_back(std::move(host));
  keep->emplace_back(std::move(runtime));
  // After a clean join the states and the builder's parts may go with the builder. Otherwise a
  // running task could still use them, so they are kept as well.
  if (!joined) {
    log_warn("tasks still running at exit; their state is kept until the process ends");
    keep->emplace_back(states_);
    keep->emplace_back(impl_);
  }
  return code;
}

}  // namespace velquin::app_framework
