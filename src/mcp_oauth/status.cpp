/*
 * Answers whether a server has a sign-in, ends one, and checks that a call comes from the local
 * page of the main window. Sign-out detaches the holder from the shared table, empties it, deletes
 * the stored record and only then contacts the server. The table lock and the holder lock are
 * taken one after the other, and neither is held during the network calls.
 */
#include "mcp_oauth/internal.h"

namespace velquin::mcp_oauth {

namespace {

// Each token that the server can revoke, refresh token first. Nothing that happens here
// changes the outcome of the sign-out; the local sign-in is gone already.
void revoke_tokens(McpOAuthState& state, const StoredAuth& auth) {
  if (!auth.revocationEndpoint || !mcp_oauth_check_url(*auth.revocationEndpoint)) return;
  std::vector<std::pair<std::string, const char*>> tokens;
  if (auth.refreshToken) tokens.emplace_back(*auth.refreshToken, "refresh_token");
  tokens.emplace_back(auth.accessToken, "access_token");
  for (const auto& [token, hint] : tokens) {
    FormPairs form = {{"token", token}, {"token_type_hint", hint}, {"client_id", auth.client.clientId}};
    OAuthRequest r;
    r.request.method = "POST";
    r.request.url = *auth.revocationEndpoint;
    r.request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // May append client_secret to the form, so it has to run before the form is serialized.
    add_client_authentication(r.request, form, auth.client);
    r.request.body = url::form_serialize(form);
    (void)mcp_oauth_send(state, std::move(r));
  }
}

}  // namespace

McpOAuthState::McpOAuthState(account::AuthState& auth_state, McpOAuthSettings s)
    : auth(auth_state), settings(std::move(s)) {}

std::uint64_t McpOAuthState::system_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<Json> mcp_oauth_status_for_url(McpOAuthState& state, std::string_view url) {
  auto holder = VQ_TRY(mcp_oauth_load_token(state, url));
  std::optional<StoredAuth> copy;
  if (holder) {
    auto auth = holder->auth.lock();
    // A poisoned holder leaves the copy empty, the same as no sign-in.
    if (!auth.poisoned()) copy = *auth;
  }
  return mcp_oauth_status_payload(copy);
}

Status mcp_oauth_sign_out_and_revoke(McpOAuthState& state, std::string_view url) {
  auto normalized = VQ_TRY(mcp_oauth_normalize_server_url(url));
  std::string key = mcp_oauth_record_key(kTokenPrefix, normalized);
  std::shared_ptr<McpOAuthTokenHolder> removed;
  {
    auto table = state.holders.lock();
    if (table.poisoned()) return fail(std::string(kPoisonedLock));
    if (auto account = state.auth.current_secret_account.get()) {
      if (auto it = table->find({*account, key}); it != table->end()) {
        removed = std::move(it->second);
        table->erase(it);
      }
    }
  }
  std::optional<StoredAuth> taken;
  if (removed) {
    auto auth = removed->auth.lock();
    // A refresh holds this lock until its record is written, so the tokens taken here are the
    // newest. Requests that still share the holder then find it empty and report that a sign-in is
    // needed.
    if (!auth.poisoned()) taken = std::exchange(*auth, std::nullopt);
  }
  // Has to come before the delete below, which would take the tokens with it.
  if (!taken) taken = load_stored_auth(state, key);
  mcp_oauth_store_delete(state, key);
  if (taken) revoke_tokens(state, *taken);
  return {};
}

Status require_main_window(const platform::Caller& caller) {
  if (!caller.known || caller.window_label != "main" || !caller.local_page)
    return fail("MCP OAuth: вход в сервисы доступен только в основном окне приложения");
  return {};
}

}  // namespace velquin::mcp_oauth
