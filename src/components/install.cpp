/*
 * Puts a component's executable on disk when it is needed. ensure_component returns one that is
 * already there, otherwise install_component fetches the manifest, picks the entry for this
 * machine, streams the file to a ".download" name, checks its SHA-256 and renames it into place.
 * Errors travel as an InstallFailure kind with a message and become user text in
 * component_download_error. The order matters: the digest is checked before the execute bits are
 * set, and the version is recorded after the rename.
 */
#include <fcntl.h>
#include <charconv>
#include <unistd.h>

#include "components/components.h"
#include "loopback_http/loopback_http.h"
#include "url/url.h"
#include "version/version.h"

namespace velquin::components {

namespace {

const std::string kUserAgent = fmt::format("VelquinDesktop/{}", kAppVersion);

using Clock = std::chrono::steady_clock;
using InstallResult = std::expected<void, ComponentInstallError>;

std::unexpected<ComponentInstallError> failure(InstallFailure kind, std::string message = {}) {
  return std::unexpected(ComponentInstallError{kind, std::move(message)});
}

bool success_status(int status) { return status >= 200 && status <= 299; }

std::string http_status_text(int status) {
  std::string_view phrase = loopback_http::reason_phrase(status);
  return fmt::format("HTTP {} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// Gives nullopt unless the whole value is a number: for "12abc" from_chars stops after "12", short
// of the end, so the length counts as unknown rather than as 12. An overflowing number is unknown
// too.
std::optional<std::uint64_t> content_length(const std::vector<HttpHeader>& headers) {
  const HttpHeader* h = loopback_http::find_header(headers, "Content-Length");
  if (!h) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(h->value.data(), h->value.data() + h->value.size(), n);
  if (ec != std::errc() || end != h->value.data() + h->value.size()) return std::nullopt;
  return n;
}

std::expected<Json, ComponentInstallError> fetch_manifest(const HttpClient& client, const std::string& address,
                                                          const ComponentSettings& settings) {
  HttpRequest req;
  req.url = address;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  req.timeout = settings.manifest_timeout;
  // Zero means no response head arrived. on_head stores the status before it turns the response
  // down, so the cause stays known after send: 404 gives NotPublished, 503 gives Network with the
  // status text, 200 with an unreadable body gives Failed, and a failed connection leaves 0 and
  // gives Network with the client's message.
  int status = 0;
  req.on_head = [&](int st, const std::vector<HttpHeader>&) {
    status = st;
    return success_status(st);
  };
  auto reply = client.send(req);
  if (status == 404) return failure(InstallFailure::NotPublished);
  if (status != 0 && !success_status(status)) return failure(InstallFailure::Network, http_status_text(status));
  if (!reply && status == 0) return failure(InstallFailure::Network, reply.error().message);
  if (!reply) return failure(InstallFailure::Failed, "манифест не читается: " + reply.error().message);
  auto parsed = parse_json(reply->body);
  if (!parsed) return failure(InstallFailure::Failed, "манифест не читается: " + parsed.error().message);
  return *parsed;
}

// Owns the descriptor, so an early return from a failed download still closes it. -1 means nothing
// to close.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// One executable arriving: counted, hashed and written in the same pass, never held whole.
class Download {
 public:
  // Keeps references to the sink and settings and a view of the kind, so all three must outlive
  // the object.
  Download(const ProgressSink& progress, const ComponentSettings& settings, std::string_view kind, const fs::path& file)
      : progress_(progress), settings_(settings), kind_(kind), file_(file) {}

  // The file is opened only after a 2xx status, so an error page never truncates or fills it. It
  // starts with mode 0600 and is not executable while its bytes are unchecked.
  bool on_head(int status, const std::vector<HttpHeader>& headers) {
    status_ = status;
    if (!success_status(status)) return false;
    total_ = content_length(headers);
    out_.fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_.fd < 0) {
      write_error_ = os_error(errno);
      return false;
    }
    // The first piece always reports.
    last_event_ = Clock::now() - std::chrono::seconds(1);
    return true;
  }

  bool on_piece(std::string_view data) {
    sha_.update(data);
    // A failed write stops the transfer and is kept in write_error_, so finish can report the disk
    // problem instead of a network one.
    if (int err = write_fully(out_.fd, data); err != 0) {
      write_error_ = os_error(err);
      return false;
    }
    received_ += data.size();
    // Limits how often the sink is called. Bytes that arrive after the last report get no event of
    // their own, so the final "download" event may show less than the total.
    if (Clock::now() - last_event_ >= settings_.progress_interval) {
      progress_(component_progress(kind_, "download", received_, total_));
      last_event_ = Clock::now();
    }
    return true;
  }

  // Judges the finished exchange; on success the file is complete on disk and matches `sha256`.
  InstallResult finish(const Result<HttpResponse>& reply, std::string_view sha256) {
    // The order picks the real cause. Local write errors and refused statuses come first, because
    // a callback that returned false may also leave an error in the reply.
    if (write_error_) return failure(InstallFailure::Failed, *write_error_);
    if (status_ == 404) return failure(InstallFailure::NotPublished);
    if (status_ != 0 && !success_status(status_)) return failure(InstallFailure::Network, http_status_text(status_));
    // A timeout after the head arrived is told as a stalled download; one before any status falls
    // through to the client's own message.
    if (!reply && status_ != 0 && reply.error().code == kHttpTimeout)
      return failure(InstallFailure::Network, "загрузка остановилась");
    if (!reply) return failure(InstallFailure::Network, reply.error().message);
    // With a known length of 1000 and 600 bytes received this is a cut connection, reported as
    // Network rather than as a digest mismatch. With no known length the digest below has to catch
    // it.
    if (total_ && received_ != *total_) return failure(InstallFailure::Network, "загрузка оборвалась");
    if (out_.fd < 0) return failure(InstallFailure::Failed, "пустой ответ сервера");
    // The descriptor is set to -1 before close, so the destructor cannot close it twice. If fsync
    // fails, close is skipped here and the destructor does it. A close error counts as a failure
    // because it can report a late write error.
    if (::fsync(out_.fd) != 0 || ::close(std::exchange(out_.fd, -1)) != 0)
      return failure(InstallFailure::Failed, os_error(errno));
    // Letter case is ignored, so a manifest may give the digest in upper-case hex.
    if (!loopback_http::iequals_ascii(sha_.hex(), sha256))
      return failure(InstallFailure::Failed, "контрольная сумма не совпала, файл не установлен");
    return {};
  }

 private:
  const ProgressSink& progress_;
  const ComponentSettings& settings_;
  std::string_view kind_;
  fs::path file_;
  FileHandle out_;
  Sha256 sha_;
  int status_ = 0;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::optional<std::string> write_error_;
  Clock::time_point last_event_{};
};

// Expects an entry from read_components_manifest, whose URL is already resolved and whose digest
// has 64 characters. The callbacks feed the Download, and finish weighs what they recorded against
// the reply.
InstallResult download_executable(const ProgressSink& progress, const ComponentSettings& settings, std::string_view kind,
                                  const HttpClient& client, const Json& entry, const fs::path& file) {
  Download download(progress, settings, kind, file);
  HttpRequest req;
  req.url = entry.value("url", "");
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  // The digest is of the bytes as published, not of a decoded body.
  req.decode_content = false;
  req.idle_timeout = settings.stall_timeout;
  req.on_head = [&](int status, const std::vector<HttpHeader>& headers) { return download.on_head(status, headers); };
  req.on_body = [&](const HttpBodyPiece& piece) { return download.on_piece(piece.data); };
  auto reply = client.send(req);
  return download.finish(reply, entry.value("sha256", ""));
}

// The old executable steps aside before the new one takes its name; a running one keeps its
// file under the previous name until it can be removed.
InstallResult place_executable(const fs::path& download, const fs::path& executable, const fs::path& previous) {
  std::error_code ec;
  // Clears what an earlier install may have left. An error here is ignored, and the renames below
  // report their own.
  fs::remove(previous, ec);
  // symlink_status does not follow links, so a dangling link under the executable's name is also
  // moved aside.
  if (fs::exists(fs::symlink_status(executable, ec))) {
    fs::rename(executable, previous, ec);
    if (ec) return failure(InstallFailure::Failed, os_error(ec.value()));
  }
  fs::rename(download, executable, ec);
  if (ec) return failure(InstallFailure::Failed, os_error(ec.value()));
  // Failing to remove the old file does not fail the install; the next one tries again at its
  // start.
  fs::remove(previous, ec);
  return {};
}

}  // namespace

// Only Network and NotPublished have their own advice. Failed leaves the switch and gets the
// general text with the error's message.
std::string component_download_error(const ComponentInstallError& error, const ComponentSpec& row) {
  switch (error.kind) {
    case InstallFailure::Network:
      return fmt::format(
          "Модуль {} не установлен, а скачать его не удалось: нет связи с {} ({}). Подключитесь к интернету и попробуйте снова.",
          row.label, kMakerHost, error.message);
    case InstallFailure::NotPublished:
      return fmt::format(
          "Модуль {} для Linux ещё не опубликован на {}. Он появится с обновлением; до тех пор программу {} можно положить вручную: {}",
          row.label, kMakerHost, row.executable, lossy_utf8((components_dir() / std::string(row.executable)).string()));
    case InstallFailure::Failed:
      break;
  }
  return fmt::format("Не удалось установить модуль {}: {}", row.label, error.message);
}

Json component_progress(std::string_view kind, std::string_view stage, std::uint64_t received,
                        std::optional<std::uint64_t> total) {
  // An unknown total is sent as null, which the receiver can tell from a length of 0.
  return Json{{"kind", kind}, {"received", received}, {"stage", stage}, {"total", total ? Json(*total) : Json(nullptr)}};
}

ProgressSink shell_progress(platform::Shell& shell) {
  // The sink holds the shell by reference, so the shell must outlive it.
  return [&shell](const Json& payload) { shell.emit("component-install-progress", payload); };
}

std::expected<fs::path, ComponentInstallError> install_component(const ProgressSink& progress, ComponentState& state,
                                                                 std::string_view kind) {
  auto row = component_spec(kind);
  if (!row) return failure(InstallFailure::Failed, row.error().message);
  // Held until the function returns, so installs sharing this state run one at a time. They would
  // otherwise write to the same ".download" and ".prev" names.
  std::lock_guard lock(state.install_lock);
  const ComponentSettings& settings = state.settings;
  HttpClient client(HttpClientOptions{settings.manifest_timeout, settings.connect_timeout});
  std::string address = components_manifest_url();
  // The manifest names what gets executed: it is taken only from the maker over TLS.
  if (!url::https_or_loopback_http(address))
    return failure(InstallFailure::Failed, "адрес манифеста компонентов должен начинаться с https://");
  progress(component_progress(kind, "manifest", 0, std::nullopt));
  Json manifest = VQ_TRY(fetch_manifest(client, address, settings));
  auto entry = read_components_manifest(manifest, kind, address);
  // A missing entry and one with an unusable URL or digest both arrive as nullopt and are reported
  // as NotPublished.
  if (!entry) return failure(InstallFailure::NotPublished);
  fs::path dir = components_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure(InstallFailure::Failed, os_error(ec.value()));
  fs::path executable = dir / std::string(row->executable);
  // Both side names are in the executable's own folder, so the renames stay within one directory.
  fs::path download = dir / (std::string(row->executable) + ".download");
  fs::path previous = dir / (std::string(row->executable) + ".prev");
  if (auto got = download_executable(progress, settings, kind, client, *entry, download); !got) {
    // Drops the partial or mismatched file. The "error" event closes the download progress before
    // the cause is returned.
    fs::remove(download, ec);
    progress(component_progress(kind, "error", 0, std::nullopt));
    return std::unexpected(got.error());
  }
  // Execute bits come only after finish has accepted the digest.
  fs::permissions(download, fs::perms(0755), ec);
  VQ_TRY(place_executable(download, executable, previous));
  record_component_version(kind, *entry);
  progress(component_progress(kind, "done", 0, std::nullopt));
  return executable;
}

// A binary that is already present is returned without a look at the manifest, so this call does
// not update it.
Result<fs::path> ensure_component(const ProgressSink& progress, ComponentState& state, std::string_view executable) {
  auto row = component_spec_by_executable(executable);
  if (!row) return fail(fmt::format("{} не найден", executable));
  if (auto path = component_binary_path(row->executable)) return *path;
  auto installed = install_component(progress, state, row->kind);
  if (!installed) return fail(component_download_error(installed.error(), *row));
  return *installed;
}

}  // namespace velquin::components
