#include "lib/local_mcp/local_mcp.h"
#include "url/url.h"

namespace velquin::local_mcp {

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The port of a loopback http URL, the only kind whose listener can be looked up here.
std::optional<std::uint16_t> loopback_port(std::string_view address) {
  auto u = url::parse(trim(address));
  if (!u || u->scheme != "http") return std::nullopt;
  if (u->host != "127.0.0.1" && u->host != "localhost" && u->host != "[::1]") return std::nullopt;
  return static_cast<std::uint16_t>(u->port.value_or(80));
}

}  // namespace

std::optional<Json> health_probe(std::string_view base, std::chrono::milliseconds limit) {
  HttpClient client(HttpClientOptions{limit, limit});
  HttpRequest request;
  request.url = without_trailing_slashes(base) + "/health";
  auto reply = client.send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto body = parse_json(reply->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

Json reported_health(const std::optional<Json>& answer) {
  if (!answer) return nullptr;
  Json body = *answer;
  if (body.is_object()) body.erase("token");
  return body;
}

bool served_by_stranger(std::string_view base, bool running, std::optional<int> own_pid) {
  if (!running) return false;
  if (!own_pid) return true;
  auto port = loopback_port(base);
  if (!port) return false;
  return platform::listener_in_tree(*own_pid, *port) == false;
}

}  // namespace velquin::local_mcp
