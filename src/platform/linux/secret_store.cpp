/*
 * Keeps secrets in the desktop keyring through libsecret, and in memory when the keyring cannot
 * serve. Each public call first asks fallback(), whose one-time probe loads the library and tests
 * the service; if that yields a memory store, the call goes there instead. A write can still find
 * the default collection missing, in which case the store moves to the session collection and
 * then, if that is missing too, to memory. These moves go one way only and last as long as the
 * store object.
 */
#include <libsecret/secret.h>

#include <mutex>

#include "platform/secrets/secrets.h"
#include "sonames.h"

namespace velquin::platform {

namespace {

// libsecret (and the crypto library it brings) is mapped when the first secret is asked for.
struct SecretApi {
  decltype(&::secret_password_lookup_sync) password_lookup_sync;
  decltype(&::secret_password_store_sync) password_store_sync;
  decltype(&::secret_password_clear_sync) password_clear_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::secret_error_get_quark) error_get_quark;
  decltype(&::g_error_free) error_free;
  decltype(&::g_error_matches) error_matches;
  decltype(&::g_error_new_literal) error_new_literal;
  decltype(&::g_dbus_error_quark) dbus_error_quark;
};

Result<SecretApi> load_secret_library() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kSecret));
  SecretApi api{};
  VQ_TRY_STATUS(lib.bind(api.password_lookup_sync, "secret_password_lookup_sync"));
  VQ_TRY_STATUS(lib.bind(api.password_store_sync, "secret_password_store_sync"));
  VQ_TRY_STATUS(lib.bind(api.password_clear_sync, "secret_password_clear_sync"));
  VQ_TRY_STATUS(lib.bind(api.password_free, "secret_password_free"));
  VQ_TRY_STATUS(lib.bind(api.error_get_quark, "secret_error_get_quark"));
  // GLib and GIO come with libsecret.
  VQ_TRY_STATUS(lib.bind(api.error_free, "g_error_free"));
  VQ_TRY_STATUS(lib.bind(api.error_matches, "g_error_matches"));
  VQ_TRY_STATUS(lib.bind(api.error_new_literal, "g_error_new_literal"));
  VQ_TRY_STATUS(lib.bind(api.dbus_error_quark, "g_dbus_error_quark"));
  return api;
}

const Result<SecretApi>& secret_library() {
  // The static is initialised once, even with several threads calling. A failed load is kept as
  // well and is not tried again.
  static const Result<SecretApi> api = load_secret_library();
  return api;
}

// Only reached once secret_library() has succeeded (the probe of fallback() checks it).
const SecretApi& ls() { return *secret_library(); }

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming it, or an
  // attribute, would make entries already stored impossible to find. The null name ends the
  // attribute list.
  static const SecretSchema s = {"com.velquin.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err and frees it, so the message is copied out first and the caller must not
// use err afterwards.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) ls().error_free(err);
  return "Platform secure storage failure: " + text;
}

class KeyringStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view target) override {
    if (auto* m = fallback()) return m->get(service, target);
    // The C interface needs strings that end in a zero byte, which a string_view does not promise;
    // hence the copies.
    std::string sv(service), tv(target);
    GError* err = nullptr;
    gchar* pw = ls().password_lookup_sync(schema(), nullptr, &err, "service", sv.c_str(), "target", tv.c_str(),
                                            nullptr);
    if (err) return fail(take_error(err));
    // Null without an error means that no such entry exists, which is a normal answer and not a
    // failure.
    if (!pw) return std::optional<std::string>();
    std::string out(pw);
    ls().password_free(pw);  // clears the memory before freeing it
    return std::optional<std::string>(std::move(out));
  }

  Status set(std::string_view service, std::string_view target, std::string_view user,
             std::string_view secret) override {
    if (auto* m = fallback()) return m->set(service, target, user, secret);
    // On the keyring path the user appears only in the label, for display. Lookups go by service
    // and target alone, so a second user under the same pair does not get an entry of its own.
    std::string sv(service), tv(target), label = std::string(service) + ": " + std::string(user);
    std::string copy(secret);
    GError* err = store(collection(), label, copy, sv, tv);
    // A keyring whose default collection is gone (its alias names a collection that does not
    // exist) still has the session collection; past that, memory.
    if (err && missing_collection(err) && switch_collection(err)) {
      ls().error_free(err);
      err = store(SECRET_COLLECTION_SESSION, label, copy, sv, tv);
    }
    if (err && missing_collection(err)) {
      // The message is read from err before it is freed. After use_memory the memory store is set,
      // so the fallback() call below cannot return null. The copy is wiped only after that store
      // has received it.
      use_memory(err->message ? err->message : "unknown error");
      ls().error_free(err);
      Status kept = fallback()->set(service, target, user, copy);
      explicit_bzero(copy.data(), copy.size());
      return kept;
    }
    explicit_bzero(copy.data(), copy.size());
    if (err) return fail(take_error(err));
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view target) override {
    if (auto* m = fallback()) return m->remove(service, target);
    std::string sv(service), tv(target);
    GError* err = nullptr;
    gboolean removed =
        ls().password_clear_sync(schema(), nullptr, &err, "service", sv.c_str(), "target", tv.c_str(), nullptr);
    if (err) return fail(take_error(err));
    // False without an error means that nothing matched.
    return removed != FALSE;
  }

 private:
  // Probes the Secret Service once; without one, the memory store takes over for good.
  SecretStore* fallback() {
    // A lookup that finds no entry still returns without error, so the probe need not store
    // anything: only an error shows that no service answers. Other callers wait in call_once until
    // the choice is made.
    std::call_once(probe_, [this] {
      if (const auto& lib = secret_library(); !lib) {
        log_warn("no Secret Service client ({}); secrets are kept in memory until the program exits",
                 lib.error().message);
        std::lock_guard lk(mu_);
        memory_ = make_memory_secret_store();
        return;
      }
      GError* err = nullptr;
      gchar* pw = ls().password_lookup_sync(schema(), nullptr, &err, "service", "com.velquin.desktop.probe",
                                              "target", "probe", nullptr);
      if (pw) ls().password_free(pw);
      if (!err) return;
      log_warn("no Secret Service answers ({}); secrets are kept in memory until the program exits",
               err->message ? err->message : "unknown error");
      ls().error_free(err);
      std::lock_guard lk(mu_);
      memory_ = make_memory_secret_store();
    });
    // use_memory can set memory_ long after the probe, so the read needs the lock. The raw pointer
    // stays valid after unlocking because memory_, once set, is not replaced.
    std::lock_guard lk(mu_);
    return memory_.get();
  }

  static GError* store(const char* collection, const std::string& label, const std::string& secret,
                       const std::string& service, const std::string& target) {
    GError* err = nullptr;
    gboolean ok = ls().password_store_sync(schema(), collection, label.c_str(), secret.c_str(), nullptr, &err,
                                             "service", service.c_str(), "target", target.c_str(), nullptr);
    // A refusal without an error gets one here, so callers need to test only err.
    // missing_collection does not match it, so set() reports it as a failure and does not move to
    // memory.
    if (!ok && !err) err = ls().error_new_literal(ls().error_get_quark(), SECRET_ERROR_PROTOCOL, "the keyring refused the entry");
    return err;
  }

  static bool missing_collection(const GError* err) {
    if (ls().error_matches(err, ls().error_get_quark(), SECRET_ERROR_NO_SUCH_OBJECT)) return true;
    if (ls().error_matches(err, ls().dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_METHOD) ||
        ls().error_matches(err, ls().dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_OBJECT))
      return true;
    // Catches a keyring that reports the missing collection under some other error domain or code,
    // by the wording of its message.
    return err->message && std::string_view(err->message).find("does not exist at path") != std::string_view::npos;
  }

  const char* collection() {
    std::lock_guard lk(mu_);
    return session_only_ ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT;
  }

  // True the first time: the one warning is given here.
  bool switch_collection(const GError* err) {
    std::lock_guard lk(mu_);
    if (session_only_) return false;
    session_only_ = true;
    log_warn("the keyring has no default collection ({}); secrets go to its session collection, which lasts until "
             "the session ends",
             err->message ? err->message : "unknown error");
    return true;
  }

  void use_memory(std::string_view why) {
    std::lock_guard lk(mu_);
    // Another thread may have switched already; replacing its store would lose the secrets it
    // holds.
    if (memory_) return;
    log_warn("the keyring keeps no secrets ({}); secrets are kept in memory until the program exits", why);
    memory_ = make_memory_secret_store();
  }

  std::once_flag probe_;
  std::mutex mu_;
  bool session_only_ = false;
  std::shared_ptr<SecretStore> memory_;
};

}  // namespace

// Does not contact the keyring; the library is loaded and probed on the first get, set or remove.
std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<KeyringStore>(); }

}  // namespace velquin::platform
