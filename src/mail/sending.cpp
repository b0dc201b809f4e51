// The delivery journal and the four sending actions. The journal in the vault decides whether a
// message may go out: a delivery is marked "submitting" and saved before the network is touched,
// so it is never submitted twice, even across a stop of the program.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// Counted in seconds and added to unix_time_now(): a letter prepared at 1000 gets expires_at 1600
// and can still go out at 1599, but not at 1600.
constexpr std::uint64_t kDeliveryLifetime = 600;
// Tested with > before the new entry is added, so a journal of 999 takes one more and tops out at
// 1000.
constexpr std::size_t kJournalLimit = 999;
// Tested with >=, so ten letters waiting for confirmation refuse the eleventh.
constexpr std::size_t kPreparedLimit = 10;
constexpr std::size_t kMaxRecipients = 50;
constexpr std::size_t kSubjectLimit = 255;
constexpr std::size_t kBodyLimit = 262144;

constexpr std::string_view kChanged = "Права почты или черновик изменились. Подготовьте письмо заново";
constexpr std::string_view kUnsaved = "Результат отправки не сохранён. Проверьте Отправленные; не отправляйте письмо повторно";

// The limits count bytes of UTF-8, not letters: a Cyrillic letter takes two, so 127 of them nearly
// fill the 255 bytes of a subject. The body may hold tabs and line breaks. The subject may not,
// since a line break there would end its header line.
Status check_subject_and_body(const Draft& d) {
  bool subject_ok = !trim_unicode(d.subject).empty() && d.subject.size() <= kSubjectLimit && !has_control_char(d.subject);
  bool body_ok = !trim_unicode(d.body).empty() && d.body.size() <= kBodyLimit && !has_control_char(d.body, "\t\n\r");
  if (subject_ok && body_ok) return {};
  return fail("Укажите тему до 255 байт и текст письма до 256 КБ");
}

// An empty inReplyTo and an empty threadId both pass, because a draft need not be a reply. A
// message id that is present must be printable ASCII, contain "@" and come without its angle
// brackets.
Status check_reply_headers(const Draft& d) {
  auto refused = [] { return fail("Некорректные заголовки ответа"); };
  const std::string& id = d.inReplyTo;
  if (id.size() > 998) return refused();
  for (unsigned char c : id)
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return refused();
  if (!id.empty() && (id.find_first_of("<> ") != std::string::npos || id.find('@') == std::string::npos)) return refused();
  if (d.threadId.size() > 128) return refused();
  for (unsigned char c : d.threadId)
    if (!std::isalnum(c) && c != '-' && c != '_') return refused();
  return {};
}

// A delivery is bound to the grant it was prepared under: if the mailbox now carries another
// grantId, the letter must be prepared again, even when sending is still allowed.
bool still_sendable(const Mailbox& m, const Delivery& d, std::uint64_t now) {
  return m.canSend && m.grantId == d.grant_id && now < d.expires_at;
}

// Clears the content of a letter that will not be submitted from this record again. The id, state
// and message id stay, so its status can still be reported.
void drop_message(Delivery& d) {
  d.raw.clear();
  d.recipients.clear();
  d.preview.reset();
}

// Both ids must match, so a delivery of another mailbox in the same vault counts as not found. The
// pointer leads into vault.deliveries and is valid only until that vector grows or shrinks.
Delivery* find_delivery(Vault& v, const Request& r) {
  for (auto& d : v.deliveries)
    if (d.id == r.deliveryId && d.mailbox_id == r.mailboxId) return &d;
  return nullptr;
}

