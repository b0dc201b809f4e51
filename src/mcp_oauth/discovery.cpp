/*
 * Works out where and for what a user must sign in to reach an MCP server. `mcp_oauth_discover`
 * starts from a Bearer challenge, either one seen earlier or one drawn out by `probe`, and uses it
 * to find the protected-resource document. That document names the authorization server, whose own
 * metadata is fetched and judged; fixed endpoint paths stand in only when neither document turns
 * up. The issuer and the endpoints read from these documents must pass `mcp_oauth_check_url`
 * before they are used.
 */
#include "mcp_oauth/mcp_oauth.h"
#include "version/version.h"

namespace velquin::mcp_oauth {

namespace {

// Bytes above 0x7e fail whether `char` is signed or not, since a signed one is negative and so
// below 0x20.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A root path "/" becomes empty, which callers use as the test for "no path".
std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

Json probe_body() {
  return Json{{"id", 0},
              {"jsonrpc", "2.0"},
              {"method", "initialize"},
              {"params",
               {{"capabilities", Json::object()},
                {"clientInfo", {{"name", "velquin-desktop"}, {"version", kAppVersion}}},
                {"protocolVersion", "2025-06-18"}}}};
}

// The refused initialize whose challenge says where the server's metadata is. A redirect is not
// followed: the challenge must come from the server itself.
Result<ChallengeParams> probe(const McpOAuthState& state, const url::Url& server) {
  OAuthRequest r;
  r.request.method = "POST";
  r.request.url = server.href();
  r.request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  r.request.body = dump_json(probe_body());
  auto reply = mcp_oauth_send(state, std::move(r));
  if (!reply) return fail(fmt::format("MCP OAuth: сервер не отвечает — {}", reply.error().message));
  // The server took the request without a token, so there is no challenge to follow. Any status
  // outside 2xx, a 404 included, goes on to the header search.
  if (reply->status >= 200 && reply->status <= 299) return fail("MCP OAuth: этот сервер не просит входа");
  // A reply may carry several challenges; the first readable one that parses as Bearer is used.
  for (const auto& value : reply->header_values("WWW-Authenticate")) {
    if (!visible_ascii(value)) continue;
    if (auto params = parse_www_authenticate_bearer(value)) return std::move(*params);
  }
  // An empty challenge is no failure: discovery goes on with the well-known addresses.
  return ChallengeParams{};
}

// Returns the first candidate that can be used. One that cannot be fetched or parsed, or names no
// authorization server, is passed over, so the caller may take `front()` of the list unchecked.
std::optional<ProtectedResource> find_protected_resource(const McpOAuthState& state,
                                                         const std::vector<std::string>& candidates,
                                                         std::string_view normalized) {
  for (const auto& candidate : candidates) {
    auto text = fetch_json_text(state, candidate);
    if (!text) continue;
    auto doc = visit_protected_resource_map(*text);
    if (!doc || !doc->authorization_servers || doc->authorization_servers->empty()) continue;
    // A document made out for another resource must not steer this sign-in. Slashes are trimmed on
    // the document's side only, so `normalized` has to come without a trailing one; a document
    // that names no resource is accepted.
    if (doc->resource && without_trailing_slashes(*doc->resource) != normalized) continue;
    return std::move(*doc);
  }
  return std::nullopt;
}

// Order matters, as the first document that passes wins. For an identifier with path "/t1" the
// tries are "/.well-known/oauth-authorization-server/t1", "/.well-known/openid-configuration/t1"
// and "/t1/.well-known/openid-configuration".
std::vector<std::string> auth_server_candidates(const url::Url& identifier) {
  std::string origin = url_origin(identifier);
  std::string path = without_trailing_slashes(identifier.pathname());
  if (path.empty())
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  return {origin + "/.well-known/oauth-authorization-server" + path,
          origin + "/.well-known/openid-configuration" + path, origin + path + "/.well-known/openid-configuration"};
}

// The tests a fetched authorization-server document must pass, in order; the first failure is
// its rejection.
Result<AuthServer> judge_auth_server(std::string_view text, std::string_view identifier) {
  auto doc = visit_auth_server_map(text);
  if (!doc) return fail("MCP OAuth: метаданные сервера авторизации не разобраны");
  // Ties the document to the issuer asked for, so that one server's metadata cannot stand for
  // another's. A trailing slash makes no difference, and a missing issuer passes.
  if (doc->issuer && without_trailing_slashes(*doc->issuer) != without_trailing_slashes(std::string(identifier)))
    return fail(fmt::format("MCP OAuth: метаданные выданы для {}, а не для {}", *doc->issuer, identifier));
  VQ_TRY(mcp_oauth_check_url(doc->authorization_endpoint));
  VQ_TRY(mcp_oauth_check_url(doc->token_endpoint));
  if (doc->registration_endpoint) VQ_TRY(mcp_oauth_check_url(*doc->registration_endpoint));
  const auto& methods = doc->code_challenge_methods_supported;
  // Only a list that leaves out S256 is a refusal; a document without the list passes.
  if (methods && std::find(methods->begin(), methods->end(), "S256") == methods->end())
    return fail("MCP OAuth: сервер не поддерживает PKCE S256");
  // Sign-out sends the tokens there: it is held to the same rule as the other endpoints.
  if (doc->revocation_endpoint) VQ_TRY(mcp_oauth_check_url(*doc->revocation_endpoint));
  return std::move(*doc);
}

// Built on the origin alone: any path of the identifier is dropped.
AuthServer default_endpoints(const url::Url& identifier) {
  std::string origin = url_origin(identifier);
  AuthServer server;
  server.authorization_endpoint = origin + "/authorize";
  server.token_endpoint = origin + "/token";
  server.registration_endpoint = origin + "/register";
  return server;
}

// A scope in the challenge comes first, as it is what the refused request needs. Otherwise all the
// resource's supported scopes are joined with spaces, so "read" and "write" give "read write"; a
// blank challenge scope counts as none.
std::optional<std::string> discovered_scope(const ChallengeParams& challenge,
                                            const std::optional<ProtectedResource>& resource) {
  if (auto it = challenge.find("scope"); it != challenge.end() && !trim_unicode(it->second).empty())
    return it->second;
  if (!resource || !resource->scopes_supported || resource->scopes_supported->empty()) return std::nullopt;
  std::string joined;
  for (const auto& s : *resource->scopes_supported) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

}  // namespace

Result<AuthDiscovery> mcp_oauth_discover(const McpOAuthState& state, std::string_view normalized_url,
                                         const std::optional<ChallengeParams>& seen) {
  auto server = VQ_TRY(mcp_oauth_check_url(normalized_url));
  // A challenge noted earlier replaces the probe, which would fail on a server that lets
  // `initialize` through without a token.
  auto challenge = seen ? *seen : VQ_TRY(probe(state, server));

  // Tried in order: the address from the challenge, the well-known one with the server's path,
  // then the one at the root. A challenge address that fails the check ends discovery instead of
  // falling through to the others.
  std::vector<std::string> resource_candidates;
  if (auto it = challenge.find("resource_metadata"); it != challenge.end())
    resource_candidates.push_back(VQ_TRY(mcp_oauth_check_url(it->second)).href());
  std::string origin = url_origin(server);
  std::string path = without_trailing_slashes(server.pathname());
  if (!path.empty()) resource_candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
  resource_candidates.push_back(origin + "/.well-known/oauth-protected-resource");
  auto resource = find_protected_resource(state, resource_candidates, normalized_url);

  // Only the first authorization server listed is used; without a resource document the MCP
  // server's own origin takes that part.
  std::string issuer = resource ? resource->authorization_servers->front() : origin;
  auto identifier = VQ_TRY(mcp_oauth_check_url(issuer));

  std::optional<AuthServer> metadata;
  std::optional<Error> last_rejection;
  for (const auto& candidate : auth_server_candidates(identifier)) {
    auto text = fetch_json_text(state, candidate);
    if (!text) continue;
    auto judged = judge_auth_server(*text, issuer);
    if (judged) {
      metadata = std::move(*judged);
      break;
    }
    // A rejected document does not stop the search, and a later candidate may still pass. If none
    // does, the latest rejection is the error reported.
    last_rejection = std::move(judged.error());
  }
  // The default endpoints are for a server that published nothing. If a document was found but
  // rejected, or a resource document named an issuer without metadata, guessing would hide the
  // real failure, so the sign-in stops.
  if (!metadata) {
    if (last_rejection) return fail(std::move(*last_rejection));
    if (resource) return fail(fmt::format("MCP OAuth: не найдены метаданные сервера авторизации {}", issuer));
    metadata = default_endpoints(identifier);
  }

  // The document's own spelling is kept, trailing slash included, though the comparison above
  // ignored it.
  std::string resource_id = resource && resource->resource ? *resource->resource : std::string(normalized_url);
  return AuthDiscovery{std::move(issuer), std::move(resource_id), std::move(*metadata),
                       discovered_scope(challenge, resource)};
}

}  // namespace velquin::mcp_oauth
