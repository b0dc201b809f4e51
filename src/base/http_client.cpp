#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/base.h"
#include "sonames.h"

namespace velquin {

namespace {

// libcurl and what it brings (TLS, HTTP/2, IDN, Kerberos, LDAP, SSH) is mapped on the first
// request rather than at start-up.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

Result<CurlApi> load_curl() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kCurl));
  CurlApi api{};
  VQ_TRY_STATUS(lib.bind(api.global_init, "curl_global_init"));
  VQ_TRY_STATUS(lib.bind(api.easy_init, "curl_easy_init"));
  VQ_TRY_STATUS(lib.bind(api.easy_setopt, "curl_easy_setopt"));
  VQ_TRY_STATUS(lib.bind(api.easy_getinfo, "curl_easy_getinfo"));
  VQ_TRY_STATUS(lib.bind(api.easy_perform, "curl_easy_perform"));
  VQ_TRY_STATUS(lib.bind(api.easy_reset, "curl_easy_reset"));
  VQ_TRY_STATUS(lib.bind(api.easy_cleanup, "curl_easy_cleanup"));
  VQ_TRY_STATUS(lib.bind(api.easy_strerror, "curl_easy_strerror"));
  VQ_TRY_STATUS(lib.bind(api.slist_append, "curl_slist_append"));
  VQ_TRY_STATUS(lib.bind(api.slist_free_all, "curl_slist_free_all"));
  VQ_TRY_STATUS(lib.bind(api.url, "curl_url"));
  VQ_TRY_STATUS(lib.bind(api.url_set, "curl_url_set"));
  VQ_TRY_STATUS(lib.bind(api.url_get, "curl_url_get"));
  VQ_TRY_STATUS(lib.bind(api.url_cleanup, "curl_url_cleanup"));
  VQ_TRY_STATUS(lib.bind(api.free, "curl_free"));
  VQ_TRY_STATUS(lib.bind(api.multi_init, "curl_multi_init"));
  VQ_TRY_STATUS(lib.bind(api.multi_add_handle, "curl_multi_add_handle"));
  VQ_TRY_STATUS(lib.bind(api.multi_remove_handle, "curl_multi_remove_handle"));
  VQ_TRY_STATUS(lib.bind(api.multi_perform, "curl_multi_perform"));
  VQ_TRY_STATUS(lib.bind(api.multi_poll, "curl_multi_poll"));
  VQ_TRY_STATUS(lib.bind(api.multi_info_read, "curl_multi_info_read"));
  VQ_TRY_STATUS(lib.bind(api.multi_cleanup, "curl_multi_cleanup"));
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be initialised");
  return api;
}

// Loaded once; the failure, when there is one, is every request's answer. Never destroyed, as the
// root stores.
const Result<CurlApi>& curl_library() {
  static const auto* api = new Result<CurlApi>(load_curl());
  return *api;
}

// Only reached once curl_library() has succeeded (a handle exists).
const CurlApi& curl() { return *curl_library(); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a.substr(i, 1)) != to_lower_ascii(b.substr(i, 1))) return false;
  return true;
}

// A pinned address as the socket layer sees it.
struct RawAddress {
  int family = 0;
  unsigned char bytes[16] = {};
  std::uint16_t port = 0;
  bool operator==(const RawAddress& o) const {
    return family == o.family && port == o.port && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
  }
};

std::optional<RawAddress> raw_address(const HttpPinnedAddress& a) {
  RawAddress r;
  r.port = a.port;
  if (::inet_pton(AF_INET, a.ip.c_str(), r.bytes) == 1) r.family = AF_INET;
  else if (::inet_pton(AF_INET6, a.ip.c_str(), r.bytes) == 1) r.family = AF_INET6;
  else return std::nullopt;
  return r;
}

std::optional<RawAddress> raw_address(const sockaddr* sa) {
  RawAddress r;
  r.family = sa->sa_family;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(r.bytes, &in->sin_addr, 4);
    r.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(r.bytes, &in->sin6_addr, 16);
    r.port = ntohs(in->sin6_port);
  } else {
    return std::nullopt;
  }
  return r;
}

