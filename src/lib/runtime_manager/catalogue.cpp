/*
 * Looks up a model in an Ollama-style registry and boils the answer down to one JSON object, and
 * fetches the desktop model catalogue. A registry lookup first gets the manifest for a name and
 * tag, then the config blob the manifest points to, with the same HTTP client. Sizes and the
 * weights digest come from the manifest's layers, the descriptive fields from the config. The
 * catalogue goes through the account library instead and shares no state with the registry lookup.
 */
#include "cloud_workspace/cloud_workspace.h"
#include "lib/account/account.h"
#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

namespace {

constexpr std::string_view kWeightsType = "application/vnd.ollama.image.model";

// The text goes into the URL path unescaped, so a slash, colon, percent sign or space is refused,
// as is an empty value.
bool registry_name_ok(std::string_view s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.") ==
                           std::string_view::npos;
}

// Gives none for a missing, fractional or negative size, and the callers count that as 0. The
// second test serves a non-negative number the JSON value holds as signed.
std::optional<std::uint64_t> layer_size(const Json& layer) {
  const Json* size = json_at(layer, {"size"});
  if (size && size->is_number_unsigned()) return size->get<std::uint64_t>();
  if (size && size->is_number_integer() && size->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(size->get<std::int64_t>());
  return std::nullopt;
}

// The first layer of the weights type decides. If its digest is not a string the result is null,
// and later layers are not tried.
Json weights_of(const Json& layers, const std::string& base) {
  for (const auto& layer : layers) {
    const Json* type = json_at(layer, {"mediaType"});
    if (!type || !type->is_string() || *type != kWeightsType) continue;
    const Json* digest = json_at(layer, {"digest"});
    if (!digest || !digest->is_string()) return nullptr;
    std::string d = digest->get<std::string>();
    return {{"digest", d}, {"size", layer_size(layer).value_or(0)}, {"url", base + "/blobs/" + d}};
  }
  return nullptr;
}

// The config is an extra: any failure here ends as none, and the caller still reports size and
// weights with null in the config's fields.
std::optional<Json> fetch_config(const HttpClient& client, const RuntimeSettings& s, const std::string& base,
                                 const Json& manifest) {
  const Json* digest = json_at(manifest, {"config", "digest"});
  if (!digest || !digest->is_string()) return std::nullopt;
  HttpRequest req;
  req.url = base + "/blobs/" + digest->get<std::string>();
  req.timeout = s.registry_timeout;
  auto reply = client.send(req);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto parsed = parse_json(reply->body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Json config_member(const std::optional<Json>& config, const char* key) {
  if (!config || !config->is_object() || !config->contains(key)) return nullptr;
  return (*config)[key];
}

}  // namespace

// A name the registry cannot hold and an answer outside 200-299 both give a successful null, while
// a network failure or an unparsable manifest gives an error. Callers can therefore tell "no such
// model" from "could not ask".
Result<Json> ollama_registry_info(const RuntimeSettings& s, std::string_view name, std::string_view tag) {
  if (!registry_name_ok(name) || !registry_name_ok(tag)) return Json(nullptr);
  // The environment value wins over the setting. Trailing slashes are then cut so that the path
  // appended below does not start with a doubled one.
  std::string origin = shell::env_var_or_vite("VELQUIN_OLLAMA_REGISTRY_URL").value_or(s.ollama_registry);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string base = fmt::format("{}/v2/library/{}", origin, name);
  HttpClient client(HttpClientOptions{s.registry_timeout, s.registry_timeout});
  HttpRequest req;
  req.url = fmt::format("{}/manifests/{}", base, tag);
  req.headers = {{"Accept", "application/vnd.docker.distribution.manifest.v2+json"}};
  req.timeout = s.registry_timeout;
  auto reply = client.send(req);
  if (!reply) return fail(account::network_error_message(reply.error()));
  if (reply->status < 200 || reply->status > 299) return Json(nullptr);
  Json manifest = VQ_TRY(parse_json(reply->body));
  std::uint64_t total = 0;
  Json weights = nullptr;
  if (const Json* layers = json_at(manifest, {"layers"}); layers && layers->is_array()) {
    // Every layer counts, not just the weights: sizes 100 and 20 plus a layer without a size make
    // 120.
    for (const auto& layer : *layers) total += layer_size(layer).value_or(0);
    weights = weights_of(*layers, base);
  }
  auto config = fetch_config(client, s, base, manifest);
  return Json{{"parameters", config_member(config, "model_type")},
              {"quantization", config_member(config, "file_type")},
              {"size", total},
              {"weights", weights}};
}

std::string model_catalog_url() {
  if (auto v = shell::env_var_or_vite("VELQUIN_MODEL_CATALOG_URL")) return *v;
  return cloud_workspace::cloud_web_origin() + "/api/desktop/model-catalog";
}

Result<Json> model_catalog_remote() {
  account::AccountSettings settings;
  return account::fetch_auth_config(settings, model_catalog_url());
}

}  // namespace velquin::runtime_manager
