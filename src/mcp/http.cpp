/*
 * Carries JSON-RPC messages to an MCP server over HTTP POST and finds the reply, whether it comes
 * as plain JSON or inside an event stream. A message passes from mcp_http_post through
 * post_authorized, which handles the stored sign-in, to post_once, which reads the body piece by
 * piece and may answer the server's own requests on the way. The transport's session id is shared
 * by these exchanges: responses update it and later requests send it. mcp_start_http_connection
 * sets up the transport and runs the initialize exchange before the connection is registered.
 */
#include "mcp/transport.h"

namespace velquin::mcp {

namespace {

// 8 * 1024 * 1024 bytes, the cap on one response body; an exchange that passes it is ended and
// reported as an error.
constexpr std::size_t kMaxBody = 8388608;
constexpr std::uint64_t kDefaultTimeoutMs = 120000;

// Accepts tab and 0x20 to 0x7e. Session ids and challenges outside this range are ignored, so a
// line break can never be copied into a later request header.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::string> read_session(McpHttpTransport& transport) {
  auto lock = transport.sessionId.lock();
  // With a poisoned lock the request simply goes out without a session header.
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

void keep_session(McpHttpTransport& transport, const HttpResponse& response) {
  auto values = response.header_values("Mcp-Session-Id");
  // A response that names no session leaves the earlier one in place.
  if (values.empty() || !visible_ascii(values.front())) return;
  auto lock = transport.sessionId.lock();
  if (!lock.poisoned()) *lock = values.front();
}

std::optional<mcp_oauth::ChallengeParams> bearer_challenge(const HttpResponse& response) {
  for (const auto& value : response.header_values("WWW-Authenticate"))
    if (visible_ascii(value))
      if (auto params = mcp_oauth::parse_www_authenticate_bearer(value)) return params;
  return std::nullopt;
}

// The server wants a sign-in: its challenge is what the sign-in follows.
std::unexpected<Error> sign_in_needed(McpHttpTransport& transport, const HttpResponse& refusal) {
  // The challenge is noted only where there is a sign-in state to hold it; the caller gets the
  // same kSignInNeeded error either way.
  if (auto challenge = bearer_challenge(refusal); challenge && transport.oauth_state)
    mcp_oauth::mcp_oauth_note_challenge(*transport.oauth_state, transport.url, std::move(*challenge));
  return fail(std::string(kSignInNeeded));
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

bool same_id(const Json& id, const Json& expected) {
  // Integers are compared by value because the same id may be stored as signed on one side and
  // unsigned on the other. For the rest the types must match too, so 1 equals neither "1" nor 1.0.
  if (id.is_number_integer() && expected.is_number_integer()) return id == expected;
  return id.type() == expected.type() && id == expected;
}

struct Exchange {
  HttpResponse response;
  bool over_limit = false;
  std::optional<Json> reply;  // found in the event stream before it ended
};

struct PostSpec {
  std::string body;
  std::optional<std::string> token;  // sent as the bearer
  std::optional<Json> expected_id;  // a request's id: its reply ends the exchange at once
  std::chrono::milliseconds deadline;
  // Borrowed, not owned: the function must outlive the exchange.
  const KeepGoing* keep_going = nullptr;
};

Result<Exchange> post_once(McpHttpTransport& transport, const PostSpec& spec);

// The bearer of the next POST: the stored sign-in's, refreshed when it is about to expire, or the
// one the connection was given.
Result<std::optional<std::string>> request_token(McpHttpTransport& transport) {
  if (!transport.oauth) return transport.bearer;
  // A set oauth implies a set oauth_state: mcp_start_http_connection loads a holder only when
  // state.oauth exists and no bearer was given, and then stores both.
  return VQ_TRY(mcp_oauth::mcp_oauth_bearer_for_request(*transport.oauth_state, *transport.oauth));
}

// The answer to a request the server sent in the middle of a stream. It waits for it, and an
// answer that fails only leaves the server to its own time limit.
void answer_server_request(McpHttpTransport& transport, const Json& request) {
  auto token = request_token(transport);
  if (!token) return;
  // Without an expected id the nested post_once does not scan its own response for events, so
  // answering one server request cannot lead to answering another inside it.
  PostSpec spec{dump_json(mcp_server_request_answer(request)), std::move(*token), std::nullopt,
                transport.timers.http_notify};
  (void)post_once(transport, spec);
}

// Reads the event-stream lines completed since the last piece; true once the reply is there.
bool scan_events(McpHttpTransport& transport, Exchange& exchange, std::size_t& scanned, const Json& expected_id) {
  const std::string& body = exchange.response.body;
  // scanned stands just past the last complete line. If a piece ends in the middle of a line,
  // nothing is consumed and the line is read whole once a later piece brings its line feed.
  for (auto nl = body.find('\n', scanned); nl != std::string::npos; nl = body.find('\n', scanned)) {
    std::string line = trim(std::string_view(body).substr(scanned, nl - scanned));
    scanned = nl + 1;
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    auto value = parse_json(trim(std::string_view(line).substr(5)));
    if (!value || !value->is_object()) continue;
    // Has to come before the id comparison: the server numbers its own requests, so one of them
    // may carry the same id as the reply being waited for.
    if (is_server_request(*value)) {
      answer_server_request(transport, *value);
      continue;
    }
    auto id = value->find("id");
    if (id != value->end() && same_id(*id, expected_id)) {
      exchange.reply = std::move(*value);
      return true;
    }
  }
  return false;
}

HttpRequest post_request(McpHttpTransport& transport, const PostSpec& spec) {
  HttpRequest request;
  request.method = "POST";
  request.url = transport.url;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (spec.token) request.headers.push_back({"Authorization", "Bearer " + *spec.token});
  if (auto session = read_session(transport)) request.headers.push_back({"Mcp-Session-Id", *session});
  request.body = spec.body;
  request.timeout = spec.deadline;
  // An empty function is not handed on, so the request keeps its default.
  if (spec.keep_going && *spec.keep_going) request.keep_going = *spec.keep_going;
  return request;
}

Result<Exchange> post_once(McpHttpTransport& transport, const PostSpec& spec) {
  HttpClient client(HttpClientOptions{spec.deadline, spec.deadline});
  HttpRequest request = post_request(transport, spec);
  Exchange exchange;
  bool head_seen = false;
  std::size_t scanned = 0;
  CappedBody size(kMaxBody);
  request.on_body = [&](const HttpBodyPiece& piece) {
    if (!head_seen) {
      head_seen = true;
      // Status and headers are taken from the first piece, so they are there for the scan and also
      // when the exchange is cut short and send returns no response.
      exchange.response.status = piece.status;
      if (piece.headers) exchange.response.headers = *piece.headers;
      // Answers to the server's own requests must carry the session it has just named.
      if (piece.status != 401) keep_session(transport, exchange.response);
    }
    // The comma expression sets the flag and then returns false, which ends the transfer.
    if (!size.count(piece)) return exchange.over_limit = true, false;
    exchange.response.body.append(piece.data);
    if (!spec.expected_id || !is_2xx(piece.status)) return true;
    if (!scan_events(transport, exchange, scanned, *spec.expected_id)) return true;
    // What follows the reply's line may end inside a character; it is not read.
    exchange.response.body.resize(scanned);
    return false;
  };
  auto sent = client.send(request);
  // Ending the transfer from on_body may itself make send fail. That error counts only if neither
  // the cap nor a found reply was the reason for stopping.
  if (!sent && !exchange.over_limit && !exchange.reply) return std::unexpected(sent.error());
  if (sent) {
    exchange.response.status = sent->status;
    exchange.response.headers = std::move(sent->headers);
  }
  return exchange;
}

// One POST with the stored sign-in's token, and once more with a renewed token after a 401.
Result<Exchange> post_authorized(McpHttpTransport& transport, PostSpec spec) {
  spec.token = VQ_TRY(request_token(transport));
  auto exchange = VQ_TRY(post_once(transport, spec));
  // Without a stored sign-in there is nothing to renew, so the 401 goes back to mcp_http_post as
  // an ordinary response.
  if (exchange.response.status != 401 || !transport.oauth) return exchange;
  auto renewed = mcp_oauth::mcp_oauth_refresh_after_401(*transport.oauth_state, *transport.oauth,
                                                        spec.token.value_or(""));
  // Only a refresh that asks for a new sign-in uses the server's challenge; other refresh errors
  // are returned unchanged by the next line.
  if (!renewed && renewed.error().message == kSignInNeeded) return sign_in_needed(transport, exchange.response);
  spec.token = VQ_TRY(std::move(renewed));
  exchange = VQ_TRY(post_once(transport, spec));
  // A second 401 is final: the renewed token was refused too, and there is no further attempt.
  if (exchange.response.status == 401) return sign_in_needed(transport, exchange.response);
  return exchange;
}

}  // namespace

std::optional<Json> mcp_sse_find_response(std::string_view body, const std::optional<Json>& expected_id) {
  auto matches = [&](const Json& v) {
    // A message with a method is a request or a notification, never a reply, even if its id
    // matches.
    if (!v.is_object() || v.contains("method")) return false;
    auto it = v.find("id");
    if (it == v.end()) return !expected_id.has_value();
    return expected_id && same_id(*it, *expected_id);
  };
  // A body that parses as one JSON value is judged as a whole and never searched for event lines.
  if (auto whole = parse_json(trim(body))) {
    if (matches(*whole)) return *whole;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    // Unlike scan_events, this also reads a last line that has no line feed.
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

Result<Json> mcp_http_post(McpHttpTransport& transport, const Json& message, std::chrono::milliseconds deadline,
                           const KeepGoing& keep_going) {
  bool request = message.contains("id");
  // The presence of an id decides the kind of message: with one, a matching reply is required;
  // without one, any 2xx status is enough and the result is null.
  PostSpec spec{dump_json(message), std::nullopt, request ? std::optional<Json>(message["id"]) : std::nullopt, deadline,
                &keep_going};
  auto exchange = VQ_TRY(post_authorized(transport, std::move(spec)));
  const HttpResponse& response = exchange.response;
  // Checked before the status and the body, because the body kept so far is incomplete.
  if (exchange.over_limit) return fail("MCP: HTTP response exceeds limit");
  // Reached with a 401 when the connection has no stored sign-in. If it was given a bearer, the
  // 401 is reported below as a plain HTTP error.
  if (response.status == 401 && !transport.bearer && bearer_challenge(response))
    return sign_in_needed(transport, response);
  if (response.status == 403 && transport.oauth)
    if (auto challenge = bearer_challenge(response); challenge && (*challenge)["error"] == "insufficient_scope")
      return fail(mcp_oauth::mcp_oauth_scope_refused(*transport.oauth_state, *transport.oauth, transport.url,
                                                     std::move(*challenge)));
  keep_session(transport, response);
  // Must come before the body is parsed or quoted in an error text.
  if (!valid_utf8(response.body)) return fail("stream did not contain valid UTF-8");
  if (!request) {
    if (is_2xx(response.status)) return Json(nullptr);
    return fail(fmt::format("MCP HTTP {}", response.status));
  }
  if (!is_2xx(response.status))
    return fail(fmt::format("MCP HTTP {}: {}", response.status, utf8_prefix(response.body, 200)));
  // The stream scan may have found the reply already. Otherwise the body is searched here, which
  // covers plain JSON and an event whose last line was never ended.
  auto reply = exchange.reply ? std::move(exchange.reply) : mcp_sse_find_response(response.body, message["id"]);
  if (!reply) return fail("MCP: не удалось разобрать ответ сервера с ожидаемым id");
  return reply_outcome(*reply);
}

Result<Json> mcp_http_request(McpHttpTransport& transport, std::string_view method, Json params,
                              std::chrono::milliseconds deadline, const KeepGoing& keep_going) {
  // fetch_add returns the value before the addition, so a counter at 4 gives this request id 5,
  // and parallel requests never share an id.
  std::uint64_t id = transport.nextId.fetch_add(1) + 1;
  return mcp_http_post(transport, mcp_request_message(id, method, params), deadline, keep_going);
}

void mcp_http_notify_initialized(McpHttpTransport& transport) {
  (void)mcp_http_post(transport, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                      transport.timers.http_notify, {});
}

Result<Json> mcp_start_http_connection(McpState& state, std::string id, std::string url,
                                       std::optional<std::string> bearer, std::optional<std::uint64_t> timeoutMs) {
  std::uint64_t timeout = timeoutMs.value_or(kDefaultTimeoutMs);
  // Both ends are allowed: 100 and 300000 pass, 99 and 300001 are refused.
  if (timeout < 100 || timeout > 300000) return fail("MCP: timeout must be 100..300000 ms");
  auto lifecycle = VQ_TRY(mcp_lifecycle_register(state, id));
  // Held until the function returns, so another start that locks the same entry waits for the
  // whole handshake.
  auto held = lifecycle->lock();
  if (held.poisoned()) return fail(std::string(kPoisonedLock));
  // Checked after the wait for the lock, since shutdown may have begun in the meantime.
  if (state.closing) return fail("MCP: application closing");
  // An empty bearer counts as none, which lets a stored sign-in be used instead.
  if (bearer && bearer->empty()) bearer.reset();
  std::shared_ptr<mcp_oauth::McpOAuthTokenHolder> holder;
  // A token that cannot be loaded is not an error here: the connection goes on without a sign-in.
  if (!bearer && state.oauth) holder = mcp_oauth::mcp_oauth_load_token(*state.oauth, url).value_or(nullptr);
  // Built before url and bearer are moved into the transport below.
  Json config{{"bearer", bearer ? Json(*bearer) : Json(nullptr)},
              {"oauth", holder != nullptr},
              {"timeoutMs", timeout},
              {"transport", "http"},
              {"url", url}};
  // The earlier connection under this id goes before the new server is contacted, so a failed
  // initialize does not bring it back.
  VQ_TRY_STATUS(mcp_remove_server(state, id));
  auto transport = std::make_shared<McpHttpTransport>();
  transport->url = std::move(url);
  transport->bearer = std::move(bearer);
  // Without a bearer of its own the connection notes a sign-in's challenge, signed in or not.
  if (!transport->bearer) transport->oauth_state = state.oauth;
  transport->oauth = holder;
  transport->timers = state.timers;
  McpTransport any = transport;
  auto result = VQ_TRY(mcp_send_request_await(any, "initialize", mcp_initialize_params(), state.timers.http_initialize));
  mcp_send_initialized(any);
  if (holder && result.is_object()) result["_velquinOAuth"] = true;
  auto connection = mcp_connection_new(state, std::move(any), std::move(config), timeout);
  return mcp_initialize_handshake(state, std::move(id), std::move(connection), std::move(result));
}

}  // namespace velquin::mcp
