// Changing one message at its provider: flags and label moves on Gmail, flags and UID MOVE between
// the special-use folders on Yandex, after checking that the message still stands where its id says.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

struct Operation {
  std::string_view action;
  std::string_view gmail_request;
  std::vector<std::string_view> add, remove;
  std::string_view store;        // Yandex UID STORE item, or empty for a move
  std::string_view move_filter;  // the filter whose folder a move goes to
};

const Operation* find_operation(std::string_view action) {
  static const Operation table[] = {
      {"star", "modify", {"STARRED"}, {}, "+FLAGS.SILENT (\\Flagged)", ""},
      {"unstar", "modify", {}, {"STARRED"}, "-FLAGS.SILENT (\\Flagged)", ""},
      {"mark_read", "modify", {}, {"UNREAD"}, "+FLAGS.SILENT (\\Seen)", ""},
      {"mark_unread", "modify", {"UNREAD"}, {}, "-FLAGS.SILENT (\\Seen)", ""},
      {"archive", "modify", {}, {"INBOX"}, "", "archive"},
      {"spam", "modify", {"SPAM"}, {"INBOX"}, "", "spam"},
      {"trash", "trash", {}, {}, "", "trash"},
      {"restore_inbox", "modify", {"INBOX"}, {"SPAM", "TRASH"}, "", "inbox"},
  };
  for (const auto& op : table)
    if (op.action == action) return &op;
  return nullptr;
}

std::string label_body(const Operation& op) {
  if (op.gmail_request == "trash") return "{}";
  auto list = [](const std::vector<std::string_view>& labels) {
    std::string out = "[";
    for (std::size_t i = 0; i < labels.size(); ++i) out += fmt::format("{}\"{}\"", i ? "," : "", labels[i]);
    return out + "]";
  };
  std::string body = "{";
  if (!op.add.empty()) body += "\"addLabelIds\":" + list(op.add);
  if (!op.remove.empty()) body += std::string(op.add.empty() ? "" : ",") + "\"removeLabelIds\":" + list(op.remove);
  return body + "}";
}

Result<Json> modify_gmail(const MailContext& ctx, const Mailbox& mailbox, const Request& request) {
  if (!is_gmail_message_id(request.messageId)) return fail("Некорректный ID письма");
  const Operation* op = find_operation(request.action);
  if (!op) return fail("Неизвестная операция письма");
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/gmail/v1/users/me/messages/{}/{}", ctx.settings.gmail_api_origin, request.messageId,
                        op->gmail_request);
  req.headers = {{"Authorization", "Bearer " + mailbox.accessToken}, {"Content-Type", "application/json"}};
  req.body = label_body(*op);
  auto reply = mail_send(client, std::move(req), kMailReplyLimit);
  if (!reply) return fail("Не удалось подтвердить изменение письма. Обновите список");
  VQ_TRY(mail_http_error_text(*reply, kMailReplyLimit));
  return Json{{"status", "updated"}};
}

Result<Json> modify_yandex(const MailContext& ctx, const Mailbox& mailbox, const Request& request) {
  auto target = VQ_TRY(parse_yandex_message_id(request.messageId));
  auto session = VQ_TRY(yandex_imap_connect(ctx, mailbox));
  auto selected = session.command("SELECT", {target.folder});
  if (!selected || selected->status != "OK") return fail("Не удалось открыть почтовую папку");
  if (reported_uidvalidity(*selected) != target.uidvalidity) return fail("Письмо устарело. Обновите список");
  auto found = session.command(fmt::format("UID SEARCH UID {}", target.uid));
  if (!found || found->status != "OK") return fail("Не удалось проверить письмо");
  bool present = false;
  for (const auto& line : found->untagged)
    if (!line.empty() && line[0].is_atom("SEARCH"))
      for (std::size_t i = 1; i < line.size(); ++i)
        if (auto n = imap_number(line[i]); n && *n == target.uid) present = true;
  if (!present) return fail("Письмо больше не существует");
  const Operation* op = find_operation(request.action);
  if (!op) return fail("Неизвестная операция письма");
  if (!op->store.empty()) {
    auto stored = session.command(fmt::format("UID STORE {} {}", target.uid, op->store));
    if (!stored || stored->status != "OK") return fail("Не удалось подтвердить изменение письма. Обновите список");
  } else {
    auto folder = VQ_TRY(yandex_folder_for_filter(session, op->move_filter));
    if (folder == target.folder) return fail("Письмо уже находится в выбранной папке");
    auto moved = session.command(fmt::format("UID MOVE {}", target.uid), {folder});
    if (!moved || moved->status != "OK")
      return fail("Яндекс не подтвердил перенос. Обновите список; безвозвратное удаление не выполнялось");
  }
  (void)session.command("LOGOUT");
  return Json{{"status", "updated"}};
}

}  // namespace

Result<Json> modify_message(const MailContext& ctx, const Mailbox& mailbox, const Request& request) {
  if (mailbox.provider == "google") return modify_gmail(ctx, mailbox, request);
  return modify_yandex(ctx, mailbox, request);
}

}  // namespace velquin::mail
