// Connecting a mailbox with the user's own OAuth client: the authorization code flow with PKCE
// through the browser and a one-shot loopback listener, the code exchange, the mailbox address,
// and later the refresh of its access token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/account/account.h"
#include "url/url.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

constexpr std::string_view kDonePage =
    "<!doctype html><meta charset=utf-8><title>Velquin Inbox</title><p>Вернитесь в Velquin Inbox для завершения "
    "подключения.</p>";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void answer(int fd, std::string_view status, std::string_view body) {
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
  (void)write_fully(fd, reply);
}

std::string pkce_challenge(std::string_view verifier) {
  auto digest = sha256_digest(verifier);
  return base64url_encode(digest);
}

struct Callback {
  std::optional<std::string> code;  // set when the wait ended with a code
  std::optional<Error> error;
};

// Reads one request head; nothing when the peer sent no complete head in time.
std::optional<std::string> read_head(int fd, const MailSettings& s, const std::atomic<bool>& cancelled) {
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + s.callback_head_timeout;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (cancelled.load() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(fd, buf, std::min<std::size_t>(sizeof buf, 8192 - head.size()));
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  return head;
}

// One browser request: nothing when the wait goes on, else how it ended.
std::optional<Callback> serve_callback(int fd, const std::string& state, const MailSettings& s,
                                       const std::atomic<bool>& cancelled) {
  auto head = read_head(fd, s, cancelled);
  if (!head) return std::nullopt;
  std::string text = lossy_utf8(*head);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto not_found = [&]() -> std::optional<Callback> {
    answer(fd, "404 Not Found", "Not found");
    return std::nullopt;
  };
  if (!line.starts_with("GET ")) return not_found();
  std::string target = line.substr(4, line.find(' ', 4) == std::string::npos ? std::string::npos : line.find(' ', 4) - 4);
  if (target.empty() || target[0] != '/' || target.starts_with("//")) return not_found();
  auto u = url::parse("http://127.0.0.1" + target);
  if (!u || u->pathname() != "/mail/callback") return not_found();
  auto pairs = url::parse_form(u->query.value_or(""));
  int states = 0, codes = 0;
  bool state_ok = false, has_error = false;
  std::string code;
  for (const auto& [k, v] : pairs) {
    if (k == "state") {
      ++states;
      state_ok = secure_equals(v, state);
    }
    if (k == "error") has_error = true;
    if (k == "code") {
      ++codes;
      code = v;
    }
  }
  if (states != 1 || !state_ok) return not_found();
  answer(fd, "200 OK", kDonePage);
  if (has_error) return Callback{std::nullopt, Error("Доступ к почте не разрешён")};
  if (codes != 1 || code.empty()) return Callback{std::nullopt, Error("OAuth не вернул код авторизации")};
  return Callback{code, std::nullopt};
}

Result<std::string> wait_for_code(int listener, const std::string& state, const MailSettings& s,
                                  const std::atomic<bool>& cancelled) {
  auto deadline = std::chrono::steady_clock::now() + s.oauth_wait;
  while (true) {
    if (cancelled.load()) return fail("Подключение отменено");
    if (std::chrono::steady_clock::now() >= deadline) return fail("Время подключения истекло");
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(s.oauth_poll);
        continue;
      }
      return fail("Ошибка OAuth callback");
    }
    Fd conn(fd);
    auto done = serve_callback(conn.get(), state, s, cancelled);
    if (!done) continue;
    if (done->error) return fail(*done->error);
    return *done->code;
  }
}

std::string authorize_endpoint(const MailSettings& s, std::string_view provider) {
  return provider == "google" ? s.google_authorize_url : s.yandex_oauth_origin + "/authorize";
}

Result<std::string> profile_address(const MailContext& ctx, std::string_view provider, const std::string& token) {
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  HttpRequest req;
  if (provider == "google") {
    req.url = ctx.settings.gmail_api_origin + "/gmail/v1/users/me/profile";
    req.headers = {{"Authorization", "Bearer " + token}};
  } else {
    req.url = ctx.settings.yandex_login_origin + "/info?format=json";
    req.headers = {{"Authorization", "OAuth " + token}};
  }
  auto reply = mail_send(client, std::move(req), kMailReplyLimit);
  if (!reply) return fail("Не удалось получить почтовый профиль");
  auto profile = VQ_TRY(mail_http_error_text(*reply, kMailReplyLimit));
  const char* field = provider == "google" ? "emailAddress" : "default_email";
  auto it = profile.is_object() ? profile.find(field) : profile.end();
  std::string email = it != profile.end() && it->is_string() ? it->get<std::string>() : "";
  if (email.empty() || has_control_char(email)) return fail("Провайдер не вернул адрес почты");
  return email;
}

