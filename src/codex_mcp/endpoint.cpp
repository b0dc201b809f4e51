/*
 * Runs the loopback MCP server that Codex talks to. Starting it binds a port, makes a token and
 * hands each accepted connection to a callback, which checks the token, path and HTTP method
 * before the JSON-RPC body is parsed. Handshake and ping are answered here, while tool requests
 * block in the relay until the front end replies. Connection threads reach the state only through
 * the shared EndpointLife, whose counter lets the destructor wait for those still being served.
 */
#include <unistd.h>

#include "codex_mcp/codex_mcp.h"
#include "loopback_http/loopback_http.h"
#include "version/version.h"

namespace velquin::codex_mcp {

namespace {

using loopback_http::HeaderList;

constexpr std::string_view kInstructions =
    "Инструменты приложения Velquin Desktop: заметки (Notes), доски (Draw), документы PDF, встроенный браузер, LEX, "
    "память и плагины пользователя (Design и другие). Плагины: tools_load, затем plugin_call.";
constexpr std::size_t kTokenBytes = 24;

HeaderList json_headers() { return {{"Content-Type", "application/json"}}; }

// The first Authorization header must carry exactly "Bearer " and the token. Every byte is
// compared whatever the first difference, so the time taken tells nothing about the token.
bool bearer_matches(const HeaderList& headers, const std::string& token) {
  const HttpHeader* auth = loopback_http::find_header(headers, "authorization");
  if (!auth || !auth->value.starts_with("Bearer ")) return false;
  // Seven is the length of "Bearer ", matched case-sensitively above. White space around the token
  // is trimmed, so "Bearer  abc " still yields "abc".
  std::string given = trim_unicode(std::string_view(auth->value).substr(7));
  return secure_equals(given, token);
}

// "/mcp?x=1" gives "/mcp". Without a question mark find returns npos, and substr then keeps the
// whole target.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

Json initialize_result(const Json& params) {
  const Json* version = params.is_object() ? json_at(params, {"protocolVersion"}) : nullptr;
  // The client's protocol version is echoed back when it is a string; the fixed one serves only
  // when it is missing or of another type.
  return Json{{"protocolVersion", version && version->is_string() ? *version : Json("2025-03-26")},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "velquin"}, {"version", kAppVersion}}},
              {"instructions", kInstructions}};
}

// The response body of one message that has an id.
std::string answer_message(platform::Shell& shell, CodexMcpState& state, const Json& message) {
  // The message is const, so indexing a missing key would be undefined behaviour; answer_post
  // calls this only for objects that contain an id.
  const Json& id = message["id"];
  auto m = message.find("method");
  // A missing or non-string method becomes an empty name, which matches nothing below and ends as
  // "method not found".
  std::string method = m != message.end() && m->is_string() ? m->get<std::string>() : std::string();
  Json params = message.contains("params") ? message["params"] : Json(nullptr);
  if (method == "initialize") return codex_mcp_result_body(id, initialize_result(params));
  if (method == "ping") return codex_mcp_result_body(id, Json::object());
  if (method == "tools/list" || method == "tools/call") {
    auto wait = method == "tools/list" ? state.settings.tools_list_wait : state.settings.tools_call_wait;
    auto outcome = codex_mcp_relay_tool_request(shell, state, method, params, wait);
    // A relay failure still travels as a JSON-RPC error inside a 200 response, tied to the
    // request's id.
    if (!outcome) return codex_mcp_error_body(id, -32603, outcome.error().message);
    return codex_mcp_result_body(id, *outcome);
  }
  return codex_mcp_error_body(id, -32601, "method not found");
}

std::string json_array_text(const std::vector<std::string>& items) {
  std::string out(1, '[');
  for (const auto& item : items) {
    // Anything beyond the opening bracket means an item is already there. The items are serialised
    // JSON, so {"a":1} and {"b":2} join to [{"a":1},{"b":2}] without being parsed again.
    if (out.size() > 1) out.push_back(',');
    out.append(item);
  }
  out.push_back(']');
  return out;
}

void answer_post(int fd, platform::Shell& shell, CodexMcpState& state, const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed) {
    loopback_http::write_proxy_response(fd, 400, "Bad Request", json_headers(),
                                        codex_mcp_error_body(nullptr, -32700, "parse error"));
    return;
  }
  std::vector<Json> messages;
  if (parsed->is_array()) messages.assign(parsed->begin(), parsed->end());
  else messages.push_back(std::move(*parsed));
  std::vector<std::string> responses;
  for (const Json& message : messages) {
    // Messages without an id are notifications and get no answer; an explicit null id does count
    // as one. If nothing is left to answer, as with an empty array, the reply is 202 with no body.
    if (!message.is_object() || !message.contains("id")) continue;
    // Batch members are answered one after another, so a slow tool call holds back the entire
    // response.
    responses.push_back(answer_message(shell, state, message));
  }
  if (responses.empty()) {
    loopback_http::write_proxy_response(fd, 202, "Accepted", {}, "");
    return;
  }
  std::string out = responses.size() == 1 ? std::move(responses.front()) : json_array_text(responses);
  loopback_http::write_proxy_response(fd, 200, "OK", json_headers(), out);
}

