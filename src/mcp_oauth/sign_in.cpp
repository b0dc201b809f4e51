/*
 * Runs a sign-in from the server's address to a stored token. mcp_oauth_sign_in enters its cancel
 * flag in the table of running sign-ins, calls mcp_oauth_authorize without holding a lock, then
 * stores the record and passes it to the server's holder. mcp_oauth_authorize goes through
 * discovery, a client reused or registered, the browser page, the loopback callback and the code
 * exchange, and the first failing step ends it. The callback port ties these steps together: it is
 * part of the redirect address that the client is registered with, so the listener is bound before
 * registration.
 */
#include "mcp_oauth/internal.h"
#include "version/version.h"

namespace velquin::mcp_oauth {

namespace {

constexpr std::string_view kClientUri = "https://velquin.app";

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// reuse_registration later reads the port back out of this address, so the port must stay in it.
std::string redirect_uri_for(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

// The stored client of the issuer, with its own port bound again; none when it is missing, does
// not read, names no port or the port is taken.
std::optional<std::pair<Registration, CallbackListener>> reuse_registration(McpOAuthState& state,
                                                                           std::string_view issuer) {
  // A failed read and a missing entry are treated alike: both lead to a new registration instead
  // of ending the sign-in.
  auto text = mcp_oauth_store_read(state, mcp_oauth_client_key(issuer));
  if (!text || !*text) return std::nullopt;
  auto registration = visit_registration_map(**text);
  if (!registration) return std::nullopt;
  auto redirect = url::parse(registration->redirectUri);
  if (!redirect || !redirect->port) return std::nullopt;
  // The client was registered with this exact redirect address, so another free port would not do.
  // The listener returned is open, and the caller takes over its descriptor.
  auto listener = bind_callback_listener(*redirect->port);
  if (!listener) return std::nullopt;
  return std::pair{std::move(*registration), *listener};
}

Result<std::string> choose_auth_method(const AuthServer& metadata) {
  // Without a list from the server the client registers as a public one. With a list, the order
  // below decides, not the server's: for client_secret_basic and client_secret_post the result is
  // client_secret_post. An empty list fails.
  const auto& supported = metadata.token_endpoint_auth_methods_supported;
  if (!supported) return std::string("none");
  for (const char* method : {"none", "client_secret_post", "client_secret_basic"})
    if (std::find(supported->begin(), supported->end(), method) != supported->end()) return std::string(method);
  return fail("MCP OAuth: сервер не принимает ни один способ входа приложения, который знает Velquin");
}

Json registration_request(std::string_view redirect_uri, std::string_view method) {
  // The braces around a single value still make a JSON array, which redirect_uris and
  // response_types have to be even with one entry.
  return Json{{"application_type", "native"},
              {"client_name", "Velquin Desktop"},
              {"client_uri", kClientUri},
              {"grant_types", {"authorization_code", "refresh_token"}},
              {"redirect_uris", {redirect_uri}},
              {"response_types", {"code"}},
              {"software_id", "ru.velquin.desktop"},
              {"software_version", kAppVersion},
              {"token_endpoint_auth_method", method}};
}

// The server's answer wins over what was asked for. If it names no method but issues a secret to a
// client that asked for "none", the secret is taken to be meant for use and client_secret_post is
// chosen. The caller must have checked that client_id is text.
Registration registration_from(const Json& reply, std::string requested, std::string redirect_uri) {
  Registration r;
  r.clientId = reply["client_id"].get<std::string>();
  if (auto secret = reply.find("client_secret"); secret != reply.end() && secret->is_string())
    r.clientSecret = secret->get<std::string>();
  if (auto method = reply.find("token_endpoint_auth_method"); method != reply.end() && method->is_string())
    r.authMethod = method->get<std::string>();
  else if (requested == "none" && r.clientSecret)
    r.authMethod = "client_secret_post";
  else
    r.authMethod = std::move(requested);
  r.redirectUri = std::move(redirect_uri);
  return r;
}

// Dynamic client registration. The new client is stored before the browser opens, so it stays
// for the next sign-in even when this one fails.
Result<Registration> register_client(McpOAuthState& state, const AuthDiscovery& found, std::string redirect_uri) {
  if (!found.metadata.registration_endpoint) {
    // The issuer is parsed only to name its host in the message; when that fails the host stays
    // empty.
    auto issuer = url::parse(found.issuer);
    std::string host = issuer && issuer->host ? *issuer->host : "";
    return fail(fmt::format("MCP OAuth: {} не регистрирует приложения сам (RFC 7591) — для входа нужен клиент, "
                            "выданный сервисом вручную",
                            host));
  }
  std::string method = VQ_TRY(choose_auth_method(found.metadata));
  OAuthRequest r;
  r.request.method = "POST";
  r.request.url = *found.metadata.registration_endpoint;
  r.request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  r.request.body = dump_json(registration_request(redirect_uri, method));
  // Registration may be redirected, unlike the token request, which carries the code and the
  // client's secret.
  r.follow_redirects = true;
  auto reply = mcp_oauth_send(state, std::move(r));
  if (!reply) return fail("MCP OAuth: регистрация не удалась — " + reply.error().message);
  auto text = VQ_TRY(read_body_text(reply->body));
  if (!is_2xx(reply->status))
    return fail("MCP OAuth: регистрация отклонена — " + mcp_oauth_error_text(reply->status, text));
  auto body = parse_json(text);
  if (!body) return fail("MCP OAuth: ответ регистрации не разобран");
  // find is called only on an object; the test below then refuses a missing, non-text or empty id,
  // which registration_from relies on.
  auto id = body->is_object() ? body->find("client_id") : body->end();
  if (!body->is_object() || id == body->end() || !id->is_string() || id->get<std::string>().empty())
    return fail("MCP OAuth: регистрация не вернула client_id");
  Registration registration = registration_from(*body, std::move(method), std::move(redirect_uri));
  // A client that cannot be stored ends the sign-in here, before the browser opens.
  VQ_TRY_STATUS(write_registration(state, mcp_oauth_client_key(found.issuer), registration));
  return registration;
}

// The secrets of one sign-in attempt. The challenge and state go out in the page address, while
// the verifier stays in the process until the code exchange.
struct Pkce {
  std::string verifier;
  std::string challenge;
  std::string state;
};

Result<Pkce> make_pkce() {
  Pkce p;
  p.verifier = VQ_TRY(mcp_oauth_random_text(32));
  // The hash is taken over the verifier's text, not over the 32 random bytes behind it, because
  // the server hashes the text it receives as code_verifier.
  p.challenge = base64url_encode(sha256_digest(p.verifier));
  p.state = VQ_TRY(mcp_oauth_random_text(24));
  return p;
}

// The endpoint comes from the server's metadata, so its address has to pass mcp_oauth_check_url
// before a page is built on it. The scope is left out altogether when discovery found none.
Result<std::string> authorization_url(const AuthDiscovery& found, const Registration& client, const Pkce& pkce) {
  auto u = VQ_TRY(mcp_oauth_check_url(found.metadata.authorization_endpoint));
  url::Pairs q = {{"response_type", "code"},
                  {"client_id", client.clientId},
                  {"redirect_uri", client.redirectUri},
                  {"state", pkce.state},
                  {"code_challenge", pkce.challenge},
                  {"code_challenge_method", "S256"},
                  {"resource", found.resource}};
  if (found.scope) q.emplace_back("scope", *found.scope);
  u.append_query_pairs(q);
  return u.href();
}

// Only a web address goes to the browser, and never one an opener could read as an option.
Status open_page(const Opener& open, const std::string& page) {
  auto parsed = url::parse(page);
  if (page.starts_with('-') || !parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
    return fail("MCP OAuth: браузер открывает только адреса http и https");
  return open(page);
}

Status check_callback(const std::map<std::string, std::string>& params, std::string_view issuer) {
  auto get = [&](const char* key) -> const std::string* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
  };
  if (const std::string* error = get("error")) {
    if (*error == "access_denied") return fail("MCP OAuth: вход отклонён");
    const std::string* description = get("error_description");
    return fail("MCP OAuth: " + (description ? *description : *error));
  }
  if (const std::string* iss = get("iss");
      iss && without_trailing_slashes(*iss) != without_trailing_slashes(std::string(issuer)))
    return fail("MCP OAuth: ответ пришёл от другого сервера авторизации");
  if (!get("code")) return fail("MCP OAuth: браузер не вернул код");
  return {};
}

// A refused client is forgotten, so that the next sign-in registers anew.
std::string token_exchange_error(McpOAuthState& state, std::string_view issuer, const std::string& error) {
  // Only the start is compared, so a description after the code does not matter. Other refusals,
  // such as invalid_grant, concern this one attempt and leave the client stored.
  if (error.starts_with("invalid_client") || error.starts_with("unauthorized_client"))
    mcp_oauth_store_delete(state, mcp_oauth_client_key(issuer));
  return "MCP OAuth: токен не выдан — " + error;
}

Result<StoredAuth> exchange_code(McpOAuthState& state, const AuthDiscovery& found, const Registration& client,
                                 const Pkce& pkce, std::string normalized, const std::string& code) {
  // redirect_uri repeats the value from the page address, and code_verifier is the text whose hash
  // was sent there; the server checks both against the request that produced the code.
  FormPairs form = {{"grant_type", "authorization_code"},
                    {"code", code},
                    {"redirect_uri", client.redirectUri},
                    {"code_verifier", pkce.verifier},
                    {"resource", found.resource}};
  auto reply = mcp_oauth_token_request(state, found.metadata.token_endpoint, client, std::move(form));
  if (!reply) return fail(token_exchange_error(state, found.issuer, reply.error().message));
  // The record takes along endpoints, resource and client because mcp_oauth_refresh_token gets
  // nothing but the state and this record. The scope starts as the one asked for, and
  // apply_token_response replaces it if the reply names another.
  StoredAuth auth;
  auth.serverUrl = std::move(normalized);
  auth.issuer = found.issuer;
  auth.resource = found.resource;
  auth.scope = found.scope;
  auth.tokenEndpoint = found.metadata.token_endpoint;
  auth.revocationEndpoint = found.metadata.revocation_endpoint;
  auth.client = client;
  return apply_token_response(std::move(auth), *reply, state.now());
}

// Takes the caller's lock on the table, so the table is locked before the holder, as McpOAuthState
// requires.
void hand_to_holder(const std::string& account, const std::string& key, const StoredAuth& auth,
                    Guarded<HolderMap>::Lock& table) {
  auto it = table->find({account, key});
  if (it == table->end()) {
    // The new holder is filled before it enters the table, so nobody can find it there without a
    // sign-in.
    auto holder = std::make_shared<McpOAuthTokenHolder>();
    holder->account = account;
    holder->key = key;
    *holder->auth.lock() = auth;
    table->emplace(std::pair{account, key}, std::move(holder));
    return;
  }
  // The holder is updated in place, not replaced: connections already started share this object
  // and would otherwise keep the old token. One with a poisoned lock is left as it is.
  auto held = it->second->auth.lock();
  if (!held.poisoned()) *held = auth;
}

}  // namespace

Result<StoredAuth> mcp_oauth_authorize(McpOAuthState& state, std::string_view url, const CancelFlag& cancel,
                                       const Opener& open) {
  auto normalized = VQ_TRY(mcp_oauth_normalize_server_url(url));
  // A challenge noted from a refused request takes the place of a probe in discovery.
  auto seen = noted_challenge(state, mcp_oauth_record_key(kTokenPrefix, normalized));
  auto found = VQ_TRY(mcp_oauth_discover(state, normalized, seen));
  Registration client;
  CallbackListener listener;
  auto reused = reuse_registration(state, found.issuer);
  if (reused) std::tie(client, listener) = std::move(*reused);
  else listener = VQ_TRY(bind_callback_listener(0));
  // Closes the listening socket on each early return from here to the callback wait, which takes
  // the descriptor over through release().
  FdGuard held(listener.fd);
  // A reused client already carries the redirect address of the port just bound; a new one is
  // registered with the port the listener reports.
  if (!reused) client = VQ_TRY(register_client(state, found, redirect_uri_for(listener.port)));
  auto pkce = VQ_TRY(make_pkce());
  auto page = VQ_TRY(authorization_url(found, client, pkce));
  VQ_TRY_STATUS(open_page(open, page));
  // Taken after the page has opened, so the time spent on discovery and registration does not
  // shorten the user's 300 seconds.
  auto deadline = std::chrono::steady_clock::now() + state.settings.callback_wait;
  auto params = VQ_TRY(mcp_oauth_wait_for_callback(state.settings, held.release(), pkce.state, cancel, deadline));
  VQ_TRY_STATUS(check_callback(params, found.issuer));
  // check_callback has made sure that the code is there, so the lookup does not insert an empty
  // one.
  return exchange_code(state, found, client, pkce, std::move(normalized), params["code"]);
}

Result<Json> mcp_oauth_sign_in(McpOAuthState& state, std::string_view url, const Opener& open,
                               const std::function<void()>& after_browser) {
  auto normalized = VQ_TRY(mcp_oauth_normalize_server_url(url));
  std::string key = mcp_oauth_record_key(kTokenPrefix, normalized);
  // Each call has a flag of its own, which both carries the cancel request and identifies the call
  // in the table.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto running = state.running_sign_ins.lock();
    if (running.poisoned()) return fail(std::string(kPoisonedLock));
    // If sign-in A is running when B starts, B sets A's flag and puts its own in the slot. The
    // lock ends with this block: held during the browser wait, it would block a cancel or a second
    // sign-in for minutes.
    auto [it, fresh] = running->try_emplace(key, flag);
    if (!fresh) {
      it->second->store(true);
      it->second = flag;
    }
  }
  auto authorized = mcp_oauth_authorize(state, url, flag, open);
  {
    // The entry is removed only if it still holds this call's flag. In the example above A finds
    // B's flag and leaves it, so B can still be cancelled.
    auto running = state.running_sign_ins.lock();
    if (!running.poisoned())
      if (auto it = running->find(key); it != running->end() && it->second == flag) running->erase(it);
  }
  // Comes before the result is looked at, so it also runs after a refused, cancelled or timed-out
  // sign-in.
  if (after_browser) after_browser();
  if (!authorized) return std::unexpected(std::move(authorized.error()));

