// The mail module's own parts: records, vault, HTTP replies, cache, IMAP, providers, reading.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail.h"
#include "sqlite/sqlite.h"

namespace velquin::mail {

// ---- records and the vault text

Result<Draft> read_draft(const Json& value);
std::string serialize_vault(const Vault& vault);
// The error is the reader's diagnostic; load_mail_vault words it for the user.
Result<Vault> deserialize_vault(std::string_view text);
// Prepared deliveries of the mailbox become cancelled and lose their message.
void cancel_mailbox_deliveries(Vault& vault, std::string_view mailbox_id);

// ---- the vault in the secure store

inline constexpr std::string_view kVaultService = "ru.velquin.desktop.mail.v1";
inline constexpr std::string_view kMailUnavailable = "Почта временно недоступна";

struct VaultEntry {
  std::shared_ptr<platform::SecretStore> store;
  std::string user;  // hexadecimal SHA-256 of the account
};

Result<VaultEntry> mail_vault_entry(const MailContext& ctx, std::string_view account);
Result<Vault> load_mail_vault(const MailContext& ctx, std::string_view account);
Status save_mail_vault(const MailContext& ctx, std::string_view account, const Vault& vault);
std::uint64_t unix_time_now();
// SHA-256 of provider ":" lower-cased address, in hexadecimal.
std::string mailbox_id_for(std::string_view provider, std::string_view email);
Status parse_mail_provider(std::string_view provider);
// C0 and C1 control characters, except those of `allowed` (ASCII ones only).
bool has_control_char(std::string_view text, std::string_view allowed = {});
// Decimal digits (a leading "+" allowed) that fit 64 bits.
std::optional<std::uint64_t> decimal_number(std::string_view text);

// ---- HTTP

struct MailReply {
  int status = 0;
  std::string body;
  bool over_limit = false;
  bool read_failed = false;
  std::vector<HttpHeader> headers;
};

inline constexpr std::size_t kMailReplyLimit = 4194304;

Result<HttpClient> mail_connection_error(const MailSettings& s);
// Sends and reads at most `limit` + 1 bytes of a successful body, none of a failed one. The error
// means that no reply came.
Result<MailReply> mail_send(const HttpClient& client, HttpRequest request, std::size_t limit);
Result<Json> mail_http_error_text(const MailReply& reply, std::size_t limit);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
Result<Json> gmail_get(const MailContext& ctx, const HttpClient& client, const Mailbox& mailbox, std::string_view path,
                       const QueryPairs& query);
std::string gmail_header_value(const Json& resource, std::string_view name);

// ---- locks

class VaultLock {
 public:
  static Result<VaultLock> take(const MailContext& ctx);

 private:
  explicit VaultLock(Guarded<int>::Lock lock) : lock_(std::move(lock)) {}
  Guarded<int>::Lock lock_;
};

// ---- cache

class MailCache {
 public:
  sqlite::Database& db() { return *db_; }
  std::uint64_t limit = 0;
  std::unique_ptr<sqlite::Database> db_;
};

struct CachedOriginal {
  enum class Kind { None, NoRaw, Raw } kind = Kind::None;
  std::string raw;
};

Result<MailCache> open_mail_cache(const fs::path& folder, std::string_view account, std::uint64_t limit);
Result<std::optional<Json>> read_mail_cache(MailCache& cache, std::string_view mailbox, std::string_view ns,
                                            std::string_view kind, std::string_view key);
Status write_mail_cache(MailCache& cache, std::string_view mailbox, std::string_view ns, std::string_view kind,
                        std::string_view key, const Json& payload, const std::optional<std::string>& raw);
Result<CachedOriginal> read_cached_original(MailCache& cache, std::string_view mailbox, std::string_view ns,
                                            std::string_view message_id);
Status update_mail_cache_after_op(MailCache& cache, std::string_view mailbox, std::string_view message_id,
                                  std::string_view action);
Status clear_mail_cache(MailCache& cache, std::string_view mailbox);
std::string mail_cache_file_name(std::string_view account);

// ---- list item rules

bool apply_message_op_to_cached_item(Json& item, std::string_view message_id, std::string_view action, bool removing,
                                     std::string_view filter);
bool is_gmail_message_id(std::string_view id);
Result<std::vector<std::string>> check_gmail_message_ids(const Json& messages);

// ---- mailbox lookup and tokens

Result<Mailbox> find_mailbox(const MailContext& ctx, const Request& request);
Result<Mailbox> mailbox_access_token(const MailContext& ctx, const Request& request);
std::string mailbox_cache_namespace(const Mailbox& mailbox);
Result<Json> with_verified_mailbox(const MailContext& ctx, std::string_view account, const Mailbox& mailbox,
                                   const std::function<Result<Json>(Vault&)>& step);

// ---- IMAP

// One value of an IMAP reply: an atom, a string (quoted or literal), a parenthesised list or NIL.
struct ImapValue {
  enum class Kind { Atom, String, List, Nil } kind = Kind::Atom;
  std::string text;
  std::vector<ImapValue> items;
  bool is_atom(std::string_view word) const;
};

struct ImapResponse {
  std::vector<std::vector<ImapValue>> untagged;  // each without the leading "*"
  std::string status;                           // "OK", "NO", "BAD"
};

enum class ImapFailure { Io, No, Bad, Protocol, Tls };

struct ImapError {
  ImapFailure kind = ImapFailure::Io;
  std::string detail;
};

// One IMAP session over TLS; used by one thread, for one operation.
class ImapSession {
 public:
  struct Transport;
  explicit ImapSession(std::unique_ptr<Transport> t);
  ImapSession(ImapSession&&) noexcept;
  ~ImapSession();

