/*
 * Forwards JSON payloads to the notes and Draw services. Both calls require a token, build and
 * check the address, check the method, add the headers that name the account's space and tenant,
 * and send. A 2xx reply is returned as JSON, any other as an error message. The services differ in
 * where those header values come from, which methods carry a body and how an empty reply is read.
 */
#include "cloud_workspace/cloud_internal.h"

namespace velquin::cloud_workspace {

namespace {

using commands::field_json;
using commands::field_text;

constexpr std::string_view kNotesPrefix = "Не удалось загрузить заметки";
constexpr std::string_view kDrawPrefix = "Не удалось выполнить запрос Velquin Draw";

bool notes_method(std::string_view m) {
  return m == "GET" || m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}
// Unlike notes, Draw does not accept PATCH.
bool draw_method(std::string_view m) { return m == "GET" || m == "PUT" || m == "POST" || m == "DELETE"; }

// A slug given in the payload wins over the token's claims. If neither has a value the result is
// empty, and the caller leaves the header out.
std::optional<std::string> slug_or_claims(const std::optional<std::string>& slug, const Json& token,
                                          const std::vector<std::string>& claims) {
  if (auto given = account::non_blank_text(slug)) return given;
  return account::token_tenant(token, claims);
}

// A missing body field is sent as {}, so the request still carries valid JSON.
void attach_json_body(HttpRequest& req, const Json& payload) {
  auto body = field_json(payload, "body");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = dump_json(body ? *body : Json::object());
}

Result<std::string> notes_address(const Json& payload) {
  std::string text = VQ_TRY(notes_api_url(field_text(payload, "noteId")));
  // notes_api_url returns the base unparsed when there is no note id, so parsing here is what
  // rejects a malformed base in that case.
  auto u = VQ_TRY(url::parse(text));
  if (auto q = given_query(field_text(payload, "query"))) set_url_query(u, *q);
  return u.href();
}

}  // namespace

Result<Json> notes_api_get(const CloudSettings& s, const Json& payload) {
  auto token = field_json(payload, "token");
  if (!token) return fail("Auth token is required");
  std::string address = VQ_TRY(notes_address(payload));
  HttpClient client = cloud_client(s.notes_timeout);
  // Upper-cased before the check, so "patch" is accepted and sent as "PATCH"; no method means GET.
  std::string method = upper_ascii(field_text(payload, "method").value_or("GET"));
  if (!notes_method(method)) return fail("Unsupported notes API method");

  HttpRequest req = authorized_request(payload, *token, method, address);
  if (auto space = slug_or_claims(field_text(payload, "spaceSlug"), *token, kSpaceClaims))
    req.headers.push_back({"X-Velquin-Space", *space});
  if (auto tenant = slug_or_claims(field_text(payload, "tenantSlug"), *token, kTenantClaims))
    req.headers.push_back({"X-Velquin-Tenant", *tenant});
  // DELETE also carries a JSON body here, unlike in the Draw call.
  if (method != "GET") attach_json_body(req, payload);

  auto reply = VQ_TRY(send_checked(client, req));
  Json value = reply_value(reply.body);
  if (reply.status >= 200 && reply.status <= 299) return value;
  return fail(account::api_error_message(kNotesPrefix, reply.status, value));
}

Result<Json> draw_api_request(const CloudSettings& s, const Json& payload) {
  auto token = field_json(payload, "token");
  if (!token) return fail("Auth token is required");
  // A missing path becomes an empty one, which draw_api_url refuses, so there is no default
  // resource.
  std::string address = VQ_TRY(draw_api_url(field_text(payload, "path").value_or(""), field_text(payload, "query")));
  std::string method = upper_ascii(field_text(payload, "method").value_or("GET"));
  HttpClient client = cloud_client(s.draw_timeout);
  if (!draw_method(method)) return fail("Unsupported Draw API method");

  HttpRequest req = authorized_request(payload, *token, method, address);
  // One value from the space claims fills both headers. The payload has no say in it, in contrast
  // to the notes call.
  if (auto space = account::token_tenant(*token, kSpaceClaims)) {
    req.headers.push_back({"X-Velquin-Space", *space});
    req.headers.push_back({"X-Velquin-Tenant", *space});
  }
  if (method == "PUT" || method == "POST") attach_json_body(req, payload);

  auto reply = VQ_TRY(send_checked(client, req));
  // A blank reply, as after a DELETE, becomes {} so that the caller gets an object.
  Json value = account::is_blank(lossy_utf8(reply.body)) ? Json::object() : reply_value(reply.body);
  if (reply.status >= 200 && reply.status <= 299) return value;
  // The status code leads the text, so "HTTP 404: " stands before the message.
  return fail(fmt::format("HTTP {}: {}", reply.status, account::api_error_message(kDrawPrefix, reply.status, value)));
}

}  // namespace velquin::cloud_workspace
