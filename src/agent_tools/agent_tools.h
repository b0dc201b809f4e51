// The agents' page reader: safe address checks, the pinned page fetch, charset decoding and
// readable text, the page cache with paging, and the `web_fetch` command.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "url/url.h"

namespace velquin::commands {
class CommandTable;
}

namespace velquin::agent_tools {

// ---- addresses

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<IpAddress> parse(std::string_view text);  // no brackets
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

bool is_public_address(const IpAddress& ip);
// Loopback and private-network addresses (IPv4 and IPv6), where plain http may go.
bool is_local_network_address(const IpAddress& ip);

// Looks a host up for (host, port); the error text is the resolver's own.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// The addresses an http URL's host stands for when every one is on this machine or its private
// network ("localhost" is loopback); none when one is not, or the name is not found.
std::optional<std::vector<IpAddress>> local_network_addresses(const url::Url& u, const Resolver& resolve);

// Which addresses a fetch may reach, and how names are looked up. The product always uses the
// defaults; a test gives its own through this type to reach a loopback server.
struct AddressPolicy {
  std::function<bool(const IpAddress&)> allow = is_public_address;
  Resolver resolve = system_resolve;
};

inline constexpr std::string_view kRefusedAddress =
    "адреса этого компьютера, локальной сети и служебных диапазонов так не открываются — используйте show_page";

// Error codes of a failed fetch, for callers that word failures their own way; the message
// stays the page reader's.
inline constexpr std::string_view kFetchRefused = "fetch_refused";   // the address policy said no
inline constexpr std::string_view kFetchTimeout = "fetch_timeout";   // the time limit passed
inline constexpr std::string_view kFetchConnect = "fetch_connect";   // no connection was made

Status check_fetch_url_form(const url::Url& u);
Result<std::vector<SocketAddress>> check_fetch_host_addresses(const url::Url& u, const AddressPolicy& policy = {});
// The serialisation (without fragment) of an outside address that passed every check.
Result<std::string> parse_fetch_url(std::string_view text, const AddressPolicy& policy = {});

// ---- fetch

struct FetchRequest {
  url::Url url;
  std::string method = "GET";
  std::vector<HttpHeader> headers = {};
  std::optional<std::string> body = std::nullopt;
  std::chrono::milliseconds budget{25000};
  std::optional<std::string> user_agent = std::nullopt;  // the page reader's own when absent
  bool follow_redirects = true;  // false: a redirect is the response
  // Bytes of the body kept at most; the rest is never read.
  std::size_t body_limit = 5 * 1024 * 1024 + 1;
};

struct BodyRead {
  std::string bytes;
};

// The last response of an exchange, its body not yet read.
class PageResponse {
 public:
  struct Transfer;
  PageResponse(int status, std::vector<HttpHeader> headers, url::Url url, std::unique_ptr<Transfer> transfer);
  ~PageResponse();
  PageResponse(PageResponse&&) noexcept;
  PageResponse& operator=(PageResponse&&) noexcept;

