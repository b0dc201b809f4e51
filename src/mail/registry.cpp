// The account-level actions: the status of clients, mailboxes and providers, the user's own OAuth
// client, connecting (broker or own client) with the limit of ten and the same-address rule, and
// disconnecting.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// Tested both in store_connected_mailbox and in connect_local.
constexpr std::size_t kMaxMailboxes = 10;

// Copies just these five fields; tokens and the client settings stay out of the answer.
Json mailbox_entry_json(const std::vector<Mailbox>& list) {
  Json out = Json::array();
  for (const auto& m : list)
    out.push_back({{"canManage", m.canManage}, {"canSend", m.canSend}, {"email", m.email}, {"id", m.id}, {"provider", m.provider}});
  return out;
}

// Used by mail_status when the broker gives no answer and no mailbox depends on it.
Json local_provider_readiness() {
  return Json::array({{{"provider", "google"}, {"ready", false}}, {{"provider", "yandex"}, {"ready", false}}});
}

// Does nothing when no mailbox has this id, so callers need not look first.
void remove_mailbox(Vault& v, std::string_view id) {
  std::erase_if(v.mailboxes, [&](const Mailbox& m) { return m.id == id; });
}

// The lock ends with this call, so the copy may be out of date at once. It serves for looking;
// code that saves loads the vault again under its own lock.
Result<Vault> vault_now(const MailContext& ctx, std::string_view account) {
  auto lock = VQ_TRY(VaultLock::take(ctx));
  return load_mail_vault(ctx, account);
}

// Opens the account's cache itself, so callers need only the folder and the mailbox id.
Status clear_cached(const MailContext& ctx, const Request& r, const fs::path& folder, std::string_view mailbox) {
  auto cache = VQ_TRY(open_mail_cache(folder, r.account, ctx.settings.cache_limit_bytes));
  return clear_mail_cache(cache, mailbox);
}

// Puts `entry` in the place of the mailbox with its id (or drops that mailbox when none is given)
// in the vault as it is now, and saves it.
Status replace_stored_mailbox(const MailContext& ctx, const Request& r, std::string_view id,
                              const std::optional<Mailbox>& entry) {
  // Held from load to save, so the change is applied to the current vault and not to an older
  // copy.
  auto lock = VQ_TRY(VaultLock::take(ctx));
  auto vault = VQ_TRY(load_mail_vault(ctx, r.account));
  auto at = std::find_if(vault.mailboxes.begin(), vault.mailboxes.end(), [&](const Mailbox& m) { return m.id == id; });
  // An entry takes the old one's place or is appended; no entry erases the old one, and with
  // neither the vault is saved unchanged.
  if (entry && at != vault.mailboxes.end()) *at = *entry;
  else if (entry) vault.mailboxes.push_back(*entry);
  else if (at != vault.mailboxes.end()) vault.mailboxes.erase(at);
  return save_mail_vault(ctx, r.account, vault);
}

