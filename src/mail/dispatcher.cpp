// The one entry of every mail action: which code carries it out, under which lock, with which
// mailbox and token; and the registry of connections that are waiting for the user.
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// These tables decide the route of an action in handle_mail_request. A new action must be added to
// one of them or tested by name there, otherwise it ends in the unknown operation error.
constexpr std::string_view kReadingActions[] = {"list", "message", "image", "sender_avatar", "attachment", "unread_count"};
constexpr std::string_view kOperations[] = {"star",    "unstar", "mark_read", "mark_unread",
                                            "archive", "spam",   "trash",     "restore_inbox"};
constexpr std::string_view kSendingActions[] = {"prepare_send", "send", "send_status", "cancel_send"};

// N is deduced from the array, so tables of different lengths share this one exact, case-sensitive
// search.
template <std::size_t N>
bool one_of(std::string_view action, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), action) != std::end(names);
}

bool is_list_filter(std::string_view f) {
  static constexpr std::string_view filters[] = {"",     "all",     "inbox", "important", "sent",   "spam",
                                                 "starred", "archive", "trash", "social",    "unread", "promotions"};
  return one_of(f, filters);
}

// A non-empty grantId marks a mailbox that depends on the broker; one such mailbox is enough.
bool holds_broker_mailbox(const Vault& v) {
  return std::any_of(v.mailboxes.begin(), v.mailboxes.end(), [](const Mailbox& m) { return !m.grantId.empty(); });
}

// The lock is released on return, so the copy may be out of date as soon as the caller has it. It
// serves for checks; code that writes the vault must load it again under its own lock.
Result<Vault> vault_snapshot(const MailContext& ctx, std::string_view account) {
  auto lock = VQ_TRY(VaultLock::take(ctx));
  return load_mail_vault(ctx, account);
}

// Operations and sending actions: the mailbox of the request with a token that is good now. The
// token is fetched with no lock held and stored only if the mailbox is still the same connection.
Result<Json> run_operation(const MailContext& ctx, const Request& r, const fs::path& mail_folder) {
  auto vault = VQ_TRY(vault_snapshot(ctx, r.account));
  // An unknown mailbox is refused here, before any token is asked for.
  if (std::none_of(vault.mailboxes.begin(), vault.mailboxes.end(), [&](const Mailbox& m) { return m.id == r.mailboxId; }))
    return fail("Почтовый ящик не подключён");
  Mailbox m = VQ_TRY(mailbox_access_token(ctx, r));
  // Sending actions leave here with their token; the filter, canManage and confirmation rules
  // below apply to operations only.
  if (one_of(r.action, kSendingActions)) return run_send_action(ctx, r, m);
  VQ_TRY_STATUS(check_query_and_cursor(r));
  if (!is_list_filter(r.filter)) return fail("Неизвестный фильтр");
  if (!m.canManage || m.grantId.empty()) return fail("Разрешите управление письмами при подключении почты в настройках");
  if (r.action == "trash" && !r.confirmed) return fail("Подтвердите перенос письма в удалённые");
  // The mailbox is changed first and the cache follows only on success, so a refused operation
  // leaves the cached state alone.
  auto value = VQ_TRY(modify_message(ctx, m, r));
  auto cache = VQ_TRY(open_mail_cache(mail_folder, r.account, ctx.settings.cache_limit_bytes));
  VQ_TRY_STATUS(update_mail_cache_after_op(cache, r.mailboxId, r.messageId, r.action));
  return value;
}

}  // namespace

// Checks the account first, then picks one route by action name. The guard is handed on only to
// the two connect actions; for the others it is empty.
Result<Json> handle_mail_request(const MailContext& ctx, Request r, std::optional<MailConnectGuard> guard,
                                 const fs::path& mail_folder) {
  // Each account's vault and cache are its own: a request never reaches another account's mail.
  if (!ctx.signed_in_account) return fail("Войдите в аккаунт Velquin, чтобы открыть почту");
  if (r.account != *ctx.signed_in_account) return fail("Почта относится к другому аккаунту Velquin. Войдите заново");
  if (one_of(r.action, kReadingActions)) return read_mail(ctx, r, mail_folder);
  if (r.action == "status") return mail_status(ctx, r, mail_folder);
  if (r.action == "connect") return connect_broker(ctx, r, guard, mail_folder);

  if (r.action == "configure" || r.action == "connect_local") {
    // A vault that depends on the broker changes only while the broker answers.
    auto vault = VQ_TRY(vault_snapshot(ctx, r.account));
    // Only success matters here and the returned status is dropped. The snapshot's lock is already
    // released, so a slow broker does not hold up other vault users.
    if (holds_broker_mailbox(vault)) VQ_TRY(broker_status(ctx, r));
    if (r.action == "connect_local") return connect_local(ctx, r, guard, mail_folder);
    // The vault is loaded again because it may have changed during the broker call. This lock
    // stays held through configure_client, so nothing that honours it can slip in between reading
    // and writing.
    auto lock = VQ_TRY(VaultLock::take(ctx));
    auto current = VQ_TRY(load_mail_vault(ctx, r.account));
    return configure_client(ctx, r, current);
  }
  if (r.action == "disconnect") return disconnect_mailbox(ctx, r, mail_folder);
  if (one_of(r.action, kOperations) || one_of(r.action, kSendingActions)) return run_operation(ctx, r, mail_folder);
  // Even an unknown action loads the vault, so a lock or vault error is reported ahead of the
  // unknown operation.
  auto lock = VQ_TRY(VaultLock::take(ctx));
  VQ_TRY(load_mail_vault(ctx, r.account));
  return fail("Неизвестная операция почты");
}

