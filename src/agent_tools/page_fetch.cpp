#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";
constexpr int kMaxRedirects = 8;
constexpr milliseconds kConnectLimit{10000};

bool same_name(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

void remove_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_name(h.name, n); });
  });
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<IpAddress> sockaddr_ip(const sockaddr* sa, std::uint16_t& port) {
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    port = ntohs(in->sin_port);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in->sin6_addr, 16);
    port = ntohs(in->sin6_port);
    return ip;
  }
  return std::nullopt;
}

}  // namespace

// One hop's libcurl transfer, driven by a multi handle so that the body can wait unread
// (paused) after the headers until a caller reads it with its own limit.
struct PageResponse::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* header_list = nullptr;
  std::vector<SocketAddress> approved;
  std::optional<std::string> body_to_send;
  char error_buffer[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::vector<HttpHeader> headers;
  bool headers_done = false;
  bool reading = false;
  bool paused = false;
  std::size_t limit = 0;
  std::string body;
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(resolve);
    curl_slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      auto sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      if (t->status >= 200) t->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string value(line.substr(colon + 1));
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      std::size_t b = 0;
      while (b < value.size() && (value[b] == ' ' || value[b] == '\t')) ++b;
      std::size_t e = value.size();
      while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
      t->headers.push_back({std::string(line.substr(0, colon)), value.substr(b, e - b)});
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    if (!t->reading) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t room = t->limit - std::min(t->limit, t->body.size());
    std::size_t take = std::min(room, len);
    t->body.append(data, take);
    return take;  // less than offered ends the transfer: the limit was reached
  }

  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    std::uint16_t port = 0;
    auto ip = sockaddr_ip(&address->addr, port);
    if (!ip || std::find(t->approved.begin(), t->approved.end(), SocketAddress{*ip, port}) == t->approved.end())
      return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // Runs the transfer until `done()` holds or it ends.
  template <class Pred>
  void drive(Pred done) {
    while (!finished && !done()) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished || done()) break;
      if (paused && !reading) break;
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }

  std::string error_text() const {
    if (error_buffer[0]) return error_buffer;
    return curl_easy_strerror(result);
  }

  Error error() const {
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: return Error(std::string(kFetchTimeout), error_text());
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION: return Error(std::string(kFetchConnect), error_text());
      default: return Error(error_text());
    }
  }
};

PageResponse::PageResponse(int status, std::vector<HttpHeader> headers, url::Url url, std::unique_ptr<Transfer> transfer)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), transfer_(std::move(transfer)) {}
PageResponse::~PageResponse() = default;
PageResponse::PageResponse(PageResponse&&) noexcept = default;
PageResponse& PageResponse::operator=(PageResponse&&) noexcept = default;

std::optional<std::string> PageResponse::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

Result<BodyRead> PageResponse::read_body(std::size_t limit) {
  if (!transfer_) return BodyRead{};
  Transfer& t = *transfer_;
  t.reading = true;
  t.limit = limit;
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  t.drive([&] { return t.body.size() >= limit; });
  bool at_limit = t.body.size() >= limit;
  if (t.finished && t.result != CURLE_OK && !(t.result == CURLE_WRITE_ERROR && at_limit))
    return fail(t.error());
  BodyRead out{std::move(t.body)};
  transfer_.reset();
  return out;
}

namespace {

Status setup_hop(PageResponse::Transfer& t, const FetchRequest& req, const std::vector<SocketAddress>& approved,
                 milliseconds remaining) {
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (!t.easy || !t.multi) return fail("не удалось подготовить HTTP-клиент");
  t.approved = approved;
  CURL* e = t.easy;
  std::string href = req.url.href();
  curl_easy_setopt(e, CURLOPT_URL, href.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  std::string agent = req.user_agent.value_or(std::string(kUserAgent));
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, kConnectLimit).count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &PageResponse::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &PageResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &PageResponse::Transfer::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);

  const std::string& host = *req.url.host;
  if (!host.starts_with("[") && !IpAddress::parse(host)) {
    std::string list;
    for (const auto& a : approved) list += (list.empty() ? "" : ",") + (a.ip.v6 ? "[" + a.ip.text() + "]" : a.ip.text());
    std::uint16_t port = approved.front().port;
    std::string bare = host;
    while (!bare.empty() && bare.back() == '.') bare.pop_back();
    for (const std::string& name : {host, bare})
      t.resolve = curl_slist_append(t.resolve, fmt::format("{}:{}:{}", name, port, list).c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
  }

  // "Name;" is how libcurl sends a header with an empty value ("Name:" would drop it).
  for (const auto& h : req.headers)
    t.header_list = curl_slist_append(t.header_list, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    t.body_to_send = req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_to_send->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_to_send->size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_multi_add_handle(t.multi, e);
  return {};
}

bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// Steps of one redirect: the next URL, and the request changed as the status asks.
Status follow_redirect(FetchRequest& req, int status, std::string_view location) {
  if (!visible_ascii_or_tab(location)) return fail("неверный адрес перенаправления");
  auto next = url::parse(location, req.url);
  if (!next) return fail("неверный адрес перенаправления");
  VQ_TRY_STATUS(check_fetch_url_form(*next));
  if (next->origin() != req.url.origin()) remove_headers(req.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
  bool to_get = ((status == 301 || status == 302) && req.method == "POST") || (status == 303 && req.method != "HEAD");
  if (to_get) {
    req.method = "GET";
    req.body.reset();
    remove_headers(req.headers, {"Content-Type", "Content-Length"});
  }
  req.url = std::move(*next);
  return {};
}

}  // namespace

Result<PageResponse> fetch_page_bytes(FetchRequest req, const AddressPolicy& policy) {
  auto start = Clock::now();
  for (int hop = 0;; ++hop) {
    req.url.fragment.reset();
    auto approved = VQ_TRY(check_fetch_host_addresses(req.url, policy));
    auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (spent >= req.budget) return fail(Error(std::string(kFetchTimeout), "истекло время ожидания страницы"));
    auto transfer = std::make_unique<PageResponse::Transfer>();
    VQ_TRY_STATUS(setup_hop(*transfer, req, approved, req.budget - spent));
    PageResponse::Transfer& t = *transfer;
    t.drive([&] { return t.headers_done; });
    if (!t.headers_done)
      return fail(t.finished ? t.error() : Error(std::string(kFetchTimeout), "истекло время ожидания страницы"));
    PageResponse response(t.status, t.headers, req.url, std::move(transfer));
    auto location = response.header("Location");
    if (!req.follow_redirects || !is_redirect(response.status()) || !location) return response;
    if (hop == kMaxRedirects) return fail("слишком много перенаправлений");
    VQ_TRY_STATUS(follow_redirect(req, response.status(), *location));
  }
}

}  // namespace velquin::agent_tools
