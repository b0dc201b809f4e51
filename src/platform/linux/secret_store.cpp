#include <libsecret/secret.h>

#include <mutex>

#include "platform/platform.h"

namespace velquin::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.velquin.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return "Platform secure storage failure: " + text;
}

class KeyringStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view target) override {
    if (auto* m = fallback()) return m->get(service, target);
    std::string sv(service), tv(target);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", sv.c_str(), "target", tv.c_str(),
                                            nullptr);
    if (err) return fail(take_error(err));
    if (!pw) return std::optional<std::string>();
    std::string out(pw);
    secret_password_free(pw);  // clears the memory before freeing it
    return std::optional<std::string>(std::move(out));
  }

  Status set(std::string_view service, std::string_view target, std::string_view user,
             std::string_view secret) override {
    if (auto* m = fallback()) return m->set(service, target, user, secret);
    std::string sv(service), tv(target), label = std::string(service) + ": " + std::string(user);
    std::string copy(secret);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), copy.c_str(),
                                             nullptr, &err, "service", sv.c_str(), "target", tv.c_str(), nullptr);
    explicit_bzero(copy.data(), copy.size());
    if (err || !ok) return fail(take_error(err));
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view target) override {
    if (auto* m = fallback()) return m->remove(service, target);
    std::string sv(service), tv(target);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", sv.c_str(), "target", tv.c_str(), nullptr);
    if (err) return fail(take_error(err));
    return removed != FALSE;
  }

 private:
  // Probes the Secret Service once; without one, the memory store takes over for good.
  SecretStore* fallback() {
    std::call_once(probe_, [this] {
      GError* err = nullptr;
      gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", "com.velquin.desktop.probe",
                                              "target", "probe", nullptr);
      if (pw) secret_password_free(pw);
      if (!err) return;
      log_warn("no Secret Service answers ({}); secrets are kept in memory until the program exits",
               err->message ? err->message : "unknown error");
      g_error_free(err);
      memory_ = make_memory_secret_store();
    });
    return memory_.get();
  }

  std::once_flag probe_;
  std::shared_ptr<SecretStore> memory_;
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() { return std::make_shared<KeyringStore>(); }

}  // namespace velquin::platform
