// Sign-in to remote MCP servers with OAuth 2.1: discovery of the server's authorization server,
// dynamic client registration, the authorization code flow with PKCE through the system browser
// and a loopback callback, tokens kept per account in the secure store, the bearer token of every
// request with its refresh, status and sign-out with revocation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "lib/account/account.h"
#include "platform/platform.h"
#include "url/url.h"

namespace velquin::mcp_oauth {

// ---------------------------------------------------------------------------------------------
// Records: two public metadata documents and the two records the application keeps.

struct Registration {
  std::string clientId;
  std::optional<std::string> clientSecret;
  std::string authMethod;
  std::string redirectUri;
  bool operator==(const Registration&) const = default;
};

struct StoredAuth {
  std::string serverUrl;
  std::string issuer;
  std::string resource;
  std::optional<std::string> scope;
  std::string tokenEndpoint;
  std::optional<std::string> revocationEndpoint;
  Registration client;
  std::string accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::uint64_t> expiresAt;  // seconds since 1970
  bool operator==(const StoredAuth&) const = default;
};

using TextList = std::vector<std::string>;

struct ProtectedResource {
  std::optional<std::string> resource;
  std::optional<TextList> authorization_servers;
  std::optional<TextList> scopes_supported;
};

struct AuthServer {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::optional<TextList> scopes_supported;
  std::optional<TextList> code_challenge_methods_supported;
  std::optional<TextList> token_endpoint_auth_methods_supported;
};

// Readers of one JSON text each: an object (or an array in field order). Unknown keys are
// skipped; a repeated known key, a wrong type or a missing required key fails the read.
Result<ProtectedResource> visit_protected_resource_map(std::string_view text);
Result<AuthServer> visit_auth_server_map(std::string_view text);
Result<Registration> visit_registration_map(std::string_view text);
Result<StoredAuth> visit_stored_auth_map(std::string_view text);

// The stored forms: compact, every key in field order, absent values as null.
std::string registration_text(const Registration& registration);
std::string stored_auth_text(const StoredAuth& auth);

// {signedIn, issuer, scope, expiresAt, refreshable}, or {signedIn: false}. Never a token.
Json mcp_oauth_status_payload(const std::optional<StoredAuth>& auth);

// The record updated from an accepted token reply: new access token, the refresh token and
// scope when the reply carries them, and the expiry from `expires_in` (none without a usable one).
StoredAuth apply_token_response(StoredAuth auth, const Json& reply, std::uint64_t now);

inline constexpr std::string_view kTokenPrefix = "mcpOAuth.token";
inline constexpr std::string_view kClientPrefix = "mcpOAuth.client";
// prefix "." first 24 hex digits of SHA-256(text).
std::string mcp_oauth_record_key(std::string_view prefix, std::string_view text);
// The client record of an issuer, trailing "/" removed before hashing.
std::string mcp_oauth_client_key(std::string_view issuer);
// `bytes` secure random bytes as unpadded base64url.
Result<std::string> mcp_oauth_random_text(std::size_t bytes);

// ---------------------------------------------------------------------------------------------
// URLs, challenges and refusal texts

// The identity of a server: trimmed, parsed, fragment dropped, every trailing "/" removed.
Result<std::string> mcp_oauth_normalize_server_url(std::string_view url);
// https to any host, or http to localhost, 127.0.0.1 and [::1] only.
Result<url::Url> mcp_oauth_check_url(std::string_view url);
using ChallengeParams = std::map<std::string, std::string>;
// The parameters of a Bearer challenge (names lower-cased); none without one.
std::optional<ChallengeParams> parse_www_authenticate_bearer(std::string_view value);
// "<error>: <error_description>", with "http_error" and "HTTP <status>" in place of missing ones.
std::string mcp_oauth_error_text(int status, std::string_view body);
// The server's origin without a trailing "/": "https://host[:port]".
std::string url_origin(const url::Url& u);

// ---------------------------------------------------------------------------------------------
// State

// Timers and limits; tests shorten the waits.
struct McpOAuthSettings {
  // The browser's answer, counted from the opening of the page.
  std::chrono::milliseconds callback_wait{std::chrono::seconds(300)};
  // How often a waiting callback listener looks at its cancel flag and deadline.
  std::chrono::milliseconds accept_pause{100};
  // Each read of a callback connection.
  std::chrono::milliseconds callback_read_timeout{std::chrono::seconds(5)};
  // Every discovery, registration, token and revocation request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(20)};
  // A token that expires within this is refreshed before it is sent.
  std::uint64_t refresh_margin_seconds = 60;
};

// The sign-in of one server inside the process, shared by the holder table and every HTTP
// connection started for the server.
struct McpOAuthTokenHolder {
  std::string account;
  std::string key;
  Guarded<std::optional<StoredAuth>> auth;
};

using HolderMap = std::map<std::pair<std::string, std::string>, std::shared_ptr<McpOAuthTokenHolder>>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct McpOAuthState {
  explicit McpOAuthState(account::AuthState& auth, McpOAuthSettings settings = {});

  account::AuthState& auth;
  McpOAuthSettings settings;
  // By (account, token record key). Locked before any holder, never while one is held.
  Guarded<HolderMap> holders;
  // Running sign-ins by token record key; held only to insert, look up or remove.
  Guarded<std::map<std::string, CancelFlag>> running_sign_ins;
  // The Bearer challenge of the last MCP request each server refused, by token record key: a
  // server may take `initialize` without a token and ask for one only later, so the next sign-in
  // follows that request's challenge rather than a probe's.
  Guarded<std::map<std::string, ChallengeParams>> challenges;
  // Seconds since 1970; tests move it.
  std::function<std::uint64_t()> now = system_now_seconds;
  // Extra roots trusted beside the system's, for TLS stand-ins.
  std::string extra_root_pem;

  static std::uint64_t system_now_seconds();
};

// ---------------------------------------------------------------------------------------------
// The secure store, per account; a record too large for one entry is split over several.

// None: no entry, or an empty one.
Result<std::optional<std::string>> mcp_oauth_store_read(McpOAuthState& state, std::string_view key,
                                                        const std::optional<std::string>& account = std::nullopt);
Status mcp_oauth_store_write(McpOAuthState& state, std::string_view key, std::string_view text,
                             const std::optional<std::string>& account = std::nullopt);
// Failures and a missing entry are ignored.
void mcp_oauth_store_delete(McpOAuthState& state, std::string_view key,
                            const std::optional<std::string>& account = std::nullopt);
// None when the read failed, the entry is absent or does not read as a record.
std::optional<StoredAuth> load_stored_auth(McpOAuthState& state, std::string_view key,
                                           const std::optional<std::string>& account = std::nullopt);
Status write_stored_auth(McpOAuthState& state, std::string_view key, const StoredAuth& auth,
                         const std::optional<std::string>& account = std::nullopt);
Status write_registration(McpOAuthState& state, std::string_view key, const Registration& registration);

// ---------------------------------------------------------------------------------------------
// HTTP

// One request of the module: its time limit and User-Agent, no redirect followed unless asked,
// and then at most five, each to an address a sign-in may use.
struct OAuthRequest {
  HttpRequest request;
  bool follow_redirects = false;
};
Result<HttpResponse> mcp_oauth_send(const McpOAuthState& state, OAuthRequest request);
// GET with Accept application/json; the body of a 2xx answer (cut at 256 KiB), none otherwise.
// A redirect is not followed: a document counts only from the address it was asked at.
std::optional<std::string> fetch_json_text(const McpOAuthState& state, std::string_view url);
// At most 256 KiB of a body, which must be UTF-8.
Result<std::string> read_body_text(std::string_view body);

// ---------------------------------------------------------------------------------------------
// Discovery

struct AuthDiscovery {
  std::string issuer;
  std::string resource;
  AuthServer metadata;
  std::optional<std::string> scope;
};

// `seen`: the challenge of a request the server refused; without one, a probe asks for it.
Result<AuthDiscovery> mcp_oauth_discover(const McpOAuthState& state, std::string_view normalized_url,
                                         const std::optional<ChallengeParams>& seen = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Token requests and the bearer of MCP requests

using FormPairs = url::Pairs;
// The reply of a token endpoint that gave an access token; never follows a redirect.
Result<Json> mcp_oauth_token_request(const McpOAuthState& state, std::string_view token_endpoint,
                                     const Registration& client, FormPairs form);
Result<StoredAuth> mcp_oauth_refresh_token(const McpOAuthState& state, const StoredAuth& auth);
// The server's holder, or null when it has no sign-in under the current account.
Result<std::shared_ptr<McpOAuthTokenHolder>> mcp_oauth_load_token(McpOAuthState& state, std::string_view url);
// The token to send, refreshed first when it expires within the margin.
Result<std::string> mcp_oauth_bearer_for_request(McpOAuthState& state, McpOAuthTokenHolder& holder);
// A token for one retry after the server refused `sent` with 401.
Result<std::string> mcp_oauth_refresh_after_401(McpOAuthState& state, McpOAuthTokenHolder& holder,
                                                std::string_view sent);

inline constexpr std::string_view kSignInNeeded = "MCP OAuth: нужно войти в сервис";

// The challenge of a refused MCP request, kept for the server's next sign-in.
void mcp_oauth_note_challenge(McpOAuthState& state, std::string_view url, ChallengeParams challenge);
// What a 403 with an `insufficient_scope` challenge means for a signed-in connection: a sign-in
// asking for the scope held and the scope named (noted for it), or, when the sign-in already
// holds every scope named, that signing in again would not help.
Error mcp_oauth_scope_refused(McpOAuthState& state, McpOAuthTokenHolder& holder, std::string_view url,
                              ChallengeParams challenge);

// ---------------------------------------------------------------------------------------------
// Sign-in, status and sign-out

// Opens the authorization page in the user's browser.
using Opener = std::function<Status(std::string_view url)>;

// Discovery, registration, the browser and its callback, and the code exchange; stores nothing
// but the registration.
Result<StoredAuth> mcp_oauth_authorize(McpOAuthState& state, std::string_view url, const CancelFlag& cancel,
                                       const Opener& open);
// The whole sign-in: a running one for the same server is cancelled; `after_browser` runs once
// the browser is done with, whatever the outcome; the new sign-in is stored and handed to the
// server's holder.
Result<Json> mcp_oauth_sign_in(McpOAuthState& state, std::string_view url, const Opener& open,
                               const std::function<void()>& after_browser);
// The same through the shell's browser, bringing the main window forward afterwards.
Result<Json> mcp_oauth_sign_in_flow(platform::Shell& shell, McpOAuthState& state, std::string_view url);
Status mcp_oauth_cancel_flow(McpOAuthState& state, std::string_view url);
Result<Json> mcp_oauth_status_for_url(McpOAuthState& state, std::string_view url);
// Forgets the sign-in, then revokes its tokens where the server can; revocation never fails it.
Status mcp_oauth_sign_out_and_revoke(McpOAuthState& state, std::string_view url);

// The loopback callback: waits on `listener_fd` (owned, closed at the end) for the browser's
// request to /callback with `state_value`, answering every other request, until the callback,
// the cancel flag or the deadline. Gives the callback's query parameters.
Result<std::map<std::string, std::string>> mcp_oauth_wait_for_callback(const McpOAuthSettings& settings,
                                                                      int listener_fd, std::string_view state_value,
                                                                      const CancelFlag& cancel,
                                                                      std::chrono::steady_clock::time_point deadline);

// The sign-in commands belong to the main window of the application.
Status require_main_window(const platform::Caller& caller);

}  // namespace velquin::mcp_oauth
