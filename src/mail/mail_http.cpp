// The HTTP client of one mail operation and the reading of its replies, with the one mapping of
// failed statuses to the user's texts; and the Gmail GET every reader uses.
#include "url/url.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

// Keeps two kinds of failure apart. mail_send returns an error only when no status was ever seen;
// otherwise it returns a MailReply whose status and flags mail_http_error_text turns into parsed
// JSON or a text for the user. gmail_get chains the two and must give both the same limit, because
// the body is capped by the first and measured again by the second.
Result<HttpClient> mail_connection_error(const MailSettings& s) {
  try {
    HttpClientOptions options;
    options.timeout = s.http_timeout;
    options.connect_timeout = std::min(s.http_timeout, options.connect_timeout);
    return HttpClient(options);
  } catch (...) {
    return fail("Не удалось создать почтовое подключение");
  }
}

Result<MailReply> mail_send(const HttpClient& client, HttpRequest request, std::size_t limit) {
  auto reply = std::make_shared<MailReply>();
  // One byte above the limit lets a body of exactly `limit` bytes pass, while a longer one still
  // shows by its size. Both objects are shared because the callbacks keep their own references.
  auto body = std::make_shared<CappedBody>(limit + 1);
  // A 3xx reply comes back as it stands and ends in the general HTTP text; the bearer token goes
  // to no redirect target.
  request.follow_redirects = false;
  request.on_head = [reply](int status, const std::vector<HttpHeader>& headers) {
    reply->status = status;
    reply->headers = headers;
    return true;
  };
  // A failed reply's body is never read, and a successful one no further than the limit.
  request.on_body = [reply, body](const HttpBodyPiece& piece) {
    if (piece.status < 200 || piece.status > 299) return false;
    return body->take(piece);
  };
  auto sent = client.send(request);
  if (!sent) {
    // on_head may have stored a status before send failed. A 404 whose body was refused keeps its
    // status with neither flag set; a 200 past the cap becomes over_limit; a 200 broken by
    // anything but our own abort becomes read_failed.
    if (reply->status == 0) return fail(sent.error());
    bool ok_status = reply->status >= 200 && reply->status <= 299;
    if (ok_status && body->over_limit()) reply->over_limit = true;
    else if (ok_status && sent.error().code != kHttpAborted) reply->read_failed = true;
  } else {
    reply->status = sent->status;
    if (reply->headers.empty()) reply->headers = sent->headers;
  }
  reply->body = std::move(body->body());
  if (reply->body.size() > limit) reply->over_limit = true;
  return std::move(*reply);
}

Result<Json> mail_http_error_text(const MailReply& reply, std::size_t limit) {
  int s = reply.status;
  if (s >= 200 && s <= 299) {
    // Tested before parsing, so a cut body is not reported as malformed JSON.
    if (reply.read_failed) return fail("Не удалось прочитать ответ почты");
    if (reply.over_limit || reply.body.size() > limit) return fail("Ответ почты слишком большой");
    auto parsed = parse_json(reply.body);
    if (!parsed) return fail("Некорректный ответ почтового сервиса");
    return parsed;
  }
  if (s == 400 || s == 401) return fail("Авторизация почты отклонена. Проверьте OAuth-клиент и подключите ящик заново");
  if (s == 403) return fail("Провайдер не разрешил доступ к почте. Проверьте разрешения приложения");
  if (s == 429) return fail("Лимит запросов почты. Повторите позже");
  return fail(fmt::format("Почтовый сервис недоступен (HTTP {})", s));
}

Result<Json> gmail_get(const MailContext& ctx, const HttpClient& client, const Mailbox& mailbox, std::string_view path,
                       const QueryPairs& query) {
  HttpRequest req;
  // `path` is appended unencoded, so the caller must pass it ready for a URL; only the query pairs
  // are encoded here.
  req.url = ctx.settings.gmail_api_origin + "/gmail/v1/users/me/" + std::string(path);
  bool raw = false;
  std::string q;
  for (const auto& [k, v] : query) {
    q += (q.empty() ? "" : "&") + url::form_encode(k) + "=" + url::form_encode(v);
    raw = raw || (k == "format" && v == "raw");
  }
  if (!q.empty()) req.url += "?" + q;
  req.headers = {{"Authorization", "Bearer " + mailbox.accessToken}};
  req.timeout = ctx.settings.gmail_request_timeout;
  std::size_t limit = raw ? 90527061 : kMailReplyLimit;
  auto reply = mail_send(client, std::move(req), limit);
  if (!reply) return fail("Не удалось получить письма Gmail");
  return mail_http_error_text(*reply, limit);
}

// The first header of that name decides, even if its value is not a string.
std::string gmail_header_value(const Json& resource, std::string_view name) {
  const Json* headers = json_at(resource, {"payload", "headers"});
  if (!headers || !headers->is_array()) return {};
  for (const auto& h : *headers) {
    if (!h.is_object()) continue;
    auto n = h.find("name");
    if (n == h.end() || !n->is_string() || to_lower_ascii(n->get<std::string>()) != to_lower_ascii(name)) continue;
    auto v = h.find("value");
    if (v == h.end() || !v->is_string()) return {};
    std::string decoded = decode_header_words(v->get<std::string>());
    return decoded.empty() ? v->get<std::string>() : decoded;
  }
  return {};
}

}  // namespace velquin::mail
