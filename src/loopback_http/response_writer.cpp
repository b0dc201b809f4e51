#include <sys/socket.h>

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

}  // namespace velquin::loopback_http
