// Handing one prepared message to its provider: the Gmail API's send method with the stored
// message as it is, or Yandex SMTP over implicit TLS with XOAUTH2 and the delivery's envelope.
// What certainly did not leave is told apart from what may have.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

SubmitOutcome not_sent(std::string reason) { return {SubmitOutcome::Kind::NotSent, std::nullopt, std::move(reason)}; }
SubmitOutcome unconfirmed(std::string reason) {
  return {SubmitOutcome::Kind::NotConfirmed, std::nullopt, std::move(reason)};
}

// A reply that refuses the request (4xx) says the message was not taken; a server failure does not.
bool refused_status(int status) { return status >= 400 && status <= 499; }

SubmitOutcome submit_gmail(const MailContext& ctx, const Mailbox& mailbox, const Delivery& delivery) {
  Json body = {{"raw", delivery.raw}};
  if (!delivery.thread_id.empty()) body["threadId"] = delivery.thread_id;
  auto client = mail_connection_error(ctx.settings);
  if (!client) return not_sent(client.error().message);
  HttpRequest req;
  req.method = "POST";
  req.url = ctx.settings.gmail_api_origin + "/gmail/v1/users/me/messages/send";
  req.headers = {{"Authorization", "Bearer " + mailbox.accessToken}, {"Content-Type", "application/json"}};
  req.body = dump_json(body);
  auto reply = mail_send(*client, std::move(req), kMailReplyLimit);
  if (!reply) {
    // Resolving, connecting and the TLS handshake come before a byte of the request.
    bool before_request = reply.error().code == kHttpConnect || reply.error().code == kHttpRequest;
    return before_request ? not_sent("Не удалось подтвердить отправку Gmail") : unconfirmed("Не удалось подтвердить отправку Gmail");
  }
  auto value = mail_http_error_text(*reply, kMailReplyLimit);
  if (!value) return refused_status(reply->status) ? not_sent(value.error().message) : unconfirmed(value.error().message);
  const Json* id = value->is_object() ? json_at(*value, {"id"}) : nullptr;
  if (!id || !id->is_string() || id->get<std::string>().empty() || id->get<std::string>().size() > 256)
    return unconfirmed("Gmail не подтвердил отправку");
  return {SubmitOutcome::Kind::Accepted, id->get<std::string>(), {}};
}

SubmitOutcome submit_smtp(const MailContext& ctx, const Mailbox& mailbox, const Delivery& delivery) {
  auto data = base64url_decode_strict(delivery.raw);
  if (!data) return not_sent("Черновик повреждён");
  auto recipients = collect_mail_recipients(delivery.recipients);
  if (!recipients) return not_sent(recipients.error().message);
  auto sender = parse_mail_address(mailbox.email);
  if (!sender) return not_sent(sender.error().message);
  if (recipients->empty()) return not_sent("Некорректные получатели");
  SmtpSubmission s;
  s.host = ctx.settings.yandex_smtp_host;
  s.port = ctx.settings.yandex_smtp_port;
  s.user = mailbox.email;
  s.bearer = mailbox.accessToken;
  s.from = *sender;
  s.recipients = std::move(*recipients);
  s.data = std::move(*data);
  s.timeout = ctx.settings.smtp_timeout;
  auto sent = smtp_submit(s);
  if (sent) return {SubmitOutcome::Kind::Accepted, std::nullopt, {}};
  log_warn("SMTP submission failed: {}", sent.error().message);
  if (sent.error().code == kSmtpNotSent) return not_sent("Яндекс не подтвердил отправку");
  return unconfirmed("Яндекс не подтвердил отправку");
}

}  // namespace

SubmitOutcome submit_message(const MailContext& ctx, const Mailbox& mailbox, const Delivery& delivery) {
  if (mailbox.provider == "google") return submit_gmail(ctx, mailbox, delivery);
  if (mailbox.provider == "yandex") return submit_smtp(ctx, mailbox, delivery);
  return not_sent("Неизвестный почтовый провайдер");
}

}  // namespace velquin::mail
