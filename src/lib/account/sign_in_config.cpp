/*
 * Works out what an OAuth sign-in needs: client id and secret, three endpoints and the scope. A
 * JSON document is fetched from the site, or from an address set in the environment, and
 * oauth_provider_config then looks in it for the provider's section. Single values go through
 * resolve, which lets environment variables win over the document, and built-in defaults fill some
 * of the gaps. Failures travel as text whose prefix, timeout:, network: or config:, tells the
 * kinds apart.
 */
#include "lib/account/account_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::account {

namespace {

std::string config_url(const AccountSettings& s) { return s.site_origin + "/.well-known/velquin-desktop-auth.json"; }
std::string fallback_config_url(const AccountSettings& s) {
  return s.site_origin + "/.well-known/velquin-quorvanta-auth.json";
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}


// A null pointer, a value of another type and a blank string all give nullopt, so an entry such as
// "clientId": "  " counts as absent and the next candidate gets its turn. Text that passes is
// returned untrimmed.
std::optional<std::string> non_blank_string(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto text = v->get<std::string>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

// The first candidate that is present and not blank: environment variables, then members.
std::optional<std::string> resolve(const Json* section, std::initializer_list<const char*> env,
                                   std::initializer_list<const char*> members) {
  for (const char* name : env)
    if (auto v = shell::env_var_or_vite(name)) return v;
  // section is null when the document has nothing for the provider; the environment is then the
  // sole source.
  if (section && section->is_object()) {
    for (const char* m : members) {
      auto it = section->find(m);
      if (it != section->end())
        if (auto v = non_blank_string(&*it)) return v;
    }
  }
  return std::nullopt;
}

// Changes a to z and leaves other bytes alone, so the result does not depend on the locale: yandex
// becomes YANDEX in the YANDEX_CLIENT_ID message.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string network_error_message(const Error& e) {
  if (e.code == kHttpTimeout) return "timeout:Сервер не отвечает. Попробуйте ещё раз.";
  if (e.code == kHttpConnect) return "network:Нет соединения с сервером. Проверьте интернет.";
  return "network:Сетевая ошибка. Попробуйте ещё раз.";
}

Result<Json> fetch_auth_config(const AccountSettings& s, std::string_view url) {
  HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"Accept", "application/json"}};
  auto reply = make_http_client(s).send(req);
  if (!reply) return fail(network_error_message(reply.error()));
  std::string body = lossy_utf8(reply->body);
  auto parsed = parse_json(body);
  if (!parsed) {
    // Trailing blanks do not change what the text begins with.
    std::string rest = trim_unicode(body);
    if (rest.starts_with("<!doctype html") || rest.starts_with("<html"))
      return fail(fmt::format("config:сервер вернул HTML вместо JSON ({})", url));
    return fail(fmt::format("config:сервер вернул невалидный JSON ({})", url));
  }
  // The status is looked at after parsing so that an error reply can supply its own text: a 404
  // with {"message":"off"} ends as "config:off: HTTP 404 Not Found". A body that is not JSON has
  // already returned above, without its status.
  if (reply->status >= 200 && reply->status <= 299) return *parsed;
  std::string message = "Не удалось получить конфигурацию";
  if (parsed->is_object()) {
    auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
  }
  return fail(fmt::format("config:{}: HTTP {} {}", message, reply->status, reason_phrase(reply->status)));
}

Result<Json> load_auth_config(const AccountSettings& s) {
  std::string builtin = config_url(s);
  std::string url = shell::env_var_or_vite("VELQUIN_AUTH_CONFIG_URL").value_or(builtin);
  auto first = fetch_auth_config(s, url);
  // The fallback address belongs to the built-in one. When VELQUIN_AUTH_CONFIG_URL names a
  // different address, its failure is final.
  if (first || url != builtin) return first;
  if (auto second = fetch_auth_config(s, fallback_config_url(s))) return second;
  // With both addresses failing, the caller gets the error from the first.
  return first;
}