  Json payload = mcp_oauth_status_payload(*authorized);
  auto stored_url = VQ_TRY(mcp_oauth_normalize_server_url(authorized->serverUrl));
  std::string stored_key = mcp_oauth_record_key(kTokenPrefix, stored_url);
  // Storing comes first: if it fails, the noted challenge remains for the next attempt and the
  // holder keeps what it had.
  VQ_TRY_STATUS(write_stored_auth(state, stored_key, *authorized));
  forget_challenge(state, key);
  auto table = state.holders.lock();
  if (table.poisoned()) return fail(std::string(kPoisonedLock));
  // Without a current account no holder is touched, and the sign-in still counts as done.
  if (auto account = state.auth.current_secret_account.get())
    hand_to_holder(*account, stored_key, *authorized, table);
  return payload;
}

Result<Json> mcp_oauth_sign_in_flow(platform::Shell& shell, McpOAuthState& state, std::string_view url) {
  // Both lambdas hold the shell by reference, which is fine because mcp_oauth_sign_in calls them
  // only before it returns.
  auto opener = [&shell](std::string_view page) { return shell.open_url(page); };
  return mcp_oauth_sign_in(state, url, opener, [&shell] { account::reveal_main_window(shell); });
}

Status mcp_oauth_cancel_flow(McpOAuthState& state, std::string_view url) {
  auto normalized = VQ_TRY(mcp_oauth_normalize_server_url(url));
  std::string key = mcp_oauth_record_key(kTokenPrefix, normalized);
  auto running = state.running_sign_ins.lock();
  if (running.poisoned()) return fail(std::string(kPoisonedLock));
  // With nothing running this succeeds without effect. Otherwise it sets the flag and returns
  // without waiting for the sign-in to end; the flag is acted on in the callback wait. Once the
  // entry is gone, the sign-in's own cleanup finds nothing to remove.
  if (auto it = running->find(key); it != running->end()) {
    it->second->store(true);
    running->erase(it);
  }
  return {};
}

}  // namespace velquin::mcp_oauth
