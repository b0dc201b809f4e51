// The client's own: transports, reply channels and the request path shared by both transports.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>

#include "mcp/mcp.h"
#include "mcp_oauth/mcp_oauth.h"
#include "platform/process/process.h"

namespace velquin::mcp {

inline constexpr std::string_view kConnectionClosed = "MCP: соединение закрыто";
inline constexpr std::string_view kClosedBeforeResult = "MCP: соединение закрыто до подтверждения результата";
inline constexpr std::string_view kConnectionStopped = "MCP: соединение остановлено";
inline constexpr std::string_view kServerError = "MCP: ошибка сервера";
using mcp_oauth::kSignInNeeded;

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
  // The reply if it is there, without waiting.
  std::optional<Received> poll(Result<Json>& out);

 private:
  std::shared_ptr<ChannelCore> core_;
};

using PendingMap = std::map<std::uint64_t, std::shared_ptr<ReplySender>>;
using Clock = std::chrono::steady_clock;

// The child's standard input: one message at a time, each sender waiting and writing only
// until its own deadline, so a server that stops reading holds up nobody for ever.
class StdinPipe {
 public:
  explicit StdinPipe(int fd);
  ~StdinPipe();
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;
  // Not owning the lock means the pipe could not be had before the deadline.
  std::unique_lock<std::timed_mutex> hold(Clock::time_point deadline);
  int fd() const { return fd_; }

 private:
  std::timed_mutex mu_;
  int fd_;
};

// The child's standard output. The connection's reader thread reads it, except while a call waits
// alone for its reply: that call then reads the stream itself, so the reply reaches it without a
// hand-over between threads, and the thread only takes the stream back once calls have paused.
struct StdoutWatch {
  std::mutex read_mu;  // held by whoever reads the stream
  std::unique_ptr<FrameReader> reader;
  int fd = -1;
  bool done = false;  // under read_mu: the stream ended and the waiting calls were failed
  bool fd_closed = false;  // under read_mu
  int wake = -1;      // gets the thread out of its wait on the stream

  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;            // calls waiting for a reply
  bool call_reading = false;  // one of them reads the stream itself
  bool thread_reading = false;
  Clock::time_point quiet_until{};

  StdoutWatch() = default;
  StdoutWatch(const StdoutWatch&) = delete;
  StdoutWatch& operator=(const StdoutWatch&) = delete;
  ~StdoutWatch();
};

struct McpStdioTransport {
  StdinPipe stdin_pipe;
  StdoutWatch out;
  Guarded<platform::ChildProcess> child;
  std::atomic<std::uint64_t> nextId{0};
  Guarded<PendingMap> pending;
  std::atomic<bool> closed{false};
  bool contentLength = false;
  // How long a notification, or the answer to a request of the server's own, may take to write.
  std::chrono::milliseconds notify_deadline{10000};

  McpStdioTransport(int in_fd, platform::ChildProcess proc, bool header_framing);
};

// Error code of a write or a wait that ran out of time.
inline constexpr std::string_view kTimedOut = "timeout";

struct McpHttpTransport {
  std::string url;
  std::optional<std::string> bearer;
  // Without a bearer of its own: the sign-ins' state, and the server's stored sign-in if any.
  std::shared_ptr<mcp_oauth::McpOAuthState> oauth_state;
  std::shared_ptr<mcp_oauth::McpOAuthTokenHolder> oauth;
  std::atomic<std::uint64_t> nextId{0};
  Guarded<std::optional<std::string>> sessionId;
  McpTimers timers;
};

Result<Json> reply_outcome(const Json& reply);
// A message with a method and an id: a request of the server's own, never a reply.
bool is_server_request(const Json& message);
// The answer to such a request: an empty result for "ping", "method not found" for the rest.
Json mcp_server_request_answer(const Json& request);
void mcp_fail_pending(McpStdioTransport& transport, std::string_view message);
void mcp_kill_server_process(McpStdioTransport& transport);
// Asked while a write waits for the pipe; true gives the write up.
using GiveUp = std::function<bool()>;
inline constexpr std::string_view kAbandoned = "MCP: ожидание отменено";

// Writes one message with the pipe already held; fails with the code kTimedOut at the deadline,
// and with kAbandoned when `abandon` says so before any of the message has left.
// A frame left cut short (`cut`) makes the stream unusable: the caller then reports its own
// failure and closes the transport with mcp_stdio_close_broken.
Status mcp_stdio_write_held(McpStdioTransport& transport, const Json& message, Clock::time_point deadline,
                            bool& cut, const GiveUp& abandon = {});
void mcp_stdio_close_broken(McpStdioTransport& transport);
// Holds the pipe until the deadline and writes; a cut frame closes the transport.
Status mcp_stdio_write_locked(McpStdioTransport& transport, const Json& message, Clock::time_point deadline);
void mcp_spawn_stdout_reader(std::shared_ptr<McpStdioTransport> transport, int stdout_fd);

// A tool call's wait for its reply on a stdio connection, from after its request was written until
// it returns. The only call waiting reads the stream itself; others wait for the reply to be handed
// to them.
class StdioReplyWait {
 public:
  explicit StdioReplyWait(McpStdioTransport& transport);
  ~StdioReplyWait();
  StdioReplyWait(const StdioReplyWait&) = delete;
  StdioReplyWait& operator=(const StdioReplyWait&) = delete;
  // Waits at most `slice` for the reply.
  Received wait(ReplyReceiver& receiver, std::chrono::milliseconds slice, Result<Json>& out);

 private:
  McpStdioTransport& transport_;
  bool reads_ = false;
};
// Reads a server's stderr into `text` until it closes; the future is ready once all of it is in.
std::shared_future<void> mcp_spawn_stderr_reader(std::shared_ptr<Guarded<std::string>> text, int stderr_fd);
Json mcp_request_message(std::uint64_t id, std::string_view method, const Json& params);

// Asked while an HTTP exchange runs; false gives the exchange up.
using KeepGoing = std::function<bool()>;

Result<Json> mcp_http_request(McpHttpTransport& transport, std::string_view method, Json params,
                              std::chrono::milliseconds deadline, const KeepGoing& keep_going = {});
// One request with the recovery of a session the server has dropped: a new session, then one retry.
Result<Json> mcp_http_rpc(McpHttpTransport& transport, std::string_view method, const Json& params,
                          std::chrono::milliseconds deadline, const KeepGoing& keep_going = {});
void mcp_http_notify_initialized(McpHttpTransport& transport);

std::string mcp_timeout_text(std::string_view method);
Json mcp_initialize_params();
Result<Json> mcp_send_request_await(const McpTransport& transport, std::string_view method, const Json& params,
                                    std::chrono::milliseconds deadline);
void mcp_send_initialized(const McpTransport& transport);
Result<Json> mcp_initialize_handshake(McpState& state, std::string id, std::shared_ptr<McpConnection> connection,
                                      Json result);

// The four sign-in commands (registered with the client's own).
void register_mcp_oauth_commands(commands::CommandTable& table);

// Starts a detached thread with a name; the system's text when it cannot be started.
Status start_named_thread(const char* name, std::function<void()> body);

}  // namespace velquin::mcp
