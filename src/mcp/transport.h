// The client's own: transports, reply channels and the request path shared by both transports.
#pragma once

#include <condition_variable>

#include "mcp/mcp.h"

namespace velquin::mcp {

inline constexpr std::string_view kConnectionClosed = "MCP: соединение закрыто";
inline constexpr std::string_view kClosedBeforeResult = "MCP: соединение закрыто до подтверждения результата";
inline constexpr std::string_view kConnectionStopped = "MCP: соединение остановлено";
inline constexpr std::string_view kServerError = "MCP: ошибка сервера";
inline constexpr std::string_view kSignInNeeded = "MCP OAuth: нужно войти в сервис";

// A one-message channel: any number of senders, one receiver that can tell when all senders left.
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> value;
  int senders = 0;
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ChannelCore> core);
  ~ReplySender();
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(Result<Json> outcome);

 private:
  std::shared_ptr<ChannelCore> core_;
};

enum class Received { Value, Timeout, Closed };

class ReplyReceiver {
 public:
  ReplyReceiver() : core_(std::make_shared<ChannelCore>()) {}
  std::shared_ptr<ReplySender> sender() const { return std::make_shared<ReplySender>(core_); }
  Received wait_for(std::chrono::milliseconds limit, Result<Json>& out);

 private:
  std::shared_ptr<ChannelCore> core_;
};

using PendingMap = std::map<std::uint64_t, std::shared_ptr<ReplySender>>;

struct McpStdioTransport {
  Guarded<int> stdin_fd;
  Guarded<platform::ChildProcess> child;
  std::atomic<std::uint64_t> nextId{0};
  Guarded<PendingMap> pending;
  std::atomic<bool> closed{false};
  bool contentLength = false;

  McpStdioTransport(int in_fd, platform::ChildProcess proc, bool header_framing);
  ~McpStdioTransport();
};

struct McpHttpTransport {
  std::string url;
  std::optional<std::string> bearer;
  std::atomic<std::uint64_t> nextId{0};
  Guarded<std::optional<std::string>> sessionId;
  McpTimers timers;
};

Result<Json> reply_outcome(const Json& reply);
void mcp_fail_pending(McpStdioTransport& transport, std::string_view message);
void mcp_kill_server_process(McpStdioTransport& transport);
Status mcp_stdio_write_locked(McpStdioTransport& transport, const Json& message);
void mcp_spawn_stdout_reader(std::shared_ptr<McpStdioTransport> transport, int stdout_fd);
void mcp_spawn_stderr_reader(std::shared_ptr<Guarded<std::string>> text, int stderr_fd);
Json mcp_request_message(std::uint64_t id, std::string_view method, const Json& params);

Result<Json> mcp_http_request(McpHttpTransport& transport, std::string_view method, Json params,
                              std::chrono::milliseconds deadline);
void mcp_http_notify_initialized(McpHttpTransport& transport);
bool parse_www_authenticate_bearer(std::string_view value);

Json mcp_initialize_params();
Result<Json> mcp_send_request_await(const McpTransport& transport, std::string_view method, const Json& params,
                                    std::chrono::milliseconds deadline);
void mcp_send_initialized(const McpTransport& transport);
Result<Json> mcp_initialize_handshake(McpState& state, std::string id, std::shared_ptr<McpConnection> connection,
                                      Json result);

// Starts a detached thread with a name; the system's text when it cannot be started.
Status start_named_thread(const char* name, std::function<void()> body);

}  // namespace velquin::mcp
