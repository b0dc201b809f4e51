#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

constexpr std::size_t kMaxBody = 8388608;
constexpr std::uint64_t kDefaultTimeoutMs = 120000;

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::string> read_session(McpHttpTransport& transport) {
  auto lock = transport.sessionId.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

void keep_session(McpHttpTransport& transport, const HttpResponse& response) {
  auto values = response.header_values("Mcp-Session-Id");
  if (values.empty() || !visible_ascii(values.front())) return;
  auto lock = transport.sessionId.lock();
  if (!lock.poisoned()) *lock = values.front();
}

bool bearer_challenged(const HttpResponse& response) {
  for (const auto& value : response.header_values("WWW-Authenticate"))
    if (visible_ascii(value) && parse_www_authenticate_bearer(value)) return true;
  return false;
}

struct Exchange {
  HttpResponse response;
  bool over_limit = false;
};

Result<Exchange> post_once(McpHttpTransport& transport, const std::string& body, std::chrono::milliseconds deadline) {
  HttpClient client(HttpClientOptions{deadline, deadline});
  HttpRequest request;
  request.method = "POST";
  request.url = transport.url;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (transport.bearer) request.headers.push_back({"Authorization", "Bearer " + *transport.bearer});
  if (auto session = read_session(transport)) request.headers.push_back({"Mcp-Session-Id", *session});
  request.body = body;
  request.timeout = deadline;
  Exchange exchange;
  std::string received;
  request.on_body = [&](const HttpBodyPiece& piece) {
    received.append(piece.data);
    if (received.size() > kMaxBody) exchange.over_limit = true;
    return !exchange.over_limit;
  };
  auto sent = client.send(request);
  if (!sent && !exchange.over_limit) return std::unexpected(sent.error());
  if (sent) exchange.response = std::move(*sent);
  exchange.response.body = std::move(received);
  return exchange;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

bool parse_www_authenticate_bearer(std::string_view value) {
  std::string lower = to_lower_ascii(value);
  auto boundary = [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); };
  for (std::size_t at = lower.find("bearer"); at != std::string::npos; at = lower.find("bearer", at + 1)) {
    bool starts = at == 0 || boundary(lower[at - 1]);
    std::size_t end = at + 6;
    bool ends = end == lower.size() || boundary(lower[end]);
    if (starts && ends) return true;
  }
  return false;
}

std::optional<Json> mcp_sse_find_response(std::string_view body, const std::optional<Json>& expected_id) {
  auto matches = [&](const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("id");
    if (it == v.end()) return !expected_id.has_value();
    if (!expected_id) return false;
    if (it->is_number_integer() && expected_id->is_number_integer()) return *it == *expected_id;
    return it->type() == expected_id->type() && *it == *expected_id;
  };
  if (auto whole = parse_json(trim(body))) {
    if (matches(*whole)) return *whole;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    std::string line = trim(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.size() >= 5 && line.starts_with("data:")) {
      auto value = parse_json(trim(std::string_view(line).substr(5)));
      if (value && value->is_object() && value->contains("id") && matches(*value)) return *value;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

Result<Json> mcp_http_post(McpHttpTransport& transport, const Json& message, std::chrono::milliseconds deadline) {
  auto exchange = VQ_TRY(post_once(transport, dump_json(message), deadline));
  const HttpResponse& response = exchange.response;
  if (exchange.over_limit) return fail("MCP: HTTP response exceeds limit");
  if (response.status == 401 && !transport.bearer && bearer_challenged(response)) return fail(std::string(kSignInNeeded));
  keep_session(transport, response);
  if (lossy_utf8(response.body) != response.body) return fail("stream did not contain valid UTF-8");
  bool request = message.contains("id");
  if (!request) {
    if (is_2xx(response.status)) return Json(nullptr);
    return fail(fmt::format("MCP HTTP {}", response.status));
  }
  if (!is_2xx(response.status))
    return fail(fmt::format("MCP HTTP {}: {}", response.status, utf8_prefix(response.body, 200)));
  auto reply = mcp_sse_find_response(response.body, message["id"]);
  if (!reply) return fail("MCP: не удалось разобрать ответ сервера с ожидаемым id");
  return reply_outcome(*reply);
}

Result<Json> mcp_http_request(McpHttpTransport& transport, std::string_view method, Json params,
                              std::chrono::milliseconds deadline) {
  std::uint64_t id = transport.nextId.fetch_add(1) + 1;
  return mcp_http_post(transport, mcp_request_message(id, method, params), deadline);
}

void mcp_http_notify_initialized(McpHttpTransport& transport) {
  (void)mcp_http_post(transport, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                      transport.timers.http_notify);
}

Result<Json> mcp_start_http_connection(McpState& state, std::string id, std::string url,
                                       std::optional<std::string> bearer, std::optional<std::uint64_t> timeoutMs) {
  std::uint64_t timeout = timeoutMs.value_or(kDefaultTimeoutMs);
  if (timeout < 100 || timeout > 300000) return fail("MCP: timeout must be 100..300000 ms");
  auto lifecycle = VQ_TRY(mcp_lifecycle_register(state, id));
  auto held = lifecycle->lock();
  if (held.poisoned()) return fail(std::string(kPoisonedLock));
  if (state.closing) return fail("MCP: application closing");
  if (bearer && bearer->empty()) bearer.reset();
  Json config{{"bearer", bearer ? Json(*bearer) : Json(nullptr)},
              {"oauth", false},
              {"timeoutMs", timeout},
              {"transport", "http"},
              {"url", url}};
  VQ_TRY_STATUS(mcp_remove_server(state, id));
  auto transport = std::make_shared<McpHttpTransport>();
  transport->url = std::move(url);
  transport->bearer = std::move(bearer);
  transport->timers = state.timers;
  McpTransport any = transport;
  auto result = VQ_TRY(mcp_send_request_await(any, "initialize", mcp_initialize_params(), state.timers.http_initialize));
  mcp_send_initialized(any);
  auto connection = mcp_connection_new(state, std::move(any), std::move(config), timeout);
  return mcp_initialize_handshake(state, std::move(id), std::move(connection), std::move(result));
}

}  // namespace velquin::mcp
