/*
 * Forwards a JSON payload from the caller as one HTTP request to the Design files API. The address
 * is built first from the payload's id, action, query, trash and resource fields, then the method
 * is checked, the headers and body are added, and the reply is turned into JSON or an error
 * message. A bad token, address or method ends the call before anything is sent.
 */
#include "cloud_workspace/cloud_internal.h"

namespace velquin::cloud_workspace {

namespace {

using commands::field_flag;
using commands::field_json;
using commands::field_text;

bool design_method(std::string_view m) {
  return m == "GET" || m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}

Result<std::string> design_address(const Json& payload) {
  std::string address =
      VQ_TRY(design_files_url(field_text(payload, "fileId"), field_text(payload, "action"), field_text(payload, "query")));
  // Trash rewrites the finished files address, so /api/design/files/42 becomes
  // /api/design/trash/files/42. Both rewrites look for the files part of the path, which is why
  // they exclude each other.
  bool trash = field_flag(payload, "trash").value_or(false);
  if (trash) address = VQ_TRY(design_trash_url(address));
  if (auto resource = field_text(payload, "resource")) {
    if (trash) return fail("Design trash cannot select another resource");
    address = VQ_TRY(design_resource_url(address, *resource));
  }
  return address;
}

}  // namespace

Result<Json> design_api_request(const CloudSettings& s, const Json& payload) {
  auto token = field_json(payload, "token");
  if (!token) return fail("Auth token is required");
  std::string address = VQ_TRY(design_address(payload));
  HttpClient client = cloud_client(s.design_timeout);
  std::string method = upper_ascii(field_text(payload, "method").value_or("GET"));
  if (!design_method(method)) return fail("Unsupported Design API method");

  HttpRequest req = authorized_request(payload, *token, method, address);
  if (auto tenant = account::token_tenant(*token, kTenantClaims)) req.headers.push_back({"X-Velquin-Tenant", *tenant});
  // GET and DELETE go out without a body; for PUT, POST and PATCH a missing body field becomes {}.
  if (method != "GET" && method != "DELETE") {
    auto body = field_json(payload, "body");
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_json(body ? *body : Json::object());
  }

  auto reply = VQ_TRY(send_checked(client, req));
  // Parsed before the status check because the error message is also drawn from the reply's JSON.
  Json value = reply_value(reply.body);
  if (reply.status >= 200 && reply.status <= 299) return value;
  return fail(account::api_error_message("Не удалось выполнить запрос Velquin Design", reply.status, value));
}

}  // namespace velquin::cloud_workspace