Json string_list(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Nothing is sent here. The draft is checked and composed into its final bytes, and the reply with
// the delivery id is returned only after the journal holding it has been saved.
Result<Json> prepare_send(const MailContext& ctx, const Request& r, Vault& vault, const Mailbox& m) {
  if (!r.draft) return fail("Не указан черновик письма");
  const Draft& d = *r.draft;
  if (!m.canSend || m.grantId.empty()) return fail("Сначала разрешите отправку при подключении почты в настройках");
  if (d.to.empty() || d.to.size() + d.cc.size() + d.bcc.size() > kMaxRecipients)
    return fail("Укажите от 1 до 50 получателей");
  VQ_TRY_STATUS(check_subject_and_body(d));
  auto id_bytes = VQ_TRY(random_bytes(32));
  std::string id = base64url_encode(id_bytes);
  VQ_TRY_STATUS(check_reply_headers(d));
  std::string sender = VQ_TRY(parse_mail_address(m.email));
  auto composed = VQ_TRY(compose_message(d, m, id, sender));

  std::uint64_t now = unix_time_now();
  Delivery delivery;
  delivery.id = id;
  delivery.mailbox_id = m.id;
  delivery.grant_id = m.grantId;
  delivery.expires_at = now + kDeliveryLifetime;
  delivery.state = "prepared";
  // Kept as base64url text: submit_gmail puts it into the request unchanged, and submit_smtp
  // decodes it back into bytes.
  delivery.raw = base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(composed.bytes.data()), composed.bytes.size()));
  delivery.recipients = std::move(composed.recipients);
  delivery.thread_id = d.threadId;
  // Kept so that send_status can show the letter again without taking the composed message apart.
  delivery.preview = Json{{"bcc", string_list(d.bcc)}, {"body", d.body},       {"cc", string_list(d.cc)},
                          {"from", m.email},         {"subject", d.subject}, {"to", string_list(d.to)}};

  // Pruning comes before the counting, so expired and cancelled letters don't use up the limits
  // checked next.
  prune_delivery_journal(vault.deliveries, now);
  auto prepared = std::count_if(vault.deliveries.begin(), vault.deliveries.end(), [](const Delivery& x) { return x.state == "prepared"; });
  if (vault.deliveries.size() > kJournalLimit || static_cast<std::size_t>(prepared) >= kPreparedLimit)
    return fail("Журнал отправки заполнен. Завершите подготовленные письма");

  // Built before the push below, which moves the delivery away.
  Json reply = {{"deliveryId", id},  {"status", "prepared"},       {"expiresAt", delivery.expires_at},
                {"from", m.email},   {"to", string_list(d.to)},    {"cc", string_list(d.cc)},
                {"bcc", string_list(d.bcc)}, {"subject", d.subject}, {"body", d.body}};
  vault.deliveries.push_back(std::move(delivery));
  VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  return reply;
}

Result<Json> send_status(const Request& r, Vault& vault, const Mailbox& m) {
  Delivery* d = find_delivery(vault, r);
  if (!d) return fail("Подготовленное письмо не найдено");
  Json reply = delivery_status_json(*d);
  // The preview is shown only while the letter could really be sent. After expiry or a change of
  // grant the caller gets the bare status.
  if (d->state == "prepared" && still_sendable(m, *d, unix_time_now())) reply["preview"] = d->preview.value_or(Json(nullptr));
  return reply;
}

// Only a "prepared" delivery changes. In any other state the call just reports that state, so
// cancelling twice is harmless and a letter already being submitted can't be marked as cancelled.
Result<Json> cancel_send(const MailContext& ctx, const Request& r, Vault& vault) {
  Delivery* d = find_delivery(vault, r);
  if (!d) return fail("Черновик не найден");
  if (d->state == "prepared") {
    d->state = "cancelled";
    drop_message(*d);
  }
  Json reply = delivery_status_json(*d);
  VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  return reply;
}

// A submission that has been recorded as "submitting" and may now go out.
struct PendingSubmission {
  // Both members are copies, because the vault they come from belongs to the locked section and
  // the submission runs after it.
  Mailbox mailbox;
  Delivery delivery;
};

// Everything of `send` that happens before the network, under the vault lock.
Result<std::variant<Json, PendingSubmission>> begin_send(const MailContext& ctx, const Request& r, Vault& vault,
                                                         const Mailbox& m) {
  // A send request that carries a draft is refused: what goes out is the stored letter the user
  // confirmed, never new text supplied along with the confirmation.
  if (!r.confirmed || r.draft) return fail("Подтвердите подготовленное письмо перед отправкой");
  Delivery* d = find_delivery(vault, r);
  if (!d) return fail("Черновик не найден. Подготовьте письмо заново");
  // A repeated send is answered with the recorded status instead of an error, and it yields no
  // PendingSubmission, so nothing goes out again.
  if (d->state != "prepared") return delivery_status_json(*d);
  if (!still_sendable(m, *d, unix_time_now())) return fail(std::string(kChanged));
  // The new state must be saved before the caller gets the submission. If the save fails, the
  // macro returns the error, the copy is dropped and the network is never reached.
  d->state = "submitting";
  PendingSubmission pending{m, *d};
  VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  return pending;
}

std::string_view outcome_state(SubmitOutcome::Kind kind) {
  switch (kind) {
    case SubmitOutcome::Kind::Accepted: return "accepted";
    case SubmitOutcome::Kind::NotSent: return "failed";
    case SubmitOutcome::Kind::NotConfirmed: break;
  }
  // The letter may have left, so it is called neither sent nor failed.
  return "unknown";
}

