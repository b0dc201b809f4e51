// The application's own MCP endpoint for the Codex app-server: a loopback HTTP server with one
// path and a bearer token, answering `initialize` and `ping` itself and relaying tool listings
// and tool calls to the front end, which owns the tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::codex_mcp {

// Limits of the endpoint and of the relay; tests shorten them.
struct CodexMcpSettings {
  std::chrono::milliseconds tools_list_wait{30000};
  std::chrono::milliseconds tools_call_wait{1800000};
  // A connection that sends nothing for this long is closed unanswered.
  std::chrono::milliseconds read_timeout{30000};
  std::size_t max_head = 65536;
  std::size_t max_body = 16u << 20;
  // Connections served at once; one past it is closed unread.
  std::size_t max_connections = 32;
};

struct CodexMcpEndpoint {
  std::string token;  // 48 lower-case hexadecimal digits
  std::uint16_t port = 0;
  std::string url() const;
};

// A relayed request's answer from the front end: a result value or an error text.
using RelayOutcome = Result<Json>;
using RelayChannel = std::shared_ptr<std::promise<RelayOutcome>>;

struct CodexMcpState;

// What the endpoint's threads reach the state through: they outlive it (the accept loop runs for
// the life of the process), so the state lets them go when it ends.
struct EndpointLife {
  std::mutex mu;
  std::condition_variable idle;
  CodexMcpState* state = nullptr;
  int active = 0;
};

// The endpoint and the relay. One lives in the Codex state for the life of the process: once
// started, the endpoint keeps its port and token until the process ends.
struct CodexMcpState {
  CodexMcpSettings settings;
  Guarded<std::optional<CodexMcpEndpoint>> slot;
  std::atomic<std::uint64_t> next_request_id{0};
  Guarded<std::map<std::uint64_t, RelayChannel>> pending;
  std::atomic<bool> closing{false};
  std::shared_ptr<EndpointLife> life = std::make_shared<EndpointLife>();

  CodexMcpState() { life->state = this; }
  CodexMcpState(const CodexMcpState&) = delete;
  CodexMcpState& operator=(const CodexMcpState&) = delete;
  // New connections are closed unanswered from here on; waiting tool requests end at once, and
  // the connections being served are waited for.
  ~CodexMcpState();
};

inline constexpr std::string_view kMcpQueueBusy = "очередь MCP занята";
inline constexpr std::string_view kToolNoAnswer = "Velquin не ответил на запрос инструмента";
inline constexpr std::string_view kEndpointBusy = "MCP-сервер Velquin занят";

// Starts the endpoint once; later calls give the same URL and token. `shell` sends the relay's
// events and must outlive the process's connections.
Result<CodexMcpEndpoint> codex_mcp_start_server(platform::Shell& shell, CodexMcpState& state);

// Serves one request on an accepted connection (the caller closes it).
void codex_mcp_handle_connection(int fd, const std::string& token, platform::Shell& shell, CodexMcpState& state);

// Hands `tools/list` or `tools/call` to the front end as `codex-mcp-request` and waits up to
// `wait` for its `codex_mcp_reply`.
RelayOutcome codex_mcp_relay_tool_request(platform::Shell& shell, CodexMcpState& state, std::string_view method,
                                          const Json& params, std::chrono::milliseconds wait);

// The front end's answer: true when a request of that id was waiting and got it.
Result<bool> codex_mcp_reply(CodexMcpState& state, std::uint64_t request_id, const std::optional<Json>& result,
                             const std::optional<std::string>& error);

std::string codex_mcp_result_body(const Json& id, const Json& value);
std::string codex_mcp_error_body(const Json& id, int code, std::string_view message);

}  // namespace velquin::codex_mcp
