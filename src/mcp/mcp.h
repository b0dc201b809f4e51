// The MCP client: connections to MCP servers by server id, over a child's standard streams or
// streamable HTTP, with bound, scoped and cancellable tool calls.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <variant>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"

namespace velquin::mcp_oauth {
struct McpOAuthState;
}

namespace velquin::mcp {

// Deadlines the client uses; tests shorten them.
struct McpTimers {
  std::chrono::milliseconds stdio_initialize{120000};
  std::chrono::milliseconds http_initialize{20000};
  std::chrono::milliseconds tools_list{20000};
  std::chrono::milliseconds http_notify{10000};
  std::chrono::milliseconds stdio_notify{10000};
};

struct McpBinding {
  std::string generation;
  std::string configDigest;
  bool operator==(const McpBinding&) const = default;
};

struct McpScope {
  std::string accountId;
  std::string workspaceId;
};

struct McpRequestContext {
  McpScope scope;
  std::string chatId;
  std::string runId;
  std::string operationId;
  McpBinding connectionBinding;
  std::optional<std::uint64_t> timeoutMs;
};

struct McpCommandError {
  std::string code;
  std::string message;
  std::string name;
  bool noEffect = true;
};

struct McpOperationFlags {
  bool accepted = false;
  bool sent = false;
  bool waitingCancelled = false;
  bool finished = false;
};
using McpOperation = Guarded<McpOperationFlags>;

// How many operations one connection keeps track of. An operation's five ids go out at most once
// for the life of a connection; while it runs its flags are held whole, and once it ends only a
// digest of its ids and what it did stay, so a repeat still answers as a duplicate. Tests lower
// the bounds.
struct McpOperationLimits {
  std::size_t inFlight = 4096;
  // Some 56 bytes each: a connection that served a million calls holds about 56 MiB of them, and
  // past that it takes no new operation until it reconnects.
  std::size_t remembered = std::size_t{1} << 20;
};

// The first 128 bits of the SHA-256 of an operation's ids.
struct McpOperationDigest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const McpOperationDigest&) const = default;
};
struct McpOperationDigestHash {
  // The digest is already uniform.
  std::size_t operator()(const McpOperationDigest& d) const noexcept { return static_cast<std::size_t>(d.low); }
};

struct McpOperationBook {
  std::map<std::string, std::shared_ptr<McpOperation>> inFlight;
  // A finished operation's digest, with whether it was sent and whether its wait was cancelled.
  std::unordered_map<McpOperationDigest, McpOperationFlags, McpOperationDigestHash> finished;
};

struct McpStdioTransport;
struct McpHttpTransport;
using McpTransport = std::variant<std::shared_ptr<McpStdioTransport>, std::shared_ptr<McpHttpTransport>>;

struct McpConnection {
  std::string generation;
  std::string configDigest;
  McpTransport transport;
  std::uint64_t timeoutMs = 120000;
  McpOperationLimits operationLimits;
  Guarded<McpOperationBook> operations;
  std::atomic<std::uint64_t> httpWorkers{0};
  std::atomic<std::uint64_t> stdioWriters{0};
  std::atomic<bool> stopped{false};

  McpBinding binding() const { return {generation, configDigest}; }
};

// The person's yes to running a server's command, kept by the core: the page's dialog records
// it, and the start command runs no command without one. Keyed by the launch's digest.
struct McpLaunchConsents {
  std::optional<fs::path> file;  // none: app_data_dir / mcp-launch-consents.json
  Guarded<std::optional<std::set<std::string>>> digests;  // read on first use
};

struct McpState {
  Guarded<std::map<std::string, std::shared_ptr<McpConnection>>> connections;
  Guarded<std::map<std::string, std::shared_ptr<Guarded<std::monostate>>>> lifecycle;
  std::atomic<std::uint64_t> generationSeq{0};
  std::atomic<bool> closing{false};
  McpTimers timers;
  McpOperationLimits operationLimits;
  // The stored sign-ins of remote servers; without it an HTTP connection only has the bearer it
  // was given.
  std::shared_ptr<mcp_oauth::McpOAuthState> oauth;
  McpLaunchConsents launch_consents;
};

