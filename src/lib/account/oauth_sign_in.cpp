/*
 * Runs a desktop OAuth sign-in through the system browser, using the authorization code flow with
 * PKCE. The way back, either a loopback listener or an app deep link, is ready before the browser
 * opens; the flow then waits on a channel, checks the callback, exchanges the code, stores the
 * refresh credential and builds the profile. Deep-link sign-ins are kept in the shared
 * pending_sign_ins map under their OAuth state, and dropping an entry's sender ends the wait as
 * cancelled.
 */
#include <unistd.h>

#include "lib/account/account_internal.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::account {

namespace {

struct SignInSecrets {
  // Stays in the app until the code exchange, where it proves that the same client started the
  // sign-in.
  std::string verifier;
  std::string challenge;
  // Returned by the browser in the callback, and also the key of a deep-link sign-in in the
  // pending map.
  std::string state;
};

SignInSecrets make_secrets() {
  SignInSecrets s;
  s.verifier = random_bytes(32);
  // The hash is taken over the encoded verifier text, not the raw random bytes, because S256 has
  // the server hash the text it receives.
  auto digest = sha256_digest(s.verifier);
  s.challenge = base64url_encode(digest);
  s.state = random_bytes(24);
  return s;
}

// The environment wins, then desktop.redirectUri, auth.redirectUri and the top-level redirectUri
// of the auth config, then the built-in loopback address.
std::string configured_redirect(const AccountSettings& s) {
  if (auto v = shell::env_var_or_vite("AUTH_REDIRECT_URI")) return *v;
  if (auto doc = load_auth_config(s)) {
    for (auto path : {std::vector<const char*>{"desktop", "redirectUri"}, std::vector<const char*>{"auth", "redirectUri"},
                      std::vector<const char*>{"redirectUri"}}) {
      const Json* cur = &*doc;
      // Walks down one level per key: for the first path from the document to "desktop", then to
      // its "redirectUri". A missing step sets the pointer to null, and the next path is tried.
      for (const char* k : path) {
        if (!cur || !cur->is_object() || !cur->contains(k)) {
          cur = nullptr;
          break;
        }
        cur = &(*cur)[k];
      }
      if (cur && cur->is_string() && !is_blank(cur->get<std::string>())) return cur->get<std::string>();
    }
  }
  // Port 0 leaves the choice of a free port to the system when binding, so later steps use the
  // address reported by the listener.
  return "http://127.0.0.1:0/auth/callback";
}

// The road the browser comes back by, set up before the browser is opened.
struct Road {
  // When true, an entry in the pending map belongs to this sign-in and has to be forgotten at its
  // end.
  bool deep_link = false;
  // OAuth requires the same value in the authorization request and in the code exchange, so both
  // read it from here.
  std::string redirect_uri;
  std::shared_ptr<RedirectChannel> channel;
  // Empty for a deep link, so test it before calling.
  std::function<void()> stop_listener;
};

Result<Road> set_up_road(AuthState& state, const std::string& redirect, const std::string& oauth_state) {
  Road road;
  if (redirect.starts_with("http://127.0.0.1") || redirect.starts_with("http://localhost")) {
    auto listener = start_oauth_loopback(redirect);
    if (!listener) return fail("system:" + listener.error().message);
    // Parsed before the thread starts, because the thread needs the path it should expect.
    auto parsed = url::parse(listener->redirect_uri);
    // No thread has the listener yet, so its descriptor must be closed here.
    if (!parsed) {
      ::close(listener->fd);
      return fail("system:" + parsed.error().message);
    }
    road.redirect_uri = listener->redirect_uri;
    auto handle = spawn_oauth_loopback_thread(*listener, parsed->pathname(), state.settings.listener_read_timeout);
    if (!handle) return fail("system:" + handle.error().message);
    road.channel = handle->channel;
    road.stop_listener = handle->stop;
    return road;
  }
  if (is_app_deep_link(redirect)) {
    road.deep_link = true;
    road.redirect_uri = redirect;
    // Registered before the browser opens, so that even a very quick redirect finds its channel.
    auto channel = register_pending_oauth(state, oauth_state);
    if (!channel) return fail("system:" + channel.error().message);
    road.channel = *channel;
    return road;
  }
  return fail("config:Неподдерживаемый OAuth redirect для desktop app: " + redirect +
              ". Используйте velquin-desktop://auth/callback или http://127.0.0.1:0/auth/callback.");
}

// Adds the request parameters to the configured address. For Yandex the complete Velquin ID
// address is then wrapped by id_oauth_authorize_url, so the parameters must already be in place.
Result<std::string> authorization_url(const OAuthProviderConfig& c, const Road& road, const SignInSecrets& sec,
                                      const Json& payload, bool yandex) {
  auto u = url::parse(c.authorization_url);
  if (!u) return fail("config:" + u.error().message);
  url::Pairs q = {{"response_type", "code"},   {"client_id", c.client_id},       {"redirect_uri", road.redirect_uri},
                  {"scope", c.scope},          {"state", sec.state},             {"code_challenge", sec.challenge},
                  {"code_challenge_method", "S256"}, {"device_name", "Velquin Desktop"}};
  if (auto hint = non_blank_text(commands::field_text(payload, "loginHint"))) q.emplace_back("login_hint", *hint);
  u->append_query_pairs(q);
  if (!yandex) return u->href();
  auto y = id_oauth_authorize_url(*u);
  if (!y) return fail("config:" + y.error().message);
  return *y;
}

Result<std::string> wait_for_callback(AuthState& state, const Road& road, const std::string& oauth_state) {
  RedirectResult got;
  auto outcome = road.channel->wait_for(state.settings.sign_in_wait, got);
  // Both clean-up steps come before the switch, so they run after a timeout and a closed channel
  // as well as after a result. Forgetting an entry that is already gone does nothing.
  if (road.deep_link) forget_pending_oauth(state, oauth_state);
  if (road.stop_listener) road.stop_listener();
  switch (outcome) {
    case RedirectChannel::Outcome::TimedOut: return fail("timeout:Время авторизации истекло");
    case RedirectChannel::Outcome::Closed:
      // A deep-link channel closes when its sender is dropped, as auth_oauth_cancel does; on the
      // loopback road a closed channel means the listener ended without a result.
      return fail(road.deep_link ? "cancelled:Вход отменён" : "system:OAuth callback server stopped");
    case RedirectChannel::Outcome::Value: break;
  }
  if (!got.ok) return fail("system:" + got.text);
  return got.text;
}

Result<std::string> callback_code(const std::string& callback, const std::string& oauth_state) {
  auto u = url::parse(callback);
  if (!u) return fail("system:" + u.error().message);
  std::map<std::string, std::string> q;
  // A repeated parameter keeps its last value: state=a&state=b is compared as "b".
  for (auto& [k, v] : u->query_pairs()) q[k] = v;
  // Comes before everything else is read, so a callback from a different sign-in cannot supply a
  // code or even an error text.
  if (!q.contains("state") || !secure_equals(q["state"], oauth_state)) return fail("system:OAuth callback state mismatch");
  if (q.contains("error")) return fail("denied:" + (q.contains("error_description") ? q["error_description"] : q["error"]));
  if (!q.contains("code")) return fail("system:OAuth callback не содержит code");
  return q["code"];
}

std::string reply_message(const Json& body, std::string_view fallback) {
  for (const char* k : {"error_description", "error"}) {
    auto it = body.find(k);
    if (it == body.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    break;
  }
  return std::string(fallback);
}

// The HTTP status is not examined; callers recognise a refusal by the "error" member of the body.
Result<Json> send_for_json(const HttpClient& client, const HttpRequest& req) {
  auto reply = client.send(req);
  if (!reply) return fail(network_error_message(reply.error()));
  auto body = parse_json(reply->body);
  if (!body) return fail(network_error_message(Error(std::string(kHttpTransfer), body.error().message)));
  return *body;
}

Result<Json> exchange_code(const HttpClient& client, const OAuthProviderConfig& c, const std::string& code,
                           const Road& road, const SignInSecrets& sec) {
  url::Pairs form = {{"grant_type", "authorization_code"}, {"code", code},
                     {"client_id", c.client_id},           {"redirect_uri", road.redirect_uri},
                     {"code_verifier", sec.verifier}};
  // Left out for a client configured without a secret, where the verifier alone backs the
  // exchange.
  if (c.client_secret && !is_blank(*c.client_secret)) form.emplace_back("client_secret", *c.client_secret);
  HttpRequest req;
  req.method = "POST";
  req.url = c.token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = url::form_serialize(form);
  Json token = VQ_TRY(send_for_json(client, req));
  // A reply that is not an object is replaced by an empty one for the message, which then falls
  // back to the default text.
  if (!token.is_object() || token.contains("error") || !token.contains("access_token"))
    return fail("auth:" + reply_message(token.is_object() ? token : Json::object(), "Не удалось получить OAuth token"));
  return token;
}

Result<Json> fetch_userinfo(const HttpClient& client, const OAuthProviderConfig& c, const Json& token) {
  HttpRequest req;
  // The method is left at the HttpRequest default.
  req.url = c.userinfo_url;
  req.headers = {{"Authorization", authorization_header_value("velquin", token)}, {"Accept", "application/json"}};
  Json info = VQ_TRY(send_for_json(client, req));
  if (info.is_object() && info.contains("error"))
    return fail("auth:" + reply_message(info, "Не удалось получить профиль пользователя"));
  return info;
}

// Hands the address back on success so that the caller can keep a single result for building and
// opening it.
Result<std::string> open_browser(platform::Shell& shell, const std::string& url) {
  auto opened = shell.open_url(url);
  if (!opened) return fail("system:" + opened.error().message);
  return url;
}

}  // namespace

Result<std::shared_ptr<RedirectChannel>> register_pending_oauth(AuthState& state, const std::string& oauth_state) {
  auto channel = std::make_shared<RedirectChannel>();
  auto lock = state.pending_sign_ins->lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  // The map holds the sender while the caller waits on the channel. Registering the same state
  // again replaces the earlier sender.
  lock->insert_or_assign(oauth_state, RedirectSender(channel));
  return channel;
}

void forget_pending_oauth(AuthState& state, const std::string& oauth_state) {
  // Declared before the lock so that it is destroyed after it: the sender's destructor then runs
  // with the map already unlocked.
  std::optional<RedirectSender> dropped;
  auto lock = state.pending_sign_ins->lock();
  if (lock.poisoned()) return;
  auto it = lock->find(oauth_state);
  if (it == lock->end()) return;
  dropped.emplace(std::move(it->second));
  lock->erase(it);
}

bool auth_oauth_cancel(AuthState& state) {
  // Swapping empties the map in one step, and the senders are destroyed only after the inner block
  // has released the lock. Loopback sign-ins are not registered by set_up_road, so they are not
  // ended here.
  std::map<std::string, RedirectSender> dropped;
  {
    auto lock = state.pending_sign_ins->lock();
    if (lock.poisoned()) return false;
    dropped.swap(*lock);
  }
  return !dropped.empty();  // dropping the senders ends each waiting sign-in as cancelled
}

Result<std::string> id_oauth_authorize_url(const url::Url& u) {
  // Only a plain HTTPS address with a host, no user name or password and exactly this path is
  // accepted, since the redirect page is built on the same origin.
  if (u.scheme != "https" || !u.host || u.host->empty() || !u.username.empty() || !u.password.empty() ||
      u.pathname() != "/oauth/authorize")
    return fail("Вход через Яндекс требует HTTPS-адрес Velquin ID /oauth/authorize");
  std::string origin = "https://" + *u.host + (u.port ? ":" + std::to_string(*u.port) : "");
  // Holds only path and query, such as "/oauth/authorize?state=x"; it travels as one parameter and
  // resumes the Velquin ID request after the Yandex step.
  std::string next = u.pathname() + (u.query ? "?" + *u.query : "");
  auto page = VQ_TRY(url::parse(origin + "/api/id/auth/oauth/yandex/redirect"));
  page.append_query_pairs({{"redirect_uri", origin + "/api/id/auth/oauth/yandex/callback"}, {"next", next}});
  return page.href();
}

Result<Json> desktop_oauth_sign_in(platform::Shell& shell, AuthState& state, const Json& payload) {
  const auto& s = state.settings;
  std::string provider = commands::field_text(payload, "provider").value_or("velquin");
  if (provider != "velquin" && provider != "yandex") return fail("config:Неизвестный провайдер входа");
  // Both choices use the Velquin settings: Yandex only changes the page opened first, so the token
  // and the returned provider are Velquin's.
  auto config = VQ_TRY(oauth_provider_config(s, "velquin"));
  SignInSecrets sec = make_secrets();
  std::string redirect = configured_redirect(s);
  Road road = VQ_TRY(set_up_road(state, redirect, sec.state));
  auto opened = authorization_url(config, road, sec, payload, provider == "yandex");
  // Reached with a browser call only if the address was built; either failure then lands in the
  // same clean-up below.
  if (opened) opened = open_browser(shell, *opened);
  if (!opened) {
    // wait_for_callback, which normally does this clean-up, is not reached on this path.
    if (road.deep_link) forget_pending_oauth(state, sec.state);
    if (road.stop_listener) road.stop_listener();
    return fail(opened.error());
  }
  std::string callback = VQ_TRY(wait_for_callback(state, road, sec.state));
  std::string code = VQ_TRY(callback_code(callback, sec.state));
  HttpClient client = make_http_client(s);
  Json token = VQ_TRY(exchange_code(client, config, code, road, sec));
  {
    // Storing comes before the profile requests, so a later userinfo failure returns an error with
    // the credential already stored. The lock is released before those requests start.
    std::lock_guard lk(state.refresh_credential_lock);
    VQ_TRY_STATUS(store_refresh_credential(state, token, AuthMethod::OAuth, std::nullopt));
  }
  Json userinfo = VQ_TRY(fetch_userinfo(client, config, token));
  // Account and spaces are optional extras: an empty result is merged as absent, whereas a failed
  // userinfo request above ends the sign-in.
  auto account = fetch_account_profile(s, client, "velquin", token);
  auto spaces = fetch_account_spaces(s, client, "velquin", token);
  Json raw = attach_account_spaces(combine_profile_sources(userinfo, account), spaces);
  Json user = normalize_profile(s, "velquin", raw);
  if (user.is_object()) user["provider"] = "velquin";
  return Json{{"provider", "velquin"}, {"token", token}, {"user", user}, {"rawProfile", raw}};
}

}  // namespace velquin::account
