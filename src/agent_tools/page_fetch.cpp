/*
 * Fetches a page over HTTP and follows redirects itself, so that the address check runs again
 * before each request. fetch_page_bytes loops over check, send_hop and follow_redirect, with one
 * time budget for the whole chain. send_hop fills a Hop through callbacks, and its Transfer then
 * moves into the PageResponse, where read_body hands the body over once.
 */
#include <algorithm>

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

}  // namespace

// What one hop received: its body up to the request's limit, and how the transfer ended.
struct PageResponse::Transfer {
  std::string body;
  // Set when the transfer broke for a reason other than send_hop's own stop.
  std::optional<Error> failure;
};

PageResponse::PageResponse(int status, std::vector<HttpHeader> headers, url::Url url, std::unique_ptr<Transfer> transfer)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), transfer_(std::move(transfer)) {}
PageResponse::~PageResponse() = default;
PageResponse::PageResponse(PageResponse&&) noexcept = default;
PageResponse& PageResponse::operator=(PageResponse&&) noexcept = default;

// The name is compared without regard to case, and the first of repeated headers wins.
std::optional<std::string> PageResponse::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

// Takes the transfer out, so a second call returns an empty body and no error. A failure matters
// only if it left fewer than limit bytes: with limit 100, a break after 80 bytes fails, while one
// after 100 still gives the full 100.
Result<BodyRead> PageResponse::read_body(std::size_t limit) {
  if (!transfer_) return BodyRead{};
  auto transfer = std::move(transfer_);
  if (transfer->failure && transfer->body.size() < limit) return fail(*transfer->failure);
  if (transfer->body.size() > limit) transfer->body.resize(limit);
  return BodyRead{std::move(transfer->body)};
}

namespace {

// Timeout and connect errors get the fetch codes callers can tell apart; other errors pass on
// their message without their code.
Error fetch_error(const Error& e) {
  if (e.code == kHttpTimeout) return Error(std::string(kFetchTimeout), "истекло время ожидания страницы");
  if (e.code == kHttpConnect) return Error(std::string(kFetchConnect), e.message);
  return Error(e.message);
}

struct Hop {
  int status = 0;
  std::vector<HttpHeader> headers;
  // Separates a response whose body broke off, which is still returned, from no response at all,
  // which fails the fetch.
  bool head_seen = false;
  bool stopped_for_redirect = false;
  bool limit_reached = false;
  std::unique_ptr<PageResponse::Transfer> transfer = std::make_unique<PageResponse::Transfer>();
};

// One request to the addresses its check approved, its body kept up to the request's limit.
void send_hop(Hop& hop, const FetchRequest& req, const std::vector<SocketAddress>& approved, milliseconds remaining) {
  HttpClient client(HttpClientOptions{remaining, std::min(remaining, kConnectLimit)});
  HttpRequest up;
  up.method = req.method;
  up.url = req.url.href();
  up.headers = req.headers;
  bool has_agent = std::any_of(req.headers.begin(), req.headers.end(),
                               [](const HttpHeader& h) { return same_name(h.name, "User-Agent"); });
  if (!has_agent) up.headers.push_back({"User-Agent", req.user_agent.value_or(std::string(kUserAgent))});
  up.body = req.body;
  up.timeout = remaining;
  up.decode_content = false;
  for (const auto& a : approved) up.pinned.push_back({a.ip.text(), a.port});
  // Returning false stops the transfer, since the body of a redirect to be followed is not needed.
  // A redirect status without Location is read like an ordinary page.
  up.on_head = [&](int status, const std::vector<HttpHeader>& headers) {
    hop.status = status;
    hop.headers = headers;
    hop.head_seen = true;
    bool follow = req.follow_redirects && is_redirect(status) &&
                  std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) { return same_name(h.name, "Location"); });
    hop.stopped_for_redirect = follow;
    return !follow;
  };
  up.on_body = [&](const HttpBodyPiece& piece) {
    std::string& body = hop.transfer->body;
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
    // held, a 5-byte piece gets room 2, so 2 bytes are added and the transfer stops.
    std::size_t room = req.body_limit - std::min(req.body_limit, body.size());
    body.append(piece.data.substr(0, room));
    hop.limit_reached = body.size() >= req.body_limit;
    return !hop.limit_reached;  // the rest is never read
  };
  auto sent = client.send(up);
  if (sent) {
    if (!hop.head_seen) {
      hop.status = sent->status;
      hop.headers = sent->headers;
      hop.head_seen = true;
    }
    return;
  }
  // Stopping from a callback also comes back as an error, so an abort that on_head or on_body
  // asked for must not be recorded as a failure.
  bool ours = sent.error().code == kHttpAborted && (hop.stopped_for_redirect || hop.limit_reached);
  if (!ours) hop.transfer->failure = fetch_error(sent.error());
}

bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// Steps of one redirect: the next URL, and the request changed as the status asks.
Status follow_redirect(FetchRequest& req, int status, std::string_view location) {
  // Refuses control characters and non-ASCII bytes before the URL parser sees them.
  if (!visible_ascii_or_tab(location)) return fail("неверный адрес перенаправления");
  auto next = url::parse(location, req.url);
  if (!next) return fail("неверный адрес перенаправления");
  VQ_TRY_STATUS(check_fetch_url_form(*next));
  // Compared before req.url is replaced below. The headers leave the request itself, so they stay
  // gone even if a later hop returns to the first origin.
  if (next->origin() != req.url.origin()) remove_headers(req.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
  // A POST answered with 302 becomes a GET without body, while a PUT answered with 302 keeps both.
  // 303 turns any method but HEAD into GET, and 307 or 308 change nothing.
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
    // Measured after the address check, so its time counts as well. With a budget of 30 s and 12 s
    // spent, this hop gets 18 s.
    auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (spent >= req.budget) return fail(Error(std::string(kFetchTimeout), "истекло время ожидания страницы"));
    Hop sent;
    send_hop(sent, req, approved, req.budget - spent);
    if (!sent.head_seen) return fail(sent.transfer->failure.value_or(Error("страница не ответила")));
    // The URL is copied, because follow_redirect still resolves a relative Location against
    // req.url.
    PageResponse response(sent.status, std::move(sent.headers), req.url, std::move(sent.transfer));
    auto location = response.header("Location");
    if (!req.follow_redirects || !is_redirect(response.status()) || !location) return response;
    // Hops count from 0, so eight redirects are followed and a ninth fails.
    if (hop == kMaxRedirects) return fail("слишком много перенаправлений");
    VQ_TRY_STATUS(follow_redirect(req, response.status(), *location));
  }
}

}  // namespace velquin::agent_tools
