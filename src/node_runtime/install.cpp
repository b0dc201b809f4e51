/*
 * Installs a private copy of an LTS Node.js release for the running platform. Under the install
 * lock it first looks for a usable Node.js, then picks a version from the distribution's index and
 * finds the archive's checksum in the release's list. The archive is hashed while it streams into
 * a staging folder, and is unpacked only once the digest matches. The unpacked folder is then
 * renamed to `current`, and a last probe decides whether the install succeeded. Staging lies
 * inside the node folder, so these moves are plain renames beside the target.
 */
#include <fcntl.h>
#include <unistd.h>

#include "extensions/extensions.h"
#include "lib/shell/env/env.h"
#include "loopback_http/loopback_http.h"
#include "node_runtime/node_runtime.h"
#include "url/url.h"
#include "version/version.h"

namespace velquin::node_runtime {

namespace {

const std::string kUserAgent = fmt::format("VelquinDesktop/{}", kAppVersion);
constexpr std::size_t kPieceBytes = 65536;
// Far above a real release; an archive past them is not a Node.js distribution.
constexpr std::uint64_t kMostEntries = 200000;
// 2 GiB, or 2147483648 bytes. The ull suffix matters: 2 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kMostBytes = 2ull << 30;

std::string http_status_text(int status) {
  std::string_view phrase = loopback_http::reason_phrase(status);
  return fmt::format("HTTP {} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// For a request already known to have failed: the transport's message when there was no reply,
// else the HTTP status.
std::string http_failure(const Result<HttpResponse>& reply) {
  if (!reply) return reply.error().message;
  return http_status_text(reply->status);
}

Result<std::string> fetch_text(const HttpClient& client, const std::string& address, const NodeRuntimeSettings& settings,
                               std::string_view prefix) {
  HttpRequest req;
  req.url = address;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = settings.request_timeout;
  auto reply = client.send(req);
  // The prefix tells the user which of the downloads failed, as both the index and the checksum
  // list come through here.
  if (!reply || reply->status >= 400) return fail(std::string(prefix) + http_failure(reply));
  return std::move(reply->body);
}

// The first release the index marks as LTS, in the index's own order (newest first there).
Result<std::string> choose_lts_version(const Json& index) {
  constexpr std::string_view kNoLts = "в списке версий Node.js нет LTS-выпуска";
  if (!index.is_array()) return fail(std::string(kNoLts));
  for (const auto& entry : index) {
    if (!entry.is_object()) continue;
    auto lts = entry.find("lts");
    // The index gives false for a release outside LTS and a name for one inside it. So {"version":
    // "v21.6.0", "lts": false} is passed over and {"version": "v20.11.1", "lts": "Iron"} yields
    // "v20.11.1".
    if (lts == entry.end() || (lts->is_boolean() && !lts->get<bool>())) continue;
    auto version = entry.find("version");
    // A malformed LTS entry ends the search with an error; it does not fall through to an older
    // release.
    if (version == entry.end() || !version->is_string()) return fail(std::string(kNoLts));
    const auto& text = version->get_ref<const std::string&>();
    // The version becomes a path segment of the downloads and a folder name.
    if (text.empty() || text.find_first_of("/\\") != std::string::npos || text == "." || text == "..")
      return fail(std::string(kNoLts));
    return text;
  }
  return fail(std::string(kNoLts));
}

// Each line is split on spaces and tabs into a checksum and a file name. With "ab12
// node-v20.11.1-linux-x64.tar.gz" the second field must equal the file exactly, and "ab12" is
// returned. The first match wins.
std::optional<std::string> checksum_for(std::string_view list, std::string_view file) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find('\n', start);
    std::string_view line = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() >= 2 && fields[1] == file) return std::string(fields[0]);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Closes the descriptor on each early return of fetch_archive.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams the archive to `path` through 64 KiB writes, hashing the same bytes.
Result<std::string> fetch_archive(const HttpClient& client, const std::string& address, const fs::path& path,
                                  const NodeRuntimeSettings& settings) {
  FileHandle out;
  Sha256 sha;
  int status = 0;
  std::optional<std::string> write_error;
  HttpRequest req;
  req.url = address;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  // The published checksum covers the .tar.gz bytes as served, so a decoded body would not match
  // it.
  req.decode_content = false;
  // A limit on each wait for data, not on the whole transfer, so a large archive on a slow line
  // can still finish.
  req.idle_timeout = settings.request_timeout;
  req.on_head = [&](int st, const std::vector<HttpHeader>&) {
    status = st;
    // The file is opened only for an accepted status, so an error page is never written as the
    // archive.
    if (st >= 400) return false;
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out.fd < 0) write_error = os_error(errno);
    return out.fd >= 0;
  };
  req.on_body = [&](const HttpBodyPiece& piece) {
    // A piece of 150000 bytes is handled as 65536, 65536 and 18928. Each part goes to the hash and
    // to the file, so the digest describes what was written.
    for (std::size_t at = 0; at < piece.data.size(); at += kPieceBytes) {
      std::string_view part = piece.data.substr(at, kPieceBytes);
      sha.update(part);
      if (int err = write_fully(out.fd, part); err != 0) {
        write_error = os_error(err);
        return false;
      }
    }
    return true;
  };
  auto reply = client.send(req);
  // Tested before the reply, since a callback that returns false also cuts the transfer, and the
  // disk error is the real cause.
  if (write_error) return fail(*write_error);
  // A refused request ends at its head, so its status is the reason, not the ended transfer.
  if (status >= 400) return fail("не удалось скачать Node.js: " + http_status_text(status));
  // Status still 0 means the head never arrived, so the reply holds the only reason.
  if (status == 0) return fail("не удалось скачать Node.js: " + http_failure(reply));
  if (!reply) return fail("загрузка Node.js прервалась: " + reply.error().message);
  if (out.fd < 0) return fail("загрузка Node.js прервалась: пустой ответ");
  // Close can report a delayed write error, so its result counts. The exchange leaves -1 behind,
  // which keeps the destructor from closing the descriptor twice.
  if (::close(std::exchange(out.fd, -1)) != 0) return fail(os_error(errno));
  return sha.hex();
}

// Every name is checked before anything is unpacked; afterwards no link may point outside.
Status unpack_release(const fs::path& archive, const fs::path& staging, const std::string& folder) {
  auto names = extensions::list_archive(archive, kMostEntries, extensions::too_many_entries_text());
  if (!names) return fail("не удалось распаковать Node.js: " + names.error().message);
  for (const auto& name : *names)
    if (!extensions::is_safe_archive_path(name))
      return fail(fmt::format("не удалось распаковать Node.js: архив содержит небезопасный путь: {}", name));
  if (auto st = extensions::unpack_archive(archive, staging, std::nullopt); !st)
    return fail("не удалось распаковать Node.js: " + st.error().message);
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the release folder is refused.
  if (!fs::is_directory(fs::symlink_status(staging / folder, ec))) return fail("в архиве Node.js не оказалось ожидаемой папки");
  if (auto st = extensions::scan_install_folder(staging / folder, "архива Node.js", kMostEntries, kMostBytes); !st)
    return fail("не удалось распаковать Node.js: " + st.error().message);
  return {};
}

// For cleanup, where a failure must not hide the result already reached.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Result<Json> install_locked(const NodeRuntimeSettings& settings) {
  // Checked with the lock held: a caller that waited for another's install finds that copy here
  // and downloads nothing.
  if (Json now = node_runtime_info(settings); now.value("installed", false)) return now;
  std::string base = node_dist_base();
  // The index and checksums decide what runs: they come from the publisher over TLS only.
  if (!url::https_or_loopback_http(base)) return fail("адрес дистрибутива Node.js должен начинаться с https://");
  HttpClient client(HttpClientOptions{settings.request_timeout, std::chrono::seconds(30)});
  std::string index_text = VQ_TRY(fetch_text(client, base + "/index.json", settings, "не удалось получить список версий Node.js: "));
  auto index = parse_json(index_text);
  if (!index) return fail("не удалось получить список версий Node.js: " + index.error().message);
  NodeRelease release;
  release.version = VQ_TRY(choose_lts_version(*index));
  // For v20.11.1 on x64 this gives node-v20.11.1-linux-x64, which must match both the name in the
  // checksum list and the archive's top folder.
  release.folder = fmt::format("node-{}-{}", release.version, node_platform());
  release.archive = release.folder + ".tar.gz";
  std::string sums = VQ_TRY(fetch_text(client, fmt::format("{}/{}/SHASUMS256.txt", base, release.version), settings,
                                       "не удалось получить контрольные суммы Node.js: "));
  auto expected = checksum_for(sums, release.archive);
  if (!expected) return fail(fmt::format("для {} нет контрольной суммы", release.archive));
  fs::path node_dir = node_runtime_dir();
  std::error_code ec;
  fs::create_directories(node_dir, ec);
  if (ec) return fail(os_error(ec.value()));
  // The process id keeps two running programs out of each other's staging folder.
  fs::path staging = node_dir / fmt::format(".staging-{}", ::getpid());
  // Clears what an interrupted run with the same process id may have left.
  remove_quietly(staging);
  fs::create_directories(staging, ec);
  if (ec) return fail(os_error(ec.value()));
  // The status is held, not returned at once, so that staging is removed after a failure as well.
  // After a success that removal also deletes the replaced copy, which was moved there.
  Status done = download_node_archive(client, release, *expected, staging, node_dir, settings);
  remove_quietly(staging);
  VQ_TRY_STATUS(done);
  // Files in place do not prove that the binary runs on this system, so the install is reported
  // only after a probe.
  Json after = node_runtime_info(settings);
  if (!after.value("installed", false)) return fail("Node.js установлен, но не запускается");
  return after;
}

}  // namespace

