/*
 * Keeps secrets in the platform store under names that carry the owning account. A key and an
 * optional account become an entry name in scoped_secret_key, and open_secret_entry turns that
 * into a SecretEntry for reading, writing or removal. The secure_store calls first remember a
 * valid account they are given, so later calls without one use the same account. The legacy
 * functions instead address entries by their bare key.
 */
#include "lib/account/account_internal.h"

namespace velquin::account {

namespace {

constexpr std::string_view kNoAccount = "Войдите в аккаунт Velquin — ключи хранятся у аккаунта";

// Keys with these prefixes belong to no account: they keep their own name and work when nobody is
// signed in.
bool is_unscoped_key(std::string_view key) {
  return key.starts_with("velquin-id.") || key.starts_with("duvod-history-mcp:");
}

// UTF-16 code units of UTF-8 text; invalid bytes count one each, as U+FFFD would.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A four-byte sequence lies outside the basic plane and needs a surrogate pair, hence two
    // units.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// A bare entry of earlier versions; a name in the scoped form would reach another account's.
std::optional<SecretEntry> legacy_entry(AuthState& state, const std::string& key) {
  if (is_blank(key) || is_unscoped_key(key) || key.starts_with("account:")) return std::nullopt;
  // Opened directly rather than through open_secret_entry, which would add the account prefix.
  auto entry = credential_entry(state, key);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

// Returns a copy made under the shared lock, so the caller never holds a reference to text another
// thread may replace.
std::optional<std::string> SecretAccount::get() const {
  std::shared_lock lk(mu_);
  return account_;
}

void SecretAccount::set(std::optional<std::string> account) {
  std::unique_lock lk(mu_);
  if (account_ != account) account_ = std::move(account);
}

SecretEntry::SecretEntry(std::shared_ptr<platform::SecretStore> store, std::string entry_name)
    : store_(std::move(store)), name_(std::move(entry_name)) {}

std::string SecretEntry::target() const { return name_ + "." + std::string(kSecretService); }

Result<std::optional<std::string>> SecretEntry::read() const { return store_->get(kSecretService, target()); }

Status SecretEntry::write(std::string_view secret) const {
  // Each unit takes two bytes: 1280 units fit exactly, 1281 make 2562 and are refused. The check
  // precedes the store call, so an existing secret survives the refusal.
  if (utf16_units(secret) * 2 > 2560) return fail(too_long("password encoded as UTF-16", 2560));
  return store_->set(kSecretService, target(), name_, secret);
}

Result<bool> SecretEntry::remove() const { return store_->remove(kSecretService, target()); }

std::optional<std::string> valid_secret_account(const std::optional<std::string>& account) {
  if (!account) return std::nullopt;
  std::string trimmed = trim_unicode(*account);
  // The colon separates the parts of a scoped name. If it were allowed, account "a:b" with key "c"
  // would share an entry with account "a" and key "b:c".
  if (trimmed.empty() || trimmed.size() > 256 || trimmed.find(':') != std::string::npos) return std::nullopt;
  return trimmed;
}

// A valid account argument beats the remembered one, and an invalid argument counts as absent.
// Without either, a scoped key has no name and the result is nullopt.
std::optional<std::string> scoped_secret_key(AuthState& state, std::string_view key,
                                             const std::optional<std::string>& account) {
  if (is_unscoped_key(key)) return std::string(key);
  if (auto valid = valid_secret_account(account)) return fmt::format("account:{}:{}", *valid, key);
  auto current = state.current_secret_account.get();
  if (!current) return std::nullopt;
  return fmt::format("account:{}:{}", *current, key);
}

Result<SecretEntry> credential_entry(AuthState& state, std::string entry_name) {
  // Counted in bytes over the whole name: a 256-byte account with its "account:" prefix and second
  // colon uses 265, leaving 248 for the key.
  if (entry_name.size() > 513) return fail(too_long("user", 513));
  std::size_t target = entry_name.size() + 1 + kSecretService.size();
  if (target > 32767) return fail(too_long("target", 32767));
  return SecretEntry(state.secrets, std::move(entry_name));
}

Result<SecretEntry> open_secret_entry(AuthState& state, std::string_view key, const std::optional<std::string>& account) {
  if (is_blank(key)) return fail("Secret key is required");
  auto name = scoped_secret_key(state, key, account);
  if (!name) return fail(std::string(kNoAccount));
  return credential_entry(state, std::move(*name));
}

// A missing or invalid account leaves the remembered one in place, whereas
// set_current_secret_account clears it.
void remember_secret_account(AuthState& state, const std::optional<std::string>& account) {
  if (auto valid = valid_secret_account(account)) state.current_secret_account.set(std::move(valid));
}

void set_current_secret_account(AuthState& state, const std::optional<std::string>& account) {
  state.current_secret_account.set(valid_secret_account(account));
}

Result<Json> secure_store_read(AuthState& state, const std::string& key, const std::optional<std::string>& account) {
  remember_secret_account(state, account);
  // Having no account reads as an empty string, just like an absent secret; only a blank key or a
  // store failure is an error past this point.
  if (!scoped_secret_key(state, key, account)) return Json("");
  auto entry = VQ_TRY(open_secret_entry(state, key, account));
  auto secret = VQ_TRY(entry.read());
  return Json(secret.value_or(""));
}

Result<Json> secure_store_write(AuthState& state, const Json& payload) {
  auto account = commands::field_text(payload, "account");
  remember_secret_account(state, account);
  auto key = commands::field_text(payload, "key");
  if (!key) return fail("Secret key is required");
  auto entry = VQ_TRY(open_secret_entry(state, *key, account));
  auto value = commands::field_text(payload, "value");
  // Writing nothing means deleting. The outcome of the removal is ignored, so the caller gets true
  // either way.
  if (!value || value->empty()) {
    (void)entry.remove();
    return Json(true);
  }
  VQ_TRY_STATUS(entry.write(*value));
  return Json(true);
}

Result<Json> secure_store_delete_entry(AuthState& state, const std::string& key,
                                       const std::optional<std::string>& account) {
  remember_secret_account(state, account);
  // With no key or no account there is nothing to delete, which counts as success.
  if (is_blank(key) || !scoped_secret_key(state, key, account)) return Json(true);
  auto entry = VQ_TRY(open_secret_entry(state, key, account));
  (void)entry.remove();
  return Json(true);
}

Json list_legacy_secret_keys(AuthState& state, const std::vector<std::string>& keys) {
  Json out = Json::array();
  for (const auto& key : keys) {
    auto entry = legacy_entry(state, key);
    if (!entry) continue;
    auto secret = entry->read();
    // Tests in turn that the read worked, that the entry exists and that it is not empty. Only key
    // names are returned, not the secrets.
    if (secret && *secret && !(*secret)->empty()) out.push_back(key);
  }
  return out;
}

Json delete_legacy_secret_keys(AuthState& state, const std::vector<std::string>& keys) {
  std::uint64_t count = 0;
  for (const auto& key : keys) {
    auto entry = legacy_entry(state, key);
    if (!entry) continue;
    auto removed = entry->remove();
    // Counts just the entries the store reports as removed, so skipped keys and failures do not
    // add to the total.
    if (removed && *removed) ++count;
  }
  return Json(count);
}

}  // namespace velquin::account