  // Reads one reply line (literals taken whole); no line: the error.
  std::expected<std::vector<ImapValue>, ImapError> read_greeting();
  // Sends "<tag> <command>" and reads to its tagged reply. `args` are appended as astrings (quoted,
  // or literals when they must be). A tagged NO or BAD is a response, not an error.
  std::expected<ImapResponse, ImapError> command(std::string_view verb, const std::vector<std::string>& args = {},
                                                 std::string_view tail = {});
  // AUTHENTICATE with an initial response; continuations are answered with an empty line.
  std::expected<ImapResponse, ImapError> authenticate(std::string_view mechanism, std::string_view initial);
  // The largest literal one command's replies may carry in total.
  void set_reply_budget(std::size_t bytes);

 private:
  std::unique_ptr<Transport> t_;
  int next_tag_ = 1;
};

enum class ConnectStage { Resolve, NoAddress, Connect, TlsSetup, Handshake };
struct ConnectFailure {
  ConnectStage stage;
};
struct ImapTimeLimits {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds io_timeout;  // each wait for the server
  std::chrono::steady_clock::time_point deadline;  // the whole session, connection included
};
// TCP to the first address of `host`, then TLS verified against the host name. Past the deadline
// every read and write of the session fails as an I/O error.
std::expected<ImapSession, ConnectFailure> imap_connect(const std::string& host, std::uint16_t port,
                                                        const ImapTimeLimits& limits);
// An astring as the command line carries it: quoted, or nothing when it must go as a literal.
std::optional<std::string> imap_quote(std::string_view text);
Result<std::uint32_t> imap_number(const ImapValue& v);

// ---- Yandex

struct YandexMessageId {
  std::string folder;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uid = 0;
};

Result<ImapSession> yandex_imap_connect(const MailContext& ctx, const Mailbox& mailbox);
std::string yandex_imap_auth_error_text(const ImapError& e);
Result<YandexMessageId> parse_yandex_message_id(std::string_view text);
std::string yandex_message_id(std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid);
Result<std::string> yandex_folder_for_filter(ImapSession& session, std::string_view filter);
// The UIDVALIDITY an EXAMINE or SELECT reported.
std::optional<std::uint32_t> reported_uidvalidity(const ImapResponse& r);
// Items of the FETCH replies, as (UID, the item list).
struct FetchItem {
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;
  std::optional<std::uint64_t> size;
  std::optional<std::string> body;  // BODY[...] or RFC822
};
std::vector<FetchItem> fetch_items(const ImapResponse& r);

// ---- messages

struct ParsedPart;
Result<Json> parse_message(std::string_view raw, std::string_view id, bool unread, bool starred);
// The attachment of part `number` of a raw message, with its contents in base64 and their SHA-256.
Result<Json> read_attachment(std::string_view raw, std::string_view attachment_id);
std::string html_to_text(std::string_view html);
std::string decode_header_words(std::string_view value);

// ---- providers

Result<Json> list_messages(const MailContext& ctx, const Mailbox& mailbox, const Request& request);
Status check_search_period(const Request& request);
struct MessageRead {
  Json record;
  std::string raw;
};
Result<MessageRead> read_message(const MailContext& ctx, const Mailbox& mailbox, std::string_view message_id);
Result<Json> modify_message(const MailContext& ctx, const Mailbox& mailbox, const Request& request);
Result<std::uint64_t> fetch_unread_counts(const MailContext& ctx, const Mailbox& mailbox);
std::vector<Result<Json>> gmail_metadata_in_parallel(const MailContext& ctx, const std::vector<std::string>& ids,
                                                     const HttpClient& client, const Mailbox& mailbox,
                                                     std::chrono::steady_clock::time_point deadline);

// ---- reading actions

Result<Json> read_mail(const MailContext& ctx, const Request& request, const fs::path& mail_folder);
Status check_query_and_cursor(const Request& request);

// ---- connecting

Status connect_cancelled_check(const MailConnectGuard& guard);
Result<Mailbox> run_mail_oauth_connect(const MailContext& ctx, const MailConnectGuard& guard, std::string_view provider,
                                       const ClientConfig& client);
Status refresh_mail_token(const MailContext& ctx, Mailbox& mailbox);
Result<Json> exchange_mail_token(const MailContext& ctx, std::string_view provider, const ClientConfig& client,
                                 QueryPairs fields);

struct BrokerSession {
  std::string token;
  std::uint64_t accountId = 0;
};
Result<BrokerSession> broker_session_token(const Request& request);
Result<Json> broker_request(const MailContext& ctx, const HttpClient& client, std::string_view token,
                            std::string_view route, std::optional<Json> body);
Result<Mailbox> broker_connect(const MailContext& ctx, const Request& request, const MailConnectGuard& guard);
Status apply_grant_reply(Mailbox& mailbox, const Json& reply, std::uint64_t account_id);
Status broker_grant_token(const MailContext& ctx, const Request& request, Mailbox& mailbox);
Status broker_disconnect(const MailContext& ctx, const Request& request, const Mailbox& mailbox);
Result<Json> broker_status(const MailContext& ctx, const Request& request);
Json broker_providers_json(std::string_view name, const Json& reply);
Json client_entry_json(std::string_view name, const Vault& vault);

// ---- TLS and SMTP

// The system roots with the extra root certificates beside them; built once, never freed.
X509_STORE* mail_root_store();
// The IMAP client context over those roots, peer verification on.
SSL_CTX* mail_tls_context();

struct SmtpSubmission {
  std::string host;
  std::uint16_t port = 465;
  std::string user;
  std::string bearer;  // the XOAUTH2 access token
  std::string from;
  std::vector<std::string> recipients;
  std::string data;  // the message bytes, CRLF line ends
  std::chrono::milliseconds timeout{30000};
};

// Error codes of a failed submission, in Error::code.
inline constexpr std::string_view kSmtpNotSent = "smtp_not_sent";  // no byte of the message left
inline constexpr std::string_view kSmtpUnsure = "smtp_unsure";     // the message may have gone out

Status smtp_submit(const SmtpSubmission& submission);

// ---- sending

// A plain address (local part "@" domain, no display name), kept as given; else the user's text.
Result<std::string> parse_mail_address(std::string_view text);
Result<std::vector<std::string>> collect_mail_recipients(const std::vector<std::string>& texts);

struct ComposedMessage {
  std::string bytes;                    // the whole message, CRLF line ends
  std::vector<std::string> recipients;  // the envelope: to, cc, bcc, each address once
};
Result<ComposedMessage> compose_message(const Draft& draft, const Mailbox& mailbox, std::string_view delivery_id,
                                        std::string_view sender);

struct SubmitOutcome {
  // NotSent: the message certainly did not leave; NotConfirmed: it may have.
  enum class Kind { Accepted, NotConfirmed, NotSent } kind = Kind::NotConfirmed;
  std::optional<std::string> message_id;
  std::string reason;
};
SubmitOutcome submit_message(const MailContext& ctx, const Mailbox& mailbox, const Delivery& delivery);

void prune_delivery_journal(std::vector<Delivery>& deliveries, std::uint64_t now);
Json delivery_status_json(const Delivery& delivery);
// prepare_send, send, send_status and cancel_send for a mailbox whose token is current.
Result<Json> run_send_action(const MailContext& ctx, const Request& request, const Mailbox& mailbox);

// ---- the account-level actions

Json mail_provider_entries(const Vault& vault);
Result<Json> mail_status(const MailContext& ctx, const Request& request, const fs::path& mail_folder);
Result<Json> configure_client(const MailContext& ctx, const Request& request, Vault& vault);
Result<Json> connect_local(const MailContext& ctx, const Request& request, const std::optional<MailConnectGuard>& guard,
                           const fs::path& mail_folder);
Result<Json> connect_broker(const MailContext& ctx, const Request& request, const std::optional<MailConnectGuard>& guard,
                            const fs::path& mail_folder);
Result<Json> disconnect_mailbox(const MailContext& ctx, const Request& request, const fs::path& mail_folder);

}  // namespace velquin::mail
