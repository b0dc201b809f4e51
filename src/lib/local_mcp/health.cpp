/*
 * Asks a server's /health address and prepares the answer for a status; the probe itself keeps the
 * token in the body.
 */
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<Json> health_probe(std::string_view base, std::chrono::milliseconds limit) {
  HttpClient client(HttpClientOptions{limit, limit});
  HttpRequest request;
  request.url = without_trailing_slashes(base) + "/health";
  auto reply = client.send(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  // A 2xx answer that is not JSON counts as none, so the server is reported as not running.
  auto body = parse_json(reply->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

Json reported_health(const std::optional<Json>& answer) {
  if (!answer) return nullptr;
  // Erases from a copy, leaving the caller's answer whole.
  Json body = *answer;
  if (body.is_object()) body.erase("token");
  return body;
}

}  // namespace velquin::local_mcp
