/*
 * Puts the application together and runs it until it exits. `run` settles which instance goes on,
 * registers plugins and managed states, sets the window, setup and command callbacks, and hands a
 * context built on its own thread to the builder. From then on page commands go through one shared
 * table, and their answers also drive the rule that decides when freed heap pages are given back.
 * The kernel reaches search, jobs, keys and the proxy through functions wired up here. When the
 * event loop has ended, a requested restart comes before the exit code.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <iostream>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent_background/agent_background.h"
#include "agent_command_access/agent_command_access.h"
#include "agent_jobs/agent_jobs.h"
#include "agent_kernel/agent_kernel.h"
#include "agent_kernel_lab/agent_kernel_lab.h"
#include "agent_tools/agent_tools.h"
#include "app/app.h"
#include "app_context/app_context.h"
#include "browser/browser.h"
#include "chat_workspace/chat_workspace.h"
#include "cloud_workspace/cloud_workspace.h"
#include "codex/codex.h"
#include "components/components.h"
#include "diagnostics_report/diagnostics_report.h"
#include "dictation/dictation.h"
#include "extensions/extensions.h"
#include "flow_http/flow_http.h"
#include "giga_proxy/giga_proxy.h"
#include "relay_proxy/relay_proxy.h"
#include "step_streams/step_streams.h"
#include "lib/account/account.h"
#include "lib/local_mcp/local_mcp.h"
#include "lib/project_commands/project_commands.h"
#include "lib/runtime_manager/runtime_manager.h"
#include "lib/shell/shell.h"
#include "mail/mail.h"
#include "platform/desktop/desktop.h"
#include "mcp/mcp.h"
#include "mcp_oauth/mcp_oauth.h"
#include "node_runtime/node_runtime.h"
#include "memory_store/memory_store.h"
#include "web_search/web_search.h"
#include "workbench/workbench.h"
#include "app_framework/app_framework.h"

namespace velquin::app {

namespace {

// What the kernel's native requests borrow from the application. The states live as long as the
// shell, which outlives every kernel connection.
// The search's browser transport reads engine pages through the browser worker.
std::unique_ptr<web_search::SearchState> make_search_state() {
  auto state = std::make_unique<web_search::SearchState>();
  // The page reader is made once and kept inside the function, so the searches of this state share
  // it.
  state->browser_worker_read = [read = browser::make_result_page_read()](const std::string& u, const std::string& b) { return read(u, b); };
  return state;
}

// A missing key, a null and a value of another type all give nothing: `"language": 5` counts as
// not given. A caller that needs the field has to turn the empty result into an error itself.
std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The kernel's `web_search` tool: `query` required, `limit`, `language` and `browser` optional.
agent_background::WebSearch kernel_web_search(web_search::SearchState& state) {
  return [&state](const Json& args) -> Result<Json> {
    auto query = optional_text(args, "query");
    if (!query) return fail("invalid args `query`: expected text");
    web_search::SearchRequest request{*query, std::nullopt, optional_text(args, "language"), optional_text(args, "browser")};
    // An absent or null limit stays unset. Otherwise the JSON number must have been parsed as
    // unsigned: 0 and 20 pass, while -1 and 2.5 are refused.
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return fail("invalid args `limit`: expected a non-negative integer");
      request.limit = it->get<std::uint64_t>();
    }
    return web_search::run_web_search(state, request);
  };
}

// The kernel's `web_browsers` tool: what the browser worker beside the kernel can read pages with.
Result<Json> kernel_worker_browsers() {
  auto settings = VQ_TRY(browser::default_browser_worker_settings());
  return browser::list_worker_browsers(settings);
}

// The job store's failures carry their code as the message; the kernel reads it as the code.
Result<Json> job_reply(Result<Json> r) {
  // An error that has a code passes unchanged. One with the message "busy" and no code leaves with
  // "busy" as both code and message.
  if (r || !r.error().code.empty()) return r;
  return fail(Error(r.error().message, r.error().message));
}

std::string run_id_of(const Json& payload) {
  auto it = payload.find("runId");
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing scope becomes JSON null, as a missing or non-text `runId` becomes an empty string
// above. Neither is refused at this point: the job store receives them as they are.
Json scope_of(const Json& payload) {
  auto it = payload.find("scope");
  return it != payload.end() ? *it : Json();
}

// The kernel's jobs, recovered from its private folder at each connection.
agent_background::NativeJobsOpener job_store_opener(agent_jobs::PermitGrants grants) {
  return [grants](const fs::path& private_dir) -> Result<agent_background::NativeJobs> {
    agent_jobs::JobStoreOptions options;
    // The same record that the `command_answered` hook in `register_managed_state` writes to, so
    // runs noted after the store was opened reach it too.
    options.automatic_runs = grants.jobs.automatic_runs;
    // A failed recovery returns here, so the kernel gets either the full set of job functions or
    // an error.
    auto store = VQ_TRY(agent_jobs::recover_agent_jobs(private_dir, std::move(options)));
    // `start_agent_job` takes the grants by pointer. The shared copy gives them an address that
    // stays valid after this opener has returned, for as long as `jobs.start` exists.
    auto grants_copy = std::make_shared<agent_jobs::PermitGrants>(grants);
    agent_background::NativeJobs jobs;
    jobs.list = [store](const Json& p) { return job_reply(agent_jobs::list_run_jobs(*store, scope_of(p), run_id_of(p))); };
    jobs.start = [store, grants_copy](const Json& p) {
      return job_reply(agent_jobs::start_agent_job(*store, grants_copy.get(), p));
    };
    jobs.status = [store](const Json& p) { return job_reply(agent_jobs::agent_job_status(*store, p)); };
    jobs.cancel = [store](const Json& p) { return job_reply(agent_jobs::cancel_agent_job(*store, p)); };
    jobs.output = [store](const Json& p) { return job_reply(agent_jobs::read_agent_job_output(*store, p)); };
    jobs.cancel_run = [store](const Json& p) {
      return job_reply(agent_jobs::cancel_run_jobs(*store, scope_of(p), run_id_of(p)));
    };
    jobs.increase_quota = [store](const Json& p) {
      return job_reply(agent_jobs::increase_job_quota(*store, scope_of(p), run_id_of(p)));
    };
    jobs.shutdown = [store] { agent_jobs::shutdown_job_store(*store); };
    return jobs;
  };
}

agent_background::NativeEnvironment native_environment(mcp::McpState& mcp, account::AuthState& auth,
                                                       agent_tools::AgentToolsState& tools,
                                                       agent_jobs::PermitGrants grants,
                                                       web_search::SearchState& search,
                                                       giga_proxy::GigaProxy& giga) {
  agent_background::NativeEnvironment env;
  env.open_jobs = job_store_opener(grants);
  env.app = agent_background::NativeApp{&mcp, &tools.page_cache, kernel_web_search(search), kernel_worker_browsers};
  env.provider_key = [&auth](std::string_view key) -> Result<std::optional<std::string>> {
    // The two steps fail differently: an entry that cannot be opened passes on its message without
    // its code, while one that opens but cannot be read gets the code "read".
    auto entry = account::open_secret_entry(auth, key);
    if (!entry) return fail(Error(entry.error().message));
    auto secret = entry->read();
    if (!secret) return fail(Error("read", secret.error().message));
    return *secret;
  };
  // One GigaChat proxy per process: the front end's command and the kernel's inference share it.
  env.giga_proxy = [&giga](std::string_view upstream, std::string_view scope) {
    return giga.start_giga_proxy(upstream, scope);
  };
  return env;
}

// A module's commands can be called from the pages only if its register function is called here,
// since the handler in `run` dispatches from this table alone.
commands::CommandTable build_command_table() {
  commands::CommandTable table;
  shell::register_shell_commands(table);
  shell::register_desktop_commands(table);
  shell::register_window_commands(table);
  shell::register_edit_menu_command(table);
  shell::register_app_icon_command(table);
  account::register_account_commands(table);
  mcp::register_mcp_commands(table);
  mail::register_mail_commands(table);
  codex::register_codex_commands(table);
  memory_store::register_memory_store_commands(table);
  chat_workspace::register_chat_workspace_commands(table);
  dictation::register_response_notification_commands(table);
  dictation::register_dictation_commands(table);
  diagnostics_report::register_diagnostics_commands(table);
  cloud_workspace::register_cloud_workspace_commands(table);
  workbench::register_workbench_commands(table);
  extensions::register_extensions_commands(table);
  components::register_components_commands(table);
  node_runtime::register_node_runtime_commands(table);
  runtime_manager::register_runtime_manager_commands(table);
  local_mcp::register_local_mcp_commands(table, cloud_workspace::cloud_web_origin);
  agent_tools::register_agent_tools_commands(table);
  browser::register_browser_commands(table);
  web_search::register_web_search_commands(table);
  giga_proxy::register_giga_proxy_commands(table);
  relay_proxy::register_relay_proxy_commands(table);
  step_streams::register_step_stream_commands(table, agent_kernel::agent_kernel_request_of);
  agent_kernel::register_agent_kernel_commands(table);
  agent_kernel_lab::register_agent_kernel_lab_commands(table);
  flow_http::register_flow_http_commands(table);
  project_commands::register_project_commands(table);
  return table;
}

// Waits on a thread of its own, but looks at the window and shows it on the main thread. A window
// that is gone, already visible or whose visibility cannot be read is left alone, so a front end
// that was quick enough notices nothing.
void show_main_window_fallback_thread(platform::Shell& shell, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  shell.post_main([&shell] {
    if (!shell.has_window("main")) return;
    auto visible = shell.window_is_visible("main");
    if (visible && !*visible) (void)shell.window_show("main");
  });
}

// Starts out as a failure, so that a result nobody has stored yet reads as an error and not as a
// context.
struct ContextJob {
  Result<app_framework::AppContext> result = fail("application context failed during creation");
};

// Standard exceptions become a failed result, because an exception that left a thread's start
// function would end the whole process.
void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = app_context::build_application_context();
  } catch (const std::exception& e) {
    job->result = fail(fmt::format("application context failed during creation: {}", e.what()));
  }
  return nullptr;
}


}  // namespace

// Built at the first call. C++ initialises a local static once even when several threads arrive
// together, and the table is const from then on.
const commands::CommandTable& command_table() {
  static const commands::CommandTable table = build_command_table();
  return table;
}

// `instance` is null for the browser host, which claims none. `relaunch` is shared with `run`: the
// process plugin records the restart in it, and `run` looks at it after the event loop.
void register_plugins(app_framework::AppBuilder& b, std::unique_ptr<platform::InstanceListener> instance,
                      std::shared_ptr<updater::Relaunch> relaunch) {
  b.plugin(app_framework::make_single_instance_plugin(std::move(instance), on_second_launch))
      .plugin(app_framework::make_inert_plugin("global-shortcut", {{"shortcuts", Json::array()}}))
      .plugin(app_framework::make_inert_plugin("autostart", {{"entry", "Velquin Desktop"}, {"args", Json::array()}}))
      .plugin(app_framework::make_inert_plugin("deep-link"))
      .plugin(app_framework::make_inert_plugin("opener"))
      .plugin(updater::make_process_plugin(std::move(relaunch)))
      .plugin(local_mcp::make_shell_plugin())
      .plugin(app_context::make_path_plugin())
      .plugin(updater::make_updater_plugin())
      .plugin(app_framework::make_notification_plugin())
      .plugin(app_framework::make_inert_plugin(
          "window-state", {{"remember", {"size", "position", "maximized", "decorations"}}, {"file", ".window-state.json"}}));
}

// The states are made as locals first, because the kernel's hooks need pointers and references
// into several of them. Moving a `unique_ptr` to the builder leaves the object at its address, so
// those references stay valid; the local pointer is null afterwards, so the wiring has to come
// before the `manage` calls.
void register_managed_state(app_framework::AppBuilder& b) {
  auto kernel = std::make_unique<agent_kernel::AgentKernelState>();
  auto tools = std::make_unique<agent_tools::AgentToolsState>();
  tools->browser_read = browser::make_browser_page_read();
  auto auth = std::make_unique<account::AuthState>();
  auto mcp = std::make_unique<mcp::McpState>();
  mcp->oauth = std::make_shared<mcp_oauth::McpOAuthState>(*auth);
  auto commands = std::make_unique<agent_command_access::AgentCommandAccessState>();
  auto jobs = std::make_unique<agent_jobs::AgentJobState>();
  auto search = make_search_state();
  auto giga = std::make_unique<giga_proxy::GigaProxy>(giga_proxy::default_giga_settings());
  auto native =
      native_environment(*mcp, *auth, *tools, agent_jobs::PermitGrants{*jobs, *commands}, *search, *giga);
  // The hooks keep their own handles to `bindings` and `run_folders`, since `native` itself is
  // moved into the transport factory below. Whatever the factory is to receive must be set on
  // `native` before that move.
  kernel->host.command_forwarded = [bindings = native.bindings](const Json& command) { bindings->note_command(command); };
  // Kept beside the kernel's folder but not in it: the kernel may write there, this list is the core's.
  native.run_folders = std::make_shared<agent_background::RunFolders>(shell::app_data_dir() / "agent-run-folders.json");
  kernel->host.command_answered = [runs = jobs->automatic_runs, folders = native.run_folders](const Json& command,
                                                                                           const Json& reply) {
    runs->note_started_run(command, reply);
    folders->note_answered(command, reply);
  };
  kernel->host.native_transport = agent_background::native_transport_factory(std::move(native));
  b.manage(std::make_unique<runtime_manager::RuntimeState>())
      .manage(std::make_unique<runtime_manager::DiagnosticsState>())
      .manage(std::make_unique<diagnostics_report::RunReportsState>())
      .manage(std::make_unique<agent_kernel_lab::AgentKernelLabState>())
      .manage(std::move(kernel))
      .manage(std::move(commands))
      .manage(std::move(tools))
      .manage(std::move(search))
      .manage(std::move(giga))
      .manage(std::move(jobs))
      .manage(std::make_unique<local_mcp::DesignMcpState>())
      .manage(std::make_unique<local_mcp::LocalMcpState>())
      .manage(std::make_unique<local_mcp::DesignEditorState>())
      .manage(std::make_unique<shell::DesktopState>())
      .manage(std::move(auth))
      .manage(std::make_unique<dictation::DictationState>())
      .manage(std::make_unique<codex::CodexState>())
      .manage(std::make_unique<project_commands::RunningCommands>())
      .manage(std::make_unique<components::ComponentState>())
      .manage(std::make_unique<node_runtime::NodeRuntimeState>())
      .manage(std::move(mcp));
}

// A host without a desktop still gets the fallback thread. Another tray failure is returned at
// once, and the thread is then not started.
Status setup_hook(platform::Shell& shell, std::chrono::milliseconds show_fallback) {
  shell::apply_saved_app_icon(shell);
  shell::install_app_icons(shell);
  // A host without a desktop has no tray to build, which is no reason to stop.
  if (auto st = shell::build_tray(shell); !st && st.error().code != platform::kNoDesktop) return st;
  try {
    // `std::thread` throws when the system refuses a thread; the catch turns that into a status
    // like the hook's other failures.
    std::thread(show_main_window_fallback_thread, std::ref(shell), show_fallback).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("the thread that shows the main window was not created: {}", e.what()));
  }
  return {};
}

void on_main_window_event(platform::Shell& shell, platform::WindowEvent& event) {
  on_main_window_event(shell, event, shell::WindowSettings{});
}

void on_main_window_event(platform::Shell& shell, platform::WindowEvent& event, const shell::WindowSettings& settings) {
  if (event.label != "main" || event.kind != platform::WindowEventKind::CloseRequested) return;
  // Set ahead of the branches because each of them replaces the default close: one quits, one
  // leaves fullscreen and hides later, one hides now. Other windows have already returned and
  // close as usual.
  event.prevent_close = true;
  // Hidden with no tray icon to bring it back, the program could not be reached or quit.
  if (!shell.tray_host_present()) {
    log_info("no tray host shows the icon: closing the main window quits");
    shell.request_exit(0);
    return;
  }
  // If the fullscreen state cannot be read, the window is simply hidden.
  auto fullscreen = shell.window_is_fullscreen("main");
  if (fullscreen && *fullscreen) {
    // Hiding a fullscreen window leaves an empty fullscreen space behind: leave it first.
    (void)shell.window_set_fullscreen("main", false);
    shell::spawn_hide_after_fullscreen_exit(shell, "main", settings);
    return;
  }
  (void)shell.window_hide("main");
}

namespace {

void on_window_event(platform::Shell& shell, platform::WindowEvent& event) {
  on_main_window_event(shell, event);
  // A closed window's page hears nothing more of the Codex threads it started.
  if (event.kind == platform::WindowEventKind::Destroyed)
    codex::codex_window_closed(shell.states().get<codex::CodexState>(), event.label);
}

// The core's threads build and drop large bodies all the time (a chat's save, a run's snapshot,
// a model's stream), and glibc keeps the pages they freed in its arenas: the resident size of a
// long chat climbs turn after turn while its live heap stays flat. HeapTrimRule says when those
// pages go back; a trim after every burst of calls would leave every next search and chat read
// to start cold.
class HeapTrim : public std::enable_shared_from_this<HeapTrim> {
 public:
  // The rule says yes only when no look is pending, so a burst of answers from several threads
  // schedules one look, not one per answer.
  void answered(Runtime& runtime, std::string_view command) {
    bool look;
    {
      std::lock_guard lock(mu_);
      look = rule_.answered(HeapTrimRule::Clock::now(), is_routine_poll(command));
    }
    if (look) look_later(runtime);
  }

 private:
  // The scheduled task holds a shared pointer to this object, so it cannot vanish before the look.
  // The object must therefore be owned by a `shared_ptr`, as the one made in `run` is; otherwise
  // `shared_from_this` throws.
  void look_later(Runtime& runtime) {
    runtime.spawn_after(rule_.look_every(), [self = shared_from_this(), &runtime] { self->look(runtime); });
  }

  // The trim runs between two locked sections, so threads that answer commands do not wait for it.
  // The heap is measured again afterwards, because the rule counts growth from that size: with 100
  // MiB left and the default settings, the next trim for growth comes at 132 MiB.
  void look(Runtime& runtime) {
    HeapTrimRule::Look next;
    {
      std::lock_guard lock(mu_);
      next = rule_.look(HeapTrimRule::Clock::now(), resident_heap());
    }
    if (next.trim) {
      // The stores' page caches first, so that their pages are among those given back.
      memory_store::memory_connections().release_memory();
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
      std::lock_guard lock(mu_);
      rule_.trimmed(resident_heap());
    }
    // With the default settings and one call at 0 s, the looks at about 5 to 25 s each ask for
    // another. The one at 30 s finds the quiet long enough, trims and ends the chain; the next
    // call that is no routine poll starts a new one.
    if (next.again) look_later(runtime);
  }

  // The process's resident pages that no file backs, in bytes.
  static std::size_t resident_heap() {
    long total = 0, resident = 0, shared = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "re")) {
      if (std::fscanf(f, "%ld %ld %ld", &total, &resident, &shared) != 3) resident = shared = 0;
      std::fclose(f);
    }
    // The counts are in pages: 50000 resident and 10000 shared at 4096 bytes a page give 163840000
    // bytes. An unreadable file gives 0, which never counts as growth, so then only quiet leads to
    // a trim. The lower bound keeps a negative difference from becoming a huge unsigned size.
    return static_cast<std::size_t>(std::max(resident - shared, 0L)) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

  // Guards `rule_`, which answers and scheduled looks may reach from different threads.
  std::mutex mu_;
  HeapTrimRule rule_;
};

}  // namespace

// Uses pthreads directly because `std::thread` has no way to set a stack size. `job` lives on this
// function's stack, so the thread must be joined before the result is read and before returning.
Result<app_framework::AppContext> build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  // `pthread_create` returns its error number and does not set `errno`, hence the text is made
  // from `rc`.
  if (rc != 0) return fail(fmt::format("the application context thread (8 MiB stack) was refused: {}", errno_text(rc)));
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

int run(AppOptions options) {
  // Done before anything else is started. With SIGPIPE ignored, writing to a pipe whose reader has
  // gone fails with an error the caller can handle, where the signal would end the process.
  shell::augment_process_path();
  ::signal(SIGPIPE, SIG_IGN);

  // The desktop window runs once per user; the browser host may run beside it.
  std::unique_ptr<platform::InstanceListener> instance;
  if (options.host.kind == app_framework::HostKind::Desktop) {
    platform::prepare_window_drawing();
    if (auto dir = platform::prepare_runtime_dir(); !dir) {
      std::cerr << "velquin-desktop: " << dir.error().message << "\n";
      return 1;
    }
    auto claim = platform::claim_single_instance(shell::kAppIdentifier, {options.args, options.cwd});
    if (!claim) {
      std::cerr << "velquin-desktop: one instance per user: " << claim.error().message << "\n";
      return 1;
    }
    // The running instance has taken over the arguments, so this process ends as a success with
    // nothing built.
    if (claim->handed_over) return 0;
    instance = std::move(claim->listener);
  }

  app_framework::AppBuilder builder(options.host);
  auto relaunch = std::make_shared<updater::Relaunch>();
  register_plugins(builder, std::move(instance), relaunch);
  register_managed_state(builder);
  auto started = options.process_start;
  // A `once_flag` can be neither copied nor moved, so the command handler holds it through a
  // shared pointer.
  auto first_call = std::make_shared<std::once_flag>();
  auto fallback = options.show_fallback;
  builder.on_window_event(on_window_event)
      .setup([fallback, desktop = options.host.kind == app_framework::HostKind::Desktop](platform::Shell& shell) {
        // Only the desktop window takes links: the browser host has no second launch. The
        // desktop's registration runs xdg-mime, shell scripts that took a good part of a second
        // on this thread while the window's page waited for its files.
        if (desktop) shell.runtime().spawn_blocking([&shell] { register_deep_link_schemes(shell); });
        return setup_hook(shell, fallback);
      })
      .invoke_handler([started, first_call, trim = std::make_shared<HeapTrim>()](platform::Shell& shell, platform::Invocation inv) {
        std::call_once(*first_call, [&] {
          auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
          log_info("first command {} after {:.1f} ms", inv.name, ms);
        });
        // The wrapper answers the page first and tells the trim afterwards, so the bookkeeping
        // does not delay the reply. It keeps a copy of the name because `inv` is moved into the
        // dispatcher. A call without `respond` does not count as work.
        if (inv.respond) {
          inv.respond = [respond = std::move(inv.respond), trim, &shell, name = inv.name](bool ok, Json value) {
            respond(ok, std::move(value));
            trim->answered(shell.runtime(), name);
          };
        }
        return commands::invoke_dispatcher(shell, command_table(), std::move(inv));
      });

  auto context = build_context_on_large_stack();
  if (!context) {
    std::cerr << "velquin-desktop: " << context.error().message << "\n";
    return 101;
  }
  // The clean-up hangs on the Exit event, when the shell can still hand out the states it needs.
  auto code = builder.run(std::move(*context), [](platform::Shell& shell, app_framework::RunEvent e) {
    if (e == app_framework::RunEvent::Exit) exit_cleanup(shell);
  });
  if (!code) {
    std::cerr << "velquin-desktop: " << code.error().message << "\n";
    return 1;
  }
  // Looked at only after the event loop has ended without an error. A successful `exec` does not
  // come back, so its return is treated as a failure without a check.
  if (relaunch->requested()) {
    log_info("starting again: {}", relaunch->executable().string());
    auto started_again = relaunch->exec(options.args);
    std::cerr << "velquin-desktop: " << started_again.error().message << "\n";
    return 1;
  }
  return *code;
}

}  // namespace velquin::app
