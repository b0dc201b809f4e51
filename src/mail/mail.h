// Mail: Gmail (REST) and Yandex (IMAP) mailboxes connected with the user's own OAuth client or
// through the maker's mail broker, the per-account vault in the secure store, listing, search,
// reading, message operations, unread counts and the per-account mail cache, all behind the
// `mail_request` command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/agent_tools.h"
#include "base/base.h"
#include "platform/secrets/secrets.h"

namespace velquin::commands {
class CommandTable;
}

namespace velquin::mail {

// ---------------------------------------------------------------------------------------------
// Records

struct Draft {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  std::string inReplyTo;
  std::string threadId;
};

struct Request {
  std::string account;
  std::string action;
  std::string provider;
  std::string clientId;
  std::optional<std::string> clientSecret;
  std::string mailboxId;
  std::string messageId;
  std::string query;
  std::string since;
  std::string before;
  std::string filter;
  std::string cursor;
  std::optional<std::string> accessToken;
  bool allowSend = false;
  bool allowManage = false;
  std::optional<Draft> draft;
  std::string deliveryId;
  bool confirmed = false;
  std::string attachmentId;
  bool cacheOnly = false;
  bool refresh = false;
  std::string imageUrl;
};

struct ClientConfig {
  std::string clientId;
  std::string clientSecret;
  bool operator==(const ClientConfig&) const = default;
};

struct Mailbox {
  std::string id;
  std::string provider;
  std::string email;
  ClientConfig client;
  std::string accessToken;
  std::string refreshToken;
  std::uint64_t expiresAt = 0;
  std::string grantId;
  std::uint64_t brokerAccountId = 0;
  bool canSend = false;
  bool canManage = false;
  bool operator==(const Mailbox&) const = default;
};

struct Delivery {
  std::string id;
  std::string mailbox_id;
  std::string grant_id;
  std::uint64_t expires_at = 0;
  std::string state;
  std::string raw;
  std::vector<std::string> recipients;
  std::optional<std::string> message_id;
  std::string thread_id;
  std::optional<Json> preview;
};

struct Vault {
  std::map<std::string, ClientConfig> clients;
  std::vector<Mailbox> mailboxes;
  std::vector<Delivery> deliveries;
};

// Reads a request from a JSON object (by key) or array (by position); the error is the reader's
// message ("missing field `account`", "invalid type: null, expected a string", …).
Result<Request> read_mail_request(const Json& value);

// ---------------------------------------------------------------------------------------------
// Settings: the hosts of the real services and every timer of the subsystem. The product reads
// the hosts from the environment once per request (mail_settings_from_env); tests shorten the
// timers and point the hosts at stand-ins.

struct MailSettings {
  std::string gmail_api_origin = "https://gmail.googleapis.com";
  std::string google_authorize_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string google_readonly_scope = "https://www.googleapis.com/auth/gmail.readonly";
  std::string yandex_oauth_origin = "https://oauth.yandex.ru";
  std::string yandex_login_origin = "https://login.yandex.ru";
  std::string yandex_imap_host = "imap.yandex.ru";
  std::uint16_t yandex_imap_port = 993;
  std::string yandex_smtp_host = "smtp.yandex.ru";
  std::uint16_t yandex_smtp_port = 465;
  // The mail broker's origin; VELQUIN_MAIL_API_ORIGIN replaces it, even when empty.
  std::optional<std::string> broker_origin_override;
  std::string broker_default_origin = "https://velquin.app";
  std::uint16_t yandex_callback_port = 33988;

