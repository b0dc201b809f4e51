/*
 * Helpers the request reader and the proxies share: comparing header names, checking text a client
 * sent, and building fixed header sets and reason phrases. The header name tests rest on
 * iequals_ascii, so they agree on when two names are the same, and read_proxy_request relies on
 * that when it decides how a body is framed. Text from a client gets into the CORS reply only
 * after is_header_name_list has passed it. Nothing here keeps state between calls, so serving
 * threads may use these functions at the same time.
 */
#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

namespace {

// Independent of the locale, and defined for negative char values, which std::tolower is not.
// Bytes outside A-Z come back unchanged, so non-ASCII bytes must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Equal sizes are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A list of header names as a preflight sends it: tokens, commas and blanks, nothing else. Any
// other byte (a bare CR above all) would let the caller write lines of its own into the reply.
bool is_header_name_list(std::string_view v) {
  // An empty list is refused, so giga_cors_headers answers it with the default names, just as when
  // none was sent.
  if (v.empty() || v.size() > 4096) return false;
  for (unsigned char c : v) {
    // The token characters of HTTP: "x-a, b" passes, while "x-a: b" fails at the colon. A NUL
    // fails too, as the view ends before the literal's terminator.
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token && c != ',' && c != ' ' && c != '\t') return false;
  }
  return true;
}

HeaderList giga_cors_headers(std::optional<std::string_view> requested_headers) {
  // The && order matters: the optional is read only once it is known to hold a value.
  bool echo = requested_headers && is_header_name_list(*requested_headers);
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers",
           echo ? std::string(*requested_headers) : std::string("authorization, content-type, accept")},
          {"Access-Control-Max-Age", "600"}};
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Cut at the raw "/" first, decoded after: "a%2Fb" stays one segment, becomes "a/b" and is
    // refused, where decoding first would show two ordinary segments. "v1/%2e%2e/x" fails at its
    // second segment, which decodes to "..".
    std::string decoded = url::percent_decode(segment);
    if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find_first_of("/\\") != std::string::npos ||
        decoded.find('\0') != std::string::npos)
      return false;
    if (end == std::string_view::npos) return true;
    // After a trailing "/" start equals the size, so the next segment is empty and "v1/" is
    // refused.
    start = end + 1;
  }
}

HeaderList proxy_json_headers() { return {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}; }

bool is_hop_by_hop_header(std::string_view name) {
  // Host and content-length are listed as well, so whoever drops the matches has to supply its
  // own.
  static constexpr std::string_view kNames[] = {"te",         "host",       "upgrade",          "trailer",
                                                "connection", "keep-alive", "content-length", "proxy-connection",
                                                "transfer-encoding"};
  for (auto n : kNames)
    if (iequals_ascii(name, n)) return true;
  return false;
}

// Finds the word anywhere in a list of codings: "gzip, Chunked" gives true.
bool is_chunked_transfer(std::string_view value) { return to_lower_ascii(value).find("chunked") != std::string::npos; }

bool header_is_not_content_length(std::string_view name) { return !iequals_ascii(name, "content-length"); }

// The result points into `headers`, so it holds only while that list lives and is not changed. Of
// duplicates the first wins; null means there is none.
const HttpHeader* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return &h;
  return nullptr;
}

std::string url_origin_text(const url::Url& u) { return u.origin(); }

// The views refer to string literals and stay valid for the whole run. A status not listed, such
// as 299, gives an empty view, not an error.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace velquin::loopback_http
