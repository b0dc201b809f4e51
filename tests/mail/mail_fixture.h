// Real peers for the mail tests: Debian's dovecot serving IMAP over TLS (a test CA made with
// openssl, XOAUTH2 checked against the mail stand-in's token endpoint) with a Maildir of messages
// made by a MIME library; and the mail stand-in itself (Gmail API, OAuth, broker, images).
#pragma once

#include <thread>

#include "base/base.h"
#include "dovecot_server.h"
#include "mail/mail_internal.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::testing {

using namespace velquin::mail;

class MailStandIn : public NodeStandIn {
 public:
  MailStandIn() : NodeStandIn("testing/fake-mail/server.mjs") {}
  // An access token the stand-in (and so the IMAP server) accepts for `email`.
  std::string token_for(const std::string& email) const {
    HttpRequest req;
    req.method = "POST";
    req.url = base() + "/__control/token";
    req.body = Json{{"email", email}}.dump();
    auto reply = HttpClient().send(req);
    if (!reply) return {};
    return Json::parse(reply->body)["token"].get<std::string>();
  }
};

// The dovecot of one test with its own folder and port, checking tokens with `tokens`.
class Dovecot {
 public:
  explicit Dovecot(const MailStandIn& tokens, int bulk = 0) : server_(dir_.path(), port_.number(), tokens.base(), bulk) {}
  bool ready() const { return server_.ready(); }
  const std::string& failure() const { return server_.failure(); }
  std::uint16_t port() const { return server_.port(); }
  fs::path ca() const { return server_.ca(); }
  std::string log() const { return server_.log(); }
  const DovecotServer& server() const { return server_; }

 private:
  TempDir dir_;
  ReservedPort port_;
  DovecotServer server_;
};

inline constexpr std::string_view kAccount = "reader@velquin.app";

// A session token of the signed-in account as the broker routes take it (claims only).
inline std::string session_token(std::string_view account = kAccount, std::uint64_t account_id = 7) {
  auto part = [](const Json& v) {
    std::string text = v.dump();
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  return part({{"alg", "none"}}) + "." +
         part({{"sub", account}, {"aud", "velquin-platform"}, {"account_id", account_id}, {"iss", "velquin-id"},
               {"type", "access"}}) +
         ".sig";
}

// Everything one mail request needs, pointed at the stand-in (and a dovecot when given), with a
// browser that follows the consent page's redirect to the app's loopback callback.
class MailWorld {
 public:
  explicit MailWorld(const Dovecot* imap = nullptr) {
    ctx.secrets = platform::make_memory_secret_store();
    ctx.locks = std::make_shared<MailLocks>();
    ctx.signed_in_account = std::string(kAccount);
    auto& s = ctx.settings;
    const std::string base = stand_in.base();
    s.gmail_api_origin = base;
    s.google_authorize_url = base + "/o/oauth2/v2/auth";
    s.google_token_url = base + "/token";
    s.yandex_oauth_origin = base;
    s.yandex_login_origin = base;
    s.broker_origin_override = base;
    s.yandex_imap_host = "127.0.0.1";
    if (imap) use_imap(*imap);
    s.yandex_callback_port = static_cast<std::uint16_t>(callback_port_.number());
    s.oauth_wait = std::chrono::seconds(20);
    s.broker_deadline = std::chrono::seconds(20);
    s.broker_poll_step = std::chrono::milliseconds(5);
    s.broker_poll_steps = 2;
    ctx.image_policy.allow = [](const agent_tools::IpAddress&) { return true; };
    stand_in.control({{"googleConsent", s.google_authorize_url}, {"yandexConsent", base + "/authorize"}});
    ctx.open_browser = [this](const std::string& url) -> Status {
      opened.lock()->push_back(url);
      if (!follow_consent) return {};
      browsers.emplace_back([url] {
        HttpRequest consent;
        consent.url = url;
        auto reply = HttpClient().send(consent);
        if (!reply) return;
        auto location = reply->header_values("Location");
        if (location.empty()) return;
        HttpRequest callback;
        callback.url = location.front();
        (void)HttpClient().send(callback);
      });
      return {};
    };
  }

  ~MailWorld() {
    browsers.clear();
    ::unsetenv("VELQUIN_EXTRA_CA_CERT");
  }

  // Reaches `imap` as the Yandex server, trusting its test CA.
  void use_imap(const Dovecot& imap) {
    ctx.settings.yandex_imap_port = imap.port();
    ::setenv("VELQUIN_EXTRA_CA_CERT", imap.ca().c_str(), 1);
  }

  // One request of the signed-in account (its fields over the account and the session token).
  Result<Json> run(Json fields) {
    if (!fields.contains("account")) fields["account"] = std::string(kAccount);
    if (!fields.contains("accessToken")) fields["accessToken"] = session_token();
    auto request = read_mail_request(fields);
    if (!request) return fail(request.error());
    return mail_request_body(ctx, *registry, std::move(*request), data.path(), {});
  }

  // Stores a mailbox connected with the user's own client, with a token the peers accept.
  Mailbox add_mailbox(std::string_view provider, std::string_view email, std::string token = {}) {
    Mailbox m;
    m.id = mailbox_id_for(provider, email);
    m.provider = std::string(provider);
    m.email = std::string(email);
    m.client = {"own-client", ""};
    m.accessToken = token.empty() ? stand_in.token_for(std::string(email)) : token;
    m.expiresAt = unix_time_now() + 3600;
    auto vault = load_mail_vault(ctx, kAccount).value_or(Vault{});
    vault.mailboxes.push_back(m);
    (void)save_mail_vault(ctx, kAccount, vault);
    return m;
  }

  fs::path mail_folder() const { return mail_folder_in(data.path()); }

  MailStandIn stand_in;
  TempDir data;
  MailContext ctx;
  std::shared_ptr<ConnectRegistry> registry = std::make_shared<ConnectRegistry>();
  Guarded<std::vector<std::string>> opened;
  bool follow_consent = true;
  std::vector<std::jthread> browsers;

 private:
  ReservedPort callback_port_;
};

}  // namespace velquin::testing
