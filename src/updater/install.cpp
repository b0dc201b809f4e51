/*
 * Downloads a release package, checks its signature and puts it in place of the application's
 * executable, reporting progress through a sink. download_and_install() runs the whole chain and
 * stops at the first failure: key, feed, download, signature, write. The package stays in memory
 * until its signature has been verified, so none of it is written to the executable's place before
 * that.
 */
#include <algorithm>

#include "updater/updater.h"

namespace velquin::updater {

namespace {

constexpr std::size_t kProgressStep = 64 * 1024;

Json progress_event(std::string_view name, Json data) { return {{"event", std::string(name)}, {"data", std::move(data)}}; }

// Reports received bytes in steps of at least kProgressStep, so a fast download does not flood
// the front end with one event per network read.
class ProgressCounter {
 public:
  explicit ProgressCounter(const ProgressSink& sink) : sink_(sink) {}
  void started(std::int64_t content_length) {
    sink_(progress_event("Started", {{"contentLength", content_length >= 0 ? Json(content_length) : Json(nullptr)}}));
  }
  void received(std::size_t n) {
    // Example with pieces of 30000 bytes: two make 60000, below the step of 65536; the third makes
    // 90000, which goes out as one event.
    pending_ += n;
    if (pending_ >= kProgressStep) flush();
  }
  void finished() {
    // The remainder goes out first, so the chunk lengths add up to the bytes received.
    flush();
    sink_(progress_event("Finished", Json::object()));
  }

 private:
  void flush() {
    if (pending_ == 0) return;
    sink_(progress_event("Progress", {{"chunkLength", pending_}}));
    pending_ = 0;
  }
  // Only a reference is kept, so the sink must outlive the counter.
  const ProgressSink& sink_;
  std::size_t pending_ = 0;
};

Result<std::string> download_package(const UpdaterSettings& settings, const Release& release,
                                     const ProgressSink& sink) {
  ProgressCounter progress(sink);
  CappedBody bytes(settings.max_package_bytes);
  int status = 0;
  bool started = false;
  HttpRequest req;
  req.url = release.url;
  req.timeout = settings.download_timeout;
  // An encoded answer would announce a length that the decoded bytes do not add up to.
  req.headers = {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "identity"}};
  req.on_body = [&](const HttpBodyPiece& piece) {
    status = piece.status;
    // Returning false refuses the piece, so the body of an error page is not collected as a
    // package.
    if (status != 200) return false;
    if (!bytes.take(piece)) return false;
    if (!started) {
      progress.started(piece.content_length);
      started = true;
    }
    progress.received(piece.data.size());
    return true;
  };
  auto reply = HttpClient().send(req);
  if (bytes.over_limit())
    return fail(fmt::format("the update package is larger than the limit of {} bytes", settings.max_package_bytes));
  // The status saved from the pieces is asked before the reply, because a transfer refused by the
  // callback might otherwise hide the HTTP error. Zero means that no piece arrived, and the
  // reply's own status decides below.
  if (status != 0 && status != 200)
    return fail(fmt::format("the update package could not be downloaded (HTTP {})", status));
  if (!reply) return fail(fmt::format("the update package could not be downloaded: {}", reply.error().message));
  if (reply->status != 200)
    return fail(fmt::format("the update package could not be downloaded (HTTP {})", reply->status));
  if (bytes.body().empty()) return fail("the update package is empty");
  // Finished tells only that the download is complete; the signature check and the write are still
  // to come.
  progress.finished();
  return std::move(bytes.body());
}

}  // namespace

bool valid_progress_event(std::string_view name) {
  constexpr std::string_view kPrefix = "updater://progress/";
  if (!name.starts_with(kPrefix)) return false;
  // The id takes 1 to 64 letters, digits or hyphens: ab-12 passes, ab_12 does not.
  std::string_view id = name.substr(kPrefix.size());
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), allowed);
}

Status install_executable(const fs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename()) return fail("the application's executable is not known");
  auto written = atomic_write_file(target, bytes, fs::perms(0755));
  if (!written)
    return fail(fmt::format("the new version could not be written to {}: {}", target.parent_path().string(),
                            written.error().message));
  return {};
}

Status download_and_install(const UpdaterSettings& settings, const ProgressSink& progress) {
  // The key is parsed first, so an unusable one stops everything before the network is touched.
  auto key = parse_public_key(settings.pubkey);
  if (!key) return fail(fmt::format("no update can be installed: {}", key.error().message));
  auto release = VQ_TRY(check_for_update(settings));
  if (!release) return fail("the update feed offers no newer release");
  auto bytes = VQ_TRY(download_package(settings, *release, progress));
  if (auto verified = verify_signature(bytes, release->signature, *key); !verified)
    return fail(fmt::format("the update package was not installed: {}", verified.error().message));
  return install_executable(settings.executable, bytes);
}

}  // namespace velquin::updater
