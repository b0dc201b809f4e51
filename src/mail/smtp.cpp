// One SMTP submission through libcurl (mapped on the first send): implicit TLS verified against
// the mail roots, XOAUTH2, a time limit, one connection per message. Whether the message may have
// left is told by whether libcurl ever asked for its bytes: it does so only after the server took
// DATA.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>

#include "mail/mail_internal.h"
#include "sonames.h"

namespace velquin::mail {

namespace {

// The pointer types are taken from curl's own header, so calls through the table are checked like
// direct ones.
struct SmtpCurl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// All or nothing: one missing symbol fails the whole load, so whoever holds a table can call any
// entry without testing it.
Result<SmtpCurl> load_curl() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kCurl));
  SmtpCurl api{};
  VQ_TRY_STATUS(lib.bind(api.global_init, "curl_global_init"));
  VQ_TRY_STATUS(lib.bind(api.easy_init, "curl_easy_init"));
  VQ_TRY_STATUS(lib.bind(api.easy_setopt, "curl_easy_setopt"));
  VQ_TRY_STATUS(lib.bind(api.easy_perform, "curl_easy_perform"));
  VQ_TRY_STATUS(lib.bind(api.easy_cleanup, "curl_easy_cleanup"));
  VQ_TRY_STATUS(lib.bind(api.easy_strerror, "curl_easy_strerror"));
  VQ_TRY_STATUS(lib.bind(api.slist_append, "curl_slist_append"));
  VQ_TRY_STATUS(lib.bind(api.slist_free_all, "curl_slist_free_all"));
  // Initialising twice (the HTTP client does it too) only counts up.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be initialised");
  return api;
}

const Result<SmtpCurl>& curl_library() {
  // Loaded once, on first use, and initialised safely when threads race for it. A failure is kept
  // as well: later sends get the same error until the program restarts.
  static const Result<SmtpCurl> api = load_curl();
  return api;
}

// The data is only a view, so the submission's bytes must stay in place until easy_perform
// returns.
struct Upload {
  std::string_view data;
  std::size_t at = 0;
  bool started = false;
};

std::size_t feed_message(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  // Set before anything is copied, so even a first call that transfers no bytes counts as a start.
  up->started = true;
  // With a 16384-byte buffer, a message of 40000 bytes goes out as 16384, 16384 and 7232. After
  // that the result is 0, which tells libcurl that the data has ended.
  std::size_t n = std::min(size * count, up->data.size() - up->at);
  std::memcpy(buffer, up->data.data() + up->at, n);
  up->at += n;
  return n;
}

CURLcode use_mail_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = mail_root_store();
  // An error here ends the connection attempt, so it can't go on with a different set of roots.
  if (!store) return CURLE_SSL_CERTPROBLEM;
  // The set1 form takes its own reference, so freeing this SSL_CTX leaves the shared store alive
  // for later connections.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// The envelope's addresses go into commands: a line break or bracket would change them.
bool envelope_safe(std::string_view address) {
  return !address.empty() && address.find_first_of("\r\n<> ") == std::string_view::npos;
}

// Frees the recipient list and the handle on every way out of smtp_submit. libcurl doesn't copy
// the list, so it has to live until the transfer is over.
struct Easy {
  const SmtpCurl& api;
  CURL* h = nullptr;
  curl_slist* rcpt = nullptr;
  ~Easy() {
    if (rcpt) api.slist_free_all(rcpt);
    if (h) api.easy_cleanup(h);
  }
};

// The error code, not the text, is what submit_smtp reads to tell a letter that surely stayed here
// from one that may have left.
Status not_sent(std::string detail) { return fail(Error(std::string(kSmtpNotSent), std::move(detail))); }

}  // namespace

Status smtp_submit(const SmtpSubmission& s) {
  const auto& lib = curl_library();
  if (!lib) return not_sent(lib.error().message);
  const auto& curl = *lib;
  if (!envelope_safe(s.from) || s.recipients.empty() || !std::all_of(s.recipients.begin(), s.recipients.end(), envelope_safe))
    return not_sent("invalid envelope");
  if (!mail_root_store()) return not_sent("no root certificates");
  Easy e{curl, curl.easy_init()};
  if (!e.h) return not_sent("the SMTP client could not be created");
  // Each append returns the head of the list, which must be stored back. The string itself is
  // copied, so a temporary will do.
  for (const auto& r : s.recipients) e.rcpt = curl.slist_append(e.rcpt, ("<" + r + ">").c_str());
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  std::string url = fmt::format("smtps://{}:{}", host, s.port);
  std::string from = "<" + s.from + ">";
  Upload up{s.data};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "smtps");
  curl.easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which a program with several threads can't
  // tolerate.
  curl.easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  // The asterisk matches every host, so proxies named in the environment are ignored too.
  curl.easy_setopt(e.h, CURLOPT_NOPROXY, "*");
  // This limit covers the whole transfer, from resolving the host to the server's last reply, and
  // the connect limit below falls within it.
  curl.easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl.easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl.easy_setopt(e.h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Clearing both paths switches off libcurl's built-in certificate locations, leaving the store
  // set by use_mail_roots.
  curl.easy_setopt(e.h, CURLOPT_CAINFO, nullptr);
  curl.easy_setopt(e.h, CURLOPT_CAPATH, nullptr);
  curl.easy_setopt(e.h, CURLOPT_SSL_CTX_FUNCTION, use_mail_roots);
  curl.easy_setopt(e.h, CURLOPT_USERNAME, s.user.c_str());
  curl.easy_setopt(e.h, CURLOPT_XOAUTH2_BEARER, s.bearer.c_str());
  curl.easy_setopt(e.h, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
  // Sends the token along with the AUTH command, which saves one round trip.
  curl.easy_setopt(e.h, CURLOPT_SASL_IR, 1L);
  curl.easy_setopt(e.h, CURLOPT_MAIL_FROM, from.c_str());
  curl.easy_setopt(e.h, CURLOPT_MAIL_RCPT, e.rcpt);
  curl.easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
  curl.easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.data.size()));
  curl.easy_setopt(e.h, CURLOPT_READFUNCTION, feed_message);
  curl.easy_setopt(e.h, CURLOPT_READDATA, &up);
  CURLcode code = curl.easy_perform(e.h);
  if (code == CURLE_OK) return {};
  // The buffer was zeroed, so an empty one means libcurl left no detail and the general text for
  // the code is used.
  std::string detail = errbuf[0] ? errbuf : curl.easy_strerror(code);
  // The same timeout can end either way: during login it counts as not sent, but after the first
  // call of feed_message it is reported as kSmtpUnsure.
  if (!up.started) return not_sent(detail);
  return fail(Error(std::string(kSmtpUnsure), detail));
}

}  // namespace velquin::mail
