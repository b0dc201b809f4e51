#include "mcp_oauth/mcp_oauth.h"
#include "version/version.h"

namespace velquin::mcp_oauth {

namespace {

constexpr std::size_t kBodyLimit = 262144;
constexpr long kMaxRedirects = 5;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One request, no redirect followed.
Result<HttpResponse> send_once(const McpOAuthState& state, HttpRequest req) {
  req.timeout = state.settings.request_timeout;
  req.follow_redirects = false;
  // The body is kept up to the limit and the rest left unread: a server cannot make us buffer more.
  HttpResponse out;
  bool head_seen = false;
  bool cut = false;
  req.on_body = [&](const HttpBodyPiece& piece) {
    if (!head_seen) {
      head_seen = true;
      out.status = piece.status;
      if (piece.headers) out.headers = *piece.headers;
    }
    std::size_t room = kBodyLimit - out.body.size();
    if (piece.data.size() > room) {
      out.body.append(piece.data.substr(0, room));
      cut = true;
      return false;
    }
    out.body.append(piece.data);
    return true;
  };
  HttpClient client(HttpClientOptions{state.settings.request_timeout, state.settings.request_timeout},
                    state.extra_root_pem);
  auto sent = client.send(req);
  if (!sent) {
    if (cut) return out;
    return std::unexpected(std::move(sent.error()));
  }
  out.status = sent->status;
  out.headers = std::move(sent->headers);
  return out;
}

}  // namespace

// Redirects are followed here, not by the HTTP client, so that every hop must be an address a
// sign-in may use (https, or http on this computer).
Result<HttpResponse> mcp_oauth_send(const McpOAuthState& state, OAuthRequest r) {
  r.request.headers.push_back({"User-Agent", fmt::format("Velquin-Desktop/{}", kAppVersion)});
  for (long hop = 0;; ++hop) {
    auto reply = VQ_TRY(send_once(state, r.request));
    if (!r.follow_redirects || !is_redirect(reply.status)) return reply;
    auto location = reply.header_values("Location");
    if (location.empty()) return reply;
    if (hop == kMaxRedirects) return fail("MCP OAuth: слишком много перенаправлений");
    auto from = VQ_TRY(url::parse(r.request.url));
    auto to = url::parse(location.front(), from);
    if (!to) return fail("MCP OAuth: перенаправление на неверный адрес");
    r.request.url = VQ_TRY(mcp_oauth_check_url(to->href())).href();
    // as browsers do, only 307 and 308 repeat the method and its body
    if (reply.status != 307 && reply.status != 308 && r.request.method != "GET") {
      r.request.method = "GET";
      r.request.body.reset();
      std::erase_if(r.request.headers, [](const HttpHeader& h) { return to_lower_ascii(h.name) == "content-type"; });
    }
  }
}

Result<std::string> read_body_text(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kBodyLimit));
  if (!valid_utf8(body)) return fail("stream did not contain valid UTF-8");
  return std::string(body);
}

std::optional<std::string> fetch_json_text(const McpOAuthState& state, std::string_view url) {
  OAuthRequest r;
  r.request.url = std::string(url);
  r.request.headers = {{"Accept", "application/json"}};
  auto reply = mcp_oauth_send(state, std::move(r));
  if (!reply || !is_2xx(reply->status)) return std::nullopt;
  auto text = read_body_text(reply->body);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace velquin::mcp_oauth
