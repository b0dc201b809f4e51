/*
 * Sends token requests, renews access tokens and hands out the one to put on a request.
 * mcp_oauth_load_token finds or creates the shared holder for an account and server; the bearer
 * and after-401 functions then work on that holder. Both keep its lock during a refresh, so
 * parallel requests wait and reuse the new token instead of spending the same refresh token twice.
 * A refresh error that starts with invalid_grant ends the sign-in, while other refresh errors
 * leave the record in place.
 */
#include "mcp_oauth/internal.h"

namespace velquin::mcp_oauth {

namespace {

using AuthLock = Guarded<std::optional<StoredAuth>>::Lock;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::unexpected<Error> sign_in_needed() { return fail(std::string(kSignInNeeded)); }

// The refreshed record becomes the holder's once it is stored; a failed write keeps the old one.
Result<std::string> store_refreshed_token(McpOAuthState& state, McpOAuthTokenHolder& holder, AuthLock& auth,
                                          StoredAuth refreshed) {
  VQ_TRY_STATUS(write_stored_auth(state, holder.key, refreshed, holder.account));
  *auth = std::move(refreshed);
  return (*auth)->accessToken;
}

// The sign-in cannot be renewed: the holder stays, empty, and the record goes.
std::unexpected<Error> forget_held_token(McpOAuthState& state, McpOAuthTokenHolder& holder, AuthLock& auth) {
  auth->reset();
  mcp_oauth_store_delete(state, holder.key, holder.account);
  return sign_in_needed();
}

// Depends on the code coming first in the message, as mcp_oauth_error_text and
// mcp_oauth_refresh_token put it.
bool renewal_refused(const Error& error) { return error.message.starts_with("invalid_grant"); }

}  // namespace

// A client without a secret, or with method none, adds nothing. client_secret_basic uses the
// header, and any other method name puts the secret in the form, so call this before serializing
// it.
void add_client_authentication(HttpRequest& request, FormPairs& form, const Registration& client) {
  if (!client.clientSecret || client.authMethod == "none") return;
  if (client.authMethod == "client_secret_basic") {
    request.headers.push_back(
        {"Authorization", "Basic " + base64_encode(client.clientId + ":" + *client.clientSecret)});
    return;
  }
  form.emplace_back("client_secret", *client.clientSecret);
}

Result<Json> mcp_oauth_token_request(const McpOAuthState& state, std::string_view token_endpoint,
                                     const Registration& client, FormPairs form) {
  // Runs before the request is built, so secrets do not go over plain HTTP to a remote host.
  VQ_TRY(mcp_oauth_check_url(token_endpoint));
  form.emplace_back("client_id", client.clientId);
  OAuthRequest r;
  r.request.method = "POST";
  r.request.url = std::string(token_endpoint);
  r.request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  add_client_authentication(r.request, form, client);
  r.request.body = url::form_serialize(form);
  // The code, the verifier and the client's secret are in this request: it never follows a redirect.
  auto reply = mcp_oauth_send(state, std::move(r));
  if (!reply) return fail("network: " + reply.error().message);
  auto text = VQ_TRY(read_body_text(reply->body));
  Json body = parse_json(text).value_or(Json(nullptr));
  // An error member counts as failure even with a 2xx status: 200 with error invalid_grant and no
  // description ends as "invalid_grant: HTTP 200", which renewal_refused recognizes.
  if (is_2xx(reply->status) && !(body.is_object() && body.contains("error"))) {
    auto token = body.is_object() ? body.find("access_token") : body.end();
    if (body.is_object() && token != body.end() && token->is_string() && !token->get<std::string>().empty())
      return body;
    return fail("invalid_response: нет access_token");
  }
  return fail(mcp_oauth_error_text(reply->status, text));
}

Result<StoredAuth> mcp_oauth_refresh_token(const McpOAuthState& state, const StoredAuth& auth) {
  if (!auth.refreshToken) return fail("invalid_grant: нет refresh token");
  FormPairs form = {{"grant_type", "refresh_token"}, {"refresh_token", *auth.refreshToken}, {"resource", auth.resource}};
  auto reply = VQ_TRY(mcp_oauth_token_request(state, auth.tokenEndpoint, auth.client, std::move(form)));
  return apply_token_response(auth, reply, state.now());
}

Result<std::shared_ptr<McpOAuthTokenHolder>> mcp_oauth_load_token(McpOAuthState& state, std::string_view url) {
  auto normalized = VQ_TRY(mcp_oauth_normalize_server_url(url));
  std::string key = mcp_oauth_record_key(kTokenPrefix, normalized);
  auto account = state.auth.current_secret_account.get();
  if (!account) return std::shared_ptr<McpOAuthTokenHolder>();
  // Held until the new holder is in the table, so two callers cannot create separate holders, with
  // separate locks, for one sign-in. The holder lock is taken inside this one; keep that order.
  auto table = state.holders.lock();
  if (table.poisoned()) return fail(std::string(kPoisonedLock));
  auto it = table->find({*account, key});
  if (it != table->end()) {
    auto auth = it->second->auth.lock();
    // An emptied holder answers for the record too: the store is not read again while it stays in
    // the table.
    if (auth.poisoned() || !*auth) return std::shared_ptr<McpOAuthTokenHolder>();
    return it->second;
  }
  auto stored = load_stored_auth(state, key, account);
  if (!stored) return std::shared_ptr<McpOAuthTokenHolder>();
  auto holder = std::make_shared<McpOAuthTokenHolder>();
  // Later writes go to this account, even if the current account has changed by then.
  holder->account = *account;
  holder->key = key;
  *holder->auth.lock() = std::move(*stored);
  table->emplace(std::pair{*account, key}, holder);
  return holder;
}

Result<std::string> mcp_oauth_bearer_for_request(McpOAuthState& state, McpOAuthTokenHolder& holder) {
  auto auth = holder.auth.lock();
  if (auth.poisoned()) return fail(std::string(kPoisonedLock));
  if (!*auth) return sign_in_needed();
  const StoredAuth& current = **auth;
  // Renews ahead of expiry: with a margin of 60 and now = 1000, a token expiring at 1060 is
  // renewed and one expiring at 1061 is sent as it is. Without an expiry time or a refresh token
  // there is no early renewal.
  if (current.expiresAt && current.refreshToken && *current.expiresAt <= state.now() + state.settings.refresh_margin_seconds) {
    auto refreshed = mcp_oauth_refresh_token(state, current);
    if (refreshed) return store_refreshed_token(state, holder, auth, std::move(*refreshed));
    if (renewal_refused(refreshed.error())) return forget_held_token(state, holder, auth);
    // Any other failure: the old token goes out, and a 401 for it leads to one more refresh.
  }
  return (*auth)->accessToken;
}

Result<std::string> mcp_oauth_refresh_after_401(McpOAuthState& state, McpOAuthTokenHolder& holder,
                                                std::string_view sent) {
  auto auth = holder.auth.lock();
  if (auth.poisoned()) return fail(std::string(kPoisonedLock));
  if (!*auth) return sign_in_needed();
  // Another request renewed the token while this one was refused.
  if (!secure_equals((*auth)->accessToken, sent)) return (*auth)->accessToken;
  if (!(*auth)->refreshToken) return forget_held_token(state, holder, auth);
  auto refreshed = mcp_oauth_refresh_token(state, **auth);
  if (refreshed) return store_refreshed_token(state, holder, auth, std::move(*refreshed));
  if (renewal_refused(refreshed.error())) return forget_held_token(state, holder, auth);
  // The record stays, so a later call can try again; unlike in the early renewal, the old token is
  // not handed out, since the server has just refused it.
  return fail("MCP OAuth: не удалось обновить токен — " + refreshed.error().message);
}

}  // namespace velquin::mcp_oauth
