/*
 * Asks the update feed whether a newer release exists and turns its JSON answer into a Release.
 * check_for_update() fills in the endpoint's placeholders, checks the address, fetches the body
 * under a size cap and a timeout, and passes it to read_feed(), which compares versions and picks
 * the entry for this platform. An empty optional means there is nothing to offer, while a broken
 * feed or a failed request is an error. release_json() shapes the result for the front end.
 */
#include "lib/shell/env/env.h"
#include "updater/updater.h"
#include "url/url.h"
#include "app_framework/app_framework.h"

namespace velquin::updater {

namespace {

constexpr std::string_view kOs = "linux";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__arm__)
constexpr std::string_view kArch = "armv7";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The scan goes on behind each inserted text, so a replacement that contains the placeholder is
// not expanded again. The searched text must not be empty, or the position would never move on.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    auto hit = text.find(from, at);
    out.append(text, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

std::unexpected<Error> malformed(std::string_view why) {
  return fail(fmt::format("the update feed is malformed: {}", why));
}

// An optional text member: absent or null gives none; any other type is a fault of the feed.
Result<std::optional<std::string>> optional_text(const Json& feed, const char* key) {
  auto it = feed.find(key);
  if (it == feed.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return malformed(fmt::format("\"{}\" is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// A member that is missing, of another type or empty counts as the same fault; the last argument
// names the object in the message.
Result<std::string> required_text(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
    return malformed(fmt::format("{} has no \"{}\" text", where, key));
  return it->get<std::string>();
}

// The feed's text; none when the server answers 204 (nothing to offer).
Result<std::optional<std::string>> fetch_feed(const UpdaterSettings& settings, const std::string& address) {
  CappedBody body(settings.max_feed_bytes);
  HttpRequest req;
  req.url = address;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = settings.feed_timeout;
  req.on_body = [&](const HttpBodyPiece& piece) { return body.take(piece); };
  auto reply = HttpClient().send(req);
  // Asked first, so that an oversized body is named as the cause, whatever the reply says about
  // the transfer.
  if (body.over_limit()) return fail(fmt::format("the update feed is larger than {} bytes", settings.max_feed_bytes));
  if (!reply) return fail(fmt::format("the update feed could not be read: {}", reply.error().message));
  // A 204 carries no body, so it has to be settled before the check for an empty answer.
  if (reply->status == 204) return std::optional<std::string>();
  if (reply->status != 200) return fail(fmt::format("the update feed could not be read (HTTP {})", reply->status));
  if (body.body().empty()) return malformed("the answer is empty");
  return std::optional<std::string>(std::move(body.body()));
}

}  // namespace

std::string target_key() { return fmt::format("{}-{}", kOs, kArch); }

// Example on x86_64 with version 1.2.0: {{target}}/{{arch}}/{{current_version}} becomes
// linux/x86_64/1.2.0. Here the target is the system alone, unlike target_key(), which gives
// linux-x86_64.
std::string endpoint_url(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  out = replace_all(std::move(out), "{{target}}", kOs);
  out = replace_all(std::move(out), "{{arch}}", kArch);
  return replace_all(std::move(out), "{{current_version}}", current_version);
}

Result<std::string> checked_update_address(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return fail(fmt::format("not a valid address: {}", parsed.error().message));
  // The host must match one of these exactly, so plain http to any other name or address is
  // refused, even one that leads to this machine.
  bool loopback = parsed->host == "127.0.0.1" || parsed->host == "localhost";
  if (parsed->scheme == "https" || (parsed->scheme == "http" && loopback)) return parsed->href();
  return fail("only https addresses are accepted (plain http only to 127.0.0.1 or localhost)");
}

Result<std::optional<Release>> read_feed(std::string_view body, std::string_view current_version,
                                         std::string_view target) {
  auto feed = parse_json(body);
  if (!feed) return malformed("not JSON");
  if (!feed->is_object()) return malformed("not a JSON object");
  auto version_text = VQ_TRY(required_text(*feed, "version", "the feed"));
  auto offered = parse_version(version_text);
  if (!offered) return malformed(offered.error().message);
  auto running = parse_version(current_version);
  // Worded apart from malformed(), since this version comes from the application and not from the
  // feed.
  if (!running) return fail(fmt::format("the running version {}", running.error().message));
  // An equal or older version ends here, before the platform entries are looked at: a feed without
  // a package for this machine is an error only when it offers something newer.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Release>();

  Release r;
  // A leading v is dropped for the front end: v1.5.0 is stored as 1.5.0.
  r.version = version_text.starts_with('v') ? version_text.substr(1) : version_text;
  r.current_version = std::string(current_version);
  r.notes = VQ_TRY(optional_text(*feed, "notes"));
  r.date = VQ_TRY(optional_text(*feed, "pub_date"));
  auto platforms = feed->find("platforms");
  if (platforms == feed->end() || !platforms->is_object()) return malformed("no \"platforms\" object");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return fail(fmt::format("the update feed offers no package for {}", target));
  if (!entry->is_object()) return malformed(fmt::format("the entry of {} is not an object", target));
  std::string where = fmt::format("the entry of {}", target);
  auto package = VQ_TRY(required_text(*entry, "url", where));
  r.signature = VQ_TRY(required_text(*entry, "signature", where));
  // The package address obeys the same rule as the feed's own, and what is stored is the parsed
  // form, not the feed's text.
  auto address = checked_update_address(package);
  if (!address) return malformed(fmt::format("the package address is refused: {}", address.error().message));
  r.url = std::move(*address);
  return std::optional<Release>(std::move(r));
}

// Notes travel under the key "body", and missing texts as null, so all four keys are present
// whenever there is a release.
Json release_json(const std::optional<Release>& release) {
  if (!release) return nullptr;
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  return {{"version", release->version},
          {"currentVersion", release->current_version},
          {"date", text_or_null(release->date)},
          {"body", text_or_null(release->notes)}};
}

UpdaterSettings updater_settings(const app_framework::AppContext& context) {
  UpdaterSettings s;
  // The value from the application's context counts only when the lookup finds nothing.
  s.endpoint = shell::env_var_or_vite("VELQUIN_UPDATER_ENDPOINT").value_or(context.updater_endpoint);
  s.pubkey = shell::env_var_or_vite("VELQUIN_UPDATER_PUBKEY").value_or(context.updater_pubkey);
  s.current_version = context.version;
  s.executable = running_executable();
  return s;
}

Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings) {
  auto address = checked_update_address(endpoint_url(settings.endpoint, settings.current_version));
  if (!address) return fail(fmt::format("the update feed address is refused: {}", address.error().message));
  auto body = VQ_TRY(fetch_feed(settings, *address));
  if (!body) return std::optional<Release>();
  return read_feed(*body, settings.current_version, target_key());
}

}  // namespace velquin::updater