struct Collected {
  std::string body;
  std::vector<HttpHeader> headers;
  CURL* handle = nullptr;
  const std::function<bool(const HttpBodyPiece&)>* receiver = nullptr;
  const std::function<bool()>* keep_going = nullptr;
  const std::function<bool(int, const std::vector<HttpHeader>&)>* head_receiver = nullptr;
  const std::function<bool(const HttpBodyPiece&)>* head_piece_receiver = nullptr;
  bool follows_redirects = false;
  int status = 0;
  bool head_told = false;
  // The final head is complete and waits for the end of the current round of reads, so that the
  // body bytes that came with it go to the head piece receiver together with it.
  bool head_ready = false;
  std::vector<RawAddress> pinned;
  bool stopped = false;
  // Body bytes of the current round of reads, handed to the receiver in one piece when the
  // round ends: a chunked answer of many small chunks then costs its receiver one call (and a
  // relay one write) per read, not one per chunk.
  std::string pending;
};

bool tell_head(Collected& c);

bool wants_pieces(const Collected& c) { return (c.receiver && *c.receiver) || c.head_ready; }

// Hands what is pending to the receiver (the head piece receiver first, once); false when the
// receiver stops the transfer.
bool flush_pending(Collected& c) {
  const bool head_piece = c.head_ready && !c.head_told;
  if (c.pending.empty() && !head_piece) return true;
  long status = 0;
  curl_off_t length = -1;
  curl().easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
  curl().easy_getinfo(c.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  HttpBodyPiece piece{static_cast<int>(status), static_cast<std::int64_t>(length), c.pending, &c.headers};
  if (head_piece) c.head_told = true;
  bool go_on = head_piece ? (*c.head_piece_receiver)(piece) : (*c.receiver)(piece);
  c.pending.clear();
  if (!go_on) c.stopped = true;
  return go_on;
}

constexpr std::size_t kPendingLimit = 64 * 1024;

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (!tell_head(*c)) return 0;
  if (!c->receiver || !*c->receiver) {
    c->body.append(data, size * n);
    return size * n;
  }
  c->pending.append(data, size * n);
  if (c->pending.size() >= kPendingLimit && !flush_pending(*c)) return 0;  // libcurl ends with a write error
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Collected*>(user);
  if ((*c->keep_going)()) return 0;
  c->stopped = true;
  return 1;  // libcurl ends the transfer as aborted by the callback
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The head is complete at its blank line; an interim answer (100 Continue) or a redirect being
// followed is not the final one.
bool tell_head(Collected& c) {
  const bool by_piece = c.head_piece_receiver && *c.head_piece_receiver;
  if (c.head_told || c.head_ready || (!by_piece && (!c.head_receiver || !*c.head_receiver)) || c.status < 200)
    return true;
  if (c.follows_redirects && is_redirect(c.status)) {
    for (const auto& h : c.headers)
      if (iequals(h.name, "location")) return true;
  }
  if (by_piece) {
    c.head_ready = true;
    return true;
  }
  c.head_told = true;
  if ((*c.head_receiver)(c.status, c.headers)) return true;
  c.stopped = true;
  return false;
}

// Keeps the headers of the last response only: a 100 Continue or a proxy's answer comes first.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    c->headers.clear();
    auto sp = line.find(' ');
    c->status = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        c->status = c->status * 10 + (line[i] - '0');
    return size * n;
  }
  if (line == "\r\n" || line == "\n") return tell_head(*c) ? size * n : 0;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string value = trim(line.substr(colon + 1));
  c->headers.push_back({std::string(line.substr(0, colon)), value});
  return size * n;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

