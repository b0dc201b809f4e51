#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "base/base.h"

namespace velquin {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a.substr(i, 1)) != to_lower_ascii(b.substr(i, 1))) return false;
  return true;
}

struct Collected {
  std::string body;
  std::vector<HttpHeader> headers;
  CURL* handle = nullptr;
  const std::function<bool(const HttpBodyPiece&)>* receiver = nullptr;
  const std::function<bool()>* keep_going = nullptr;
  bool stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (!c->receiver || !*c->receiver) {
    c->body.append(data, size * n);
    return size * n;
  }
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  HttpBodyPiece piece{static_cast<int>(status), static_cast<std::int64_t>(length), std::string_view(data, size * n),
                      &c->headers};
  if ((*c->receiver)(piece)) return size * n;
  c->stopped = true;
  return 0;  // libcurl ends the transfer with a write error
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Collected*>(user);
  if ((*c->keep_going)()) return 0;
  c->stopped = true;
  return 1;  // libcurl ends the transfer as aborted by the callback
}

// Keeps the headers of the last response only: a 100 Continue or a proxy's answer comes first.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    c->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string value = trim(line.substr(colon + 1));
  c->headers.push_back({std::string(line.substr(0, colon)), value});
  return size * n;
}

// Adds the certificates of VELQUIN_EXTRA_CA_CERT to the roots OpenSSL already trusts.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::string_view failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return kHttpTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kHttpConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return kHttpRequest;
    default: return kHttpTransfer;
  }
}

// Loopback never goes through a proxy; the environment's own list is kept.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v) + "," + list;
  }
  return list;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::string extra_roots;
};

HttpClient::HttpClient(HttpClientOptions options) : HttpClient(options, std::string()) {}

HttpClient::HttpClient(HttpClientOptions options, std::string extra_root_pem) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->options = options;
  impl_->extra_roots = std::move(extra_root_pem);
  if (const char* path = std::getenv("VELQUIN_EXTRA_CA_CERT"); path && *path) {
    auto pem = read_file(path);
    if (pem) impl_->extra_roots += "\n" + *pem;
    else log_warn("extra root certificate {} not read: {}", path, pem.error().message);
  }
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& req) const {
  CurlHandle c;
  if (!c.h) return fail(Error(std::string(kHttpRequest), "the HTTP client could not be created"));
  Collected got;
  got.handle = c.h;
  got.receiver = &req.on_body;
  got.keep_going = &req.keep_going;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto timeout = req.timeout.value_or(impl_->options.timeout);
  std::string no_proxy = no_proxy_list();

  curl_easy_setopt(c.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  if (req.idle_timeout) {
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->options.connect_timeout.count()));
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((req.idle_timeout->count() + 999) / 1000)));
  } else {
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(timeout, impl_->options.connect_timeout).count()));
  }
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c.h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &got);
  if (req.keep_going) {
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &got);
  }
  if (!impl_->extra_roots.empty()) {
    curl_easy_setopt(c.h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
    curl_easy_setopt(c.h, CURLOPT_SSL_CTX_DATA, &impl_->extra_roots);
  }
  for (const auto& h : req.headers) {
    // A value with a line break would smuggle a header of its own.
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      return fail(Error(std::string(kHttpRequest), fmt::format("invalid value of the HTTP header {}", h.name)));
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    c.headers = curl_slist_append(c.headers, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger bodies; servers need not know it.
  c.headers = curl_slist_append(c.headers, "Expect:");
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  if (req.method == "GET") {
    curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }

  CURLcode rc = curl_easy_perform(c.h);
  if ((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && got.stopped)
    return fail(Error(std::string(kHttpAborted), "HTTP transfer stopped by its receiver"));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The text names the failure, never the URL: a query may carry a code or a token.
    return fail(Error(std::string(failure_kind(rc)), fmt::format("HTTP request failed: {}", detail)));
  }
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse out;
  out.status = static_cast<int>(status);
  out.headers = std::move(got.headers);
  out.body = std::move(got.body);
  return out;
}

}  // namespace velquin
