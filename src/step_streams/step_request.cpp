/*
 * Vets a model step's request and turns it into the HTTP request that is sent. The URL is judged
 * first, then the body's size and the headers, and the first failed check ends the work with an
 * error. No state is kept between calls. HeldStreams::open runs this before it looks for a held
 * stream, so even a step that only attaches must pass.
 */
#include <algorithm>

#include "step_streams/step_streams.h"
#include "url/url.h"

namespace velquin::step_streams {

namespace {

constexpr std::string_view kEndpointPaths[] = {"/api/chat", "/responses", "/chat/completions"};
constexpr std::size_t kMaxHeaders = 32;
constexpr std::size_t kMaxHeaderValue = 16384;
constexpr std::size_t kMaxUrl = 8192;

// What a page's fetch may not set either: the transport's own headers and the browser's.
constexpr std::string_view kForbiddenHeaders[] = {
    "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
    "connection", "content-length", "cookie", "cookie2", "date", "dnt", "expect", "host", "keep-alive", "origin",
    "referer", "set-cookie", "te", "trailer", "transfer-encoding", "upgrade", "via"};

constexpr std::string_view kRefusedAddress =
    "Адрес модели не принят: шаг модели идёт по https или по http внутри этого компьютера и локальной сети";
constexpr std::string_view kRefusedPath = "Адрес модели не принят: это не адрес ответа модели";
constexpr std::string_view kRefusedHeader = "Заголовок запроса шага модели не принят";

// Takes 1 to 64 ASCII letters, digits or hyphens, so an underscore is refused. The name is
// lowercased before the comparison because the forbidden list is in lower case: "Cookie" is caught
// as "cookie".
bool header_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
    return false;
  std::string lower = to_lower_ascii(name);
  if (lower.starts_with("proxy-") || lower.starts_with("sec-")) return false;
  return std::find(std::begin(kForbiddenHeaders), std::end(kForbiddenHeaders), lower) == std::end(kForbiddenHeaders);
}

// CR, LF and NUL are refused, so a value can't start a header line of its own. Bytes from 128 up
// pass, which lets UTF-8 text through.
bool header_value_ok(std::string_view value) {
  return value.size() <= kMaxHeaderValue &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c != 127); });
}

// The model's answer is at one of the endpoint paths the model client writes, under any base.
bool model_endpoint(const url::Url& u) {
  // Only the end of the path is compared: "/v1/chat/completions" passes, "/chat/completions/"
  // doesn't.
  std::string path = u.pathname();
  return std::any_of(std::begin(kEndpointPaths), std::end(kEndpointPaths), [&](std::string_view p) { return path.ends_with(p); });
}

Result<std::vector<HttpPinnedAddress>> checked_address(const url::Url& u, const StepStreamSettings& settings) {
  // An empty list is a success here: https pins no address.
  if (u.scheme == "https") return std::vector<HttpPinnedAddress>{};
  if (u.scheme != "http") return fail(std::string(kRefusedAddress));
  auto local = agent_tools::local_network_addresses(u, settings.resolve);
  if (!local) return fail(std::string(kRefusedAddress));
  // The name stands for the addresses just checked: a second lookup could answer another one.
  std::vector<HttpPinnedAddress> pinned;
  // A URL without a port pins port 80, the default of http.
  std::uint16_t port = u.port.value_or(80);
  for (const auto& ip : *local) pinned.push_back({ip.text(), port});
  return pinned;
}

}  // namespace

Result<HttpRequest> outgoing_request(const StepRequest& step, const StepStreamSettings& settings) {
  if (step.url.size() > kMaxUrl) return fail(std::string(kRefusedAddress));
  auto u = url::parse(step.url);
  if (!u || !u->username.empty() || !u->password.empty() || u->query || u->fragment || !u->host || u->host->empty())
    return fail(std::string(kRefusedAddress));
  // Comes before the address check, so a wrong path costs no lookup of the host.
  if (!model_endpoint(*u)) return fail(std::string(kRefusedPath));
  auto pinned = VQ_TRY(checked_address(*u, settings));
  if (step.body.size() > settings.max_request_body)
    return fail("Запрос шага модели слишком велик для ядра: сократите вложения или историю");
  if (step.headers.size() > kMaxHeaders) return fail(std::string(kRefusedHeader));
  HttpRequest r;
  r.method = "POST";
  // Sends the parsed URL written out again, not the caller's text, so the address used is the one
  // the checks saw.
  r.url = u->href();
  // A redirect would lead to an address that passed none of the checks above.
  r.follow_redirects = false;
  for (const auto& h : step.headers) {
    // One bad header refuses the whole request; none is dropped silently.
    if (!header_name_ok(h.name) || !header_value_ok(h.value)) return fail(std::string(kRefusedHeader));
    r.headers.push_back(h);
  }
  r.body = step.body;
  r.pinned = std::move(pinned);
  r.idle_timeout = settings.idle_timeout;
  return r;
}

}  // namespace velquin::step_streams
