/*
 * Sends JSON-RPC requests to a server and waits for the answer within a deadline.
 * mcp_send_request_await picks the path by transport: stdio registers a sender under a fresh id,
 * writes the message and waits for the sender to be completed, while HTTP goes through
 * mcp_http_rpc, which renews a lost session and sends once more. mcp_initialize_handshake takes
 * the server's initialize result and enters the connection in the shared table, from where
 * mcp_find_server hands it out.
 */
#include "mcp/transport.h"
#include "version/version.h"

namespace velquin::mcp {

namespace {

void forget_pending(McpStdioTransport& transport, std::uint64_t id) {
  auto lock = transport.pending.lock();
  if (!lock.poisoned()) lock->erase(id);
}

// One deadline covers the write and the wait: with 10 s given and 3 s spent on a slow pipe, 7 s
// are left for the reply.
Result<Json> stdio_request(McpStdioTransport& transport, std::string_view method, const Json& params,
                           std::chrono::milliseconds deadline) {
  if (transport.closed) return fail(std::string(kConnectionClosed));
  auto until = Clock::now() + deadline;
  std::uint64_t id = transport.nextId.fetch_add(1) + 1;
  ReplyReceiver receiver;
  {
    // The sender has to be in the map before the message is written, or a fast reply would find no
    // entry and be dropped.
    auto lock = transport.pending.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    (*lock)[id] = receiver.sender();
  }
  auto written = mcp_stdio_write_locked(transport, mcp_request_message(id, method, params), until);
  if (!written) {
    forget_pending(transport, id);
    // A timeout while writing is reworded to name the method, like a missing reply; other write
    // errors pass unchanged.
    if (written.error().code == kTimedOut) return fail(mcp_timeout_text(method));
    return std::unexpected(written.error());
  }
  auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                       std::chrono::milliseconds(0));
  Result<Json> outcome = fail(mcp_timeout_text(method));
  Received got = receiver.wait_for(left, outcome);
  // After a timeout this makes a late reply go nowhere. After a normal reply complete_reply has
  // already erased the entry, and this does nothing.
  forget_pending(transport, id);
  if (got != Received::Value) return fail(mcp_timeout_text(method));
  return outcome;
}

std::optional<std::string> current_session(McpHttpTransport& transport) {
  auto lock = transport.sessionId.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

// Servers built on the common session examples answer 400 "No valid session ID" instead of 404.
bool session_lost(const std::string& text, bool had_session) {
  // A 404 counts with or without a session, but the "No valid session ID" answer below counts only
  // if one was sent: without one, nothing was lost.
  if (text.starts_with("MCP HTTP 404")) return true;
  if (text.starts_with("MCP HTTP 400") && text.find("not initialized") != std::string::npos) return true;
  if (had_session && text.starts_with("MCP HTTP 400") && text.find("No valid session ID") != std::string::npos)
    return true;
  return text.find("Session not found") != std::string::npos;
}

std::chrono::milliseconds time_left(Clock::time_point until) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
}

// A new session, unless a concurrent call has already made one since `lost` was sent.
Status renew_session(McpHttpTransport& transport, const std::optional<std::string>& lost,
                     std::chrono::milliseconds deadline) {
  {
    auto lock = transport.sessionId.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    // If two calls both lose session A, the first to arrive clears it and initializes; one that
    // comes once session B is stored sees the difference and leaves B alone.
    if (*lock != lost) return {};
    lock->reset();
  }
  VQ_TRY(mcp_http_request(transport, "initialize", mcp_initialize_params(), deadline));
  mcp_http_notify_initialized(transport);
  return {};
}

}  // namespace

std::string mcp_timeout_text(std::string_view method) { return fmt::format("MCP: таймаут ответа на {}", method); }

// Sends the request twice at most. An initialize is never repeated here, and renew_session calls
// mcp_http_request directly, so a renewal cannot start another one.
Result<Json> mcp_http_rpc(McpHttpTransport& transport, std::string_view method, const Json& params,
                          std::chrono::milliseconds deadline, const KeepGoing& keep_going) {
  auto until = Clock::now() + deadline;
  auto sent_session = current_session(transport);
  auto first = mcp_http_request(transport, method, params, deadline, keep_going);
  if (first || method == "initialize" || !session_lost(first.error().message, sent_session.has_value())) return first;
  // The lost session never saw the request, so sending it again repeats nothing.
  if (time_left(until).count() <= 0) return first;
  // The renewal is paid from the caller's own deadline and is also capped by http_initialize, so
  // the whole call keeps to one time budget.
  VQ_TRY_STATUS(renew_session(transport, sent_session, std::min(transport.timers.http_initialize, time_left(until))));
  if (time_left(until).count() <= 0) return fail(mcp_timeout_text(method));
  return mcp_http_request(transport, method, params, time_left(until), keep_going);
}

Json mcp_initialize_params() {
  return Json{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", "velquin-desktop"}, {"version", std::string(kAppVersion)}}}};
}

Result<Json> mcp_send_request_await(const McpTransport& transport, std::string_view method, const Json& params,
                                    std::chrono::milliseconds deadline) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioTransport>>(&transport))
    return stdio_request(**stdio, method, params, deadline);
  return mcp_http_rpc(*std::get<std::shared_ptr<McpHttpTransport>>(transport), method, params, deadline);
}

// A notification has no id and gets no reply, and a failed stdio write is ignored.
void mcp_send_initialized(const McpTransport& transport) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioTransport>>(&transport)) {
    auto& t = **stdio;
    (void)mcp_stdio_write_locked(t, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                                 Clock::now() + t.notify_deadline);
    return;
  }
  mcp_http_notify_initialized(*std::get<std::shared_ptr<McpHttpTransport>>(transport));
}

Result<Json> mcp_initialize_handshake(McpState& state, std::string id, std::shared_ptr<McpConnection> connection,
                                      Json result) {
  auto lock = state.connections.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  // Read under the table's lock, which mcp_shutdown_all takes after setting the flag; a connection
  // can therefore not slip in behind the shutdown.
  if (state.closing) {
    mcp_connection_stop(*connection);
    return fail("MCP: application closing");
  }
  if (!result.is_object()) {
    mcp_connection_stop(*connection);
    return fail("MCP: invalid initialize result");
  }
  // Has to come before the next statement, which moves `connection` into the table and leaves it
  // null.
  result["_velquinBinding"] = serialize_mcp_binding(connection->binding());
  (*lock)[std::move(id)] = std::move(connection);
  return result;
}

}  // namespace velquin::mcp
