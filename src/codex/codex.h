// The Codex bridge: the Codex command-line agent run as one long-lived `app-server` child spoken
// to in JSON-RPC over its standard streams; its threads, turns, approvals and questions; the
// application's own MCP endpoint it is given; and the CLI's sign-in status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "codex_mcp/codex_mcp.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"
#include "platform/process/process.h"

namespace velquin::codex {

// Limits of the bridge; tests shorten them.
struct CodexSettings {
  // A request of ours that gets no reply within this fails.
  std::chrono::milliseconds reply_timeout{30000};
  // A line to the app-server that cannot be written within this fails.
  std::chrono::milliseconds write_timeout{30000};
  // `mcp list --json` and `login status` runs that take longer count as runs that could not start.
  std::chrono::milliseconds cli_timeout{20000};
  // At the end of the app-server's output: how long its last words on standard error and its exit
  // status are waited for.
  std::chrono::milliseconds exit_settle{150};
  // Given to Codex for the start of the application's MCP server.
  std::chrono::milliseconds mcp_startup_timeout{30000};
};

// The running (or last started, not yet reaped) app-server. `instance` tells apart the children
// of one process: a reader of a stopped one never touches what belongs to the next.
struct AppServerChild {
  platform::ChildProcess process;
  std::uint64_t instance = 0;
};

struct PendingReply {
  std::uint64_t instance = 0;
  std::shared_ptr<std::promise<Result<Json>>> channel;
  // The request's method: the replies to "initialize" and "thread/start" are read on arrival.
  std::string method;
  // "thread/start": the window whose page starts the thread.
  std::string window;
};

// A thread this application started: the app-server it lives in, and the window whose page
// started it, the one window its events are sent to while that window is open.
struct ThreadRecord {
  std::uint64_t instance = 0;
  std::string window;
  bool window_open = true;
};

// A server request waiting for the user: a question (its record as the front end's answer is
// checked against) or an approval.
struct PendingQuestion {
  std::uint64_t instance = 0;
  Json record;  // {"threadId", "turnId", "dynamic", "questionIds"}
};
struct PendingApproval {
  std::uint64_t instance = 0;
  Json threadId;
  Json turnId;
  std::string method;  // which of the approval methods: it fixes the decisions it takes
};

// The reader threads of the app-servers started so far; joined once they are done, and all of
// them at exit.
struct ReaderThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct CodexState {
  CodexSettings settings;
  Guarded<std::optional<AppServerChild>> child;
  std::atomic<std::uint64_t> next_request_id{0};
  Guarded<std::map<std::uint64_t, PendingReply>> pending_replies;
  // By request key: the request's id written as compact JSON.
  Guarded<std::map<std::string, PendingQuestion>> pending_questions;
  Guarded<std::map<std::string, PendingApproval>> pending_approvals;
  // The app-server whose "initialize" was answered (0: none yet); only its requests are held.
  std::atomic<std::uint64_t> initialized{0};
  // The threads this application started, by id: the only ones whose questions and approvals
  // are held for the user.
  Guarded<std::map<std::string, ThreadRecord>> threads;
  Guarded<std::deque<std::string>> stderr_tail;
  codex_mcp::CodexMcpState mcp;

  // One start at a time: a caller that comes while a start runs waits for it and finds its child.
  std::mutex start_gate;
  std::atomic<std::uint64_t> instances{0};
  Guarded<std::vector<ReaderThread>> readers;

