/*
 * Searches Unsplash for photos and returns the service's JSON unchanged. It sends no account
 * token, so it works without signing in.
 */
#include "cloud_workspace/cloud_internal.h"
#include "lib/shell/env/env.h"

namespace velquin::cloud_workspace {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Velquin";

std::string photo_origin(const CloudSettings& s) {
  // The path added later starts with "/", so trailing slashes are cut to avoid a double one.
  std::string origin = shell::env_var_or_vite("VELQUIN_UNSPLASH_URL").value_or(s.unsplash_origin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

Result<Json> notes_unsplash_search(const CloudSettings& s, std::string_view query, std::optional<std::uint32_t> page) {
  std::string words = trim_unicode(query);
  // A blank query gets an empty result list without a request.
  if (words.empty()) return Json{{"results", Json::array()}};
  // Pages count from 1; a missing page or 0 becomes 1.
  std::uint32_t wanted = page && *page >= 1 ? *page : 1;

  HttpRequest req;
  // The serializer escapes the words, so "&" or "=" in a query can't add parameters.
  req.url = photo_origin(s) + "/napi/search/photos?" +
            url::form_serialize({{"query", words}, {"per_page", "30"}, {"page", std::to_string(wanted)}});
  req.follow_redirects = true;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  auto reply = VQ_TRY(cloud_client(s.photo_timeout).send(req));
  if (reply.status < 200 || reply.status > 299) return fail(fmt::format("Unsplash не ответил ({})", reply.status));
  // A 2xx reply can still hold something other than JSON, which is reported as an error.
  auto parsed = parse_json(reply.body);
  if (!parsed) return fail("error decoding response body: " + parsed.error().message);
  return *parsed;
}

}  // namespace velquin::cloud_workspace