  int status() const { return status_; }
  const url::Url& url() const { return url_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // At most `limit` bytes of the body (never more than the request's `body_limit`); a transfer
  // that broke before them is the error.
  Result<BodyRead> read_body(std::size_t limit);

 private:
  int status_ = 0;
  std::vector<HttpHeader> headers_;
  url::Url url_;
  std::unique_ptr<Transfer> transfer_;
};

// One exchange with an outside address, redirects followed by hand, every hop checked and
// connected only to the addresses its check approved.
Result<PageResponse> fetch_page_bytes(FetchRequest request, const AddressPolicy& policy = {});

// ---- text

std::string decode_html_bytes(std::string_view body, std::string_view content_type);
std::string normalize_readable_text(std::string_view text);
std::optional<std::string> find_json_ld_article_body(const Json& value, int depth = 0);

struct ReadableText {
  std::string title;
  std::string text;
  Json links = Json::array();
  std::string extraction;
  bool blocked = false;
  bool requires_javascript = false;
};
ReadableText extract_readable_text(std::string_view html, const url::Url& base);

// ---- links

std::optional<std::string> resolve_link_href(const url::Url& base, std::string_view href);
bool query_has_secret_param(const std::optional<std::string>& query);

// ---- search result pages

// Form-style decoding that never fails: "+" is a space, bad escapes stay, invalid UTF-8 is replaced.
std::string percent_decode_lossy(std::string_view text);
// The target of an engine's redirect or click-tracking link, or the link itself.
std::string unwrap_result_link(std::string_view link);
std::optional<std::string> bing_target_parameter(std::string_view query);
std::optional<std::string> decode_bing_target(std::string_view encoded);
// One attribute of a start tag's text, character references decoded; none when absent or bare.
std::optional<std::string> tag_attribute_value(std::string_view tag, std::string_view name);
// The readable text of a piece of markup, on one line.
std::string html_fragment_to_text(std::string_view fragment);
// Result entries {title, url, snippet} of an engine's result page, at most `max`.
std::vector<Json> collect_bing_results(std::string_view page, std::size_t max);
std::vector<Json> collect_duckduckgo_results(std::string_view page, std::size_t max);
// The target of Google's "/url?q=" redirect (relative or on a Google host), or the link itself.
std::string unwrap_google_link(std::string_view link);
// Google's results: each block's heading link, outside the ads and the engine's own pages.
std::vector<Json> collect_google_results(std::string_view page, std::size_t max);
// Google's unusual-traffic check: a page under "/sorry/", or one without results that shows the
// check's markers.
bool google_asks_access_check(std::string_view page, std::string_view final_url);
// Google's page for a query that matched nothing.
bool google_found_nothing(std::string_view page);

// ---- cache and paging

class PageCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PageCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

  std::optional<Json> get(const std::string& key);
  void put(const std::string& key, Json record);

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point stored;
    Json record;
    std::size_t size = 0;
  };
  void drop_expired();
  Clock clock_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

inline std::optional<Json> page_cache_get(PageCache& cache, const std::string& key) { return cache.get(key); }
inline void page_cache_put(PageCache& cache, const std::string& key, Json record) { cache.put(key, std::move(record)); }

struct TextSlice {
  std::string text;
  std::size_t total = 0;
  bool more = false;
  std::size_t next = 0;
};
TextSlice slice_page_text(std::string_view text, std::size_t offset, std::size_t max_chars);
Result<Json> paginate_page_text(Json record, std::size_t max_chars, std::size_t offset,
                                const std::optional<std::string>& fingerprint, bool cached);

Json build_pdf_page_record(std::string_view final_url, int status, std::string_view body, bool truncated,
                           std::uint64_t offset);

// ---- the reader

struct ReadRequest {
  std::string url;
  std::optional<std::uint64_t> max_chars = std::nullopt;
  std::optional<std::uint64_t> offset = std::nullopt;
  std::optional<std::string> fingerprint = std::nullopt;
  std::optional<std::string> browser = std::nullopt;
};

// Reads a page in an installed browser: (address, browser name as the caller gave it).
using BrowserRead = std::function<Result<Json>(const std::string& url, const std::optional<std::string>& browser)>;
// The worker's answer while no browser runtime is present.
Result<Json> unavailable_browser_read(const std::string& url, const std::optional<std::string>& browser);

struct PageReader {
  PageCache& cache;
  BrowserRead browser_read = unavailable_browser_read;
  AddressPolicy policy = {};
  std::chrono::milliseconds budget{25000};
  std::optional<std::string> user_agent = std::nullopt;  // the page reader's own when absent
  bool follow_redirects = true;  // false: a redirect is the response
  // Bytes of the body kept at most; the rest is never read.
  std::size_t body_limit = 5 * 1024 * 1024 + 1;
};

Status parse_search_browser(const std::optional<std::string>& browser);
Result<Json> read_web_page(const PageReader& reader, const ReadRequest& request);
Result<Json> fetch_and_extract_page(const PageReader& reader, std::string_view address, std::size_t max_chars,
                                    std::size_t offset, const std::optional<std::string>& fingerprint);
Json attach_browser_fallback(Json result, std::string_view reason);

// The process-wide page cache, shared by the command and the kernel's tool.
struct AgentToolsState {
  PageCache page_cache;
  // How pages are read in an installed browser; start-up puts the browser worker here.
  BrowserRead browser_read = unavailable_browser_read;
};

void register_agent_tools_commands(commands::CommandTable& table);

}  // namespace velquin::agent_tools
