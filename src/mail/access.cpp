// The mailbox a reading action works on: looked up in the vault, given a token that is good now,
// and checked again (same connection) before anything is written under it.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

bool same_connection(const Mailbox& stored, const Mailbox& copy) {
  return stored.id == copy.id && mailbox_cache_namespace(stored) == mailbox_cache_namespace(copy);
}

}  // namespace

Result<Mailbox> find_mailbox(const MailContext& ctx, const Request& request) {
  auto lock = VQ_TRY(VaultLock::take(ctx));
  auto vault = VQ_TRY(load_mail_vault(ctx, request.account));
  for (const auto& m : vault.mailboxes)
    if (m.id == request.mailboxId) return m;
  return fail("Почтовый ящик не подключён");
}

std::string mailbox_cache_namespace(const Mailbox& m) {
  std::string bytes = m.provider;
  bytes += '\0';
  bytes += m.email;
  bytes += '\0';
  bytes += m.grantId;
  bytes += '\0';
  bytes += m.client.clientId;
  return sha256_hex(bytes);
}

Result<Json> with_verified_mailbox(const MailContext& ctx, std::string_view account, const Mailbox& mailbox,
                                   const std::function<Result<Json>(Vault&)>& step) {
  auto lock = VQ_TRY(VaultLock::take(ctx));
  auto vault = VQ_TRY(load_mail_vault(ctx, account));
  bool found = false;
  for (const auto& stored : vault.mailboxes)
    if (same_connection(stored, mailbox)) {
      found = true;
      break;
    }
  if (!found) return fail("Почтовый ящик отключён или подключён заново");
  return step(vault);
}

// No lock is held while the token is fetched: two requests may each refresh, and the later one's
// token is the one kept.
Result<Mailbox> mailbox_access_token(const MailContext& ctx, const Request& request) {
  Mailbox copy = VQ_TRY(find_mailbox(ctx, request));
  if (!copy.grantId.empty()) {
    VQ_TRY_STATUS(broker_grant_token(ctx, request, copy));
  } else if (copy.expiresAt <= unix_time_now() + 60) {
    VQ_TRY_STATUS(refresh_mail_token(ctx, copy));
  }
  VQ_TRY(with_verified_mailbox(ctx, request.account, copy, [&](Vault& vault) -> Result<Json> {
    for (auto& stored : vault.mailboxes)
      if (same_connection(stored, copy)) {
        stored = copy;
        break;
      }
    VQ_TRY_STATUS(save_mail_vault(ctx, request.account, vault));
    return Json();
  }));
  return copy;
}

}  // namespace velquin::mail
