#include <sys/socket.h>

#include <cerrno>

#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

}  // namespace velquin::loopback_http
