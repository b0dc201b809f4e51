/*
 * Reads a web page into a JSON record of text, links, status and fingerprint, then returns one
 * slice of it. read_web_page checks the request and runs the plain HTTP route,
 * fetch_and_extract_page, and turns to the browser worker when that result does not settle the
 * request. Both routes put the whole record into reader.cache before slicing it, so a later call
 * with another offset can be answered from the same record. HTTP records are keyed by bare address
 * and worker records by browser name plus address.
 */
#include <algorithm>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

constexpr std::uint64_t kDefaultMaxChars = 12000;
// A requested size is clamped, not refused: 50 becomes 1000 and 90000 becomes 40000.
constexpr std::uint64_t kMinMaxChars = 1000;
constexpr std::uint64_t kMaxMaxChars = 40000;
// Unlike the size, an offset above this is an error; exactly 3145728 still passes.
constexpr std::uint64_t kMaxOffset = 3145728;
constexpr std::size_t kBodyLimit = 3145728;

const char* const kBrowsers[] = {"auto", "http", "edge", "brave", "chrome", "safari", "firefox", "chromium"};
constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/pdf,text/plain,application/json;q=0.9,*/*;q=0.5";

bool is_hex64(const std::string& s) {
  // isxdigit needs the unsigned char cast, since a negative char value would be undefined
  // behaviour. Both letter cases pass.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The header value when it is visible ASCII and tabs only, lower-cased; otherwise empty.
std::string clean_content_type(const std::optional<std::string>& value) {
  if (!value) return {};
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    // One byte outside the range discards the whole header. The empty result counts as textual in
    // fetch_and_extract_page, so the body is still read.
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return {};
  }
  return to_lower_ascii(*value);
}

std::optional<std::uint64_t> content_length(const PageResponse& response) {
  auto value = response.header("Content-Length");
  if (!value || value->empty() || !std::all_of(value->begin(), value->end(), ::isdigit)) return std::nullopt;
  // stoull throws when the digits exceed its range, for instance thirty nines; the length then
  // counts as unknown.
  try {
    return std::stoull(*value);
  } catch (...) {
    return std::nullopt;
  }
}

// Stands in for a page whose type cannot be read as text. It has no fingerprint and is returned
// without being cached or sliced.
Json not_text_record(const std::string& final_url, int status, const std::string& content_type, bool cut,
                     std::size_t offset) {
  return {
      {"url", final_url},
      {"status", status},
      {"title", ""},
      {"readable", false},
      {"text", "Это не текстовая страница (" + content_type + "), прочитать её так нельзя."},
      {"truncated", cut},
      {"bodyTruncated", cut},
      {"offset", offset},
      {"nextOffset", nullptr},
      {"totalChars", 0},
      {"links", Json::array()},
  };
}

// The declared type decides first; otherwise the first non-blank character does. XML starting with
// an angle bracket therefore goes through the HTML extractor, while a JSON body starting with a
// brace stays plain text.
bool looks_like_html(const std::string& content_type, std::string_view text) {
  if (content_type.find("html") != std::string::npos) return true;
  std::size_t i = text.find_first_not_of(" \t\n\r\f");
  return i != std::string_view::npos && text[i] == '<';
}

Result<Json> page_record(const std::string& final_url, int status, const std::string& content_type,
                         std::string_view body, bool cut) {
  std::string decoded = decode_html_bytes(body, content_type);
  ReadableText page;
  if (looks_like_html(content_type, decoded)) {
    auto base = url::parse(final_url);
    if (!base) return fail("неверный конечный адрес");
    page = extract_readable_text(decoded, *base);
  } else {
    page.text = std::move(decoded);
    page.extraction = "text";
  }
  // A 404 page with plenty of text still yields a record, but readable is false, which sends an
  // "auto" request on to the browser.
  bool readable = status >= 200 && status <= 299 && !page.blocked && !page.requires_javascript &&
                  !trim(page.text).empty();
  // Must be computed before page.text is moved into the record below.
  std::string fingerprint = sha256_hex(page.text);
  return Json{
      {"url", final_url},
      {"status", status},
      {"readable", readable},
      {"title", page.title},
      {"text", std::move(page.text)},
      {"bodyTruncated", cut},
      {"links", std::move(page.links)},
      {"fingerprint", fingerprint},
      {"extraction", page.extraction},
      {"blocked", page.blocked},
      {"requiresJavascript", page.requires_javascript},
  };
}

bool member_is(const Json& j, const char* name, const Json& value) {
  auto it = j.find(name);
  return it != j.end() && *it == value;
}

// The worker's page with its fingerprint, stored under the browser key.
Json remember_browser_page(const PageReader& reader, const std::string& key, Json page) {
  // Anything but an object is replaced, so members can be set by name below.
  if (!page.is_object()) page = Json::object();
  auto text = page.find("text");
  // Missing or non-string text is hashed as an empty string, so a fingerprint is present whatever
  // the worker sent.
  page["fingerprint"] = sha256_hex(text != page.end() && text->is_string() ? text->get<std::string>() : "");
  page_cache_put(reader.cache, key, page);
  return page;
}

}  // namespace

// No browser at all is accepted. Names must match exactly, so "Chrome" is refused where "chrome"
// passes.
Status parse_search_browser(const std::optional<std::string>& browser) {
  if (!browser) return {};
  for (const char* name : kBrowsers)
    if (*browser == name) return {};
  return fail("Неизвестный браузер поиска.");
}

// Fails for every address, but a malformed one gets its own parse error first.
Result<Json> unavailable_browser_read(const std::string& url, const std::optional<std::string>&) {
  VQ_TRY_STATUS(parse_fetch_url(url));
  return fail("browser runtime unavailable");
}

Json attach_browser_fallback(Json result, std::string_view reason) {
  result["browserFallback"] = {{"status", "unavailable"}, {"reason", reason}};
  return result;
}

Result<Json> fetch_and_extract_page(const PageReader& reader, std::string_view address, std::size_t max_chars,
                                    std::size_t offset, const std::optional<std::string>& fingerprint) {
  auto parsed = url::parse(trim(address));
  if (!parsed) return fail("неверный адрес");
  // The parsed form is the key, so spellings that parse to the same address share one record.
  std::string key = parsed->href();
  if (auto hit = page_cache_get(reader.cache, key)) return paginate_page_text(std::move(*hit), max_chars, offset, fingerprint, true);

  FetchRequest request{*parsed, "GET", {{"Accept", std::string(kAccept)}, {"Accept-Language", "ru,en;q=0.8"}},
                       std::nullopt, reader.budget};
  request.body_limit = kBodyLimit;
  auto response = fetch_page_bytes(std::move(request), reader.policy);
  if (!response) return fail("страница не открылась: " + response.error().message);
  int status = response->status();
  // The response's own address, not the requested one, goes into the record and is the base for
  // resolving relative links.
  std::string final_url = response->url().href();
  auto length = content_length(*response);
  std::string content_type = clean_content_type(response->header("Content-Type"));
  auto body = response->read_body(kBodyLimit);
  if (!body) return fail("страница оборвалась: " + body.error().message);
  // With a Content-Length of 5000 and 4000 bytes read, the body is cut. Without a usable length, a
  // body that fills the limit counts as cut.
  bool cut = length ? *length > body->bytes.size() : body->bytes.size() >= kBodyLimit;

  // Drops parameters, so "application/pdf; x=1" compares as "application/pdf". The "%PDF-" prefix
  // catches PDFs sent under another type.
  std::string media = trim(content_type.substr(0, content_type.find(';')));
  if (media == "application/pdf" || body->bytes.starts_with("%PDF-"))
    return build_pdf_page_record(final_url, status, body->bytes, cut, offset);
  bool textual = content_type.empty() || content_type.find("html") != std::string::npos ||
                 content_type.find("json") != std::string::npos || content_type.find("xml") != std::string::npos ||
                 content_type.starts_with("text/");
  if (!textual) return not_text_record(final_url, status, content_type, cut, offset);

  Json record = VQ_TRY(page_record(final_url, status, content_type, body->bytes, cut));
  // Reached for any status, error pages included; PDF and non-text records have already returned.
  page_cache_put(reader.cache, key, record);
  return paginate_page_text(std::move(record), max_chars, offset, fingerprint, false);
}

Result<Json> read_web_page(const PageReader& reader, const ReadRequest& request) {
  VQ_TRY_STATUS(parse_search_browser(request.browser));
  std::string address = VQ_TRY(parse_fetch_url(request.url, reader.policy));
  if (request.offset.value_or(0) > kMaxOffset || (request.fingerprint && !is_hex64(*request.fingerprint)))
    return fail("Неверное смещение или fingerprint страницы.");
  std::size_t max_chars = std::clamp(request.max_chars.value_or(kDefaultMaxChars), kMinMaxChars, kMaxMaxChars);
  std::size_t offset = request.offset.value_or(0);
  std::string browser = request.browser.value_or("auto");
  std::string key = "browser:" + browser + ":" + address;

  if (browser != "http") {
    if (auto hit = page_cache_get(reader.cache, key))
      return paginate_page_text(std::move(*hit), max_chars, offset, request.fingerprint, true);
  }
  // Runs even when a specific browser was named, because a PDF result ends the request here. A
  // failure is held back while the worker gets its turn.
  auto http = fetch_and_extract_page(reader, address, max_chars, offset, request.fingerprint);
  if (browser == "http") return http;
  if (http && member_is(*http, "format", "pdf")) return http;
  if (http && browser == "auto" && member_is(*http, "readable", true)) return http;

  auto worker = reader.browser_read(address, request.browser);
  if (worker) {
    Json page = remember_browser_page(reader, key, std::move(*worker));
    return paginate_page_text(std::move(page), max_chars, offset, request.fingerprint, false);
  }
  // A named browser reports its own failure. Under "auto" the HTTP outcome wins: its error if it
  // failed, otherwise its unreadable page with a note of why the browser did not help.
  if (browser != "auto") return std::unexpected(worker.error());
  if (!http) return http;
  return attach_browser_fallback(std::move(*http), worker.error().message);
}

}  // namespace velquin::agent_tools
