/*
 * Finds the runtime build on offer for this system and compares it with the installed binary.
 * fetch_runtime_manifest drives the work: it settles the sources, takes the first manifest that
 * can be read, hashes the local binary, picks an artifact by variant and puts everything into one
 * JSON object. The version record beside the default binary counts only while its sha256 equals
 * the hash of the binary found, so after a replacement the recorded version and variant read as
 * unknown. Only the manifest is fetched here; artifacts are reported by address and hash.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "lib/runtime_manager/runtime_manager.h"
#include "url/url.h"

namespace velquin::runtime_manager {

using commands::field_text;

namespace {

// The artifacts built for this system.
constexpr std::string_view kPlatform = "linux";
// Compared as exact text with the artifact's "arch", as kPlatform is with its "platform".
constexpr std::string_view kArch = "x64";

}  // namespace

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Two empty strings count as equal, so a caller for whom empty means unknown has to test for that
// first, as read_runtime_version_file does.
bool same_hash(std::string_view a, std::string_view b) { return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b); }

// 64 hex digits are the 32 bytes of a SHA-256; both letter cases pass.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

namespace {

// An artifact that names no variant counts as a cpu build.
std::string artifact_variant(const Json& a) {
  const Json* v = json_at(a, {"variant"});
  return v && v->is_string() ? v->get<std::string>() : "cpu";
}

// Without an explicit kind, the last part of the URL decides: a name starting with
// quorvanta-worker is a worker, and everything else, a missing URL included, is a runtime.
std::string artifact_kind(const Json& a) {
  const Json* k = json_at(a, {"kind"});
  if (k && k->is_string()) return k->get<std::string>();
  const Json* u = json_at(a, {"url"});
  std::string url = u && u->is_string() ? u->get<std::string>() : "";
  std::string last = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
  return last.starts_with("quorvanta-worker") ? "worker" : "runtime";
}

bool text_equals(const Json& a, std::string_view key, std::string_view want) {
  const Json* v = json_at(a, {std::string(key).c_str()});
  return v && v->is_string() && v->get<std::string>() == want;
}

// Gives null for a missing key as well as for a non-object, so the result can be put into the
// output unchecked.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// "null" stands for text that does not parse, so two such results must not be taken for the same
// origin.
std::string origin_of(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed ? parsed->origin() : "null";
}

// A caller's base is fetched only over https or from a host this application is configured with;
// anything else would let a caller aim the fetch at loopback or the local network.
bool manifest_base_allowed(std::string_view chosen, std::initializer_list<std::string_view> configured) {
  auto parsed = url::parse(chosen);
  if (!parsed) return false;
  if (parsed->scheme == "https" && parsed->host && !parsed->host->empty()) return true;
  std::string origin = parsed->origin();
  // Has to come before the loop: a configured address that does not parse also yields "null" and
  // would match.
  if (origin == "null") return false;
  for (auto c : configured)
    if (origin_of(c) == origin) return true;
  return false;
}

}  // namespace

// Returns either the configured pair, download source first, or the caller's base alone.
// Environment values take precedence over the settings.
Result<std::vector<std::string>> manifest_sources(const RuntimeSettings& s, const Options& options) {
  std::string download = shell::env_var_or_vite("VELQUIN_RUNTIME_DOWNLOAD_URL").value_or(s.download_source);
  std::string code_host = shell::env_var_or_vite("VELQUIN_RUNTIME_MANIFEST_URL").value_or(s.code_host_source);
  // Trimmed so that the comparison below is exact and the later join with "/" gives a single
  // slash.
  for (auto* t : {&download, &code_host})
    while (!t->empty() && t->back() == '/') t->pop_back();
  std::string chosen = trim_unicode(field_text(options, "manifestBaseUrl").value_or(""));
  // With no choice made, this equals an entry in the list below and so leads to the pair.
  if (chosen.empty()) chosen = code_host;
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  // The built-in addresses stand for the pair, also where the environment points the pair elsewhere.
  const RuntimeSettings defaults;
  // If the environment names a mirror and the caller passes the built-in download address, the
  // result is the mirror's pair and not the built-in address.
  for (std::string_view builtin : {std::string_view(download), std::string_view(code_host),
                                   std::string_view(defaults.download_source),
                                   std::string_view(defaults.code_host_source)})
    if (chosen == builtin) return std::vector<std::string>{download, code_host};
  // Origins are compared, so another path on a configured host is accepted too.
  if (!manifest_base_allowed(chosen, {download, code_host}))
    return fail("Манифест runtime загружается только по https или с настроенного сервера");
  // A base of the caller's own gets no fallback to the configured pair.
  return std::vector<std::string>{chosen};
}

namespace {

// Tries the sources in order and returns the first 2xx reply that parses. A transport error,
// another status and a body that is not JSON all move on to the next source; if none works, the
// error of the last one tried is returned.
Result<Json> fetch_manifest_document(const RuntimeSettings& s, const std::vector<std::string>& sources,
                                     std::string_view channel) {
  HttpClient client(HttpClientOptions{s.manifest_timeout, s.manifest_timeout});
  std::string last;
  for (const auto& source : sources) {
    HttpRequest req;
    req.url = fmt::format("{}/{}.json", source, channel);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", "velquin-desktop"}};
    req.timeout = s.manifest_timeout;
    auto reply = client.send(req);
    if (!reply) {
      last = reply.error().message;
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      last = fmt::format("Runtime manifest HTTP {} {}", reply->status, http_reason_phrase(reply->status));
      continue;
    }
    auto parsed = parse_json(reply->body);
    if (parsed) return *parsed;
    last = parsed.error().message;
  }
  return fail(last);
}

}  // namespace

// Reads in blocks of 8192 bytes, so a large binary is never held in memory whole.
Result<std::string> file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  // Frees the context on the error return below as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[8192];
  // The last short block makes read fail while gcount is still positive, so both are tested. A
  // file of 10000 bytes gives 8192 and then 1808; an empty file skips the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  // Without this check, a read error halfway would pass off the hash of a partial file as the
  // whole.
  if (in.bad()) return fail(errno_text(errno));
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return hex_encode(digest);
}

// Callers take "" to mean that there is no known binary, whether it is missing or unreadable.
std::string file_sha256_hex_or_empty(const fs::path& path) { return file_sha256_hex(path).value_or(""); }

// The suffix carries over, so quorvanta-runtime-x64 pairs with quorvanta-worker-x64. A name that
// starts otherwise, or that lossy_utf8 would alter, gets the plain worker name.
fs::path worker_path_beside_runtime(const fs::path& runtime) {
  std::string name = runtime.filename().string();
  constexpr std::string_view prefix = "quorvanta-runtime";
  fs::path dir = runtime.parent_path();
  if (lossy_utf8(name) == name && name.size() > 16 && name.starts_with(prefix))
    return dir / ("quorvanta-worker" + name.substr(prefix.size()));
  return dir / "quorvanta-worker";
}

// Looks beside the default binary path even if the binary in use was found in another folder; the
// hash comparison is what ties the record to that binary.
std::optional<Json> read_runtime_version_file(std::string_view expected_hash) {
  // An empty hash would otherwise match a record whose sha256 is empty.
  if (expected_hash.empty()) return std::nullopt;
  fs::path bin = runtime_binary_path();
  if (!bin.has_parent_path()) return std::nullopt;
  auto text = read_file(bin.parent_path() / "runtime-version.json");
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* sha = json_at(*parsed, {"sha256"});
  if (!sha || !sha->is_string() || !same_hash(sha->get<std::string>(), expected_hash)) return std::nullopt;
  return *parsed;
}

// Null covers both no matching record and a record without this field.
Json version_file_variant(std::string_view expected_hash) {
  auto rec = read_runtime_version_file(expected_hash);
  return rec ? member(*rec, "variant") : Json(nullptr);
}

Json version_file_version(std::string_view expected_hash) {
  auto rec = read_runtime_version_file(expected_hash);
  return rec ? member(*rec, "version") : Json(nullptr);
}

// The Vulkan loader as this system installs it; it is never loaded here.
bool vulkan_loader_present() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    // Links are followed, so the usual symlink to a versioned library counts.
    if (regular_file_at(fs::path(dir) / "libvulkan.so.1")) return true;
  }
  return false;
}

// Variants in order of preference. An explicit "gpu" has no cpu behind it, so a manifest without a
// vulkan build then fails; any value other than cpu or gpu is treated as automatic.
std::vector<std::string> runtime_variant_candidates(const Options& options) {
  auto compute = field_text(options, "compute");
  if (compute == "cpu") return {"cpu"};
  if (compute == "gpu") return {"vulkan"};
  if (vulkan_loader_present()) return {"vulkan", "cpu"};
  return {"cpu"};
}

// The result points into `manifest`, which must outlive it. The order of `variants` outranks the
// order in the manifest: with vulkan before cpu, a vulkan artifact wins even if the cpu one is
// listed first.
const Json* find_manifest_artifact(const Json& manifest, std::string_view kind, std::string_view platform,
                                   std::string_view arch, const std::vector<std::string>& variants) {
  const Json* artifacts = json_at(manifest, {"artifacts"});
  if (!artifacts || !artifacts->is_array()) return nullptr;
  std::vector<const Json*> kept;
  for (const auto& a : *artifacts)
    if (artifact_kind(a) == kind && text_equals(a, "platform", platform) && text_equals(a, "arch", arch))
      kept.push_back(&a);
  // No variants means no preference, so the first artifact of the right kind and system is taken.
  if (variants.empty()) return kept.empty() ? nullptr : kept.front();
  for (const auto& want : variants)
    for (const Json* a : kept)
      if (artifact_variant(*a) == want) return a;
  return nullptr;
}

// Tells a manifest without an artifacts list apart from one that has nothing for this system.
Result<const Json*> manifest_runtime_artifact(const Json& manifest, const std::vector<std::string>& candidates) {
  const Json* artifacts = json_at(manifest, {"artifacts"});
  if (!artifacts || !artifacts->is_array()) return fail("Runtime manifest не содержит artifacts");
  const Json* found = find_manifest_artifact(manifest, "runtime", kPlatform, kArch, candidates);
  if (!found) return fail(fmt::format("Нет runtime artifact для {}/{}", kPlatform, kArch));
  return found;
}

// Keeps an automatic choice on cpu after a recorded fallback from vulkan, as long as the manifest
// offers the same version. An explicit compute option overrides it.
bool auto_fallback_in_effect(const std::optional<Json>& record, const Json& runtime_version, const Options& options) {
  auto compute = field_text(options, "compute");
  if ((compute && *compute != "auto") || !record || !record->is_object()) return false;
  if (!text_equals(*record, "variant", "cpu") || !record->contains("version")) return false;
  // A fallback recorded for 1.4 ends once the manifest offers 1.5, and vulkan becomes a candidate
  // again.
  if ((*record)["version"] != runtime_version) return false;
  const Json* from = json_at(*record, {"autoFallback", "fromVariant"});
  return from && from->is_string() && *from == "vulkan";
}

Result<Json> fetch_runtime_manifest(const RuntimeSettings& s, const Options& options) {
  auto channel_opt = field_text(options, "channel");
  // Any other channel name falls back to the stable manifest.
  std::string channel = channel_opt == "beta" || channel_opt == "canary" ? *channel_opt : "stable";
  auto sources = VQ_TRY(manifest_sources(s, options));
  Json manifest = VQ_TRY(fetch_manifest_document(s, sources, channel));
  auto binary = resolve_runtime_binary();
  // With no binary found the empty hash runs through the steps below: no version record, null
  // installed fields and an update on offer.
  std::string current = binary ? file_sha256_hex_or_empty(*binary) : "";
  auto record = read_runtime_version_file(current);
  Json runtime_version = member(manifest, "runtimeVersion");
  bool fallback = auto_fallback_in_effect(record, runtime_version, options);
  auto candidates = fallback ? std::vector<std::string>{"cpu"} : runtime_variant_candidates(options);
  // A reference into `manifest`, so that object has to stay alive and unchanged until the result
  // is built.
  const Json& artifact = *VQ_TRY(manifest_runtime_artifact(manifest, candidates));
  const Json* v = json_at(artifact, {"variant"});
  std::string variant = v && v->is_string() ? v->get<std::string>() : "cpu";
  // The worker must be of the same variant as the chosen runtime; null if the manifest has none.
  const Json* worker = find_manifest_artifact(manifest, "worker", kPlatform, kArch, {variant});

  Json out = Json::object();
  out["runtimeVersion"] = runtime_version;
  out["releasedAt"] = member(manifest, "releasedAt");
  const Json* critical = json_at(manifest, {"critical"});
  out["critical"] = critical && critical->is_boolean() ? critical->get<bool>() : false;
  out["notes"] = member(manifest, "notes");
  out["channel"] = channel_opt.value_or("stable");
  out["assetName"] = fmt::format("quorvanta-runtime-{}-{}", kPlatform, kArch);
  out["variant"] = variant;
  out["vulkanAvailable"] = vulkan_loader_present();
  out["autoFallbackActive"] = fallback;
  // Fields the artifact lacks are written as null, so these keys are present in every result.
  for (const char* key : {"url", "size", "doctorUrl", "doctorSha256", "doctorSize"}) out[key] = member(artifact, key);
  const Json* sha = json_at(artifact, {"sha256"});
  std::string sha_text = sha && sha->is_string() ? sha->get<std::string>() : "";
  out["sha256"] = sha_text;
  // The artifact's own field wins as soon as the key exists, even with a null value; the separate
  // worker artifact is only the second choice.
  out["workerUrl"] = artifact.contains("workerUrl") ? artifact["workerUrl"] : worker ? member(*worker, "url") : Json(nullptr);
  out["workerSha256"] =
      artifact.contains("workerSha256") ? artifact["workerSha256"] : worker ? member(*worker, "sha256") : Json(nullptr);
  out["binaryPath"] = binary ? Json(lossy_utf8(binary->string())) : Json(nullptr);
  out["currentSha256"] = current;
  Json installed_version = version_file_version(current);
  out["installedVersion"] = installed_version;
  Json installed_variant = nullptr;
  if (!current.empty()) {
    Json vv = version_file_variant(current);
    // A matching record that gives a version but no variant is taken as cpu; with neither, the
    // variant stays unknown.
    installed_variant = !vv.is_null() ? vv : !installed_version.is_null() ? Json("cpu") : Json(nullptr);
  }
  out["installedVariant"] = installed_variant;
  // Without a hash in the manifest nothing shows that the installed binary is current, so an
  // update is reported. Letter case is ignored in the comparison.
  out["updateAvailable"] = sha_text.empty() || to_lower_ascii(sha_text) != to_lower_ascii(current);
  return out;
}

}  // namespace velquin::runtime_manager
