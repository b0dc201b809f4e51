// The maker's local MCP servers (draw, notes, worker, runtime), the design MCP server and the
// design editor: where their programs and data live, starting, stopping and reporting them, and
// the client configurations every status carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "app_framework/app_framework.h"
#include "base/base.h"
#include "design_proxy/design_proxy.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "platform/platform.h"

namespace velquin::local_mcp {

// ---------------------------------------------------------------------------------------------
// The service table and locations

// One row of the table, handed out as a copy. The ports may be moved by <envPrefix>_PORT and
// <envPrefix>_WS_PORT (the URLs follow), so that parallel runs never meet on one port.
struct LocalMcpServiceSpec {
  std::string id;
  std::string display_name;
  std::string env_prefix;
  std::string http_binary;
  std::string stdio_command;
  std::string http_url;
  std::string ws_url;
  std::string http_port;
  std::string ws_port;
  std::vector<std::string> root_segments;
  std::string source_dir_env;
  std::vector<std::string> source_segments;
  std::optional<std::string> token_env;
};

std::span<const std::string_view> local_mcp_service_ids();
// The row of an id (matched exactly); "Unknown MCP service: <id>" otherwise.
Result<LocalMcpServiceSpec> local_mcp_service_spec(std::string_view id);
// <envPrefix>_URL, else the row's URL.
std::string local_mcp_service_url(const LocalMcpServiceSpec& spec);
// <envPrefix>_ROOT, else ~/Velquin/<Name>. Not created.
fs::path local_mcp_service_root(const LocalMcpServiceSpec& spec);
// The service's source checkout: its source-folder variable, else under the home folder.
fs::path local_mcp_source_dir(const LocalMcpServiceSpec& spec);
// <source>/desktop/binaries, /desktop/target/debug, /desktop/target/release.
std::vector<fs::path> development_dirs(const fs::path& source);
std::optional<fs::path> local_mcp_service_binary(const LocalMcpServiceSpec& spec);
// The program search: the override, then the executable's folder, the resource folders, the
// components folder, `extra_dirs` and ~/.local/bin (each with the plain and the target-suffixed
// name), then PATH.
std::optional<fs::path> find_sidecar_binary(std::string_view name, const std::optional<std::string>& override_path,
                                            const std::vector<fs::path>& extra_dirs);
// A port from an environment variable (1..65535), or none.
std::optional<std::uint16_t> port_override(const std::string& name);

// The design editor's source folder: VELQUIN_DESIGN_EDITOR_DIR, else ~/velquin-core/design-frontend/editor.
// Not checked for existence.
fs::path design_editor_dir();
// The bun executable: BUN_BINARY, ~/.bun/bin, /opt/homebrew/bin, /usr/local/bin, then PATH; the first
// candidate that is an existing regular file.
std::optional<fs::path> find_bun_binary();

// ---------------------------------------------------------------------------------------------
// Children and health

// The origins a loopback sidecar (the local MCP servers, the model runtime) lets call it: those
// the desktop shell serves the application's own page from, and those a development build was
// configured to add.
std::string page_origins();

// Writes the value unless the lock is poisoned, which skips the write.
template <class T>
void set_unless_poisoned(Guarded<T>& guarded, T value) {
  auto lock = guarded.lock();
  if (!lock.poisoned()) *lock = std::move(value);
}

// GET <base without trailing "/">/health: the JSON body of a 2xx answer within the limit, or none.
std::optional<Json> health_probe(std::string_view base, std::chrono::milliseconds limit);
// The health body as a status shows it: a `token` member is never reported.
Json reported_health(const std::optional<Json>& answer);

// Who serves a sidecar's address. The sidecars speak no handshake of ours, so our own server is
// told by what the machine says: the port's listening socket is held in our child's process tree.
struct SidecarOwner {
  bool foreign = false;  // a server answers that is not this application's child
  // Why: "not-started-here" (no child of ours runs), "other-process" (the socket is another
  // process's), "listener-unseen" (no listener to look at), "not-on-this-computer" (the address
  // is not a loopback one).
  std::string reason;
  std::string listener;  // what the user's yes is given to: the port and its sockets
  Json server;           // the stranger as the machine tells it: {port, pid, program, user}
  bool trusted = false;  // ours, or the user said yes to this very listener
};
using ApprovedServers = Guarded<std::set<std::string>>;
SidecarOwner sidecar_owner(std::string_view base, bool running, std::optional<int> own_pid, ApprovedServers& approved);
// Adds `foreign`, `foreignReason`, `foreignServer`, `listener` and `trusted` to a status.
void add_owner(Json& status, const SidecarOwner& owner);
// Records the user's yes to the stranger a status showed as `listener`; refused when another
// server, or none, answers now.
Status approve_stranger(const SidecarOwner& now, std::string_view listener, ApprovedServers& approved);
// Why a stranger the user has not said yes to is handed nothing.
std::string stranger_refusal(std::string_view name, const SidecarOwner& owner);

// ---------------------------------------------------------------------------------------------
// Client configurations

std::string toml_quote(std::string_view text);
std::string shell_quote(std::string_view text);
Json local_mcp_client_configs(const LocalMcpServiceSpec& spec, const fs::path& root);
Json design_mcp_client_configs(const fs::path& root, std::string_view ws_port);

// ---------------------------------------------------------------------------------------------
// Local MCP server lifecycle

// The waits of this subsystem; tests shorten them.
struct LocalMcpSettings {
  std::chrono::milliseconds start_pause{500};
  int start_attempts = 8;
  std::chrono::milliseconds health_limit{2000};
  std::chrono::milliseconds token_limit{3000};
};

struct LocalMcpState {
  LocalMcpSettings settings;
  Guarded<std::map<std::string, platform::ChildProcess>> children;
  Guarded<std::map<std::string, std::string>> last_errors;
  // The strangers' listeners the user said yes to.
  ApprovedServers approved;
};

struct LocalMcpStart {
  std::string service;
  std::optional<Json> token;
};

// <base without trailing "/">/mcp.
std::string mcp_url_of(std::string_view base);
// The status object of one service.
Result<Json> local_mcp_status_payload(LocalMcpState& state, std::string_view id);
// Starts the service unless it answers already; `install` finds a missing program.
using InstallProgram = std::function<Result<fs::path>(std::string_view executable)>;
Result<Json> local_mcp_start(LocalMcpState& state, const LocalMcpStart& start, const InstallProgram& install);
Result<bool> local_mcp_stop_service(LocalMcpState& state, std::string_view id);
// Whether this application's child for the service runs: its process id. An ended child is
// removed and its exit text recorded.
Result<std::optional<int>> local_mcp_child_alive(LocalMcpState& state, const LocalMcpServiceSpec& spec);
// The user's yes to the stranger serving the service, as its status named it.
Result<Json> local_mcp_approve(LocalMcpState& state, std::string_view id, std::string_view listener);

// Ends every local MCP child, emptying the table (the last errors stay).
void stop_all_local_mcp(LocalMcpState& state);

// ---------------------------------------------------------------------------------------------
// Design MCP server

struct DesignMcpState {
  LocalMcpSettings settings;
  Guarded<std::string> last_error;
  shell::ChildSlot child;
  // The strangers' listeners the user said yes to.
  ApprovedServers approved;
};

// VELQUIN_DESIGN_MCP_URL, else http://127.0.0.1:<VELQUIN_DESIGN_MCP_PORT or 7600>.
std::string design_mcp_url();
// VELQUIN_DESIGN_MCP_WS_PORT or 7601.
std::string design_mcp_ws_port();
// VELQUIN_DESIGN_MCP_ROOT, else ~/Velquin/Design.
fs::path design_mcp_root();
std::optional<fs::path> design_mcp_binary();
std::optional<int> design_mcp_child_alive(DesignMcpState& state);
Result<bool> design_mcp_stop_process(DesignMcpState& state);
Result<Json> design_mcp_status_payload(DesignMcpState& state);
// Starts the server unless it answers or runs as the held child.
Result<Json> design_mcp_launch(DesignMcpState& state, const InstallProgram& install);
// The token the server at the base URL publishes in its health answer (`token`, a string),
// whatever its status; none on any failure, and none from a stranger the user has not said yes to.
std::optional<std::string> design_mcp_token(DesignMcpState& state);
// Who serves the design MCP address now.
SidecarOwner design_mcp_owner(DesignMcpState& state);
// Fails with the stranger's refusal while a server the user has not said yes to answers.
Status design_mcp_check_owner(DesignMcpState& state);
// The user's yes to the stranger serving the design MCP address, as its status named it.
Result<Json> design_mcp_approve(DesignMcpState& state, std::string_view listener);

// ---------------------------------------------------------------------------------------------
// Design editor

// The waits of the editor's start; tests shorten them.
struct DesignEditorSettings {
  std::chrono::milliseconds probe_limit{5000};
  std::chrono::milliseconds identity_limit{8000};
  std::chrono::milliseconds starting_pause{500};
  int starting_rounds = 20;
  std::chrono::milliseconds free_pause{250};
  int free_rounds = 24;
  std::chrono::milliseconds ready_pause{500};
  int ready_rounds = 60;
};

struct DesignEditorState {
  DesignEditorSettings settings;
  Guarded<std::string> last_error;
  shell::ChildSlot child;
  // The design MCP token the held development server was started with.
  Guarded<std::optional<std::string>> started_token;
  // The design proxy, made on the first open.
  Guarded<std::shared_ptr<design_proxy::DesignProxy>> proxy;
};

// Where the editor's development server sends its API and account requests, and the text the
// proxy answers on the identity path.
struct DesignProxyRoute {
  std::string api_target;
  std::string identity;
};

// What the editor's launch needs of the rest of the program.
struct DesignEditorHost {
  InstallProgram install;
  // Hands the payload's access token to the design proxy.
  std::function<void(const std::string& token)> lend_credentials;
  // Starts the design proxy once; its route.
  std::function<Result<DesignProxyRoute>()> start_proxy;
};

using shell::design_editor_url;
fs::path design_editor_log_path();
// The editor's page with the payload's query and fragment, or the URL parser's error text.
Result<std::string> design_editor_page_url(const Json& payload);
// A GET answered with a 2xx status within the limit.
bool http_url_answers(const std::string& address, std::chrono::milliseconds limit);
std::optional<int> design_editor_child_alive(DesignEditorState& state);
// {available: true} or {available: false, reason: "editor-missing" | "bun-missing"}.
Json design_editor_available(const DesignEditorState& state);
// Brings the development server up: reuses this launch's own, restarts or starts it.
Status design_editor_process(DesignEditorState& state, DesignMcpState& mcp, const DesignEditorHost& host);
// The whole open: credentials, the design MCP server, the development server, then the
// "design-editor" window made or brought forward. {opened, window, reused}.
Result<Json> design_editor_launch(platform::Shell& shell, DesignEditorState& state, DesignMcpState& mcp,
                                  const Json& payload, const DesignEditorHost& host);
// The design proxy of the state, started with these bases.
Result<DesignProxyRoute> start_state_proxy(DesignEditorState& state, const design_proxy::CredentialsSource& credentials,
                                           const std::string& cloud_origin, const std::string& account_base);

// The shell plugin: `spawn`, `stdin_write` and `kill` of the outside agents the design editor's
// relay runs (claude-agent-acp, gemini --acp, codex-acp), their output as events of the page's
// "shell://process/<id>".
std::unique_ptr<app_framework::Plugin> make_shell_plugin();

// The local MCP, design MCP and design editor commands; `cloud_origin` names the cloud site the
// design proxy forwards to.
void register_local_mcp_commands(commands::CommandTable& table, std::function<std::string()> cloud_origin);

}  // namespace velquin::local_mcp