// Records the outcome in the journal as it is now: only this call moves a "submitting" delivery.
Result<Json> finish_send(const MailContext& ctx, const Request& r, const PendingSubmission& pending,
                         const SubmitOutcome& outcome) {
  // Run as a lambda so that a failure to lock, load or save leaves only the lambda. The log line
  // and the common error text below are then still reached.
  auto recorded = [&]() -> Result<Json> {
    auto lock = VQ_TRY(VaultLock::take(ctx));
    // The vault is loaded afresh because the lock was free during the submission. Saving an older
    // copy would undo what other actions stored meanwhile.
    auto vault = VQ_TRY(load_mail_vault(ctx, r.account));
    Delivery* d = find_delivery(vault, r);
    if (!d || d->state != "submitting") return fail(std::string(kUnsaved));
    d->state = std::string(outcome_state(outcome.kind));
    // Only a Gmail submission brings an id. For SMTP it stays empty and is reported as null.
    if (outcome.kind == SubmitOutcome::Kind::Accepted) d->message_id = outcome.message_id;
    drop_message(*d);
    Json reply = delivery_status_json(*d);
    VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
    return reply;
  }();
  if (outcome.kind != SubmitOutcome::Kind::Accepted)
    log_warn("mail delivery {} was not confirmed: {}", pending.delivery.id, outcome.reason);
  // Whatever went wrong, the user is told to look in the sent folder and not to send again, since
  // the letter may be out although the journal doesn't say so.
  if (!recorded) return fail(std::string(kUnsaved));
  return recorded;
}

const Mailbox* mailbox_in(const Vault& v, std::string_view id) {
  for (const auto& m : v.mailboxes)
    if (m.id == id) return &m;
  return nullptr;
}

}  // namespace

// Deliveries that were submitted stay whatever their age, as they are the record that prevents a
// second submission. They keep counting towards kJournalLimit.
void prune_delivery_journal(std::vector<Delivery>& deliveries, std::uint64_t now) {
  std::erase_if(deliveries, [&](const Delivery& d) {
    return d.state == "cancelled" || (d.state == "prepared" && d.expires_at <= now);
  });
}

// "submitting" is reported as "unknown": either the submission is still running or the program
// stopped before its outcome was recorded, and the journal can't tell which.
Json delivery_status_json(const Delivery& d) {
  return Json{{"deliveryId", d.id},
              {"status", d.state == "submitting" ? "unknown" : d.state},
              {"messageId", d.message_id ? Json(*d.message_id) : Json(nullptr)}};
}

// Three of the actions run wholly inside with_verified_mailbox. "send" is split: begin_send
// records it there, submit_message runs outside, and finish_send takes the lock again to record
// the outcome.
Result<Json> run_send_action(const MailContext& ctx, const Request& r, const Mailbox& current) {
  if (r.action != "send") {
    return with_verified_mailbox(ctx, r.account, current, [&](Vault& vault) -> Result<Json> {
      const Mailbox* m = mailbox_in(vault, r.mailboxId);
      if (!m) return fail("Почтовый ящик не подключён");
      if (r.action == "prepare_send") return prepare_send(ctx, r, vault, *m);
      if (r.action == "send_status") return send_status(r, vault, *m);
      // The last return takes every action not matched above, so a new action needs its own branch
      // before it.
      return cancel_send(ctx, r, vault);
    });
  }
  std::optional<PendingSubmission> pending;
  auto early = with_verified_mailbox(ctx, r.account, current, [&](Vault& vault) -> Result<Json> {
    const Mailbox* m = mailbox_in(vault, r.mailboxId);
    if (!m) return fail("Почтовый ящик не подключён");
    auto begun = VQ_TRY(begin_send(ctx, r, vault, *m));
    if (auto* reply = std::get_if<Json>(&begun)) return *reply;
    pending = std::get<PendingSubmission>(std::move(begun));
    return Json();
  });
  // Without a pending submission, early holds either an error or the status of a delivery already
  // handled. An error also stops the send when pending has been filled.
  if (!early || !pending) return early;
  // No lock is held while the provider is asked: the "submitting" record keeps the delivery from
  // a second submission, and no other action changes a delivery in that state.
  SubmitOutcome outcome = submit_message(ctx, pending->mailbox, pending->delivery);
  return finish_send(ctx, r, *pending, outcome);
}

}  // namespace velquin::mail