// Registry
Result<std::shared_ptr<Guarded<std::monostate>>> mcp_lifecycle_register(McpState& state, std::string_view id);
Result<std::shared_ptr<McpConnection>> mcp_find_server(McpState& state, std::string_view id);
Status mcp_remove_server(McpState& state, std::string_view id);
bool mcp_connection_stop(McpConnection& connection);
Status mcp_stop_server_checked(McpState& state, std::string_view id, const std::optional<McpBinding>& binding);
// Sets the closing flag, then stops every connection.
void mcp_shutdown_all(McpState& state);
std::shared_ptr<McpConnection> mcp_connection_new(McpState& state, McpTransport transport, Json config,
                                                  std::uint64_t timeoutMs);
std::string canonical_json(const Json& value);

// Records
Result<McpBinding> read_mcp_binding(const Json& value);
Result<McpRequestContext> read_mcp_request_context(const Json& value);
Json serialize_mcp_binding(const McpBinding& binding);

// Starts
struct StdioStart {
  std::string id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> framing;
  std::optional<std::uint64_t> timeoutMs;
};
Result<Json> mcp_start_stdio_server(McpState& state, StdioStart start);

// Launch consents
inline constexpr std::string_view kLaunchNotConsented =
    "MCP-сервер не запущен: эту команду пользователь не разрешал. Подтвердите её запуск в окне запроса.";
// SHA-256 of what runs: the command, its arguments, working folder and environment; the values of
// `secret_env` are left out, unless the variable changes what runs (PATH, LD_*, NODE_OPTIONS, …).
std::string mcp_launch_digest(const StdioStart& start, const std::vector<std::string>& secret_env);
Result<bool> mcp_launch_consented(McpLaunchConsents& consents, const std::string& digest);
Status mcp_record_launch_consent(McpLaunchConsents& consents, const std::string& digest);
Result<Json> mcp_start_http_connection(McpState& state, std::string id, std::string url,
                                       std::optional<std::string> bearer, std::optional<std::uint64_t> timeoutMs);

// Tools
Result<std::vector<Json>> mcp_list_tools_checked(McpState& state, std::string_view id,
                                                 const std::optional<McpBinding>& binding);
std::expected<Json, McpCommandError> mcp_call_tool_checked(McpState& state, std::string_view id, std::string name,
                                                           Json arguments, const McpRequestContext& context);
Result<McpBinding> mcp_server_binding_checked(McpState& state, std::string_view id, const McpBinding& expected);
std::expected<Json, McpCommandError> mcp_cancel_operation(McpState& state, std::string_view id,
                                                          const McpRequestContext& context);

// Errors
McpCommandError mcp_failure_new(std::string code, std::string_view message, bool sent);
Json mcp_command_error_json(const McpCommandError& error);

// Framing of the standard streams, exposed for the transport's own tests.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next JSON message, or none at the end of the stream or on a broken frame.
  std::optional<Json> next();
  // Bytes up to and including the next line feed (or the end), cut into pieces of at most `cap`.
  std::optional<std::string> read_piece(std::size_t cap);
  // Bytes the search for line ends has looked at so far; each byte once, however a long line
  // arrives.
  std::uint64_t bytes_scanned() const { return scanned_total_; }

  // The same frames from what has been read so far, for a reader that waits on the descriptor
  // itself: a message, the need of more bytes, or the end (of the stream, or a broken frame).
  enum class Taken { Message, More, End };
  Taken take(Json& out);
  // One read of whatever the descriptor holds: false when it held nothing yet (a descriptor that
  // does not block); its end is remembered and then ends take().
  bool fill_once();

 private:
  enum class State { Line, Headers, Body };
  std::optional<std::string> read_line(std::size_t limit);
  std::size_t find_line_end(std::size_t from);
  bool fill();
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t scanned_total_ = 0;
  // Where take() stands between reads: the part of the current line already searched, and the
  // frame being read.
  std::size_t line_scanned_ = 0;
  State state_ = State::Line;
  std::size_t body_length_ = 0;
  bool ended_ = false;
};
Status mcp_write_stdio_frame(int fd, bool content_length, const Json& message);
std::optional<Json> mcp_sse_find_response(std::string_view body, const std::optional<Json>& expected_id);
std::string mcp_stderr_tail(const std::string& text);

void register_mcp_commands(commands::CommandTable& table);

}  // namespace velquin::mcp