std::uint64_t expiry_of(const Json& reply) {
  auto it = reply.find("expires_in");
  std::uint64_t lifetime = 3600;
  if (it != reply.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    lifetime = it->get<std::uint64_t>();
  return unix_time_now() + lifetime;
}

Result<Mailbox> run_mail_oauth_flow(const MailContext& ctx, std::string_view provider, const ClientConfig& client,
                                    const std::atomic<bool>& cancelled) {
  const auto& s = ctx.settings;
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(provider == "yandex" ? s.yandex_callback_port : 0);
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0)
    return fail("OAuth-порт занят. Закройте другое подключение почты");
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("OAuth callback недоступен");
  std::string redirect = fmt::format("http://127.0.0.1:{}/mail/callback", ntohs(addr.sin_port));
  std::string verifier = account::random_bytes(32);
  std::string state = account::random_bytes(32);
  url::Pairs query = {{"response_type", "code"},
                      {"client_id", client.clientId},
                      {"redirect_uri", redirect},
                      {"scope", provider == "google" ? s.google_readonly_scope : "mail:imap_ro login:email"},
                      {"state", state},
                      {"code_challenge", pkce_challenge(verifier)},
                      {"code_challenge_method", "S256"}};
  if (provider == "google") {
    query.emplace_back("access_type", "offline");
    query.emplace_back("prompt", "consent select_account");
  } else {
    query.emplace_back("force_confirm", "yes");
  }
  auto endpoint = url::parse(authorize_endpoint(s, provider));
  if (!endpoint) return fail("OAuth недоступен");
  endpoint->query = url::form_serialize(query);
  if (!ctx.open_browser || !ctx.open_browser(endpoint->href())) return fail("Не удалось открыть браузер");
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail("Не удалось запустить OAuth callback");
  std::string code = VQ_TRY(wait_for_code(listener.get(), state, s, cancelled));
  { Fd closed(std::move(listener)); }
  if (cancelled.load()) return fail("Подключение отменено");
  auto tokens = VQ_TRY(exchange_mail_token(ctx, provider, client,
                                           {{"grant_type", "authorization_code"},
                                            {"code", code},
                                            {"redirect_uri", redirect},
                                            {"code_verifier", verifier}}));
  auto access = tokens.is_object() ? tokens.find("access_token") : tokens.end();
  if (access == tokens.end() || !access->is_string() || access->get_ref<const std::string&>().empty())
    return fail("OAuth не вернул access token");
  std::string email = VQ_TRY(profile_address(ctx, provider, access->get<std::string>()));
  Mailbox m;
  m.id = mailbox_id_for(provider, email);
  m.provider = std::string(provider);
  m.email = email;
  m.client = client;
  m.accessToken = access->get<std::string>();
  if (auto r = tokens.find("refresh_token"); r != tokens.end() && r->is_string()) m.refreshToken = r->get<std::string>();
  m.expiresAt = expiry_of(tokens);
  if (provider == "yandex") {
    auto session = VQ_TRY(yandex_imap_connect(ctx, m));
    auto selected = session.command("SELECT", {"INBOX"});
    if (!selected || selected->status != "OK") return fail("Включите IMAP в настройках Яндекс Почты");
    (void)session.command("LOGOUT");
  }
  if (cancelled.load()) return fail("Подключение отменено");
  return m;
}

}  // namespace

Result<Mailbox> run_mail_oauth_connect(const MailContext& ctx, const MailConnectGuard& guard, std::string_view provider,
                                       const ClientConfig& client) {
  VQ_TRY_STATUS(connect_cancelled_check(guard));
  return run_mail_oauth_flow(ctx, provider, client, guard.flag());
}

Result<Json> exchange_mail_token(const MailContext& ctx, std::string_view provider, const ClientConfig& client,
                                 QueryPairs fields) {
  fields.emplace_back("client_id", client.clientId);
  if (!client.clientSecret.empty()) fields.emplace_back("client_secret", client.clientSecret);
  auto http = VQ_TRY(mail_connection_error(ctx.settings));
  HttpRequest req;
  req.method = "POST";
  req.url = provider == "google" ? ctx.settings.google_token_url : ctx.settings.yandex_oauth_origin + "/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  url::Pairs pairs(fields.begin(), fields.end());
  req.body = url::form_serialize(pairs);
  auto reply = mail_send(http, std::move(req), kMailReplyLimit);
  if (!reply) return fail("Не удалось связаться с OAuth-сервисом");
  return mail_http_error_text(*reply, kMailReplyLimit);
}

Status refresh_mail_token(const MailContext& ctx, Mailbox& mailbox) {
  if (mailbox.refreshToken.empty()) return fail("Срок доступа к почте истёк. Подключите ящик заново");
  auto reply = VQ_TRY(exchange_mail_token(ctx, mailbox.provider, mailbox.client,
                                          {{"grant_type", "refresh_token"}, {"refresh_token", mailbox.refreshToken}}));
  auto access = reply.is_object() ? reply.find("access_token") : reply.end();
  if (access == reply.end() || !access->is_string() || access->get_ref<const std::string&>().empty())
    return fail("Не удалось обновить доступ к почте");
  mailbox.accessToken = access->get<std::string>();
  if (auto r = reply.find("refresh_token"); r != reply.end() && r->is_string()) mailbox.refreshToken = r->get<std::string>();
  mailbox.expiresAt = expiry_of(reply);
  return {};
}

}  // namespace velquin::mail
