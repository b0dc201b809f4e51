#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

std::size_t write_until_gone(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

bool write_all(int fd, std::string_view bytes) { return write_until_gone(fd, bytes) == bytes.size(); }

void write_proxy_response(int fd, std::uint16_t status, std::string_view reason, const HeaderList& headers,
                          std::string_view body) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& h : headers) head += h.name + ": " + h.value + "\r\n";
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  write_all(fd, head);
  write_all(fd, body);
}

void write_proxy_json_error(int fd, std::uint16_t status, std::string_view reason, std::string_view message) {
  HeaderList headers = giga_cors_headers(std::nullopt);
  headers.push_back({"Content-Type", "application/json"});
  Json body = {{"error", {{"message", std::string(message)}}}};
  write_proxy_response(fd, status, reason, headers, dump_json(body));
}

namespace {

// The largest body the server takes: "64 МиБ", or bytes when smaller.
std::string largest_body_text(const RequestLimits& limits) {
  std::size_t most = limits.body;
  if (limits.bodies) most = std::min(most, limits.bodies->total() / std::max<std::size_t>(limits.body_charge, 1));
  constexpr std::size_t mib = std::size_t{1} << 20;
  return most >= mib ? fmt::format("{} МиБ", most / mib) : fmt::format("{} байт", most);
}

// Takes and drops what the caller sends until it closes, sends more than a request may hold, or
// stops for longer than a read may wait.
void drain_request(int fd, const RequestLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.request_deadline;
  std::size_t left = limits.head + limits.body + limits.trailer;
  char buf[8192];
  while (left > 0) {
    auto until = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (until.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min(until, limits.read_timeout).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool refuse_body(int fd, const Error& error, const BodyRefusalTexts& texts, const RequestLimits& limits) {
  if (error.code == kBodiesBusy) {
    write_proxy_json_error(fd, 503, "Service Unavailable", texts.busy);
  } else if (error.code == kBodyTooLarge) {
    write_proxy_json_error(fd, 413, "Content Too Large", fmt::format("{} ({})", texts.too_large, largest_body_text(limits)));
  } else {
    return false;
  }
  // The answer goes first, with the end of our side, so the caller has it before its rest is taken.
  ::shutdown(fd, SHUT_WR);
  drain_request(fd, limits);
  return true;
}

}  // namespace velquin::loopback_http
