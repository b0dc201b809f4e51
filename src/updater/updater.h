// The application updater and relaunch: reading the update feed, semantic versions, minisign
// signatures, downloading and installing the new executable, and the shell plugins "updater"
// and "process" that carry them to the front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "app_framework/app_framework.h"

namespace velquin::updater {

// ---------------------------------------------------------------------------------------------
// Semantic versions ("1.2.3", "v1.2.3-beta.1+build.5"); build metadata is read and ignored.

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
};

Result<Version> parse_version(std::string_view text);
// <0, 0 or >0 by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// ---------------------------------------------------------------------------------------------
// Minisign signatures

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `text` is the base64 form of the two-line public-key file.
Result<PublicKey> parse_public_key(std::string_view text);
// `signature` is the base64 form of the signature file. Checks the key id, the signature of
// `data` ("Ed": the bytes, "ED": their BLAKE2b-512 hash) and the signature of the trusted comment.
Status verify_signature(std::string_view data, std::string_view signature, const PublicKey& key);

// ---------------------------------------------------------------------------------------------
// The update feed

// The feed's platform key of this build ("linux-x86_64").
std::string target_key();
// The endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
std::string endpoint_url(std::string_view endpoint, std::string_view current_version);
// Feed and package addresses must be https; plain http only to 127.0.0.1 or localhost. The
// address in its normalised form, the one to send.
Result<std::string> checked_update_address(std::string_view address);

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The release a feed offers to `current_version` on `target`; none when it is not newer.
Result<std::optional<Release>> read_feed(std::string_view body, std::string_view current_version,
                                         std::string_view target);
// The answer of "plugin:updater|check".
Json release_json(const std::optional<Release>& release);

// ---------------------------------------------------------------------------------------------
// Checking, downloading and installing

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of the public-key file; empty: nothing can be installed
  std::string current_version;
  fs::path executable;  // the file an update replaces
  std::size_t max_feed_bytes = 1u << 20;
  std::size_t max_package_bytes = 512u << 20;
  std::chrono::milliseconds feed_timeout{30000};
  std::chrono::milliseconds download_timeout{3600000};
};

// The context's feed and key, unless VELQUIN_UPDATER_ENDPOINT / VELQUIN_UPDATER_PUBKEY say
// otherwise; the running executable as the file to replace.
UpdaterSettings updater_settings(const app_framework::AppContext& context);

Result<std::optional<Release>> check_for_update(const UpdaterSettings& settings);

// Receives the progress payloads ({"event": "Started" | "Progress" | "Finished", "data": …}).
using ProgressSink = std::function<void(const Json&)>;

// Downloads the package of the release the feed offers now, verifies it and puts it in place
// of the executable. On any failure the executable is left as it was.
Status download_and_install(const UpdaterSettings& settings, const ProgressSink& progress);
// Replaces `target` by `bytes` (mode 0755) in one rename.
Status install_executable(const fs::path& target, std::string_view bytes);
// Whether `name` is a progress event name the front end may give ("updater://progress/<id>").
bool valid_progress_event(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Relaunch

// A request to start the application again once it has exited. The executable's path is taken
// when this is made, before an update can replace the file behind /proc/self/exe.
class Relaunch {
 public:
  Relaunch();
  explicit Relaunch(fs::path executable) : executable_(std::move(executable)) {}
  void request() { requested_ = true; }
  bool requested() const { return requested_.load(); }
  const fs::path& executable() const { return executable_; }
  // Replaces this process by a new run of the executable with `argv` (argv[0] included).
  // Returns only when that fails.
  Status exec(const std::vector<std::string>& argv) const;

 private:
  fs::path executable_;
  std::atomic<bool> requested_{false};
};

// The running executable's path, resolved now.
fs::path running_executable();

// ---------------------------------------------------------------------------------------------
// Shell plugins

// "updater": check, download_and_install; settings read from the shell's context at start.
std::unique_ptr<app_framework::Plugin> make_updater_plugin();
std::unique_ptr<app_framework::Plugin> make_updater_plugin(UpdaterSettings settings);
// "process": exit and restart, both through the normal exit of the event loop.
std::unique_ptr<app_framework::Plugin> make_process_plugin(std::shared_ptr<Relaunch> relaunch);

}  // namespace velquin::updater
