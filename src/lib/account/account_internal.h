// Shared inside the account folder only.
#pragma once

#include "lib/account/account.h"
#include "url/url.h"

namespace velquin::account {

// A client whose requests end after `limit` (the default limit when unset).
HttpClient make_http_client(const AccountSettings& s, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A JSON reply read whole: parsed body or the coded network text.
struct JsonReply {
  // Kept as received; a refusal such as 428 still arrives as a JsonReply, so callers must test it.
  int status = 0;
  // Kept next to the body because refresh_token_field is given both.
  std::vector<HttpHeader> headers;
  Json body;
};

// Ascending byte order of member names, no blanks (nlohmann keeps objects sorted).
inline std::string compact_json(const Json& j) { return dump_json(j); }

// Refresh credential
enum class AuthMethod { OAuth, Email };
std::string_view auth_method_text(AuthMethod m);
// Keeps the token together with the kind of sign-in that issued it; OAuth is assumed unless set.
struct RefreshCredential {
  std::string token;
  AuthMethod protocol = AuthMethod::OAuth;
};
inline constexpr std::string_view kRefreshKey = "velquin-id.refresh-token";
bool is_token_text(std::string_view s);
std::optional<RefreshCredential> read_refresh_credential(std::string_view stored);
std::string refresh_credential_serialize(const RefreshCredential& c);
// The sign-in flows hold refresh_credential_lock around this call. The reply is taken by mutable
// reference, and callers return that same object to the front end afterwards. OAuth passes no
// explicit token; e-mail sign-in passes what refresh_token_field found.
Status store_refresh_credential(AuthState& state, Json& reply, AuthMethod method,
                                const std::optional<std::string>& explicit_token);
Json token_reply_fields(const Json& reply);
std::optional<std::string> refresh_token_field(const std::vector<HttpHeader>& headers, const Json& reply);
void token_expiry(Json& reply, std::uint64_t now);
std::optional<std::uint64_t> jwt_expiry(const Json& reply);
bool refresh_error_needs_sign_in(AuthMethod method, const Json& body);
Result<Json> auth_session_refresh(AuthState& state);
Result<Json> auth_session_forget(AuthState& state);

// Profile
std::optional<Json> fetch_account_profile(const AccountSettings& s, const HttpClient& client,
                                          std::string_view provider, const Json& token);
// An empty result does not fail the desktop sign-in; it is handed on to attach_account_spaces as
// it is.
std::optional<Json> fetch_account_spaces(const AccountSettings& s, const HttpClient& client,
                                         std::string_view provider, const Json& token);
// Only the userinfo part is required; the account part may be absent.
Json combine_profile_sources(const Json& userinfo, const std::optional<Json>& account);
Json attach_account_spaces(Json raw, const std::optional<Json>& spaces);
Result<Json> auth_profile_get(AuthState& state, const Json& payload);

// Redirects
struct LoopbackListener {
  // A plain descriptor with no destructor to close it, so whoever holds the listener must see to
  // that; -1 means none.
  int fd = -1;
  // This address, not the configured one, goes into the authorization request and the code
  // exchange.
  std::string redirect_uri;
};
Result<LoopbackListener> start_oauth_loopback(std::string_view redirect);
// Serves one connection on its own thread; `stop` ends the wait early (the sign-in is over).
struct LoopbackHandle {
  // The sign-in waits on this channel for the redirect or for its closing.
  std::shared_ptr<RedirectChannel> channel;
  // Called once the wait is over, and also when the browser could not be opened.
  std::function<void()> stop;
};
// The expected path is the path part of the listener's own redirect_uri.
Result<LoopbackHandle> spawn_oauth_loopback_thread(LoopbackListener listener, std::string expected_path,
                                                   std::chrono::milliseconds read_timeout);

// Desktop sign-in
Result<Json> desktop_oauth_sign_in(platform::Shell& shell, AuthState& state, const Json& payload);
bool auth_oauth_cancel(AuthState& state);
// The OAuth state is the key of the pending entry, so the same text must be given to
// forget_pending_oauth.
Result<std::shared_ptr<RedirectChannel>> register_pending_oauth(AuthState& state, const std::string& oauth_state);
void forget_pending_oauth(AuthState& state, const std::string& oauth_state);
Result<std::string> id_oauth_authorize_url(const url::Url& authorization_url);

// E-mail and registration
Result<JsonReply> post_account_json(const AccountSettings& s, std::string_view path, const Json& body);
// The result carries the "auth:" prefix already; callers pass it to fail unchanged.
std::string account_reply_error(const Json& reply, std::string_view fallback);
// Shared last step of e-mail sign-in and registration. Callers check for a success status first,
// since this function does not look at it.
Result<Json> finish_email_sign_in(platform::Shell& shell, AuthState& state, const JsonReply& reply);
Result<Json> auth_email_start(AuthState& state, const Json& payload);
Result<Json> auth_email_confirm(platform::Shell& shell, AuthState& state, const Json& payload);
Result<Json> auth_register_email_start(AuthState& state, const Json& payload);
Result<Json> auth_register_email_confirm(AuthState& state, const Json& payload);
Result<Json> complete_registration(platform::Shell& shell, AuthState& state, const Json& payload);
// An empty result means the choice is acceptable. Otherwise the text has no prefix, and
// complete_registration adds "validation:".
std::optional<std::string> check_registration_legal_choice(const Json& legal);

// Account API
bool account_api_route_allowed(std::string_view method, std::string_view path);
// Uses the token inside the payload, not a stored credential.
Result<Json> account_api_request(AuthState& state, const Json& payload);
// Returns JSON null whether the credentials were set or cleared.
Json design_editor_session(AuthState& state, const std::optional<Json>& token);

// Secure store commands
Result<Json> secure_store_read(AuthState& state, const std::string& key, const std::optional<std::string>& account);
Result<Json> secure_store_write(AuthState& state, const Json& payload);
Result<Json> secure_store_delete_entry(AuthState& state, const std::string& key,
                                       const std::optional<std::string>& account);
Json list_legacy_secret_keys(AuthState& state, const std::vector<std::string>& keys);
Json delete_legacy_secret_keys(AuthState& state, const std::vector<std::string>& keys);

}  // namespace velquin::account