bool same_file(const char* a, const char* b) {
  std::error_code ea, eb;
  return fs::weakly_canonical(a, ea) == fs::weakly_canonical(b, eb) && !ea && !eb;
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The system roots (the bundle and folder libcurl would load, and OpenSSL's own, which
// SSL_CERT_FILE and SSL_CERT_DIR move) with the extra certificates beside them. Null when the
// extra text is not empty yet holds no certificate.
StorePtr build_root_store(CURL* handle, const std::string& extra_pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  char* curl_file = nullptr;
  char* curl_dir = nullptr;
  curl().easy_getinfo(handle, CURLINFO_CAINFO, &curl_file);
  curl().easy_getinfo(handle, CURLINFO_CAPATH, &curl_dir);
  const char* ssl_file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const char* ssl_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (curl_file && *curl_file) X509_STORE_load_file(store.get(), curl_file);
  if (!curl_file || !same_file(curl_file, ssl_file)) X509_STORE_load_file(store.get(), ssl_file);
  if (curl_dir && *curl_dir) X509_STORE_load_path(store.get(), curl_dir);
  if (!curl_dir || !same_file(curl_dir, ssl_dir)) X509_STORE_load_path(store.get(), ssl_dir);
  ERR_clear_error();  // a default file or folder that does not exist is no failure
  // As libcurl sets up its own store: an intermediate that is trusted ends the chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  if (extra_pem.empty()) return store;
  BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
  if (!bio) return nullptr;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return nullptr;
  return store;
}

// Loading a system bundle costs milliseconds, so each set of roots is built once per process and
// every new TLS connection takes a reference to it; a store is never changed once built.
class RootStores {
 public:
  X509_STORE* get(CURL* handle, const std::string& extra_pem) {
    std::string key = extra_pem + '\0' + env_or(X509_get_default_cert_file_env(), "") + '\0' +
                      env_or(X509_get_default_cert_dir_env(), "");
    std::lock_guard lock(mutex_);
    auto it = built_.find(key);
    if (it == built_.end()) it = built_.emplace(std::move(key), build_root_store(handle, extra_pem)).first;
    return it->second.get();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, StorePtr> built_;
};

// Never destroyed: a stream's thread may still be connecting as the process exits, after the
// destructors of statics have run.
RootStores& root_stores() {
  static auto* stores = new RootStores;
  return *stores;
}

// The connection's context holds its own reference, so the store outlives any connection.
CURLcode use_root_store(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  if (!store) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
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

curl_socket_t open_pinned_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* c = static_cast<Collected*>(user);
  auto raw = raw_address(&address->addr);
  if (!raw || std::find(c->pinned.begin(), c->pinned.end(), *raw) == c->pinned.end()) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool numeric_host(const char* host) {
  unsigned char bytes[16];
  return host[0] == '[' || ::inet_pton(AF_INET, host, bytes) == 1;
}

// "host:port:addr,addr" entries for the URL's host, with and without a trailing dot.
curl_slist* pinned_resolve(const std::string& url, const std::vector<HttpPinnedAddress>& pinned) {
  CURLU* u = curl().url();
  if (!u) return nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_slist* out = nullptr;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && !numeric_host(host)) {
    std::string list;
    for (const auto& a : pinned)
      if (std::to_string(a.port) == port)
        list += (list.empty() ? "" : ",") + (a.ip.find(':') != std::string::npos ? "[" + a.ip + "]" : a.ip);
    std::string name = host, bare = host;
    while (!bare.empty() && bare.back() == '.') bare.pop_back();
    if (!list.empty())
      for (const std::string& n : {name, bare}) out = curl().slist_append(out, fmt::format("{}:{}:{}", n, port, list).c_str());
  }
  curl().free(host);
  curl().free(port);
  curl().url_cleanup(u);
  return out;
}

// Handles are kept between requests so that their connections, TLS sessions and loaded roots are
// reused; a pinned request takes a handle of its own and never returns it. Each easy handle runs
// in a multi handle of its own, which holds its connections.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void cleanup(Handles h) {
  if (h.multi) curl().multi_cleanup(h.multi);
  if (h.easy) curl().easy_cleanup(h.easy);
}

Handles new_handles() {
  Handles h{curl().easy_init(), curl().multi_init()};
  if (h.easy && h.multi) return h;
  cleanup(h);
  return {};
}

class HandlePool {
 public:
  ~HandlePool() {
    for (Handles h : free_) cleanup(h);
  }
  Handles take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Handles h = free_.back();
        free_.pop_back();
        curl().easy_reset(h.easy);
        return h;
      }
    }
    return new_handles();
  }
  void give_back(Handles h) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) {
      free_.push_back(h);
      return;
    }
    cleanup(h);
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::vector<Handles> free_;
};

struct CurlHandle {
  HandlePool* pool = nullptr;
  Handles handles;
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  CurlHandle(HandlePool* p) : pool(p), handles(p ? p->take() : new_handles()), h(handles.easy) {}
  ~CurlHandle() {
    curl().slist_free_all(headers);
    curl().slist_free_all(resolve);
    if (!h) return;
    if (pool) pool->give_back(handles);
    else cleanup(handles);
  }
};