// The new connection is stored first; its grant is then checked and the replaced one released,
// each with no lock held. A failure puts the replaced mailbox (or none) back.
Result<Json> store_connected_mailbox(const MailContext& ctx, const Request& r, const std::optional<MailConnectGuard>& guard,
                                     Mailbox fresh) {
  // Copy of the old record, kept for the rollback and for releasing its grant.
  std::optional<Mailbox> replaced;
  {
    auto lock = VQ_TRY(VaultLock::take(ctx));
    auto vault = VQ_TRY(load_mail_vault(ctx, r.account));
    if (!guard) return fail("OAuth не запущен");
    VQ_TRY_STATUS(connect_cancelled_check(*guard));
    auto stored = std::find_if(vault.mailboxes.begin(), vault.mailboxes.end(), [&](const Mailbox& m) { return m.id == fresh.id; });
    // A request that names a mailbox is a reconnection: the browser must have returned that same
    // id, and it must still be stored. Nothing has been saved yet, so a refusal leaves the vault
    // as it was.
    if (!r.mailboxId.empty() && (fresh.id != r.mailboxId || stored == vault.mailboxes.end()))
      return fail("Выберите в браузере тот же почтовый ящик. Текущий доступ не изменён");
    if (stored != vault.mailboxes.end()) replaced = *stored;
    // Replacing does not add a mailbox, so with ten stored one of them can be reconnected, while
    // an eleventh is refused.
    if (!replaced && vault.mailboxes.size() >= kMaxMailboxes) return fail("Можно подключить до 10 почтовых ящиков");
    // Invalidates the iterator stored, which is why its record was copied before.
    remove_mailbox(vault, fresh.id);
    vault.mailboxes.push_back(fresh);
    // Asked again just before the save, the last moment at which a cancellation leaves the stored
    // vault untouched.
    VQ_TRY_STATUS(connect_cancelled_check(*guard));
    VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  }
  // The old grant is released last: if the token request, the cancel check or the save fails, the
  // restored mailbox still has a grant that was not given up here.
  auto finish = [&]() -> Status {
    VQ_TRY_STATUS(broker_grant_token(ctx, r, fresh));
    VQ_TRY_STATUS(connect_cancelled_check(*guard));
    VQ_TRY_STATUS(replace_stored_mailbox(ctx, r, fresh.id, fresh));
    if (replaced && !replaced->grantId.empty()) VQ_TRY_STATUS(broker_disconnect(ctx, r, *replaced));
    return {};
  };
  if (auto done = finish(); !done) {
    // With no replaced mailbox this drops the new one. If the rollback itself fails, its error is
    // returned instead of the first.
    VQ_TRY_STATUS(replace_stored_mailbox(ctx, r, fresh.id, replaced));
    return fail(done.error());
  }
  // Read again, because the vault may have changed while no lock was held.
  auto vault = VQ_TRY(vault_now(ctx, r.account));
  return mail_provider_entries(vault);
}

}  // namespace

// The common answer of the account actions; mail_status adds the providers to it.
Json mail_provider_entries(const Vault& vault) {
  return Json{{"clients", Json::array({client_entry_json("google", vault), client_entry_json("yandex", vault)})},
              {"mailboxes", mailbox_entry_json(vault.mailboxes)}};
}

Result<Json> mail_status(const MailContext& ctx, const Request& r, const fs::path& mail_folder) {
  Vault vault;
  {
    // Released before the cache and the broker are used.
    auto lock = VQ_TRY(VaultLock::take(ctx));
    vault = VQ_TRY(load_mail_vault(ctx, r.account));
  }
  auto cache = VQ_TRY(open_mail_cache(mail_folder, r.account, ctx.settings.cache_limit_bytes));
  Json status = mail_provider_entries(vault);
  // Answers without asking the broker. With no stored entry providers is an empty array; an entry
  // lacking that field gives null.
  if (r.cacheOnly) {
    auto cached = VQ_TRY(read_mail_cache(cache, "", "", "status", "providers"));
    status["providers"] = Json::array();
    if (cached) status["providers"] = cached->contains("providers") ? (*cached)["providers"] : Json(nullptr);
    return status;
  }
  auto broker = broker_status(ctx, r);
  // A broker failure is an error only if some mailbox holds a broker grant. Otherwise the local
  // list, with both providers not ready, takes its place.
  bool depends = std::any_of(vault.mailboxes.begin(), vault.mailboxes.end(), [](const Mailbox& m) { return !m.grantId.empty(); });
  if (!broker && depends) return fail(broker.error());
  Json providers = broker ? *broker : local_provider_readiness();
  // The local list is stored as well, so a later cacheOnly status can return it.
  VQ_TRY_STATUS(write_mail_cache(cache, "", "", "status", "providers", Json{{"providers", providers}}, std::nullopt));
  status["providers"] = std::move(providers);
  return status;
}

// Takes no lock and saves the vault it was handed, so the caller must have loaded that vault under
// a lock it still holds.
Result<Json> configure_client(const MailContext& ctx, const Request& r, Vault& vault) {
  VQ_TRY_STATUS(parse_mail_provider(r.provider));
  std::string id = trim_unicode(r.clientId);
  if (id.empty() || id.size() > 512 || has_control_char(id)) return fail("Укажите корректный OAuth client ID");
  // A secret in the request wins, even an empty one. Without it the stored secret is kept only if
  // the client ID is unchanged; a new ID starts with an empty secret.
  std::string secret;
  if (r.clientSecret) secret = *r.clientSecret;
  else if (auto it = vault.clients.find(r.provider); it != vault.clients.end() && it->second.clientId == id)
    secret = it->second.clientSecret;
  if (secret.size() > 2048) return fail("Некорректный client secret");
  vault.clients[r.provider] = ClientConfig{id, secret};
  VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  return mail_provider_entries(vault);
}

