/*
 * Runs the local HTTP endpoint that ends a browser sign-in. `bind_callback_listener` opens a
 * loopback socket and reports its port; `mcp_oauth_wait_for_callback` then takes over that
 * descriptor and serves connections one after another. Each goes through `handle_connection`,
 * which reads the request head, answers with a short page and yields the query parameters only for
 * `/callback` with the expected `state`. Other requests get an error status and the wait goes on
 * until a match, a cancel, the deadline or a socket failure.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mcp_oauth/internal.h"

namespace velquin::mcp_oauth {

namespace {

constexpr std::size_t kReadSize = 2048;
// Checked before each read, so a head may pass it by almost one buffer: at most 16383 + 2048 =
// 18431 bytes.
constexpr std::size_t kHeadLimit = 16384;
constexpr std::string_view kStaleLink = "Эта ссылка входа устарела.";
constexpr std::string_view kDone = "Можно вернуться в Velquin Desktop. Это окно закроется само.";

using Params = std::map<std::string, std::string>;

// The limit applies to each single recv or send, not to the whole exchange. 1500 ms becomes 1 s
// and 500000 µs; a zero limit would mean waiting without end.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void write_callback_response(int fd, std::string_view status, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  std::string_view rest = out;
  while (!rest.empty()) {
    // A browser that has already gone would otherwise raise SIGPIPE, which by default ends the
    // process; with the flag send just fails.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // The rest of the page is dropped on an error or timeout. The parameters are returned all the
    // same, since the page is only for the user to see.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request head, or as much of it as came within the limits; a body is never read.
std::string read_head(int fd) {
  std::string head;
  char buf[kReadSize];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is a closed peer, a negative value an error or a timeout; what came before is still
    // parsed.
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// Takes the second word of the first line: "GET /callback?code=x HTTP/1.1" gives
// "/callback?code=x". An empty or one-word line gives "/", which the caller answers with 404.
std::string request_target(std::string_view head) {
  std::string text = lossy_utf8(head);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words.size() >= 2 ? std::string(words[1]) : "/";
}

// One connection to the listener: the callback's parameters when it is the awaited one.
std::optional<Params> handle_connection(const McpOAuthSettings& settings, int fd, std::string_view state_value) {
  set_timeouts(fd, settings.callback_read_timeout);
  // The target is only a path and query, so a fixed origin is put before it to make a full URL for
  // the parser.
  auto parsed = url::parse("http://127.0.0.1" + request_target(read_head(fd)));
  if (!parsed) {
    write_callback_response(fd, "400 Bad Request", "");
    return std::nullopt;
  }
  if (parsed->pathname() != "/callback") {
    write_callback_response(fd, "404 Not Found", "");
    return std::nullopt;
  }
  Params params;
  // A repeated name keeps its last value.
  for (auto& [name, value] : parsed->query_pairs()) params[name] = std::move(value);
  auto state = params.find("state");
  // Tested before `error` is looked at, so that a stale tab or a stray local request can neither
  // finish nor fail the sign-in under way.
  if (state == params.end() || !secure_equals(state->second, state_value)) {
    write_callback_response(fd, "400 Bad Request", account::oauth_result_page_html(false, kStaleLink));
    return std::nullopt;
  }
  std::string page;
  // A refusal by the authorization server is a finished callback too: the page reports failure,
  // but the parameters are returned, and the caller has to look for `error` in them.
  if (auto error = params.find("error"); error != params.end()) {
    auto description = params.find("error_description");
    page = account::oauth_result_page_html(false, description != params.end() ? description->second : error->second);
  } else {
    page = account::oauth_result_page_html(true, kDone);
  }
  write_callback_response(fd, "200 OK", page);
  return params;
}

}  // namespace

FdGuard::~FdGuard() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CallbackListener> bind_callback_listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  // Closes the socket on each failure below; `release` at the end hands it to the returned
  // listener, whose holder must then close it.
  FdGuard guard(fd);
  // Connections the last sign-in closed keep its port in TIME_WAIT; that is no reason to give
  // the port up. Linux still refuses it while another socket listens there.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    return fail(errno_text(errno));
  // With port 0 the system picks the number at bind, so it is read back from the socket instead of
  // taken from the argument.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text(errno));
  return CallbackListener{guard.release(), ntohs(addr.sin_port)};
}

// Owns `listener_fd` from the call on and closes it on every return, so the caller must not close
// it again.
Result<Params> mcp_oauth_wait_for_callback(const McpOAuthSettings& settings, int listener_fd,
                                           std::string_view state_value, const CancelFlag& cancel,
                                           std::chrono::steady_clock::time_point deadline) {
  FdGuard listener(listener_fd);
  // With a blocking listener, accept could sit past a cancel or the deadline.
  int flags = ::fcntl(listener_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text(errno));
  while (true) {
    if (cancel->load()) return fail("MCP OAuth: вход отменён");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("MCP OAuth: время входа истекло");
    int conn = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      // These four mean nobody is waiting, a signal came, or a client left before it was accepted;
      // the loop goes on. Another error ends the wait.
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) return fail(errno_text(err));
      // Waits for a connection, at most a pause, so the flag and the deadline are looked at often.
      auto pause = std::min(settings.accept_pause,
                            std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      // The time left was rounded up: 0.4 ms becomes 1 ms, where rounding down would give poll a
      // zero wait and spin until the deadline.
      pollfd p{listener_fd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(pause.count()));
      continue;
    }
    FdGuard connection(conn);
    // An accepted socket does not inherit the listener's non-blocking mode; reads wait up to their limit.
    if (auto params = handle_connection(settings, conn, state_value)) return std::move(*params);
  }
}

}  // namespace velquin::mcp_oauth
