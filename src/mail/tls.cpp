// The roots every mail connection verifies against: the system's, with the extra root
// certificates (a test CA) beside them. Loading the system bundle costs milliseconds, so the
// store and the IMAP client context are built once per set of extra certificates.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

std::string extra_root_pem() {
  const char* path = std::getenv("VELQUIN_EXTRA_CA_CERT");
  if (!path || !*path) return {};
  auto pem = read_file(path);
  return pem ? *pem : std::string();
}

X509_STORE* build_store(const std::string& extra) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (!extra.empty()) {
    BIO* bio = BIO_new_mem_buf(extra.data(), static_cast<int>(extra.size()));
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    if (bio) BIO_free(bio);
  }
  ERR_clear_error();  // a default file or folder that does not exist is no failure
  return store;
}

SSL_CTX* build_context(X509_STORE* store) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx, store);
  return ctx;
}

struct Built {
  X509_STORE* store = nullptr;
  SSL_CTX* context = nullptr;
};

// Never freed: connections of any thread may hold them until the process ends.
Built built_for_now() {
  static std::mutex mutex;
  static auto* built = new std::map<std::string, Built>();
  std::string extra = extra_root_pem();
  std::lock_guard lock(mutex);
  auto it = built->find(extra);
  if (it == built->end()) {
    Built b;
    b.store = build_store(extra);
    b.context = b.store ? build_context(b.store) : nullptr;
    it = built->emplace(extra, b).first;
  }
  return it->second;
}

}  // namespace

X509_STORE* mail_root_store() { return built_for_now().store; }

SSL_CTX* mail_tls_context() { return built_for_now().context; }

}  // namespace velquin::mail
