// One message original fetched whole (never past 64 MiB) and parsed; and the unread count of a
// mailbox's inbox.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

constexpr std::uint64_t kRawLimit = 67108864;

bool has_label(const Json& r, std::string_view label) {
  auto it = r.is_object() ? r.find("labelIds") : r.end();
  if (it == r.end() || !it->is_array()) return false;
  for (const auto& l : *it)
    if (l.is_string() && l.get<std::string>() == label) return true;
  return false;
}

bool has_flag(const FetchItem& item, std::string_view flag) {
  for (const auto& f : item.flags)
    if (to_lower_ascii(f) == to_lower_ascii(flag)) return true;
  return false;
}

Result<MessageRead> read_gmail(const MailContext& ctx, const Mailbox& mailbox, std::string_view id) {
  auto client = VQ_TRY(mail_connection_error(ctx.settings));
  if (!is_gmail_message_id(id)) return fail("Некорректный ID письма");
  std::string path = "messages/" + std::string(id);
  auto minimal = VQ_TRY(gmail_get(ctx, client, mailbox, path, {{"format", "minimal"}}));
  if (minimal.is_object()) {
    auto size = minimal.find("sizeEstimate");
    if (size != minimal.end() && size->is_number_integer() && size->get<std::int64_t>() >= 0 &&
        size->get<std::uint64_t>() > kRawLimit)
      return fail("Оригинал письма больше 64 МБ. Откройте его в Gmail");
  }
  auto full = VQ_TRY(gmail_get(ctx, client, mailbox, path, {{"format", "raw"}}));
  auto raw_text = full.is_object() ? full.find("raw") : full.end();
  if (raw_text == full.end() || !raw_text->is_string()) return fail("Gmail не вернул содержимое письма");
  std::string encoded = raw_text->get<std::string>();
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  auto raw = base64url_decode_strict(encoded);
  if (!raw) return fail("Некорректное содержимое Gmail");
  if (raw->size() > kRawLimit) return fail("Оригинал письма больше 64 МБ. Откройте его в Gmail");
  auto record = VQ_TRY(parse_message(*raw, id, has_label(minimal, "UNREAD"), has_label(minimal, "STARRED")));
  auto thread = minimal.is_object() ? minimal.find("threadId") : minimal.end();
  record["threadId"] = thread != minimal.end() ? *thread : Json(nullptr);
  return MessageRead{std::move(record), std::move(*raw)};
}

Result<MessageRead> read_yandex(const MailContext& ctx, const Mailbox& mailbox, std::string_view id) {
  auto target = VQ_TRY(parse_yandex_message_id(id));
  auto session = VQ_TRY(yandex_imap_connect(ctx, mailbox));
  auto examined = session.command("EXAMINE", {target.folder});
  if (!examined || examined->status != "OK") return fail("Не удалось открыть входящие");
  if (reported_uidvalidity(*examined) != target.uidvalidity) return fail("Письмо устарело. Обновите список писем");
  auto sized = session.command(fmt::format("UID FETCH {} (UID RFC822.SIZE)", target.uid));
  if (!sized || sized->status != "OK") return fail("Не удалось проверить размер письма");
  std::optional<std::uint64_t> size;
  for (const auto& item : fetch_items(*sized))
    if (item.uid == target.uid) {
      size = item.size;
      break;
    }
  if (!size) return fail("Письмо больше не существует");
  if (*size > kRawLimit) return fail("Оригинал письма больше 64 МБ. Откройте его в Яндекс Почте");
  // The partial fetch bounds what the server may send; the budget holds a server that ignores it.
  session.set_reply_budget(kRawLimit + 1024 * 1024);
  auto fetched = session.command(fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[]<0.{}>)", target.uid, kRawLimit));
  if (!fetched || fetched->status != "OK") return fail("Не удалось загрузить письмо");
  auto items = fetch_items(*fetched);
  auto it = std::find_if(items.begin(), items.end(), [&](const FetchItem& i) { return i.uid == target.uid; });
  if (it == items.end()) return fail("Письмо больше не существует");
  if (!it->body) return fail("Нет содержимого письма");
  if (it->body->size() < *size) return fail("Письмо загружено не полностью. Повторите загрузку");
  auto record = parse_message(*it->body, id, !has_flag(*it, "\\Seen"), has_flag(*it, "\\Flagged"));
  (void)session.command("LOGOUT");
  if (!record) return fail(record.error());
  return MessageRead{std::move(*record), std::move(*it->body)};
}

}  // namespace

Result<MessageRead> read_message(const MailContext& ctx, const Mailbox& mailbox, std::string_view message_id) {
  if (mailbox.provider == "google") return read_gmail(ctx, mailbox, message_id);
  return read_yandex(ctx, mailbox, message_id);
}

Result<std::uint64_t> fetch_unread_counts(const MailContext& ctx, const Mailbox& mailbox) {
  constexpr std::string_view kNoCount = "Не удалось получить число непрочитанных писем";
  if (mailbox.provider == "google") {
    auto client = VQ_TRY(mail_connection_error(ctx.settings));
    auto label = VQ_TRY(gmail_get(ctx, client, mailbox, "labels/INBOX", {}));
    auto n = label.is_object() ? label.find("messagesUnread") : label.end();
    if (n == label.end() || !n->is_number_integer() || (!n->is_number_unsigned() && n->get<std::int64_t>() < 0))
      return fail(std::string(kNoCount));
    return n->get<std::uint64_t>();
  }
  auto session = VQ_TRY(yandex_imap_connect(ctx, mailbox));
  auto status = session.command("STATUS", {"INBOX"}, " (UNSEEN)");
  if (!status || status->status != "OK") return fail(std::string(kNoCount));
  std::uint64_t unseen = 0;
  for (const auto& line : status->untagged) {
    if (line.size() < 3 || !line[0].is_atom("STATUS") || line[2].kind != ImapValue::Kind::List) continue;
    const auto& items = line[2].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
      if (items[i].is_atom("UNSEEN"))
        if (auto n = imap_number(items[i + 1])) unseen = *n;
  }
  (void)session.command("LOGOUT");
  return unseen;
}

}  // namespace velquin::mail