Result<std::string> make_token() {
  auto bytes = random_bytes(kTokenBytes);
  if (!bytes) return fail("нет источника случайных чисел для токена MCP");
  // Each byte becomes two digits: 24 bytes make a token of 48.
  return hex_encode(*bytes);
}

}  // namespace

CodexMcpState::~CodexMcpState() {
  std::unique_lock lk(life->mu);
  // Done under the mutex that the connection callback takes: a connection arriving later sees null
  // and returns, while an earlier one is already counted in active.
  life->state = nullptr;
  closing = true;
  {
    auto lock = pending.lock();
    if (!lock.poisoned()) lock->clear();  // each waiter's channel closes: it ends with the time-out text
  }
  // The wait releases the mutex, which the finishing connections need in order to lower the
  // counter. Dropping the channels beforehand matters, since a tool call could otherwise hold this
  // up for its full wait.
  life->idle.wait(lk, [this] { return life->active == 0; });
}

std::string CodexMcpEndpoint::url() const { return fmt::format("http://127.0.0.1:{}/mcp", port); }

std::string codex_mcp_result_body(const Json& id, const Json& value) {
  return dump_json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", value}});
}

std::string codex_mcp_error_body(const Json& id, int code, std::string_view message) {
  return dump_json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void codex_mcp_handle_connection(int fd, const std::string& token, platform::Shell& shell, CodexMcpState& state) {
  bool authorized = false;
  loopback_http::RequestLimits limits;
  limits.head = state.settings.max_head;
  limits.request_line = state.settings.max_head;
  limits.body = state.settings.max_body;
  limits.read_timeout = state.settings.read_timeout;
  limits.accept_head = [&](const loopback_http::ProxyRequest& head) {
    // The verdict is kept outside the callback so that a refused token can be told from other read
    // failures, which are closed without a response.
    authorized = bearer_matches(head.headers, token);
    return authorized;
  };
  auto request = loopback_http::read_proxy_request(fd, limits);
  if (!request) {
    if (request.error().code == loopback_http::kHeadRefused && !authorized)
      loopback_http::write_proxy_response(fd, 401, "Unauthorized", json_headers(), R"({"error":"unauthorized"})");
    return;
  }
  if (target_path(request->path) != "/mcp") {
    loopback_http::write_proxy_response(fd, 404, "Not Found", json_headers(), "{}");
    return;
  }
  if (request->method == "DELETE") {
    loopback_http::write_proxy_response(fd, 200, "OK", {}, "");
    return;
  }
  if (request->method != "POST") {
    loopback_http::write_proxy_response(fd, 405, "Method Not Allowed", {{"Allow", "POST"}}, "");
    return;
  }
  answer_post(fd, shell, state, request->body);
}

Result<CodexMcpEndpoint> codex_mcp_start_server(platform::Shell& shell, CodexMcpState& state) {
  // Held until the endpoint is stored, so two callers at once cannot start two servers; the second
  // waits and gets the first one's endpoint.
  auto lock = state.slot.lock();
  if (lock.poisoned()) return fail(std::string(kEndpointBusy));
  if (lock->has_value()) return **lock;
  // Port 0 lets the system choose a free port; the chosen one comes back in listener.port and goes
  // into the URL.
  auto listener = VQ_TRY(loopback_http::bind_loopback_listener(0));
  auto token = make_token();
  if (!token) {
    ::close(listener.fd);
    return std::unexpected(token.error());
  }
  CodexMcpEndpoint endpoint{*token, listener.port};
  loopback_http::ServeOptions options;
  options.max_connections = state.settings.max_connections;
  // The life object is captured by shared pointer because the callback may outlive the state. The
  // shell is captured by reference and must outlive them both.
  auto serve = [token = *token, &shell, life = state.life](int fd) {
    CodexMcpState* served = nullptr;
    {
      std::lock_guard lk(life->mu);
      if (!life->state) return;
      served = life->state;
      ++life->active;
    }
    // Runs without the life mutex, so one long tool call does not block other connections.
    codex_mcp_handle_connection(fd, token, shell, *served);
    {
      std::lock_guard lk(life->mu);
      --life->active;
    }
    life->idle.notify_all();
  };
  // On failure the slot stays empty, so a later call tries again from the start.
  VQ_TRY_STATUS(loopback_http::start_accept_loop(listener, std::move(serve), options));
  *lock = endpoint;
  return endpoint;
}

}  // namespace velquin::codex_mcp
