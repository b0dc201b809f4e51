/*
 * Checks what the application sets up when it starts and clears away when it ends: plugins and
 * states, the context with its windows, permissions and assets, the closing of the main window,
 * and the exit clean-up. The permission tests build a context each and question it through
 * plugin_command_allowed and app_command_allowed, partly with calls scanned out of the front end's
 * sources. The window, setup and exit tests run the real hooks against a FakeShell and read the
 * outcome from its flags and states. The exit test also starts real sleep processes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "agent_command_access/agent_command_access.h"
#include "agent_kernel/agent_kernel.h"
#include "agent_kernel_lab/agent_kernel_lab.h"
#include "app/app.h"
#include "app_context/app_context.h"
#include "codex/codex.h"
#include "diagnostics_report/diagnostics_report.h"
#include "giga_proxy/giga_proxy.h"
#include "lib/commands/commands.h"
#include "lib/local_mcp/local_mcp.h"
#include "lib/project_commands/project_commands.h"
#include "lib/runtime_manager/runtime_manager.h"
#include "lib/shell/shell.h"
#include "mcp/mcp.h"
#include "node_runtime/node_runtime.h"
#include "support/support.h"
#include "app_framework/app_framework.h"

namespace velquin::app {
namespace {

using testing::FakeShell;

// A real child that would run for 300 seconds, far longer than a test, so that finding it dead
// means something ended it. Nothing here ends it by itself: whoever asks for one must see to that.
platform::ChildProcess sleeper() {
  auto spec = shell::hidden_command("sleep");
  spec.args = {"300"};
  return platform::spawn_process(spec).value();
}

// The plugin names are compared as a whole list, the states by their count and by seven fixed
// positions. Adding a state therefore means changing the count, and the indices behind the place
// where it goes in.
TEST(Startup, RegistersThePluginsAndTheManagedStatesInOrder) {
  app_framework::AppBuilder builder(app_framework::HostOptions{});
  register_plugins(builder);
  register_managed_state(builder);
  EXPECT_EQ(builder.plugin_names(),
            (std::vector<std::string>{"single-instance", "global-shortcut", "autostart", "deep-link", "opener",
                                      "process", "shell", "path", "updater", "notification", "window-state"}));
  // Positions count from zero, so with 21 states back() is index 20. A state put in before
  // DesktopState would move it from 13 to 14 and fail here even if the count had been corrected.
  const auto& order = builder.states().order();
  // The fourteen states of the shell, the saved run reports' lock, the agent tools' page cache,
  // the web search's state, the GigaChat proxy, the project commands that run for the page and
  // the component and Node.js installers.
  ASSERT_EQ(order.size(), 21u);
  EXPECT_EQ(order.front(), std::type_index(typeid(runtime_manager::RuntimeState)));
  EXPECT_EQ(order[2], std::type_index(typeid(diagnostics_report::RunReportsState)));
  EXPECT_EQ(order[8], std::type_index(typeid(giga_proxy::GigaProxy)));
  EXPECT_EQ(order[13], std::type_index(typeid(shell::DesktopState)));
  EXPECT_EQ(order[17], std::type_index(typeid(project_commands::RunningCommands)));
  EXPECT_EQ(order[19], std::type_index(typeid(node_runtime::NodeRuntimeState)));
  EXPECT_EQ(order.back(), std::type_index(typeid(mcp::McpState)));
  // The guard that lock() returns is a temporary, so the lock is held for this statement only.
  EXPECT_TRUE(*builder.states().get<shell::DesktopState>().menu_bar.lock());
}

TEST(Startup, TheContextIsBuiltOnItsOwnThreadWithTheMainWindow) {
  auto ctx = build_context_on_large_stack();
  ASSERT_TRUE(ctx) << ctx.error().message;
  // The count is asserted, not just expected, because front() on an empty list is undefined.
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& main = ctx->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velquin Desktop");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(620, 520));
  EXPECT_EQ(std::pair(main.min_width, main.min_height), std::pair(560, 480));
  // The window starts hidden; the setup hook shows it after its fallback delay if nothing else has
  // done so.
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_EQ(ctx->deep_link_schemes, (std::vector<std::string>{"velquin-desktop", "velquin-quorvanta"}));
  EXPECT_TRUE(ctx->assets->get("/index.html").has_value());
}

// The string arguments of each call of `callee` in `text` with literal ones: `callee("a", "b")`.
std::vector<std::vector<std::string>> literal_calls(std::string_view text, std::string_view callee, std::size_t arity) {
  std::vector<std::vector<std::string>> out;
  // The search goes on one character after the last match, not after its arguments, so a call
  // nested in another one's arguments is found as well.
  for (std::size_t at = text.find(callee); at != std::string_view::npos; at = text.find(callee, at + 1)) {
    std::size_t pos = at + callee.size();
    std::vector<std::string> args;
    while (args.size() < arity) {
      pos = text.find_first_not_of(" \n,", pos);
      // Anything but a double-quoted literal ends the list early: a variable, a single-quoted text
      // or a template string leaves args short, and the whole call is then dropped by the arity
      // check.
      if (pos == std::string_view::npos || text[pos] != '"') break;
      std::size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) break;
      // For `invokePlugin("shell", "spawn", x)` pos starts at 13, the opening quote; the closing
      // one is at 19, which gives `shell`. The next round starts at 20, skips the comma and the
      // space, and gives `spawn`.
      args.emplace_back(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    }
    // Arguments after the first `arity` ones are never looked at, so a call may pass an options
    // object behind its literals and still count.
    if (args.size() == arity) out.push_back(std::move(args));
  }
  return out;
}

// The plugin commands the front end calls, read from its sources: a page that starts calling one
// the grant leaves out fails here instead of for a user.
std::set<std::string> plugin_calls_of_the_front_end() {
  std::set<std::string> calls;
  // The sources are read while the test runs, so the tree must still be at the path compiled in as
  // VELQUIN_SOURCE_DIR.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(VELQUIN_SOURCE_DIR) / "frontend/src")) {
    std::string name = e.path().filename().string();
    // Calls made by the front end's own tests need no grant: `relay.test.ts` is passed over,
    // `relay.ts` is read.
    if (!(name.ends_with(".ts") || name.ends_with(".tsx")) || name.find(".test.") != std::string::npos) continue;
    // A file that cannot be read counts as empty and adds no calls.
    std::string text = read_file(e.path()).value_or("");
    // The two literals become a key in the form the permission table uses: `shell` and `spawn`
    // give `plugin:shell|spawn`.
    for (const auto& args : literal_calls(text, "invokePlugin(", 2)) calls.insert(fmt::format("plugin:{}|{}", args[0], args[1]));
    // The notifications reach their plugin through a port of their own.
    for (const auto& args : literal_calls(text, "port.plugin(", 1)) calls.insert("plugin:notification|" + args[0]);
  }
  return calls;
}

// Checks the grant from three sides: every needed command is allowed, a list of harmful ones is
// missing from the table, and each entry that is in the table keeps to the expected components,
// windows and pages. The last part also catches a grant that nobody thought to put on the
// forbidden list.
TEST(Permissions, GrantWhatThePagesCallAndNothingThatChangesTheDesktop) {
  auto ctx = build_context_on_large_stack().value();
  // Asks as the main window showing one of the application's own pages.
  auto granted = [&](const std::string& key) {
    return app_framework::plugin_command_allowed(ctx, key, "main", true, "velquin://localhost");
  };
  // What the pages need: the calls found in the front end's sources, and those made through a
  // name the scan cannot see (the relay's home folders, the version, event subscriptions).
  std::set<std::string> needed = plugin_calls_of_the_front_end();
  // If the scan found nothing, the loop below would still pass, having checked only the names
  // added by hand. These two known calls show that it did read the sources.
  EXPECT_TRUE(needed.contains("plugin:shell|spawn") && needed.contains("plugin:notification|notify"))
      << "the scan of the front end found too little";
  for (const char* key : {"plugin:app|version", "plugin:path|resolve_directory", "plugin:event|listen",
                          "plugin:event|unlisten", "plugin:updater|check", "plugin:process|restart"})
    needed.insert(key);
  for (const auto& key : needed) EXPECT_TRUE(granted(key)) << key;

  // What no page may do: change a window, open or run anything but the relay's agents, or reach a
  // plugin the core drives itself.
  for (const char* key : {"plugin:window|minimize", "plugin:window|maximize", "plugin:window|close", "plugin:window|hide",
                          "plugin:window|show", "plugin:window|set_size", "plugin:window|set_position",
                          "plugin:window|set_title", "plugin:window|start_dragging", "plugin:window|set_fullscreen",
                          "plugin:window|set_always_on_top", "plugin:window|destroy", "plugin:webview|create_webview",
                          "plugin:webview|set_webview_size", "plugin:shell|open", "plugin:shell|execute",
                          "plugin:autostart|enable", "plugin:autostart|disable", "plugin:deep-link|register",
                          "plugin:global-shortcut|register", "plugin:opener|open_url", "plugin:opener|open_path",
                          "plugin:window-state|save_window_state", "plugin:fs|read_file", "plugin:http|fetch"})
    EXPECT_FALSE(ctx.permissions.contains(key)) << key;
  const std::set<std::string> components = {"app",  "event",  "image",        "menu",    "path",  "resources", "tray",
                                            "webview", "window", "notification", "process", "shell", "updater"};
  for (const auto& [key, entries] : ctx.permissions) {
    SCOPED_TRACE(key);
    auto bar = key.find('|');
    // Asserted because the cuts below rely on it: without a bar, `bar + 1` would wrap round to 0
    // and the whole key would pass for the command.
    ASSERT_TRUE(key.starts_with("plugin:") && bar != std::string::npos);
    // The prefix `plugin:` is 7 characters long. In `plugin:shell|spawn` the bar is at 12, so the
    // component is the 5 characters from 7, `shell`, and the command is what follows the bar.
    std::string component = key.substr(7, bar - 7), command = key.substr(bar + 1);
    EXPECT_TRUE(components.contains(component));
    // Pages may ask about their window but not change it: `is_focused` passes this rule, while
    // `set_size` or `start_dragging` would break it.
    if (component == "window" && command != "internal_toggle_maximize") {
      EXPECT_FALSE(command.starts_with("set_") || command.starts_with("start_") || command.starts_with("request_"));
    }
    if (component == "shell") {
      EXPECT_TRUE(command == "spawn" || command == "kill" || command == "stdin_write");
    }
    // The one grant: the own pages and the design editor's development server, in its three windows.
    std::optional<int> scope;
    // Only spawn carries a scope. Since the optional is compared as a whole, a scope on any other
    // command fails just as a missing one does here.
    if (key == "plugin:shell|spawn") scope = 1;
    const std::vector<std::string> windows = {"about", "design-editor", "main"};
    // The entries are read by index, so their order counts too: the local pages first, then the
    // two addresses of the development server.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].local_pages);
    EXPECT_EQ(entries[1].remote_pattern, "http://127.0.0.1:1420/*");
    EXPECT_EQ(entries[2].remote_pattern, "http://localhost:1420/*");
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.windows, windows);
      EXPECT_EQ(entry.scope, scope);
    }
  }
}

// A call passes only if command, window and page all fit the grant. The last rows vary one or two
// of these at a time: `browser-tab1` is refused by its label although its page is local, and the
// design editor's remote page passes on port 1420 but not on 1421.
TEST(Permissions, AllowOnlyTheGrantedCommandsToTheGrantedWindowsAndPages) {
  auto ctx = build_context_on_large_stack().value();
  struct Case {
    std::string command, window;
    bool local;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"plugin:app|version", "main", true, "velquin://localhost", true},
      {"plugin:window|is_focused", "design-editor", true, "velquin://localhost", true},
      // the design editor's relay: the home folder, then the agent's process
      {"plugin:path|resolve_directory", "design-editor", true, "velquin://localhost", true},
      {"plugin:shell|spawn", "design-editor", true, "velquin://localhost", true},
      {"plugin:shell|stdin_write", "design-editor", true, "velquin://localhost", true},
      {"plugin:shell|kill", "design-editor", true, "velquin://localhost", true},
      {"plugin:window|minimize", "main", true, "velquin://localhost", false},
      {"plugin:window|start_dragging", "main", true, "velquin://localhost", false},
      {"plugin:shell|open", "main", true, "velquin://localhost", false},
      {"plugin:autostart|enable", "main", true, "velquin://localhost", false},
      {"plugin:app|version", "browser-tab1", true, "velquin://localhost", false},
      {"plugin:app|version", "design-editor", false, "http://localhost:1420", true},
      {"plugin:app|version", "design-editor", false, "http://localhost:1421", false},
      {"plugin:app|version", "main", false, "https://example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.window + " " + c.origin);
    EXPECT_EQ(app_framework::plugin_command_allowed(ctx, c.command, c.window, c.local, c.origin), c.allowed);
  }
}

// Application commands are decided by the window's label alone; unlike the plugin check, this one
// is given no page or origin. The design editor may start a design thread but not a general one,
// and an unknown or empty label gets nothing.
TEST(Permissions, EachWindowCallsOnlyTheApplicationCommandsItsPageNeeds) {
  auto ctx = build_context_on_large_stack().value();
  struct Case {
    std::string command, window;
    bool allowed;
  } cases[] = {
      {"terminal_open", "main", true},
      {"project_authorize_command", "main", true},
      {"deployment_bootstrap", "design-editor", true},
      {"codex_new_design_thread", "design-editor", true},
      {"codex_send_turn", "design-editor", true},
      {"terminal_open", "design-editor", false},
      {"terminal_write", "design-editor", false},
      {"project_write_file", "design-editor", false},
      {"project_authorize_command", "design-editor", false},
      {"project_run_command", "design-editor", false},
      {"filesystem_make_dir", "design-editor", false},
      {"codex_new_thread", "design-editor", false},
      {"secure_store_get", "design-editor", false},
      {"desktop_external_open", "about", true},
      {"terminal_open", "about", false},
      {"deployment_bootstrap", "browser-tab1", false},
      {"deployment_bootstrap", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.window);
    EXPECT_EQ(app_framework::app_command_allowed(ctx, c.command, c.window), c.allowed);
  }
  // A name the table grants that no command has would leave its page without what it needs.
  for (const auto& [window, granted] : ctx.window_commands)
    for (const auto& name : granted.commands) EXPECT_NE(commands::find_command(name), nullptr) << window << ": " << name;
}

TEST(Assets, UnknownPathsServeThePage) {
  auto assets = app_context::embedded_assets();
  auto page = assets->get("/index.html").value();
  // A missing script such as `/assets/none.js` gets the page as well, not an error, just like a
  // route that exists only inside the front end.
  for (std::string path : {"/", "", "/index.html", "/some/route", "/assets/none.js", "/covers/"}) {
    auto found = app_framework::resolve_asset(*assets, path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(found->key, "/index.html") << path;
    EXPECT_EQ(found->bytes, page);
  }
  // The fallback must not hide a real asset: each embedded key has to resolve to itself.
  for (const auto& key : assets->keys()) EXPECT_EQ(app_framework::resolve_asset(*assets, key)->key, key);
}

TEST(MainWindow, ClosingHidesItAndLeavesFullscreenFirst) {
  FakeShell shell;
  shell.visible = true;
  // The event carries the answer back: the handler sets prevent_close on it to stop the window
  // from being destroyed.
  platform::WindowEvent close{"main", platform::WindowEventKind::CloseRequested};
  on_main_window_event(shell, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(shell.visible);

  shell.visible = true;
  shell.fullscreen = true;
  platform::WindowEvent again{"main", platform::WindowEventKind::CloseRequested};
  // The hide waits on a thread of its own; here it runs at once.
  shell::WindowSettings inline_threads;
  inline_threads.settle = std::chrono::milliseconds(0);
  // The body has to finish before this returns, because the checks after the handler read the
  // shell without waiting.
  inline_threads.spawn = [](std::function<void()> body) { body(); };
  on_main_window_event(shell, again, inline_threads);
  EXPECT_TRUE(again.prevent_close);
  EXPECT_FALSE(shell.fullscreen);
  EXPECT_FALSE(shell.visible);

  // Other windows are not held back, so their close goes ahead.
  platform::WindowEvent other{"design-editor", platform::WindowEventKind::CloseRequested};
  on_main_window_event(shell, other);
  EXPECT_FALSE(other.prevent_close);
}

// Without a tray host no icon could bring a hidden window back: closing it quits instead.
TEST(MainWindow, ClosingQuitsWhereNoTrayHostShowsTheIcon) {
  // Differs from FakeShell only in the answer about the tray, so a different outcome from the test
  // above can come from nothing else.
  struct NoTrayHost : FakeShell {
    bool tray_host_present() override { return false; }
  } shell;
  shell.visible = true;
  platform::WindowEvent close{"main", platform::WindowEventKind::CloseRequested};
  on_main_window_event(shell, close);
  EXPECT_TRUE(shell.exit_requested);
  EXPECT_TRUE(close.prevent_close);  // the exit clean-up still finds the window
  platform::WindowEvent other{"design-editor", platform::WindowEventKind::CloseRequested};
  // The first close has set the flag; without this reset the last check would see that old
  // request.
  shell.exit_requested = false;
  on_main_window_event(shell, other);
  EXPECT_FALSE(shell.exit_requested);
}

TEST(SetupHook, ShowsAHiddenMainWindowAfterTheFallbackDelay) {
  FakeShell shell;
  ASSERT_TRUE(setup_hook(shell, std::chrono::milliseconds(1)));
  // Polls instead of sleeping for a fixed time: 500 rounds of 2 ms allow at least a second for a
  // delay of 1 ms, and the loop ends as soon as the window shows.
  for (int i = 0; i < 500 && !shell.visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(shell.visible);
}

// Six children are held by five states, two of them in LocalMcpState, and must be gone afterwards.
// A seventh sits behind a poisoned lock and must still be running.
TEST(ExitCleanup, EndsEveryHeldChildAndSkipsPoisonedSlots) {
  FakeShell shell;
  auto& states = shell.states();
  states.manage(std::make_unique<runtime_manager::RuntimeState>());
  states.manage(std::make_unique<runtime_manager::DiagnosticsState>());
  states.manage(std::make_unique<agent_kernel::AgentKernelState>());
  states.manage(std::make_unique<agent_kernel_lab::AgentKernelLabState>());
  states.manage(std::make_unique<local_mcp::DesignMcpState>());
  states.manage(std::make_unique<local_mcp::DesignEditorState>());
  states.manage(std::make_unique<local_mcp::LocalMcpState>());
  states.manage(std::make_unique<shell::DesktopState>());
  states.manage(std::make_unique<mcp::McpState>());
  states.manage(std::make_unique<codex::CodexState>());

  // The slots below receive copies, so these variables still know the pids after the clean-up has
  // emptied the slots.
  auto runtime = sleeper(), doctor = sleeper(), design = sleeper(), local_a = sleeper(), local_b = sleeper();
  auto codex = sleeper(), survivor = sleeper();
  *states.get<runtime_manager::RuntimeState>().child.lock() = runtime;
  *states.get<runtime_manager::DiagnosticsState>().doctor.lock() = doctor;
  *states.get<local_mcp::DesignMcpState>().child.lock() = design;
  states.get<local_mcp::LocalMcpState>().children.lock()->emplace("draw", local_a);
  states.get<local_mcp::LocalMcpState>().children.lock()->emplace("notes", local_b);
  *states.get<codex::CodexState>().child.lock() = codex::AppServerChild{codex, 1};
  *states.get<local_mcp::DesignEditorState>().child.lock() = survivor;
  // The clean-up passes over a poisoned slot, so this child stays alive and is left for the test
  // to end.
  states.get<local_mcp::DesignEditorState>().child.poison();

  exit_cleanup(shell);

  // Checked with no wait in between: the children must be gone by the time exit_cleanup returns.
  for (int pid : {runtime.pid, doctor.pid, design.pid, local_a.pid, local_b.pid, codex.pid}) EXPECT_FALSE(testing::process_alive(pid)) << pid;
  EXPECT_TRUE(testing::process_alive(survivor.pid));
  EXPECT_TRUE(states.get<local_mcp::LocalMcpState>().children.lock()->empty());
  // These states were given no child here; what counts is that they are marked as closing.
  EXPECT_TRUE(states.get<agent_kernel::AgentKernelState>().supervisor->lock()->shutting_down);
  EXPECT_TRUE(*states.get<agent_kernel_lab::AgentKernelLabState>().shut_down->lock());
  EXPECT_TRUE(states.get<mcp::McpState>().closing);
  // The checks above are EXPECTs, so this line is reached even if one of them fails, and the
  // sleeper is not left behind.
  platform::end_process_tree(survivor);
}

// The three values stand for whether a caller is known, its window label and whether its page is
// local. A missing caller has a message of its own; a wrong window and a foreign page share the
// other one.
TEST(CallerCheck, PassesOnlyTheMainWindowShowingTheOwnPage) {
  using agent_command_access::require_main_local_webview;
  EXPECT_TRUE(require_main_local_webview({true, "main", true}));
  EXPECT_EQ(require_main_local_webview({false, "", false}).error().message, "Kernel caller unavailable");
  EXPECT_EQ(require_main_local_webview({true, "design-editor", true}).error().message,
            "Kernel is available only to the main local webview");
  EXPECT_EQ(require_main_local_webview({true, "main", false}).error().message,
            "Kernel is available only to the main local webview");
}

}  // namespace
}  // namespace velquin::app
