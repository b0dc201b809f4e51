/*
 * Starts, finds and stops the one Codex app-server child and writes the bridge's log. A start
 * passes the gate, returns early if the held child still runs, and otherwise resolves the binary,
 * spawns it with its MCP settings, stores it in `state.child`, starts its readers and sends
 * "initialize". Each spawned child gets the next instance number, by which later code tells its
 * messages from those of an earlier child. Stopping empties the slot and ends the process tree;
 * the shutdown path then joins the readers as well.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "codex/internal.h"
#include "lib/shell/env/env.h"
#include "version/version.h"

namespace velquin::codex {

using detail::poisoned;

namespace {

constexpr std::string_view kLogFile = "velquin-codex-bridge.log";
constexpr std::string_view kOwnServer = "velquin";

// A name Codex's `-c` reads as one key: a dot, "=", a quote or a line break in it would name
// another setting, so only these characters pass.
bool bare_key(std::string_view name) {
  // An empty name is refused as well. "my-server_2" passes, while "a.b" would name key "b" inside
  // "a" and does not.
  if (name.empty()) return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out += fmt::format("{}({}, {})", i ? ", " : "", detail::log_quoted(pairs[i].first), detail::log_quoted(pairs[i].second));
  return out + "]";
}

// Rounded up and never below 1, so a short limit does not turn into 0: 1500 ms gives 2, 200 ms
// gives 1.
std::int64_t whole_seconds(std::chrono::milliseconds ms) {
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(ms).count());
}

// Gives Codex the name of an environment variable instead of the token, which keeps the token off
// the command line. app_server_command sets the variable under the same name, so the two must
// change together.
std::string own_server_entry(const CodexState& state, const codex_mcp::CodexMcpEndpoint& endpoint) {
  return fmt::format(
      "mcp_servers.velquin={{url=\"{}\",bearer_token_env_var=\"VELQUIN_MCP_TOKEN\",default_tools_approval_mode="
      "\"approve\",startup_timeout_sec={},tool_timeout_sec={}}}",
      endpoint.url(), whole_seconds(state.settings.mcp_startup_timeout),
      whole_seconds(state.mcp.settings.tools_call_wait));
}

// Whether `child` holds an app-server that still runs; an ended one is let go.
Result<bool> child_still_runs(CodexState& state) {
  auto lock = state.child.lock();
  if (lock.poisoned()) return poisoned();
  if (!lock->has_value()) return false;
  auto status = platform::try_wait_child((*lock)->process);
  // The wait worked and reported no exit status, so the child runs. A failed wait counts as ended:
  // the slot is emptied and the caller may start a new child.
  if (status && !*status) return true;
  platform::close_child_pipes((*lock)->process);
  lock->reset();
  return false;
}

void clear_stderr_tail(CodexState& state) {
  auto lock = state.stderr_tail.lock();
  if (!lock.poisoned()) lock->clear();
}

platform::SpawnSpec app_server_command(platform::Shell& shell, CodexState& state, const fs::path& binary) {
  // An MCP server that does not start is no reason to stop: the failure is logged and the
  // app-server runs without the application's own entry.
  auto endpoint = codex_mcp::codex_mcp_start_server(shell, state.mcp);
  if (!endpoint) codex_bridge_log("ensure_started: Velquin MCP not started: " + endpoint.error().message);
  platform::SpawnSpec spec = shell::hidden_command_os(binary);
  spec.args = {"app-server"};
  for (const auto& [name, transport] : codex_disable_user_mcp_servers(state.settings, binary)) {
    // The application's own entry is added below with its real settings, so a user's server of the
    // same name must not be switched off here.
    if (name == kOwnServer) continue;
    if (auto value = codex_user_server_override(name, transport)) spec.args.insert(spec.args.end(), {"-c", *value});
  }
  if (endpoint) {
    spec.args.insert(spec.args.end(), {"-c", own_server_entry(state, *endpoint)});
    spec.env_overrides.emplace_back("VELQUIN_MCP_TOKEN", endpoint->token);
  }
  spec.in = spec.out = spec.err = platform::Stdio::Pipe;
  return spec;
}

void end_child(AppServerChild& child) {
  shell::kill_process_tree(child.process);
  platform::close_child_pipes(child.process);
}

// Stores the new child; a slot that cannot take it leaves the process ended.
Status store_child(CodexState& state, AppServerChild child) {
  auto lock = state.child.lock();
  if (lock.poisoned()) {
    end_child(child);
    return poisoned();
  }
  *lock = std::move(child);
  return {};
}

Status spawn_app_server(platform::Shell& shell, CodexState& state, const fs::path& binary) {
  auto spawned = platform::spawn_process(app_server_command(shell, state, binary));
  if (!spawned) {
    // A non-empty error code is read as a system error number and turned into its text; otherwise
    // the error's own message is used.
    std::string text = fmt::format("Не удалось запустить Codex CLI ({}): {}", binary.string(),
                                   spawned.error().code.empty() ? spawned.error().message
                                                                : os_error(std::atoi(spawned.error().code.c_str())));
    codex_bridge_log("ensure_started: " + text);
    return fail(text);
  }
  platform::ChildProcess process = *spawned;
  // Without standard output no reply could be read. The child is not stored yet, so it has to be
  // ended here.
  if (process.stdout_fd < 0) {
    shell::kill_process_tree(process);
    platform::close_child_pipes(process);
    return fail("Codex app-server: не удалось открыть stdout");
  }
  // A write to an app-server that stopped reading must end at its deadline, not hang.
  ::fcntl(process.stdin_fd, F_SETFL, ::fcntl(process.stdin_fd, F_GETFL) | O_NONBLOCK);
  // The increment comes first, so instances start at 1 and 0 stays free to mean none.
  std::uint64_t instance = ++state.instances;
  // The readers own the output pipes from here on.
  AppServerChild stored{process, instance};
  // The stored copy gives up both output descriptors, so stopping the child later does not close
  // them under a reader, or close another file that has since been given the same number.
  stored.process.stdout_fd = stored.process.stderr_fd = -1;
  VQ_TRY_STATUS(store_child(state, stored));
  // The child is already in the slot, so it is stopped through it. The caller gets the readers'
  // error, and the outcome of the stop is dropped.
  if (auto started = detail::start_readers(shell, state, process, instance); !started) {
    (void)codex_stop_app_server(state);
    return started;
  }
  return {};
}

// Has to run after the readers are started, since the reply to the request arrives through them.
Status initialize(CodexState& state) {
  Json params{{"clientInfo", {{"name", "velquin-desktop"}, {"version", kAppVersion}}},
              {"capabilities", {{"experimentalApi", true}}}};
  auto reply = codex_rpc_request(state, "initialize", std::move(params));
  codex_bridge_log("ensure_started: initialize result = " +
                   (reply ? "Ok(" + dump_json(*reply) + ")" : "Err(" + detail::log_quoted(reply.error().message) + ")"));
  if (!reply) return fail(codex_initialize_error(state, reply.error().message));
  return {};
}

}  // namespace

// Runs before the members are destroyed, so the readers are joined while the state they use is
// still whole.
CodexState::~CodexState() { codex_shutdown_on_exit(*this); }

void codex_bridge_log(std::string_view message) {
  fs::path path = shell::local_logs_dir(kLogFile);
  // Opened anew for each message and in append mode, so a line goes to the end even when another
  // process writes to the same log. A newly created file is open to its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)write_fully(fd, std::string(message) + "\n");
  ::close(fd);
}

std::optional<fs::path> resolve_codex_binary() {
  // A value that is not valid UTF-8, is empty, or names a directory or nothing at all is passed
  // over in favour of the search path, not reported.
  if (const char* named = std::getenv("VELQUIN_CODEX_BINARY"); named && valid_utf8(named)) {
    std::error_code ec;
    fs::path path(named);
    if (!path.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec)) return path;
  }
  return shell::resolve_executable("codex");
}

// The transport decides whether the entry has a `url` or a `command`; `enabled=false` goes with
// both. For example, "docs" with "stdio" gives `mcp_servers.docs={command="true",enabled=false}`.
std::optional<std::string> codex_user_server_override(std::string_view name, std::string_view transport) {
  if (!bare_key(name)) return std::nullopt;
  std::string_view value = transport == "streamable_http" ? R"({url="http://127.0.0.1:9/off",enabled=false})"
                                                          : R"({command="true",enabled=false})";
  return fmt::format("mcp_servers.{}={}", name, value);
}

// Only lists the servers; app_server_command turns the pairs into the overrides that switch them
// off. A run that fails or output that is no JSON array gives an empty list, and the start goes on
// without overrides.
std::vector<std::pair<std::string, std::string>> codex_disable_user_mcp_servers(const CodexSettings& settings,
                                                                                const fs::path& binary) {
  auto run = detail::run_cli(binary, {"mcp", "list", "--json"}, settings.cli_timeout);
  if (!run) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  auto listing = parse_json(lossy_utf8(run->out));
  if (listing && listing->is_array()) {
    for (const Json& entry : *listing) {
      const Json* name = entry.is_object() ? json_at(entry, {"name"}) : nullptr;
      if (!name || !name->is_string()) continue;
      std::string text = name->get<std::string>();
      if (!bare_key(text)) {
        if (!text.empty()) codex_bridge_log("user MCP server left as it is, its name is no plain key: " + detail::log_quoted(text));
        continue;
      }
      const Json* type = json_at(entry, {"transport", "type"});
      // An entry without a readable transport type counts as "stdio", so it still gets an
      // override.
      pairs.emplace_back(text, type && type->is_string() ? type->get<std::string>() : std::string("stdio"));
    }
  }
  codex_bridge_log("user MCP servers switched off for Velquin: " + pair_list(pairs));
  return pairs;
}

// The lines are joined in their stored order below the message. With an empty or poisoned tail the
// message comes back unchanged.
std::string codex_error_with_stderr_tail(CodexState& state, std::string_view message) {
  std::string joined;
  {
    auto lock = state.stderr_tail.lock();
    if (lock.poisoned()) return std::string(message);
    for (const auto& line : *lock) joined += (joined.empty() ? "" : "\n") + line;
  }
  if (joined.empty()) return std::string(message);
  return fmt::format("{}\n{}", message, joined);
}

std::string codex_initialize_error(CodexState& state, std::string_view error) {
  return codex_error_with_stderr_tail(state, fmt::format("Codex app-server не ответил на initialize: {}", error));
}

Status codex_ensure_started(platform::Shell& shell, CodexState& state) {
  std::lock_guard gate(state.start_gate);
  if (VQ_TRY(child_still_runs(state))) return {};
  codex_bridge_log("ensure_started: spawning codex app-server");
  auto binary = resolve_codex_binary();
  if (!binary) {
    codex_bridge_log("ensure_started: binary NOT FOUND");
    return fail(std::string(kCodexNotFound));
  }
  codex_bridge_log("ensure_started: binary " + binary->string());
  // Cleared before the spawn, so lines kept from an earlier child do not show up in this start's
  // error text.
  clear_stderr_tail(state);
  VQ_TRY_STATUS(spawn_app_server(shell, state, *binary));
  return initialize(state);
}

// With no child held this succeeds and does nothing, so it can be called again. The lock is kept
// until the process tree has been ended, so no new child can be stored in the meantime.
Status codex_stop_app_server(CodexState& state) {
  auto lock = state.child.lock();
  if (lock.poisoned()) return poisoned();
  if (!lock->has_value()) return {};
  AppServerChild child = std::move(**lock);
  lock->reset();
  end_child(child);
  return {};
}

// The order matters: a reader goes on until the child's output ends, so joining before the stop
// could wait for a child that is still running.
void codex_shutdown_on_exit(CodexState& state) {
  (void)codex_stop_app_server(state);
  detail::join_readers(state, true);
}

}  // namespace velquin::codex
