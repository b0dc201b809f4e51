#include "cloud_workspace/cloud_workspace.h"
#include "diagnostics_report/diagnostics_report.h"
#include "lib/account/account.h"
#include "lib/shell/env/env.h"
#include "url/url.h"

namespace velquin::diagnostics_report {

namespace {

// Far more than any answer the endpoint gives; a larger body counts as unreadable.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // The parser writes an IPv4 host as four decimal numbers; a name like "127.example" is not one.
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::string telemetry_url() {
  if (auto configured = shell::env_var_or_vite("VELQUIN_TELEMETRY_URL")) return *configured;
  return cloud_workspace::cloud_web_origin() + "/api/desktop/telemetry";
}

bool telemetry_address_allowed(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || !parsed->host) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && loopback_host(*parsed->host);
}

Result<Json> send_telemetry(const TelemetrySettings& settings, std::string_view address, const Json& payload) {
  // Usage events leave the machine only over TLS, or to a server on this machine.
  if (!telemetry_address_allowed(address))
    return fail(account::network_error_message(Error(std::string(kHttpRequest), "address refused")));
  HttpClient client(HttpClientOptions{settings.timeout, settings.timeout}, settings.extra_root_pem);
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(address);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dump_json(payload);
  request.timeout = settings.timeout;
  std::optional<int> status;
  CappedBody body(kMaxReplyBytes);
  request.on_head = [&](int code, const std::vector<HttpHeader>&) {
    status = code;
    return code >= 200 && code <= 299;  // a failed status is answered without reading its body
  };
  request.on_body = [&](const HttpBodyPiece& piece) { return body.take(piece); };
  auto reply = client.send(request);
  if (!status) {
    if (!reply) return fail(account::network_error_message(reply.error()));
    status = reply->status;
  }
  if (*status < 200 || *status > 299) return fail(fmt::format("HTTP {}", *status));
  if (!reply || body.over_limit()) return Json(nullptr);
  auto parsed = parse_json(body.body());
  return parsed ? *parsed : Json(nullptr);
}

}  // namespace velquin::diagnostics_report