  std::chrono::milliseconds http_timeout{30000};
  std::chrono::milliseconds gmail_request_timeout{15000};
  std::chrono::milliseconds metadata_deadline{45000};
  std::chrono::milliseconds imap_connect_timeout{15000};
  std::chrono::milliseconds imap_io_timeout{25000};
  // One IMAP session as a whole (a listing's five commands at their time limit each): a server
  // that sends a byte now and then keeps every single read alive, so the session has an end of
  // its own.
  std::chrono::milliseconds imap_session_deadline{125000};
  std::chrono::milliseconds smtp_timeout{30000};
  std::chrono::milliseconds image_budget{25000};
  std::chrono::milliseconds oauth_wait{300000};
  std::chrono::milliseconds oauth_poll{50};
  std::chrono::milliseconds callback_head_timeout{2000};
  std::chrono::milliseconds broker_deadline{290000};
  std::chrono::milliseconds broker_poll_step{100};
  int broker_poll_steps = 20;
  std::int64_t unread_reuse_ms = 60000;
  // The cache file's bound: past it the oldest messages, images and lists are dropped.
  std::uint64_t cache_limit_bytes = 512ull * 1024 * 1024;
  // The vault is one secret, in UTF-16 units. A store of 2,560 bytes per secret would hold no
  // prepared message of more than a few lines; the Secret Service holds far more, so the bound is
  // what the journal's own limits need: ten prepared messages of 256 KiB with their previews.
  std::size_t vault_limit_utf16 = 8u * 1024 * 1024;
};

MailSettings mail_settings_from_env();

// ---------------------------------------------------------------------------------------------
// Process-wide state: the vault lock and the registry of running connections. The lock is held
// only to read or write the vault, never across a network call or the wait for the browser.

struct MailLocks {
  Guarded<int> vault;
};

// The registration of one running connection; destroying it ends the registration.
class ConnectRegistry;
class MailConnectGuard {
 public:
  MailConnectGuard(std::shared_ptr<ConnectRegistry> registry, std::string account,
                   std::shared_ptr<std::atomic<bool>> cancelled);
  MailConnectGuard(MailConnectGuard&& other) noexcept;
  MailConnectGuard& operator=(MailConnectGuard&&) = delete;
  MailConnectGuard(const MailConnectGuard&) = delete;
  ~MailConnectGuard();
  const std::string& account() const { return account_; }
  bool cancelled() const { return cancelled_->load(); }
  const std::atomic<bool>& flag() const { return *cancelled_; }

 private:
  std::shared_ptr<ConnectRegistry> registry_;
  std::string account_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class ConnectRegistry : public std::enable_shared_from_this<ConnectRegistry> {
 public:
  // "Подключение почты уже выполняется" while the account has one running.
  Result<MailConnectGuard> begin(const std::string& account);
  void cancel(const std::string& account);
  void end(const std::string& account);
  bool running(const std::string& account);

 private:
  Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> entries_;
};

// ---------------------------------------------------------------------------------------------
// What one mail request works with.

struct MailContext {
  std::shared_ptr<platform::SecretStore> secrets;
  MailSettings settings;
  // Opens a web address in the user's browser.
  std::function<Status(const std::string& url)> open_browser;
  // Which addresses the image fetch may reach; a test gives its own to reach a loopback server.
  agent_tools::AddressPolicy image_policy;
  std::shared_ptr<MailLocks> locks;
  // The signed-in account (the secure store's current account). A request for any other account,
  // or made while nobody is signed in, is refused before anything of it is read.
  std::optional<std::string> signed_in_account;
};

// The process-wide locks and connection registry.
std::shared_ptr<MailLocks> process_mail_locks();
std::shared_ptr<ConnectRegistry> process_connect_registry();

// One mail action, blocking the calling thread for its whole length.
Result<Json> handle_mail_request(const MailContext& ctx, Request request, std::optional<MailConnectGuard> guard,
                                 const fs::path& mail_folder);

// The `mail_request` body below the argument reading: registers a connection, runs the action and
// brings the main window forward (`reveal`) after a connection. Runs on a pool thread.
Result<Json> mail_request_body(const MailContext& ctx, ConnectRegistry& registry, Request request,
                               const std::optional<fs::path>& local_data_dir, const std::function<void()>& reveal);

// The folder of the per-account cache files under the local data folder.
fs::path mail_folder_in(const fs::path& local_data_dir);

void register_mail_commands(commands::CommandTable& table);

}  // namespace velquin::mail