// Ends in a value whatever the config holds: the environment first, then idApiBaseUrl at the top
// level, then the one under auth, then a path on the site origin.
std::string id_api_base_url(const AccountSettings& s, const Json& config) {
  if (auto v = shell::env_var_or_vite("VELQUIN_ID_API_BASE_URL")) return *v;
  if (auto v = non_blank_string(json_at(config, {"idApiBaseUrl"}))) return *v;
  if (auto v = non_blank_string(json_at(config, {"auth", "idApiBaseUrl"}))) return *v;
  return s.site_origin + "/api/id";
}

Result<OAuthProviderConfig> oauth_provider_config(const AccountSettings& s, std::string_view provider) {
  // The document is loaded before the environment is asked, so a failed load ends the call even
  // when the variables could supply each value.
  Json doc = VQ_TRY(load_auth_config(s));
  std::string name(provider);
  const Json* section = nullptr;
  // For yandex the places are providers.yandex, auth.providers.yandex and oauth.yandex. The first
  // one that exists wins outright: sections are not merged, and a later one is not tried when the
  // winner lacks a member. section points into doc, so doc has to stay alive and unchanged until
  // the last resolve.
  for (auto path : {std::vector<std::string>{"providers", name}, std::vector<std::string>{"auth", "providers", name},
                    std::vector<std::string>{"oauth", name}}) {
    const Json* cur = &doc;
    for (const auto& key : path) {
      if (!cur || !cur->is_object()) {
        cur = nullptr;
        break;
      }
      auto it = cur->find(key);
      cur = it == cur->end() ? nullptr : &*it;
    }
    if (cur) {
      section = cur;
      break;
    }
  }
  bool yandex = provider == "yandex";
  OAuthProviderConfig c;
  auto client_id = yandex ? resolve(section, {"YANDEX_CLIENT_ID"}, {"clientId", "client_id"})
                          : resolve(section, {"VELQUIN_CLIENT_ID"}, {"clientId", "client_id"});
  if (!client_id) return fail(fmt::format("config:Не задан {}_CLIENT_ID", upper_ascii(name)));
  c.client_id = *client_id;
  // A missing secret is not an error; the field is simply left empty.
  c.client_secret = yandex ? resolve(section, {"YANDEX_CLIENT_SECRET"}, {"clientSecret", "client_secret"})
                           : resolve(section, {"VELQUIN_CLIENT_SECRET"}, {"clientSecret", "client_secret"});
  // Yandex endpoints come from the document or the defaults; the empty lists mean no environment
  // variable overrides them.
  if (yandex) {
    c.authorization_url = resolve(section, {}, {"authorizationUrl", "authorization_endpoint"})
                              .value_or(s.yandex_oauth_origin + "/authorize");
    c.token_url = resolve(section, {}, {"tokenUrl", "token_endpoint"}).value_or(s.yandex_oauth_origin + "/token");
    c.userinfo_url = resolve(section, {}, {"userInfoUrl", "userinfo_endpoint"})
                         .value_or(s.yandex_login_origin + "/info?format=json");
    c.scope = resolve(section, {"YANDEX_SCOPE"}, {"scope"}).value_or("login:info login:email login:avatar");
    return c;
  }
  // Other providers have no default endpoints, so the first one missing, in the order
  // authorization, token, userinfo, ends the call with its own message. Only the scope has a
  // default here.
  auto auth = resolve(section, {"VELQUIN_AUTHORIZATION_URL"}, {"authorizationUrl", "authorization_endpoint"});
  if (!auth) return fail("config:Не задан authorization endpoint для " + name);
  auto token = resolve(section, {"VELQUIN_TOKEN_URL"}, {"tokenUrl", "token_endpoint"});
  if (!token) return fail("config:Не задан token endpoint для " + name);
  auto info = resolve(section, {"VELQUIN_USERINFO_URL"}, {"userInfoUrl", "userinfo_endpoint"});
  if (!info) return fail("config:Не задан userinfo endpoint для " + name);
  c.authorization_url = *auth;
  c.token_url = *token;
  c.userinfo_url = *info;
  c.scope = resolve(section, {"VELQUIN_SCOPE"}, {"scope"}).value_or("openid profile email");
  return c;
}

}  // namespace velquin::account
