// The per-account mail vault: one secret of its own service in the secure store, read and
// written whole; and the small shared rules of mailbox identity.
#include "lib/shell/env/env.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// The vault limit is set in UTF-16 units, while the text is UTF-8. "aЯ😀" is 7 bytes but 1 + 1 + 2
// = 4 units. A byte that can't be decoded counts as one unit, so the loop always advances.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(s, i, cp);
    if (n == 0) n = 1;
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace

std::uint64_t unix_time_now() {
  auto s = unix_seconds();
  // A clock set before 1970 gives 0. Cast directly, a negative value would become a huge time at
  // which every delivery has expired.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool has_control_char(std::string_view text, std::string_view allowed) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    if (n == 0) {
      n = 1;
      // A byte that is not valid UTF-8 is judged by its own value: a stray 0x85 counts as a
      // control character, a stray 0xFF does not.
      cp = static_cast<unsigned char>(text[i]);
    }
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    // The allowed list can only excuse ASCII characters. Values above 0x7F are refused before the
    // cast to char, which could not represent them properly.
    if (control && (cp > 0x7F || allowed.find(static_cast<char>(cp)) == std::string_view::npos)) return true;
    i += n;
  }
  return false;
}

std::string mailbox_id_for(std::string_view provider, std::string_view email) {
  return sha256_hex(fmt::format("{}:{}", provider, lower_unicode(email)));
}

Status parse_mail_provider(std::string_view provider) {
  if (provider == "google" || provider == "yandex") return {};
  return fail("Неизвестный почтовый провайдер");
}

Result<VaultEntry> mail_vault_entry(const MailContext& ctx, std::string_view account) {
  if (account.empty() || account.size() > 256) return fail("Некорректный аккаунт Velquin");
  if (!ctx.secrets) return fail("Системное хранилище недоступно");
  return VaultEntry{ctx.secrets, sha256_hex(account)};
}

Result<Vault> load_mail_vault(const MailContext& ctx, std::string_view account) {
  auto entry = VQ_TRY(mail_vault_entry(ctx, account));
  auto secret = entry.store->get(kVaultService, entry.user);
  if (!secret) return fail("Нет доступа к системному хранилищу почты");
  // An account without a secret simply has no mail yet. A store that can't be read is an error
  // instead: taken for an empty vault, it would be overwritten by the next save.
  if (!*secret) return Vault{};
  auto vault = deserialize_vault(**secret);
  if (!vault) return fail("Не удалось прочитать настройки почты");
  return vault;
}

Status save_mail_vault(const MailContext& ctx, std::string_view account, const Vault& vault) {
  std::string text = serialize_vault(vault);
  auto entry = VQ_TRY(mail_vault_entry(ctx, account));
  // Checked before the write, so a vault that has grown too large leaves the stored one untouched.
  if (utf16_units(text) > ctx.settings.vault_limit_utf16) return fail("Не удалось сохранить почту в системном хранилище");
  if (!entry.store->set(kVaultService, entry.user, entry.user, text))
    return fail("Не удалось сохранить почту в системном хранилище");
  return {};
}

// Loading and saving are separate steps over the whole vault, so a change must hold this lock
// across both or it could overwrite another one.
Result<VaultLock> VaultLock::take(const MailContext& ctx) {
  auto lock = ctx.locks->vault.lock();
  if (lock.poisoned()) return fail(std::string(kMailUnavailable));
  return VaultLock(std::move(lock));
}

std::shared_ptr<MailLocks> process_mail_locks() {
  // Allocated and never freed, so the locks outlast threads still running while the program shuts
  // down.
  static auto* locks = new std::shared_ptr<MailLocks>(std::make_shared<MailLocks>());
  return *locks;
}

std::optional<std::uint64_t> decimal_number(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  // Twenty digits are enough for the largest 64-bit value, 18446744073709551615.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t next = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Detects overflow by undoing the step: 18446744073709551616 wraps round to 0, and 0 / 10 is
    // not the previous 1844674407370955161.
    if (next / 10 != n) return std::nullopt;
    n = next;
  }
  return n;
}

// Variables that are absent leave the defaults of MailSettings in place.
MailSettings mail_settings_from_env() {
  MailSettings s;
  auto take = [](std::string_view name, std::string& slot) {
    if (auto v = shell::env_var_or_vite(name)) slot = *v;
  };
  take("VELQUIN_GMAIL_API_ORIGIN", s.gmail_api_origin);
  take("VELQUIN_GOOGLE_OAUTH_AUTHORIZE_URL", s.google_authorize_url);
  take("VELQUIN_GOOGLE_OAUTH_TOKEN_URL", s.google_token_url);
  take("VELQUIN_YANDEX_OAUTH_ORIGIN", s.yandex_oauth_origin);
  take("VELQUIN_YANDEX_LOGIN_ORIGIN", s.yandex_login_origin);
  take("VELQUIN_YANDEX_IMAP_HOST", s.yandex_imap_host);
  take("VELQUIN_YANDEX_SMTP_HOST", s.yandex_smtp_host);
  auto port = [](std::string_view name, std::uint16_t& slot) {
    auto v = shell::env_var_or_vite(name);
    if (!v) return;
    try {
      int p = std::stoi(*v);
      // A port outside 1 to 65535, such as 70000, keeps the default, and so does text that makes
      // stoi throw.
      if (p > 0 && p < 65536) slot = static_cast<std::uint16_t>(p);
    } catch (...) {
    }
  };
  port("VELQUIN_YANDEX_IMAP_PORT", s.yandex_imap_port);
  port("VELQUIN_YANDEX_SMTP_PORT", s.yandex_smtp_port);
  // Read under its own name only: the broker decides whose mailboxes the app may reach.
  if (const char* origin = std::getenv("VELQUIN_MAIL_API_ORIGIN")) {
    if (valid_utf8(origin)) s.broker_origin_override = std::string(origin);
  }
  return s;
}

}  // namespace velquin::mail
