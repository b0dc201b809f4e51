#include "mcp/transport.h"
#include "version/version.h"

namespace velquin::mcp {

namespace {

std::string timeout_text(std::string_view method) { return fmt::format("MCP: таймаут ответа на {}", method); }

void forget_pending(McpStdioTransport& transport, std::uint64_t id) {
  auto lock = transport.pending.lock();
  if (!lock.poisoned()) lock->erase(id);
}

Result<Json> stdio_request(McpStdioTransport& transport, std::string_view method, const Json& params,
                           std::chrono::milliseconds deadline) {
  if (transport.closed) return fail(std::string(kConnectionClosed));
  std::uint64_t id = transport.nextId.fetch_add(1) + 1;
  ReplyReceiver receiver;
  {
    auto lock = transport.pending.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    (*lock)[id] = receiver.sender();
  }
  auto written = mcp_stdio_write_locked(transport, mcp_request_message(id, method, params));
  if (!written) {
    forget_pending(transport, id);
    return std::unexpected(written.error());
  }
  Result<Json> outcome = fail(timeout_text(method));
  Received got = receiver.wait_for(deadline, outcome);
  forget_pending(transport, id);
  if (got != Received::Value) return fail(timeout_text(method));
  return outcome;
}

bool session_lost(const std::string& text) {
  if (text.starts_with("MCP HTTP 404")) return true;
  if (text.starts_with("MCP HTTP 400") && text.find("not initialized") != std::string::npos) return true;
  return text.find("Session not found") != std::string::npos;
}

Result<Json> http_request(McpHttpTransport& transport, std::string_view method, const Json& params,
                          std::chrono::milliseconds deadline) {
  auto first = mcp_http_request(transport, method, params, deadline);
  if (first || method == "initialize" || method == "tools/call") return first;
  if (!session_lost(first.error().message)) return first;
  {
    auto lock = transport.sessionId.lock();
    if (!lock.poisoned()) lock->reset();
  }
  VQ_TRY(mcp_http_request(transport, "initialize", mcp_initialize_params(), transport.timers.http_initialize));
  mcp_http_notify_initialized(transport);
  return mcp_http_request(transport, method, params, deadline);
}

}  // namespace

Json mcp_initialize_params() {
  return Json{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", "velquin-desktop"}, {"version", std::string(kAppVersion)}}}};
}

Result<Json> mcp_send_request_await(const McpTransport& transport, std::string_view method, const Json& params,
                                    std::chrono::milliseconds deadline) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioTransport>>(&transport))
    return stdio_request(**stdio, method, params, deadline);
  return http_request(*std::get<std::shared_ptr<McpHttpTransport>>(transport), method, params, deadline);
}

void mcp_send_initialized(const McpTransport& transport) {
  if (auto* stdio = std::get_if<std::shared_ptr<McpStdioTransport>>(&transport)) {
    (void)mcp_stdio_write_locked(**stdio, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return;
  }
  mcp_http_notify_initialized(*std::get<std::shared_ptr<McpHttpTransport>>(transport));
}

Result<Json> mcp_initialize_handshake(McpState& state, std::string id, std::shared_ptr<McpConnection> connection,
                                      Json result) {
  auto lock = state.connections.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  if (state.closing) {
    mcp_connection_stop(*connection);
    return fail("MCP: application closing");
  }
  if (!result.is_object()) {
    mcp_connection_stop(*connection);
    return fail("MCP: invalid initialize result");
  }
  result["_velquinBinding"] = serialize_mcp_binding(connection->binding());
  (*lock)[std::move(id)] = std::move(connection);
  return result;
}

}  // namespace velquin::mcp