  CodexState() = default;
  CodexState(const CodexState&) = delete;
  CodexState& operator=(const CodexState&) = delete;
  // Ends the app-server and joins its readers.
  ~CodexState();
};

inline constexpr std::size_t kStderrTailLines = 20;
// The longest line either output of the app-server may write, without its newline.
inline constexpr std::size_t kMaxAppServerLine = 8 * 1024 * 1024;
// Questions, and approvals, held for the user at once; more are refused.
inline constexpr std::size_t kMaxPendingRequests = 64;
inline constexpr std::string_view kOverlongOutput = "Codex app-server остановлен: строка его вывода длиннее 8 МиБ";
inline constexpr std::string_view kCodexNotFound =
    "Codex CLI не найден. Установите его (`npm install -g @openai/codex`) и выполните `codex login`. Если он "
    "установлен в нестандартную папку, укажите путь к нему в переменной VELQUIN_CODEX_BINARY.";
inline constexpr std::string_view kNotRunning = "Codex app-server не запущен";

// ---------------------------------------------------------------------------------------------
// The app-server process

// Makes sure a live, initialized app-server runs; blocks for as long as the start takes.
Status codex_ensure_started(platform::Shell& shell, CodexState& state);
// VELQUIN_CODEX_BINARY when it names an existing file, else "codex" on the search path.
std::optional<fs::path> resolve_codex_binary();
// The user's own MCP servers by (name, transport), as `mcp list --json` names them.
std::vector<std::pair<std::string, std::string>> codex_disable_user_mcp_servers(const CodexSettings& settings,
                                                                                const fs::path& binary);
// The `-c` value that switches one of them off; none for a name that cannot be written as a key.
std::optional<std::string> codex_user_server_override(std::string_view name, std::string_view transport);
std::string codex_error_with_stderr_tail(CodexState& state, std::string_view message);
std::string codex_initialize_error(CodexState& state, std::string_view error);
// One line appended to velquin-codex-bridge.log; failures are ignored.
void codex_bridge_log(std::string_view message);
Status codex_stop_app_server(CodexState& state);
// The exit handler's stop: the app-server's tree ended, its readers joined.
void codex_shutdown_on_exit(CodexState& state);

// ---------------------------------------------------------------------------------------------
// Requests and replies

// Writes one JSON value as a line to the running app-server.
Status codex_write_line(CodexState& state, const Json& value);
// The same, only to the app-server of `instance`.
Status codex_write_line_to(CodexState& state, std::uint64_t instance, const Json& value);
// Sends one request and waits for its reply's result (or error, as compact JSON text).
Result<Json> codex_rpc_request(CodexState& state, std::string_view method, Json params);
// The same for "thread/start" from the page of window `window`: the thread it starts is that window's.
Result<Json> codex_thread_start_request(CodexState& state, Json params, std::string window);

// ---------------------------------------------------------------------------------------------
// The reader of the app-server's output

// Reads the app-server's standard output until it ends, relaying what it says.
void codex_app_server_reader_loop(platform::Shell& shell, CodexState& state, int stdout_fd, std::uint64_t instance,
                                  std::shared_future<void> stderr_done);
// Handles one line of the app-server's output.
void codex_handle_line(platform::Shell& shell, CodexState& state, std::uint64_t instance, std::string_view line);
// Who hears the `codex-event` of one of the app-server's messages: the window that started the
// thread it names (nobody once that window has closed), the main window for a thread the
// application did not start, every window when it names no thread.
struct EventAudience {
  enum class Kind { Every, One, Nobody } kind = Kind::Every;
  std::string window;  // Kind::One
};
EventAudience codex_event_audience(CodexState& state, const Json& message);
// The window `label` has closed: its threads' events go nowhere from now on, not even to a window
// opened later under the same label.
void codex_window_closed(CodexState& state, std::string_view label);
bool codex_is_question_request(std::string_view method, const Json& params);
void codex_reject_server_request(CodexState& state, std::uint64_t instance, const Json& id, std::string_view method);
std::string codex_request_key(const Json& id);

// ---------------------------------------------------------------------------------------------
// Threads, models and turns

struct ThreadOptions {
  std::optional<std::string> model{}, sandbox{}, approval_policy{}, cwd{};
  std::optional<bool> network_access{};
  std::optional<Json> question_tool{};
  // The window whose page starts the thread.
  std::string window = "main";
};
Result<std::string> codex_thread_start(platform::Shell& shell, CodexState& state, const ThreadOptions& options);
// The `thread/start` parameters, checked; the thread's developer instructions included.
Result<Json> codex_thread_params(const ThreadOptions& options);
Result<Json> codex_model_list(platform::Shell& shell, CodexState& state);

// A design thread: the design MCP server as its one extra MCP server, the user's own switched off,
// read-only. `extra` holds the extra servers by name (a value that is not an object counts as none).
// `window`: whose page starts it.
Result<std::string> codex_design_thread_start(platform::Shell& shell, CodexState& state,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& cwd, const Json& extra,
                                              std::string window);
// The design MCP server's base with trailing "/" and "/mcp" taken off, then "/mcp".
std::string design_thread_mcp_url(std::string base);
// {"velquin-design-canvas": {url, default_tools_approval_mode, http_headers when there is a token}}.
Json design_canvas_servers(const std::string& mcp_url, const std::optional<std::string>& token);

struct TurnOptions {
  std::string thread_id{}, text{};
  std::optional<std::string> model{}, sandbox{}, approval_policy{}, cwd{};
  std::optional<bool> network_access{};
  std::optional<std::string> effort{};
};
Result<std::string> codex_turn_start(platform::Shell& shell, CodexState& state, const TurnOptions& options);
Result<Json> codex_turn_params(const TurnOptions& options);
Status codex_turn_interrupt(CodexState& state, const std::string& thread_id, const std::string& turn_id);

// ---------------------------------------------------------------------------------------------
// Approvals and questions

Status codex_approval_reply(CodexState& state, const Json& id, const std::string& decision);
// Whether the app-server's protocol names `decision` as an answer to an approval of `method`.
bool codex_approval_decision_named(std::string_view method, std::string_view decision);
Status codex_question_reply(CodexState& state, const Json& request_id, const std::string& thread_id,
                            const std::string& turn_id, const std::optional<Json>& result,
                            const std::optional<std::string>& error);
Status codex_check_question_result(const Json& record, const std::string& thread_id, const std::string& turn_id,
                                   const Json& result);

// ---------------------------------------------------------------------------------------------
// CLI status

struct CodexCliStatus {
  bool available = false;
  bool loggedIn = false;
  std::string message;
  std::optional<std::string> binary;
};
CodexCliStatus codex_login_status(const CodexSettings& settings);
bool codex_output_says_logged_in(std::string_view text);
Json codex_status_payload(const CodexCliStatus& status);

// ---------------------------------------------------------------------------------------------

void register_codex_commands(commands::CommandTable& table);

}  // namespace velquin::codex
