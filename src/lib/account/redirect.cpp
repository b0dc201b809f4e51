/*
 * Brings the browser's sign-in redirect back to the waiting sign-in by one of two routes: a
 * loopback HTTP listener served by a detached thread, or an app deep link matched by its state
 * parameter. Either route ends in a RedirectSender, which passes one RedirectResult through a
 * RedirectChannel. For the loopback route, start_oauth_loopback binds the socket first, and
 * spawn_oauth_loopback_thread then takes over its descriptor.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "lib/account/account_internal.h"
#include "lib/shell/shell.h"
#include "loopback_http/loopback_http.h"

namespace velquin::account {

// ---- the one-shot channel

void RedirectChannel::send(RedirectResult r) {
  {
    std::lock_guard lk(mu_);
    // The first result wins, and nothing is accepted after a close, so the channel holds at most
    // one value.
    if (value_ || closed_) return;
    value_ = std::move(r);
  }
  // Notifying after the lock is released keeps the woken waiter from blocking on it at once.
  cv_.notify_all();
}

void RedirectChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// The predicate covers spurious wakeups and a value or close that came before the wait began.
RedirectChannel::Outcome RedirectChannel::wait_for(std::chrono::milliseconds limit, RedirectResult& out) {
  std::unique_lock lk(mu_);
  bool done = cv_.wait_for(lk, limit, [this] { return value_.has_value() || closed_; });
  // The value is checked before the closed flag: a sender normally delivers and is then destroyed,
  // which closes the channel, and the result must still get through.
  if (value_) {
    out = *value_;
    return Outcome::Value;
  }
  return done ? Outcome::Closed : Outcome::TimedOut;
}

// A sender that goes away without a result wakes the waiter with Closed, instead of leaving it to
// run into its time limit.
RedirectSender::~RedirectSender() {
  if (ch_) ch_->close();
}

void RedirectSender::send(RedirectResult r) {
  if (ch_) ch_->send(std::move(r));
}

// ---- the result page

std::string oauth_result_page_html(bool success, std::string_view message) {
  // The message can come from the callback's query, so markup characters are escaped to show as
  // text rather than open a tag.
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  const char* accent = success ? "#4CB782" : "#EB5757";
  const char* tint = success ? "rgba(76,183,130,0.14)" : "rgba(235,87,87,0.14)";
  const char* heading = success ? "Вход выполнен" : "Не удалось войти";
  std::string mark = success
                         ? R"(<path d="M15 24l6 6 12-14" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"/>)"
                         : R"(<path d="M17 17l14 14M31 17L17 31" stroke-width="2.5" stroke-linecap="round"/>)";
  // Doubled braces are literal braces to fmt; the five single pairs take tint, accent, mark,
  // heading and message in that order.
  return fmt::format(
      R"(<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>Velquin Desktop</title><style>)"
      R"(:root{{color-scheme:dark}}*{{box-sizing:border-box}}html,body{{height:100%;margin:0}})"
      R"(body{{display:flex;align-items:center;justify-content:center;background:#08090A;color:#F7F8F8;)"
      R"(font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}})"
      R"(.card{{text-align:center;max-width:320px;padding:32px}})"
      R"(svg{{width:48px;height:48px;margin:0 auto 20px;display:block}})"
      R"(h1{{font-size:17px;font-weight:600;margin:0 0 8px}})"
      R"(p{{font-size:13px;color:#8A8F98;margin:0;line-height:1.5}})"
      R"(</style></head><body><div class="card"><svg viewBox="0 0 48 48" fill="none">)"
      R"(<circle cx="24" cy="24" r="24" fill="{}"/><g stroke="{}">{}</g></svg><h1>{}</h1><p>{}</p></div>)"
      R"(<script>setTimeout(function(){{try{{window.close()}}catch(e){{}}}},1200)</script></body></html>)",
      tint, accent, mark, heading, escaped);
}

// ---- the loopback listener

Result<LoopbackListener> start_oauth_loopback(std::string_view redirect) {
  auto u = VQ_TRY(url::parse(redirect));
  std::string host = u.host && !u.host->empty() ? *u.host : "127.0.0.1";
  // Both accepted spellings become one, so the check below and the returned URL deal with a single
  // host form.
  if (host == "localhost") host = "127.0.0.1";
  // The listener hands a sign-in code to whoever reaches it: it never leaves this machine.
  if (host != "127.0.0.1") return fail("OAuth redirect host must be 127.0.0.1 or localhost");
  // A redirect without a port asks for port 0. The URL is built from listener.port after the bind,
  // so it names the port the listener reports.
  auto listener = VQ_TRY(loopback_http::bind_loopback_listener(u.port.value_or(0)));
  std::string path = u.pathname().empty() ? "/auth/callback" : u.pathname();
  return LoopbackListener{listener.fd, fmt::format("http://{}:{}{}", host, listener.port, path)};
}

namespace {

// Wakes the listener thread out of its endless poll. The thread and the handle share ownership, so
// the descriptor stays open while either may still use it.
struct StopSignal {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~StopSignal() {
    if (fd >= 0) ::close(fd);
  }
  void raise() const {
    // An eventfd takes an eight-byte integer. Nobody reads it back, so a stop raised before the
    // thread reaches poll is still seen there.
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

void write_reply(int conn, std::uint16_t status, const std::string& page) {
  loopback_http::write_proxy_response(conn, status, loopback_http::reason_phrase(status),
                                      {{"Content-Type", "text/html; charset=utf-8"}}, page);
}

// One connection: the browser's request, the page, the callback URL to the sign-in.
RedirectResult serve_connection(int conn, const std::string& expected_path, std::chrono::milliseconds read_timeout) {
  // The callback is a GET: a body or a long head is not a browser coming back from sign-in.
  loopback_http::RequestLimits limits;
  limits.request_line = limits.head = limits.trailer = 16384;
  limits.body = 0;
  limits.read_timeout = read_timeout;
  auto request = loopback_http::read_proxy_request(conn, limits);
  // What cannot be read as a request is answered like a wrong path, as a browser expects a page.
  auto parsed = url::parse("http://127.0.0.1" + (request ? request->path : std::string("/")));
  if (!parsed) return {false, parsed.error().message};
  if (parsed->pathname() != expected_path) {
    write_reply(conn, 404, oauth_result_page_html(false, "Страница не найдена."));
    return {false, "OAuth callback path mismatch"};
  }
  std::map<std::string, std::string> q;
  // A repeated parameter keeps its last value.
  for (auto& [k, v] : parsed->query_pairs()) q[k] = v;
  // The error only changes the page. The result is still true with the full URL, because true here
  // means the callback arrived, not that sign-in succeeded.
  if (!q.contains("error")) {
    write_reply(conn, 200,
                oauth_result_page_html(true, "Можно вернуться в Velquin Desktop. Это окно закроется само."));
  } else {
    write_reply(conn, 200,
                oauth_result_page_html(false, q.contains("error_description") ? q["error_description"] : q["error"]));
  }
  return {true, parsed->href()};
}

// Serves at most one connection. It owns listen_fd and closes it at the end; its sender closes the
// channel on leaving, whether or not a result was sent.
void oauth_loopback_server_thread(int listen_fd, std::string expected_path, std::chrono::milliseconds read_timeout,
                                  std::shared_ptr<StopSignal> stop, RedirectSender sender) {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop->fd, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(fds, 2, -1);
  } while (ready < 0 && errno == EINTR);
  // Stop has priority when both descriptors are ready: nothing is accepted or sent, and the waiter
  // sees Closed.
  if (ready > 0 && !(fds[1].revents & POLLIN)) {
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      sender.send({false, errno_text(errno)});
    } else {
      // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
      timeval tv{static_cast<time_t>(read_timeout.count() / 1000),
                 static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000)};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      RedirectResult r = serve_connection(conn, expected_path, read_timeout);
      ::close(conn);
      sender.send(std::move(r));
    }
  }
  ::close(listen_fd);
}

}  // namespace

// Takes ownership of listener.fd on every path: the thread closes it once started, and the failure
// branches close it here.
Result<LoopbackHandle> spawn_oauth_loopback_thread(LoopbackListener listener, std::string expected_path,
                                                   std::chrono::milliseconds read_timeout) {
  auto channel = std::make_shared<RedirectChannel>();
  auto stop = std::make_shared<StopSignal>();
  if (stop->fd < 0) {
    ::close(listener.fd);
    return fail(errno_text(errno));
  }
  try {
    std::thread(oauth_loopback_server_thread, listener.fd, std::move(expected_path), read_timeout, stop,
                RedirectSender(channel))
        .detach();
  } catch (const std::system_error& e) {
    ::close(listener.fd);
    return fail(fmt::format("the OAuth callback thread was not started: {}", e.what()));
  }
  // The stop function holds its own reference to the signal, so calling it after the thread has
  // ended is harmless.
  return LoopbackHandle{channel, [stop] { stop->raise(); }};
}

// ---- deep links

bool is_app_deep_link(std::string_view text) {
  return text.starts_with("velquin-desktop://") || text.starts_with("velquin-quorvanta://");
}

// True only when a pending sign-in with the link's state was found and given the link; a missing
// or unknown state gives false.
bool complete_oauth_redirect(PendingSignIns& pending, std::string_view link) {
  auto u = url::parse(link);
  if (!u || (u->scheme != "velquin-desktop" && u->scheme != "velquin-quorvanta")) return false;
  std::optional<std::string> state;
  for (auto& [k, v] : u->query_pairs())
    if (k == "state") state = v;
  if (!state) return false;
  std::optional<RedirectSender> sender;
  {
    auto lock = pending.lock();
    if (lock.poisoned()) return false;
    auto it = lock->find(*state);
    if (it == lock->end()) return false;
    // The sender is moved out and its entry erased under the lock, so a second link with the same
    // state finds nothing. Sending waits until the lock is released.
    sender.emplace(std::move(it->second));
    lock->erase(it);
  }
  sender->send({true, std::string(link)});
  return true;
}

void reveal_main_window(platform::Shell& shell) { shell::reveal_main_window(shell); }

// The window is revealed even without a link in the arguments. Each deep link is also emitted as
// an event, whether or not a pending sign-in took it.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, std::string_view) {
  reveal_main_window(shell);
  if (!shell.states().has<AuthState>()) return;
  auto pending = shell.states().get<AuthState>().pending_sign_ins;
  for (const auto& arg : args) {
    if (!is_app_deep_link(arg)) continue;
    (void)complete_oauth_redirect(*pending, arg);
    shell.emit("deep-link://new-url", Json::array({arg}));
  }
}

}  // namespace velquin::account
