/*
 * Fetches the user's profile and turns replies of many shapes into one flat JSON user.
 * auth_profile_get drives it: it resolves the provider, asks for userinfo, adds the optional
 * account and spaces replies, and hands the merged document to normalize_profile. A failed
 * userinfo request ends the call, while a failed account or spaces request only leaves that part
 * out. The normalizers do no network work; they search the merged document in a fixed order of
 * places and key names.
 */
#include "lib/account/account_internal.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"

namespace velquin::account {

namespace {

using Keys = std::initializer_list<const char*>;

const Json* path_of(const Json& v, Keys path) { return json_at(v, path); }

// Lists the places where profile fields may sit, in order of priority: the reply itself first,
// then the wrapper objects that exist. The pointers lead into reply, so it must outlive the list.
std::vector<const Json*> profile_object_at(const Json& reply) {
  std::vector<const Json*> out = {&reply};
  for (Keys path : {Keys{"user"}, Keys{"profile"}, Keys{"account"}, Keys{"me"}, Keys{"data"}, Keys{"data", "user"},
                    Keys{"data", "profile"}, Keys{"data", "account"}, Keys{"result", "user"}, Keys{"result", "profile"}})
    if (const Json* v = path_of(reply, path)) out.push_back(v);
  return out;
}

// The outer loop runs over objects, so any listed key in an earlier object beats every key in a
// later one: {"mail":"a","user":{"email":"b"}} gives "a". Values that are not strings are passed
// over, but an empty string counts as found.
std::optional<std::string> profile_string_at(const Json& reply, Keys keys) {
  for (const Json* obj : profile_object_at(reply)) {
    if (!obj->is_object()) continue;
    for (const char* k : keys) {
      auto it = obj->find(k);
      if (it != obj->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// Takes the first present key whatever its type, so numeric ids keep their type. A key holding
// null ends the search too, unlike in profile_string_at.
Json profile_value_at(const Json& reply, Keys keys) {
  for (const Json* obj : profile_object_at(reply)) {
    if (!obj->is_object()) continue;
    for (const char* k : keys) {
      auto it = obj->find(k);
      if (it != obj->end()) return *it;
    }
  }
  return nullptr;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The first present key of the reply itself decides; a non-string gives nothing.
std::optional<std::string> first_present_string(const Json& reply, Keys keys) {
  if (!reply.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = reply.find(k);
    if (it == reply.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

Json normalize_yandex(const AccountSettings& s, const Json& reply) {
  Json id = nullptr;
  if (reply.is_object()) {
    for (const char* k : {"id", "client_id", "login"}) {
      auto it = reply.find(k);
      if (it != reply.end()) {
        // Copied without a type check; a present "id" stops the loop even when it is null.
        id = *it;
        break;
      }
    }
  }
  std::string email = first_present_string(reply, {"default_email", "email"}).value_or("");
  // The email stands in until a string "login" is found, so login is an empty string only when the
  // source fields are absent or empty.
  std::string login = email;
  if (const Json* l = path_of(reply, {"login"}); l && l->is_string()) login = l->get<std::string>();
  std::string name = first_present_string(reply, {"real_name", "display_name", "login", "default_email"}).value_or(email);
  Json avatar = nullptr;
  // An avatar id of "12/ab" gives a path of /get-yapic/12/ab/islands-200; without a string id the
  // avatar stays null.
  if (const Json* a = path_of(reply, {"default_avatar_id"}); a && a->is_string())
    avatar = "https://" + s.yandex_avatar_host + "/get-yapic/" + a->get<std::string>() + "/islands-200";
  return Json{{"id", id}, {"email", email}, {"login", login}, {"name", name}, {"avatarUrl", avatar}};
}

// Gathers candidates in priority order and returns the first that is not blank, trimmed, so a
// blank early field does not hide a later usable one.
std::optional<std::string> avatar_source(const Json& reply) {
  std::vector<std::optional<std::string>> sources;
  // This search adds at most one candidate. If "picture" is a blank string, "photo" in the same
  // object is not tried, but the nested paths below still are.
  sources.push_back(profile_string_at(reply, {"picture", "photo", "photo_url", "photoUrl", "image", "image_url",
                                              "imageUrl", "avatar_url", "avatarUrl", "avatar"}));
  // These paths reach an avatar given as an object, such as {"avatar":{"url":"..."}}, which the
  // search above skips because the value is not a string.
  for (Keys path : {Keys{"avatar", "url"}, Keys{"avatar", "src"}, Keys{"user", "avatarUrl"}, Keys{"user", "avatar_url"},
                    Keys{"user", "avatar", "url"}, Keys{"user", "photo", "url"}, Keys{"profile", "avatarUrl"},
                    Keys{"profile", "avatar_url"}, Keys{"profile", "avatar", "url"}, Keys{"profile", "picture"},
                    Keys{"data", "avatarUrl"}, Keys{"data", "avatar_url"}, Keys{"data", "avatar", "url"},
                    Keys{"data", "user", "avatarUrl"}, Keys{"data", "user", "avatar_url"},
                    Keys{"data", "user", "avatar", "url"}}) {
    const Json* v = path_of(reply, path);
    if (v && v->is_string()) sources.push_back(v->get<std::string>());
  }
  for (const auto& src : sources)
    if (src && !is_blank(*src)) return trim_unicode(*src);
  return std::nullopt;
}

Json avatar_url(const AccountSettings& s, std::string_view provider, const Json& reply) {
  auto src = avatar_source(reply);
  if (!src) return nullptr;
  const std::string& t = *src;
  if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("data:")) return t;
  // Must come before the single-slash test: "//cdn/a.png" also starts with "/" and would be glued
  // to the site origin.
  if (t.starts_with("//")) return "https:" + t;
  // Only these two providers get site-relative paths resolved; for others the text is returned as
  // it came.
  if ((provider == "velquin" || provider == "email") && t.starts_with("/")) return s.site_origin + t;
  return t;
}

Json normalize_general(const AccountSettings& s, std::string_view provider, const Json& reply) {
  std::string email = profile_string_at(reply, {"email", "mail", "default_email"}).value_or("");
  std::string login = profile_string_at(reply, {"login", "username", "preferred_username", "nickname"})
                          .value_or(email.substr(0, email.find('@')));
  std::string name =
      profile_string_at(reply, {"name", "display_name", "displayName", "real_name", "realName", "full_name", "fullName"})
          .value_or(login);
  return Json{{"id", profile_value_at(reply, {"sub", "id", "user_id", "userId"})},
              {"email", email},
              {"login", login},
              {"name", name},
              {"fullName", or_null(profile_string_at(reply, {"full_name", "fullName"}))},
              {"preferredName", or_null(profile_string_at(reply, {"preferred_name", "preferredName"}))},
              {"avatarUrl", avatar_url(s, provider, reply)},
              {"organizationId", profile_value_at(reply, {"organization_id", "organizationId"})}};
}

// The first variable that is set wins, and the site's own address is the last resort.
std::string account_profile_url(const AccountSettings& s) {
  if (auto v = shell::env_var_or_vite("VELQUIN_ACCOUNT_PROFILE_URL")) return *v;
  if (auto v = shell::env_var_or_vite("VELQUIN_PROFILE_URL")) return *v;
  return s.site_origin + "/api/id/auth/me";
}

// A transport error, a status outside 200 to 299 and a body that is not JSON all give nullopt, so
// callers treat the data as optional and cannot tell the causes apart.
std::optional<Json> get_json_2xx(const HttpClient& client, const std::string& url, std::string_view provider,
                                 const Json& token) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Authorization", authorization_header_value(provider, token)}, {"Accept", "application/json"}};
  auto reply = client.send(req);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto parsed = parse_json(reply->body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

Json normalize_profile(const AccountSettings& s, std::string_view provider, const Json& reply) {
  if (provider == "yandex") return normalize_yandex(s, reply);
  return normalize_general(s, provider, reply);
}

// Other providers get nullopt before any request is made, so their token is not sent to this
// service.
std::optional<Json> fetch_account_profile(const AccountSettings& s, const HttpClient& client,
                                          std::string_view provider, const Json& token) {
  if (provider != "velquin") return std::nullopt;
  return get_json_2xx(client, account_profile_url(s), provider, token);
}

std::optional<Json> fetch_account_spaces(const AccountSettings& s, const HttpClient& client,
                                         std::string_view provider, const Json& token) {
  if (provider != "velquin") return std::nullopt;
  return get_json_2xx(client, s.site_origin + "/api/id/auth/spaces", provider, token);
}

// Without an account reply, userinfo keeps its own top level. With one, both are nested, and the
// general lookups reach the account fields through their "account" path.
Json combine_profile_sources(const Json& userinfo, const std::optional<Json>& account) {
  if (!account) return userinfo;
  return Json{{"userinfo", userinfo}, {"account", *account}};
}

Json attach_account_spaces(Json raw, const std::optional<Json>& spaces) {
  if (!spaces) return raw;
  // The list is unwrapped from "spaces" or, failing that, "data"; {"data":[1]} yields [1]. A reply
  // with neither key is attached whole.
  Json value = *spaces;
  if (spaces->is_object()) {
    if (spaces->contains("spaces")) value = (*spaces)["spaces"];
    else if (spaces->contains("data")) value = (*spaces)["data"];
  }
  if (raw.is_object()) {
    // Spaces go inside the account object when there is one, otherwise at the top level. A raw
    // value that is not an object is returned unchanged.
    auto it = raw.find("account");
    if (it != raw.end() && it->is_object()) (*it)["spaces"] = value;
    else raw["spaces"] = value;
  }
  return raw;
}

Result<Json> auth_profile_get(AuthState& state, const Json& payload) {
  const auto& s = state.settings;
  std::string provider = commands::field_text(payload, "provider").value_or("velquin");
  auto token = commands::field_json(payload, "token");
  if (!token || token->is_null()) return fail("Auth token is required");
  auto config = VQ_TRY(oauth_provider_config(s, provider));
  HttpClient client = make_http_client(s);
  HttpRequest req;
  req.url = config.userinfo_url;
  req.headers = {{"Authorization", authorization_header_value(provider, *token)}, {"Accept", "application/json"}};
  auto reply = client.send(req);
  if (!reply) return fail(reply.error().message);
  auto userinfo = parse_json(reply->body);
  if (!userinfo) return fail("the profile reply is not JSON");  // the parser quotes the body
  if (userinfo->is_object() && userinfo->contains("error")) {
    // A present error_description is chosen even if it is not a string; the fixed message below is
    // then used, without going back to "error".
    const Json& taken = userinfo->contains("error_description") ? (*userinfo)["error_description"] : (*userinfo)["error"];
    if (taken.is_string()) return fail(taken.get<std::string>());
    return fail("Не удалось получить профиль пользователя");
  }
  // For providers other than "velquin" both results are nullopt, and raw is then exactly the
  // userinfo reply.
  auto account = fetch_account_profile(s, client, provider, *token);
  auto spaces = fetch_account_spaces(s, client, provider, *token);
  Json raw = attach_account_spaces(combine_profile_sources(*userinfo, account), spaces);
  Json user = normalize_profile(s, provider, raw);
  if (user.is_object()) user["provider"] = provider;
  return Json{{"provider", provider}, {"user", user}, {"rawProfile", raw}};
}

}  // namespace velquin::account
