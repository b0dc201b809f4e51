/*
 * Downloads a runtime artifact into a staging file, reports progress to the interface and checks
 * the digest. The HTTP client calls back into a Transfer, which opens the file when the answer's
 * head arrives and appends each piece of the body. download_runtime_artifact then reads the
 * Transfer's record to decide which error to report, and hashes the closed file.
 * create_runtime_folder prepares the private folder such files can be staged in.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

namespace {

using Clock = std::chrono::steady_clock;

// A value that is not a whole decimal number is passed over, and the length is then unknown rather
// than wrong.
std::optional<std::uint64_t> announced_length(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (to_lower_ascii(h.name) != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    if (ec == std::errc() && end == h.value.data() + h.value.size()) return n;
  }
  return std::nullopt;
}

// One download's file and counters, from the head of the answer to its end.
struct Transfer {
  Transfer(platform::Shell& a, std::string_view w, milliseconds i) : app(a), what(w), interval(i) {}
  platform::Shell& app;
  std::string_view what;
  milliseconds interval;
  int fd = -1;
  int status = 0;
  bool head = false;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  // Starting one second back makes the first piece of data send an event at once, as long as the
  // interval is no longer than a second.
  Clock::time_point last_event = Clock::now() - std::chrono::seconds(1);
  std::optional<std::string> failure;  // the file's own failure

  ~Transfer() { close_file(); }
  // Resets fd to -1, so the explicit close after the transfer and the one in the destructor do not
  // close it twice.
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool on_head(int code, const std::vector<HttpHeader>& headers, const fs::path& dest) {
    status = code;
    head = true;
    // An error answer is turned away before the file is opened, so an error page neither truncates
    // nor fills dest.
    if (code >= 400 && code <= 599) return false;
    total = announced_length(headers);
    // Executable by this user only; a link planted at the staging name is not followed.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
      failure = os_error(errno);
      return false;
    }
    return true;
  }

  bool on_body(std::string_view data) {
    if (write_fully(fd, data) != 0) {
      failure = os_error(errno);
      return false;
    }
    received += data.size();
    if (Clock::now() - last_event >= interval) {
      emit_install_progress(app, what, total, received);
      last_event = Clock::now();
    }
    return true;
  }
};

}  // namespace

void emit_install_progress(platform::Shell& app, std::string_view what, std::optional<std::uint64_t> total,
                           std::uint64_t received) {
  app.emit(kInstallProgressEvent, Json{{"stage", "download"},
                                        {"what", what},
                                        {"received", received},
                                        {"total", total ? Json(*total) : Json(nullptr)}});
}

Status download_runtime_artifact(platform::Shell& app, const RuntimeSettings& s, std::string_view url,
                                 const fs::path& dest, const std::optional<std::string>& expected_sha256,
                                 std::string_view what) {
  HttpClient client(HttpClientOptions{s.download_stall, s.download_connect});
  Transfer t(app, what, s.progress_interval);
  HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"User-Agent", "velquin-desktop"}};
  req.follow_redirects = true;
  // The file must hold the artifact's own bytes, whatever encoding the server would offer.
  req.decode_content = false;
  req.idle_timeout = s.download_stall;
  req.on_head = [&](int code, const std::vector<HttpHeader>& headers) { return t.on_head(code, headers, dest); };
  req.on_body = [&](const HttpBodyPiece& piece) { return t.on_body(piece.data); };
  auto reply = client.send(req);
  // Closed before the file is hashed here or moved by the caller.
  t.close_file();
  // The order of these checks matters. A callback that returned false may also show up as a failed
  // reply, so the file's own error comes first, then the HTTP status, and the transport error
  // last.
  if (t.failure) return fail(*t.failure);
  if (t.head && t.status >= 400 && t.status <= 599)
    return fail(fmt::format("HTTP status {} {} for url ({})", t.status, http_reason_phrase(t.status), url));
  if (!reply) {
    if (t.head && reply.error().code == kHttpTimeout) return fail("загрузка runtime остановилась: нет данных минуту");
    return fail(reply.error().message);
  }
  // Sent regardless of the interval, since the last pieces may have arrived too soon after an
  // event to be reported.
  emit_install_progress(app, what, t.total, t.received);
  // Without an expected digest the download counts as done here, with no hash computed; a caller
  // that needs the check must pass one.
  if (!expected_sha256 || expected_sha256->empty()) return {};
  std::string actual = VQ_TRY(file_sha256_hex(dest));
  if (same_hash(actual, *expected_sha256)) return {};
  std::error_code ec;
  // A file with the wrong digest is removed. After a broken transfer the partial file stays, and
  // the next attempt truncates it on opening.
  fs::remove(dest, ec);
  return fail("Runtime checksum mismatch: " + actual);
}

// The mode is set on every call, because a folder that already exists keeps its old one when
// create_directories runs. Parents created on the way are not changed.
Status create_runtime_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  // Staged executables wait here between their check and their move: nobody else may swap them.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace velquin::runtime_manager