// ---- the connect registry

MailConnectGuard::MailConnectGuard(std::shared_ptr<ConnectRegistry> registry, std::string account,
                                   std::shared_ptr<std::atomic<bool>> cancelled)
    : registry_(std::move(registry)), account_(std::move(account)), cancelled_(std::move(cancelled)) {}

// Moving leaves registry_ null in the source, so its destructor does nothing and the entry is
// ended once, by the last holder.
MailConnectGuard::MailConnectGuard(MailConnectGuard&& other) noexcept
    : registry_(std::move(other.registry_)), account_(std::move(other.account_)), cancelled_(std::move(other.cancelled_)) {}

MailConnectGuard::~MailConnectGuard() {
  if (registry_) registry_->end(account_);
}

// Allows one waiting connection per account. The map and the guard share one flag: cancel() sets
// it through the map and the connecting code reads it through its guard.
Result<MailConnectGuard> ConnectRegistry::begin(const std::string& account) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return fail("OAuth недоступен");
  if (entries->contains(account)) return fail("Подключение почты уже выполняется");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*entries)[account] = flag;
  // shared_from_this needs the registry to be owned by a shared_ptr, as process_connect_registry
  // arranges. The guard then keeps the registry alive until it has removed its entry.
  return MailConnectGuard(shared_from_this(), account, flag);
}

void ConnectRegistry::cancel(const std::string& account) {
  // The flag is copied out as a shared pointer, so it can be set after the lock is released even
  // if end() erases the entry meanwhile.
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto entries = entries_.lock();
    if (entries.poisoned()) return;
    if (auto it = entries->find(account); it != entries->end()) flag = it->second;
  }
  if (flag) flag->store(true);
}

// Called from the guard's destructor. Once the entry is gone, begin() accepts the account again.
void ConnectRegistry::end(const std::string& account) {
  auto entries = entries_.lock();
  if (!entries.poisoned()) entries->erase(account);
}

bool ConnectRegistry::running(const std::string& account) {
  auto entries = entries_.lock();
  return !entries.poisoned() && entries->contains(account);
}

std::shared_ptr<ConnectRegistry> process_connect_registry() {
  // The heap pointer is never deleted, so no static destructor tears the registry down while a
  // late guard may still use it at exit.
  static auto* registry = new std::shared_ptr<ConnectRegistry>(std::make_shared<ConnectRegistry>());
  return *registry;
}

// Cancelling is cooperative: cancel() only sets a flag, and a connection stops when its code
// reaches a check such as this.
Status connect_cancelled_check(const MailConnectGuard& guard) {
  if (guard.cancelled()) return fail("Подключение отменено");
  return {};
}

fs::path mail_folder_in(const fs::path& local_data_dir) { return local_data_dir / "mail"; }

Result<Json> mail_request_body(const MailContext& ctx, ConnectRegistry& registry, Request request,
                               const std::optional<fs::path>& local_data_dir, const std::function<void()>& reveal) {
  bool connecting = request.action == "connect" || request.action == "connect_local";
  std::optional<MailConnectGuard> guard;
  // The entry is taken before anything else, so a second connect for the same account fails at
  // once. Any early return below destroys the guard and frees the account.
  if (connecting) guard.emplace(VQ_TRY(registry.begin(request.account)));
  if (!local_data_dir) return fail("Локальное хранилище почты недоступно");
  Result<Json> outcome = fail("Операция почты прервана");
  try {
    // The guard moves into the call and is gone when it returns, so the account is free again
    // before `reveal` runs.
    outcome = handle_mail_request(ctx, std::move(request), std::move(guard), mail_folder_in(*local_data_dir));
  } catch (const std::exception& e) {
    log_error("mail request ended abnormally: {}", e.what());
    return fail("Операция почты прервана");
  }
  // The window is shown after a connect attempt that returned, whether it succeeded or failed, but
  // not after an exception, which has already returned above.
  if (connecting && reveal) reveal();
  return outcome;
}

}  // namespace velquin::mail