std::string node_dist_base() {
  if (const char* v = std::getenv("VELQUIN_NODE_DIST_URL"); v && valid_utf8(v)) {
    std::string trimmed = trim_unicode(v);
    while (trimmed.ends_with('/')) trimmed.pop_back();
    if (!trimmed.empty()) return trimmed;
  }
  return "https://nodejs.org/dist";
}

// Fixed when the program is built, not detected on the running machine.
std::string_view node_platform() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-x64";
#endif
}

Status download_node_archive(const HttpClient& client, const NodeRelease& release, std::string_view sha256,
                             const fs::path& staging, const fs::path& node_dir, const NodeRuntimeSettings& settings) {
  fs::path archive = staging / release.archive;
  std::string address = fmt::format("{}/{}/{}", node_dist_base(), release.version, release.archive);
  std::string digest = VQ_TRY(fetch_archive(client, address, archive, settings));
  // Hex digits may come in either case, so case is ignored. This must stay ahead of unpacking, so
  // that unverified bytes are never extracted.
  if (!loopback_http::iequals_ascii(digest, sha256)) {
    remove_quietly(archive);
    return fail("контрольная сумма Node.js не совпала — архив не установлен");
  }
  VQ_TRY_STATUS(unpack_release(archive, staging, release.folder));
  // The earlier copy steps aside and comes back if the new one cannot take its place.
  fs::path current = node_dir / "current";
  fs::path previous = staging / "previous";
  std::error_code ec;
  // Looks at the entry itself, so a dangling link named `current` also counts and is moved aside.
  bool had_copy = fs::exists(fs::symlink_status(current, ec));
  if (had_copy) {
    fs::rename(current, previous, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  // Between the two renames there is no `current`, so a probe at that moment finds no managed
  // copy.
  fs::rename(staging / release.folder, current, ec);
  if (ec) {
    std::error_code back;
    // The restore has its own error code, so the message below still gives the reason the swap
    // failed.
    if (had_copy) fs::rename(previous, current, back);
    return fail(os_error(ec.value()));
  }
  // Written last, so VERSION does not name a release before its folder is in place.
  return atomic_write_file(node_dir / "VERSION", release.version);
}

Result<Json> install_node_runtime(NodeRuntimeState& state) {
  auto lock = state.install_lock.lock();
  // The lock is poisoned when an earlier holder failed; installs are then refused with an error.
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  return install_locked(state.settings);
}

}  // namespace velquin::node_runtime
