// Account, sign-in and the secure store: Velquin ID sign-in in the browser (OAuth with PKCE
// through a loopback or deep-link redirect), by e-mail code and by registration; the session's
// refresh credential; profile and spaces; the allow-listed account requests; and named
// secrets per account in the user's keyring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"
#include "platform/secrets/secrets.h"

namespace velquin::account {

// ---------------------------------------------------------------------------------------------
// Settings: hosts of the real services and every timer of this subsystem.

struct AccountSettings {
  // The maker's public web site: sign-in configuration, account API base, profile and spaces.
  std::string site_origin = "https://velquin.app";
  std::string yandex_oauth_origin = "https://oauth.yandex.ru";
  std::string yandex_login_origin = "https://login.yandex.ru";
  std::string yandex_avatar_host = "avatars.mds.yandex.net";
  // How long a browser sign-in waits for its redirect.
  std::chrono::milliseconds sign_in_wait{std::chrono::minutes(5)};
  // How long the loopback listener waits for the browser's request once connected.
  std::chrono::milliseconds listener_read_timeout{std::chrono::seconds(30)};
  // Requests the flows bound themselves (refresh, account operations).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Every other request.
  std::chrono::milliseconds default_request_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
};

// ---------------------------------------------------------------------------------------------
// Redirect delivery: a one-shot channel from the listener or a deep link to the waiting sign-in.

struct RedirectResult {
  bool ok = false;
  std::string text;  // the callback URL, or the failure text
};

class RedirectChannel {
 public:
  enum class Outcome { Value, Closed, TimedOut };
  void send(RedirectResult r);
  void close();
  Outcome wait_for(std::chrono::milliseconds limit, RedirectResult& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<RedirectResult> value_;
  bool closed_ = false;
};

// The sending end; dropping it without sending closes the channel.
class RedirectSender {
 public:
  explicit RedirectSender(std::shared_ptr<RedirectChannel> ch) : ch_(std::move(ch)) {}
  RedirectSender(RedirectSender&&) = default;
  RedirectSender& operator=(RedirectSender&&) = default;
  ~RedirectSender();
  void send(RedirectResult r);

 private:
  std::shared_ptr<RedirectChannel> ch_;
};

// Sign-ins waiting for a deep link, by OAuth state value. The deep-link listener holds a
// second reference to the same table.
using PendingSignIns = Guarded<std::map<std::string, RedirectSender>>;

// The token and tenant lent to the design editor's requests (the design proxy reads them).
struct DesignCredentials {
  std::optional<std::string> access_token;
  std::optional<std::string> tenant;
};

// Which account's secrets native callers see; set by the front end.
class SecretAccount {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> account);

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::string> account_;
};

struct AuthState {
  AuthState();  // the user's keyring
  explicit AuthState(std::shared_ptr<platform::SecretStore> store, AccountSettings s = {});

  std::shared_ptr<PendingSignIns> pending_sign_ins = std::make_shared<PendingSignIns>();
  AccountSettings settings;
  std::shared_ptr<platform::SecretStore> secrets;
  SecretAccount current_secret_account;
  // Held while the stored refresh credential is written or deleted, and for a whole refresh.
  std::mutex refresh_credential_lock;
  Guarded<DesignCredentials> design_credentials;
};

// ---------------------------------------------------------------------------------------------
// Secure store

inline constexpr std::string_view kSecretService = "Velquin Desktop";

// One entry of the secure store; made per operation, touches nothing until used.
class SecretEntry {
 public:
  SecretEntry(std::shared_ptr<platform::SecretStore> store, std::string entry_name);
  const std::string& name() const { return name_; }
  std::string target() const;
  // nullopt: no secret stored.
  Result<std::optional<std::string>> read() const;
  Status write(std::string_view secret) const;
  // False when there was none.
  Result<bool> remove() const;

 private:
  std::shared_ptr<platform::SecretStore> store_;
  std::string name_;
};

std::optional<std::string> valid_secret_account(const std::optional<std::string>& account);
std::optional<std::string> scoped_secret_key(AuthState& state, std::string_view key,
                                             const std::optional<std::string>& account);
Result<SecretEntry> credential_entry(AuthState& state, std::string entry_name);
// The entry of a secret key for a native caller (no account: the current secret account).
Result<SecretEntry> open_secret_entry(AuthState& state, std::string_view key,
                                      const std::optional<std::string>& account = std::nullopt);
void remember_secret_account(AuthState& state, const std::optional<std::string>& account);
void set_current_secret_account(AuthState& state, const std::optional<std::string>& account);

// ---------------------------------------------------------------------------------------------
// Shared helpers

// `n` secure random bytes as URL-safe base64 without padding.
std::string random_bytes(std::size_t n);
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);
bool is_blank(std::string_view text);

std::string access_token_from_json(const Json& token);
std::optional<Json> decode_jwt_claims(const Json& token);
std::optional<std::string> token_tenant(const Json& token, const std::vector<std::string>& claims);
std::string authorization_header_value(std::string_view provider, const Json& token);
std::vector<HttpHeader> account_api_headers(const Json& token);
std::string api_error_message(std::string_view fallback, int status, const Json& body);

// The coded user text of a failed request ("timeout:…", "network:…").
std::string network_error_message(const Error& http_error);
Result<Json> fetch_auth_config(const AccountSettings& s, std::string_view url);
Result<Json> load_auth_config(const AccountSettings& s);
std::string id_api_base_url(const AccountSettings& s, const Json& config);

struct OAuthProviderConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string authorization_url;
  std::string token_url;
  std::string userinfo_url;
  std::string scope;
};
Result<OAuthProviderConfig> oauth_provider_config(const AccountSettings& s, std::string_view provider);

Json normalize_profile(const AccountSettings& s, std::string_view provider, const Json& reply);

std::string oauth_result_page_html(bool success, std::string_view message);
bool is_app_deep_link(std::string_view text);
bool complete_oauth_redirect(PendingSignIns& pending, std::string_view link);
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, std::string_view cwd);
void reveal_main_window(platform::Shell& shell);

// What the design proxy lends to the design editor's requests.
DesignCredentials design_proxy_credentials(AuthState& state);
void update_design_proxy_credentials(AuthState& state, std::optional<std::string> access_token,
                                     std::optional<std::string> tenant);

void register_account_commands(commands::CommandTable& table);

}  // namespace velquin::account
