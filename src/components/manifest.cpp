/*
 * Finds where the components manifest is, picks and checks the entry for this machine, and keeps
 * versions.json as the record of what was installed. The address from components_manifest_url is
 * also the base for relative download URLs, so the one used for the fetch must be passed to
 * read_components_manifest. The reduced entry it returns is what record_component_version later
 * takes its digest and version from.
 */
#include "components/components.h"
#include "url/url.h"

namespace velquin::components {

namespace {

// The pointer refers into `o` and is valid only while `o` lives unchanged. A missing key and a
// value that is not a string both give nullptr.
const Json* string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &*it : nullptr;
}

bool names(const Json& entry, const char* key, std::string_view want) {
  const Json* v = string_member(entry, key);
  return v && v->get_ref<const std::string&>() == want;
}

Json member_or_null(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() ? *it : Json(nullptr);
}

}  // namespace

std::string_view component_platform() { return "linux"; }

std::string_view component_arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

std::string components_manifest_url() {
  // The environment setting wins, but a blank or non-UTF-8 value falls back to the default
  // address.
  if (const char* v = std::getenv("VELQUIN_COMPONENTS_MANIFEST_URL"); v && valid_utf8(v)) {
    std::string trimmed = trim_unicode(v);
    if (!trimmed.empty()) return trimmed;
  }
  return fmt::format("https://{}/desktop/download/components/stable.json", kMakerHost);
}

std::optional<Json> read_components_manifest(const Json& manifest, std::string_view kind,
                                             std::string_view manifest_url) {
  const Json* list = manifest.is_object() ? json_at(manifest, {"components"}) : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  auto fits = [&](const Json& e) {
    return e.is_object() && names(e, "kind", kind) && names(e, "platform", component_platform()) &&
           names(e, "arch", component_arch());
  };
  auto it = std::find_if(list->begin(), list->end(), fits);
  if (it == list->end()) return std::nullopt;
  // Only the first fitting entry counts: a bad one is not papered over by a later one.
  const Json& entry = *it;
  const Json* address = string_member(entry, "url");
  if (!address) return std::nullopt;
  auto base = url::parse(manifest_url);
  if (!base) return std::nullopt;
  auto resolved = url::parse(address->get_ref<const std::string&>(), *base);
  // Checked after resolving, so a relative URL is judged by the scheme and host it took from the
  // manifest's address. With a manifest at "/a/stable.json", "x.bin" becomes "/a/x.bin" on the
  // same host.
  if (!resolved || !url::https_or_loopback_http(*resolved)) return std::nullopt;
  const Json* sha = string_member(entry, "sha256");
  // 64 is the length of a SHA-256 in hex. Only the length is tested here; other characters would
  // fail the comparison after the download.
  if (!sha || sha->get_ref<const std::string&>().size() != 64) return std::nullopt;
  return Json{{"sha256", *sha},
              {"size", member_or_null(entry, "size")},
              {"url", resolved->href()},
              {"version", member_or_null(entry, "version")}};
}

void record_component_version(std::string_view kind, const Json& entry) {
  // Starts from the saved record so other components keep their entries. An unreadable file, or
  // one that is not a JSON object, is replaced by a fresh object.
  Json versions = Json::object();
  if (auto text = read_file(components_dir() / "versions.json"))
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) versions = std::move(*parsed);
  versions[std::string(kind)] = Json{{"sha256", member_or_null(entry, "sha256")}, {"version", member_or_null(entry, "version")}};
  // Written whole beside the old one and renamed, so a status read meanwhile never sees half a file.
  (void)atomic_write_file(components_dir() / "versions.json", versions.dump(2));
}

}  // namespace velquin::components