// Runs the transfer as curl_easy_perform does, and after each round of reads hands the body
// bytes of that round to the receiver, so nothing that has arrived waits for more.
CURLcode perform(CURLM* multi, CURL* easy, Collected& got) {
  if (curl().multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    if (wants_pieces(got) && !flush_pending(got)) {
      rc = CURLE_WRITE_ERROR;
      break;
    }
    if (!running) {
      int left = 0;
      CURLMsg* msg = curl().multi_info_read(multi, &left);
      rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    mc = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl().multi_remove_handle(multi, easy);
  return rc;
}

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
  HandlePool pool;
};

HttpClient::HttpClient(HttpClientOptions options) : HttpClient(options, std::string()) {}

HttpClient::HttpClient(HttpClientOptions options, std::string extra_root_pem) : impl_(std::make_unique<Impl>()) {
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
  if (const auto& lib = curl_library(); !lib) return fail(Error(std::string(kHttpRequest), lib.error().message));
  const bool pinned = !req.pinned.empty();
  CurlHandle c(pinned ? nullptr : &impl_->pool);
  if (!c.h) return fail(Error(std::string(kHttpRequest), "the HTTP client could not be created"));
  Collected got;
  got.handle = c.h;
  got.receiver = &req.on_body;
  got.keep_going = &req.keep_going;
  got.head_receiver = &req.on_head;
  got.head_piece_receiver = &req.on_head_piece;
  got.follows_redirects = req.follow_redirects && !pinned;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto timeout = req.timeout.value_or(impl_->options.timeout);
  std::string no_proxy = no_proxy_list();

  curl().easy_setopt(c.h, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  if (req.idle_timeout) {
    curl().easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->options.connect_timeout.count()));
    curl().easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((req.idle_timeout->count() + 999) / 1000)));
  } else {
    curl().easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl().easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(timeout, impl_->options.connect_timeout).count()));
  }
  curl().easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, got.follows_redirects ? 1L : 0L);
  curl().easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(c.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (pinned) {
    for (const auto& a : req.pinned)
      if (auto raw = raw_address(a)) got.pinned.push_back(*raw);
    if (got.pinned.empty()) return fail(Error(std::string(kHttpRequest), "no valid pinned address"));
    curl().easy_setopt(c.h, CURLOPT_PROXY, "");
    curl().easy_setopt(c.h, CURLOPT_NOPROXY, "*");
    curl().easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
    curl().easy_setopt(c.h, CURLOPT_OPENSOCKETFUNCTION, open_pinned_socket);
    curl().easy_setopt(c.h, CURLOPT_OPENSOCKETDATA, &got);
    c.resolve = pinned_resolve(req.url, req.pinned);
    if (c.resolve) curl().easy_setopt(c.h, CURLOPT_RESOLVE, c.resolve);
  } else {
    curl().easy_setopt(c.h, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  if (req.decode_content) curl().easy_setopt(c.h, CURLOPT_ACCEPT_ENCODING, "");
  curl().easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(c.h, CURLOPT_WRITEDATA, &got);
  curl().easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(c.h, CURLOPT_HEADERDATA, &got);
  if (req.keep_going) {
    curl().easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(c.h, CURLOPT_XFERINFODATA, &got);
  }
  // libcurl would otherwise read its bundle again for every new connection.
  X509_STORE* roots = root_stores().get(c.h, impl_->extra_roots);
  curl().easy_setopt(c.h, CURLOPT_CAINFO, nullptr);
  curl().easy_setopt(c.h, CURLOPT_CAPATH, nullptr);
  curl().easy_setopt(c.h, CURLOPT_SSL_CTX_FUNCTION, use_root_store);
  curl().easy_setopt(c.h, CURLOPT_SSL_CTX_DATA, roots);
  for (const auto& h : req.headers) {
    // A value with a line break would smuggle a header of its own.
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      return fail(Error(std::string(kHttpRequest), fmt::format("invalid value of the HTTP header {}", h.name)));
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    c.headers = curl().slist_append(c.headers, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger bodies; servers need not know it.
  c.headers = curl().slist_append(c.headers, "Expect:");
  curl().easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  if (req.method == "GET") {
    curl().easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl().easy_setopt(c.h, CURLOPT_NOBODY, 1L);
  } else {
    curl().easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl().easy_setopt(c.h, CURLOPT_POSTFIELDS, req.body->data());
    curl().easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }

  CURLcode rc = perform(c.handles.multi, c.h, got);
  if ((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && got.stopped)
    return fail(Error(std::string(kHttpAborted), "HTTP transfer stopped by its receiver"));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl().easy_strerror(rc));
    // The text names the failure, never the URL: a query may carry a code or a token.
    return fail(Error(std::string(failure_kind(rc)), fmt::format("HTTP request failed: {}", detail)));
  }
  long status = 0;
  curl().easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse out;
  out.status = static_cast<int>(status);
  out.headers = std::move(got.headers);
  out.body = std::move(got.body);
  return out;
}

}  // namespace velquin
