/*
 * Builds the HTTP clients and requests for cloud calls and reads their replies. A request gets its
 * Authorization header from the token and the payload's provider, and its header values are
 * checked for control characters just before it is sent. A reply body that does not parse as JSON
 * is wrapped in an object, so callers get a JSON value either way.
 */
#include "cloud_workspace/cloud_internal.h"

namespace velquin::cloud_workspace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

HttpClient cloud_client(std::optional<std::chrono::milliseconds> limit) {
  HttpClientOptions o;
  // Zero is libcurl's "no limit"; the connect phase then keeps libcurl's own bound.
  o.timeout = limit.value_or(std::chrono::milliseconds(0));
  o.connect_timeout = limit.value_or(std::chrono::milliseconds(0));
  return HttpClient(o);
}

HttpRequest authorized_request(const Json& payload, const Json& token, std::string method, std::string address) {
  std::string provider = commands::field_text(payload, "provider").value_or("velquin");
  HttpRequest req;
  // Has to come before `method` is moved from on the next line. A GET follows redirects, other
  // methods do not.
  req.follow_redirects = method == "GET";
  req.method = std::move(method);
  req.url = std::move(address);
  req.headers = {{"Authorization", account::authorization_header_value(provider, token)},
                 {"Accept", "application/json"}};
  return req;
}

Status check_header_values(const HttpRequest& req) {
  for (const auto& h : req.headers)
    for (char c : h.value) {
      auto b = static_cast<unsigned char>(c);
      // Tab is the one control byte let through. The unsigned cast keeps bytes from 0x80 up, as in
      // UTF-8 text, from counting as below 0x20.
      if ((b < 0x20 && c != '\t') || b == 0x7F) return fail("builder error");
    }
  return {};
}

Result<HttpResponse> send_checked(const HttpClient& client, const HttpRequest& req) {
  VQ_TRY_STATUS(check_header_values(req));
  return client.send(req);
}

Json reply_value(std::string_view body) {
  std::string text = lossy_utf8(body);
  auto parsed = parse_json(text);
  if (parsed) return *parsed;
  return Json{{"message", text}};
}

}  // namespace velquin::cloud_workspace
