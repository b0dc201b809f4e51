/*
 * Decides whether a runtime may be started on the port of a base URL. probe_port_state first tries
 * to connect to the local addresses and then to bind the port itself, and sums the outcomes up as
 * vacant, occupied or unknown. ensure_runtime_port_free joins that with the state of the held
 * child and leaves a message in the shared last_error when the start has to wait.
 * probe_runtime_api answers a different question: whether the service behind the address
 * identifies itself as the runtime.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/runtime_manager/runtime_manager.h"
#include "url/url.h"

namespace velquin::runtime_manager {

namespace {

enum class Outcome { Ok, Refused, Unreachable, InUse, Other };

// Unreachable gathers the errors that say this host lacks the address or its family, as with IPv6
// turned off. Anything unlisted, such as EACCES, is Other and proves nothing about the port.
Outcome classify(int err) {
  switch (err) {
    case ECONNREFUSED: return Outcome::Refused;
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP: return Outcome::Unreachable;
    case EADDRINUSE: return Outcome::InUse;
    default: return Outcome::Other;
  }
}

// The storage fits either family; `len` is the size of the one actually filled in, as connect and
// bind expect it.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
};

// A colon marks IPv6. The address must be a bare literal: a host name or a bracketed "[::1]" gives
// nullopt.
std::optional<SockAddr> make_addr(const std::string& ip, std::uint16_t port) {
  SockAddr a;
  if (ip.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) != 1) return std::nullopt;
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

Outcome try_connect(const std::string& ip, std::uint16_t port, milliseconds limit) {
  auto addr = make_addr(ip, port);
  if (!addr) return Outcome::Other;
  // Non-blocking, so that connect returns at once and poll can bound the wait; close-on-exec keeps
  // the socket out of child processes.
  int fd = ::socket(addr->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return classify(errno);
  Outcome out = Outcome::Ok;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->len) != 0) {
    if (errno != EINPROGRESS) {
      out = classify(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(limit.count()));
      int err = 0;
      socklen_t len = sizeof(err);
      // Zero is a timeout and a negative value a failed poll; neither says whether anyone listens.
      // A refused connection also wakes poll, hence the SO_ERROR query that follows.
      if (r <= 0) out = Outcome::Other;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) out = classify(errno);
      else if (err != 0) out = classify(err);
    }
  }
  ::close(fd);
  return out;
}

// The runtime itself binds with address reuse, which here only lets it past connections left
// in TIME_WAIT, never past a live listener; a check without it would call a just-stopped port
// occupied.
Outcome try_bind(const std::string& ip, std::uint16_t port) {
  auto addr = make_addr(ip, port);
  if (!addr) return Outcome::Other;
  int fd = ::socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return classify(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Without this, binding "::" could claim the IPv4 side too, and an IPv4 listener would be
  // reported as an IPv6 conflict.
  if (addr->family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  Outcome out = Outcome::Ok;
  // listen is part of the test, because with address reuse a clash with another bound socket may
  // show only there. errno is read before close can change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->len) != 0 || ::listen(fd, 1) != 0)
    out = classify(errno);
  ::close(fd);
  return out;
}

std::optional<std::uint16_t> url_port(std::string_view base_url) {
  auto parsed = url::parse(base_url);
  if (!parsed) return std::nullopt;
  auto port = parsed->port ? parsed->port : url::default_port(parsed->scheme);
  // Port 0 asks the system for any free port, so binding it would tell nothing.
  if (!port || *port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::string_view port_state_text(PortState s) {
  switch (s) {
    case PortState::Vacant: return "vacant";
    case PortState::Occupied: return "occupied";
    case PortState::Unknown: return "unknown";
  }
  return "unknown";
}

// Needs a 2xx reply holding a JSON object with the expected "service" text, so another program on
// the port is not mistaken for the runtime. nullopt therefore does not mean that the port is free.
std::optional<Json> probe_runtime_api(const std::optional<std::string>& base_url, milliseconds limit) {
  HttpClient client(HttpClientOptions{limit, limit});
  HttpRequest req;
  req.url = runtime_base_url(base_url) + "/api/system";
  req.timeout = limit;
  auto reply = client.send(req);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto parsed = parse_json(reply->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("service");
  if (it == parsed->end() || !it->is_string() || it->get<std::string>() != "quorvanta-runtime") return std::nullopt;
  return *parsed;
}

std::vector<std::string> port_check_addresses(std::string_view base_url) {
  std::vector<std::string> list = {"127.0.0.1", "::1"};
  auto parsed = url::parse(base_url);
  if (!parsed || !parsed->host) return list;
  in_addr v4{};
  const std::string& host = *parsed->host;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && host != "127.0.0.1") list.push_back(host);
  return list;
}

PortState probe_port_state(const RuntimeSettings& s, std::string_view base_url) {
  // Binding here says nothing about a port on another machine.
  if (!is_loopback_url(base_url)) return PortState::Unknown;
  auto port = url_port(base_url);
  if (!port) return PortState::Unknown;
  // Set when a check settles nothing. The checks go on, as a later one may still prove the port
  // occupied, but Vacant is ruled out: a timed-out connect followed by two good binds gives
  // Unknown.
  bool doubt = false;
  for (const auto& ip : port_check_addresses(base_url)) {
    Outcome o = try_connect(ip, *port, s.port_connect);
    if (o == Outcome::Ok) return PortState::Occupied;
    if (o == Outcome::Refused) continue;
    // A host without IPv6 has no listener there either; the same outcome on an IPv4 address does
    // count as doubt.
    if (ip.find(':') != std::string::npos && o == Outcome::Unreachable) continue;
    doubt = true;
  }
  // The wildcard address also meets listeners on other local interfaces, which the connects above
  // do not reach.
  Outcome v4 = try_bind("0.0.0.0", *port);
  if (v4 == Outcome::InUse) return PortState::Occupied;
  if (v4 != Outcome::Ok) doubt = true;
  Outcome v6 = try_bind("::", *port);
  if (v6 == Outcome::InUse) return PortState::Occupied;
  if (v6 == Outcome::Ok || v6 == Outcome::Unreachable) return doubt ? PortState::Unknown : PortState::Vacant;
  return PortState::Unknown;
}

// A running child takes precedence over the port state.
std::string_view port_reason(PortState s, bool child_running) {
  if (child_running)
    return "Runtime уже запущен или запускается, но API пока не отвечает. Второй процесс не запущен.";
  if (s == PortState::Occupied)
    return "Порт runtime занят, но /api/system не отвечает или не принадлежит Quorvanta. Второй процесс не "
           "запущен. Остановите прежний процесс перед повторным запуском.";
  return "Не удалось подтвердить, что порт runtime свободен. Запуск отложен, чтобы не создавать второй процесс.";
}

// Returns true when the start must be held back, with the reason in last_error, and false only
// when no child runs and the port is vacant.
bool ensure_runtime_port_free(RuntimeState& state, std::string_view base_url) {
  bool running = runtime_child_poll(state).has_value();
  PortState port = probe_port_state(state.settings, base_url);
  if (!running && port == PortState::Vacant) return false;
  std::string text = fmt::format("{} Адрес: {}", port_reason(port, running), base_url);
  auto lock = state.last_error.lock();
  // With a poisoned lock the message is lost, but the start is still held back.
  if (!lock.poisoned()) *lock = std::move(text);
  return true;
}

}  // namespace velquin::runtime_manager
