/*
 * Carries out one HTTP request of a scenario and reports it as a JSON object or an error text for
 * the user. The address, method and headers are checked before the fetcher is called, so a bad
 * step fails without a request. The address policy is passed on to the fetcher, whose error codes
 * are then turned into the user's wording.
 */
#include <algorithm>

#include "flow_http/flow_http.h"
#include "url/url.h"
#include "version/version.h"

namespace velquin::flow_http {
namespace {

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};

bool token_char(unsigned char c) {
  // The unsigned parameter matters: std::isalnum is undefined for negative values other than EOF,
  // which a plain char above 0x7F could give.
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A field value may hold tab, visible ASCII and bytes above 0x7F; never CR, LF or NUL, which
// would let a scenario write a second header or request.
bool field_value_ok(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Stricter than field_value_ok: bytes above 0x7E fail too, so a reply header with such a value is
// left out of the result.
bool visible_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

Result<std::vector<HttpHeader>> request_headers(const std::optional<Json>& headers) {
  std::vector<HttpHeader> out;
  if (!headers || headers->is_null()) return out;
  if (!headers->is_object()) return fail("заголовки должны быть объектом");
  for (const auto& [name, value] : headers->items()) {
    // A null value means the header is not sent, rather than sent as the text "null".
    if (value.is_null()) continue;
    // Strings go in without their JSON quotes; other values as their JSON text, so 5 becomes "5"
    // and true becomes "true".
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // The test for an empty name is separate because std::all_of is true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); }))
      return fail(fmt::format("недопустимое имя заголовка: {}", lossy_utf8(name)));
    if (!field_value_ok(text)) return fail(fmt::format("недопустимое значение заголовка {}", name));
    out.push_back({name, std::move(text)});
  }
  return out;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::chrono::seconds flow_http_time_limit(std::optional<std::uint64_t> timeout_secs) {
  // Clamping comes before the result becomes signed seconds, so a huge number gives 600 and cannot
  // turn negative; 0 gives 1.
  return std::chrono::seconds(std::clamp<std::uint64_t>(timeout_secs.value_or(kDefaultTimeoutSecs), 1, 600));
}

std::string flow_http_connect_error(const Error& e) {
  if (e.code == agent_tools::kFetchTimeout) return "сервер не ответил вовремя";
  if (e.code == agent_tools::kFetchConnect) return "не удалось подключиться: " + e.message;
  if (e.code == agent_tools::kFetchRefused)
    return "не удалось подключиться: адреса этого компьютера, локальной сети и служебных диапазонов сценариям недоступны";
  return e.message;
}

Result<Json> run_flow_http_step(const FlowHttpStep& step, const agent_tools::AddressPolicy& policy) {
  auto parsed = url::parse(trim(step.url));
  if (!parsed) return fail("неверный адрес: " + step.url);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail(std::string("адрес должен начинаться с http:// или https://"));

  std::string method = upper_ascii(trim(step.method));
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return fail(fmt::format("метод {} не поддерживается", method));

  agent_tools::FetchRequest request{*parsed};
  request.method = method;
  request.user_agent = fmt::format("VelquinDesktop/{} (scenario)", kAppVersion);
  request.budget = flow_http_time_limit(step.timeout_secs);
  request.follow_redirects = step.follow_redirects.value_or(true);
  // One byte above the limit, so that a body of exactly kMaxBodyBytes can be told from a longer
  // one.
  request.body_limit = kMaxBodyBytes + 1;
  request.headers = VQ_TRY(request_headers(step.headers));
  if (step.body && !step.body->empty()) request.body = step.body;

  auto response = agent_tools::fetch_page_bytes(std::move(request), policy);
  if (!response) return fail(flow_http_connect_error(response.error()));

  Json headers = Json::object();
  // Names are lower-cased, so a repeated header keeps its last acceptable value.
  for (const auto& h : response->headers())
    if (visible_or_tab(h.value)) headers[to_lower_ascii(h.name)] = h.value;

  auto read = response->read_body(kMaxBodyBytes + 1);
  if (!read) return fail("ответ оборвался: " + read.error().message);
  std::string& bytes = read->bytes;
  bool truncated = bytes.size() > kMaxBodyBytes;
  // The cut may split a UTF-8 character; lossy_utf8 below runs after it and deals with the broken
  // end.
  if (truncated) bytes.resize(kMaxBodyBytes);

  return Json{{"status", response->status()},
              {"url", response->url().href()},
              {"headers", std::move(headers)},
              {"body", lossy_utf8(bytes)},
              {"truncated", truncated}};
}

}  // namespace velquin::flow_http