// The browser wait and the release of a broker grant of the same address run with no lock held;
// the vault is read again before the new mailbox goes in.
Result<Json> connect_local(const MailContext& ctx, const Request& r, const std::optional<MailConnectGuard>& guard,
                           const fs::path& mail_folder) {
  VQ_TRY_STATUS(parse_mail_provider(r.provider));
  auto before = VQ_TRY(vault_now(ctx, r.account));
  // Points into before, which therefore has to live until the client is copied for the connect
  // call.
  auto client = before.clients.find(r.provider);
  if (client == before.clients.end() || client->second.clientId.empty()) return fail("Сначала настройте OAuth-клиент почты");
  if (!guard) return fail("OAuth не запущен");
  auto fresh = VQ_TRY(run_mail_oauth_connect(ctx, *guard, r.provider, ClientConfig(client->second)));
  // The browser step may have taken long, so the mailboxes are read again before looking for a
  // broker grant with the same id.
  auto seen = VQ_TRY(vault_now(ctx, r.account));
  for (const auto& m : seen.mailboxes)
    if (m.id == fresh.id && !m.grantId.empty()) {
      VQ_TRY_STATUS(broker_disconnect(ctx, r, m));
      break;
    }
  auto lock = VQ_TRY(VaultLock::take(ctx));
  auto vault = VQ_TRY(load_mail_vault(ctx, r.account));
  VQ_TRY_STATUS(connect_cancelled_check(*guard));
  // Removed before the count: with ten stored, reconnecting one leaves nine and passes. This
  // changes only the loaded copy until the save.
  remove_mailbox(vault, fresh.id);
  if (vault.mailboxes.size() >= kMaxMailboxes) return fail("Можно подключить до 10 почтовых ящиков");
  // Comes before the save, so a failure here leaves the stored vault unchanged, and before the
  // move below, which takes fresh.id away.
  VQ_TRY_STATUS(clear_cached(ctx, r, mail_folder, fresh.id));
  vault.mailboxes.push_back(std::move(fresh));
  VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  return mail_provider_entries(vault);
}

Result<Json> connect_broker(const MailContext& ctx, const Request& r, const std::optional<MailConnectGuard>& guard,
                            const fs::path& mail_folder) {
  VQ_TRY_STATUS(parse_mail_provider(r.provider));
  if (!guard) return fail("OAuth не запущен");
  auto fresh = VQ_TRY(broker_connect(ctx, r, *guard));
  auto stored = store_connected_mailbox(ctx, r, guard, fresh);
  // The new grant is of no use if the mailbox was not kept, so it is given back. The result of
  // that is ignored, so that the first error is the one reported.
  if (!stored) {
    (void)broker_disconnect(ctx, r, fresh);
    return stored;
  }
  // Drops what was cached under this id by an earlier connection.
  VQ_TRY_STATUS(clear_cached(ctx, r, mail_folder, fresh.id));
  return stored;
}

Result<Json> disconnect_mailbox(const MailContext& ctx, const Request& r, const fs::path& mail_folder) {
  // The grant is released first, with no lock held. If that fails the mailbox stays stored and the
  // action can be repeated.
  auto seen = VQ_TRY(vault_now(ctx, r.account));
  for (const auto& m : seen.mailboxes)
    if (m.id == r.mailboxId) {
      if (!m.grantId.empty()) VQ_TRY_STATUS(broker_disconnect(ctx, r, m));
      break;
    }
  auto lock = VQ_TRY(VaultLock::take(ctx));
  // Loaded again, since the copy used above may be out of date after the broker call.
  auto vault = VQ_TRY(load_mail_vault(ctx, r.account));
  remove_mailbox(vault, r.mailboxId);
  // Goes into the same save as the removal, so no prepared delivery is left behind for a mailbox
  // that is gone.
  cancel_mailbox_deliveries(vault, r.mailboxId);
  VQ_TRY_STATUS(save_mail_vault(ctx, r.account, vault));
  // Follows the save: if clearing fails the caller gets an error, but the mailbox is already
  // disconnected.
  VQ_TRY_STATUS(clear_cached(ctx, r, mail_folder, r.mailboxId));
  return mail_provider_entries(vault);
}

}  // namespace velquin::mail
