/*
 * Turns a stored Design file into a text description by running the editor's command line script
 * under bun. The calling function checks the id and the local tools, downloads the file into a
 * private temporary folder and hands a job to the runtime's blocking pool, then waits for its
 * result. The job runs the child process, collects both output streams and removes the download.
 * Standard output is the answer on exit code 0; otherwise the end of standard error becomes the
 * message.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

#include "cloud_workspace/cloud_internal.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::cloud_workspace {

namespace {


// The id becomes a file name as well as part of an address, so only ASCII letters, digits, "-" and
// "_" pass. "ab-1_C" is accepted, while "../x" and the empty id are refused.
bool valid_file_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The error_code overload makes an unreadable or missing path answer false instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Must give the same path during one call, since remove_download compares against it to recognise
// a private folder.
fs::path temp_root() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return (ec ? fs::path("/tmp") : tmp) / "velquin-design-spec";
}

// The shared temporary folder is open to every user: the download goes into a fresh private
// folder of this call inside a folder this user owns, and never through a link.
Result<fs::path> private_spec_folder() {
  fs::path root = temp_root();
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  // An existing entry is acceptable at this point; the checks below decide whether it can be used.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link planted at this path fails the
  // directory test even if it leads to a folder of this user.
  if (::lstat(root.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(os_error(EACCES));
  // mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so the
  // string must be writable and holds the real path afterwards.
  std::string pattern = (root / "XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(os_error(errno));
  return fs::path(pattern);
}

Status write_private_file(const fs::path& p, std::string_view bytes) {
  // O_EXCL makes the open fail if anything already has this name, and mode 0600 keeps other users
  // from reading the design.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(errno));
  if (int err = write_fully(fd, bytes)) {
    ::close(fd);
    return fail(os_error(err));
  }
  ::close(fd);
  return {};
}

struct Captured {
  // Stays -1 until the child has been waited for, so an unset code can't pass for success.
  int code = -1;
  std::string out;
  std::string err;
};

// Reads both pipes together so that a tool filling one of them never stalls.
Captured run_captured(platform::ChildProcess& child) {
  Captured c;
  pollfd fds[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  // Counts the streams still being read; the loop ends once both have closed.
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // There is no timeout: the call waits as long as the child keeps a pipe open. A signal merely
    // restarts the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        // More data may follow, so the stream stays in the set. A hangup is handled by reading on
        // until read returns 0, which keeps output still buffered in the pipe.
        continue;
      }
      // poll ignores negative descriptors, so the finished stream drops out while the other goes
      // on. The descriptor itself is closed later with the child's pipes.
      fds[i].fd = -1;
      --open;
    }
  }
  platform::close_child_pipes(child);
  // Waiting comes after the reading: a child blocked on a full pipe would never exit.
  c.code = platform::wait_child(child);
  return c;
}

// Keeps the last count lines: "a\nb\nc\n" with 2 gives "b\nc". A final newline adds no empty line,
// and blank lines at the start of the kept part vanish, because the separator is added only once
// there is text.
std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += lines[i];
  }
  return out;
}

bool given(const std::optional<std::string>& v) { return v && !account::is_blank(*v); }

// Builds "bun script spec file" with optional --frame and --assets. Arguments are separate list
// entries, so spaces in paths need no quoting. Blank options count as absent.
platform::SpawnSpec spec_command(const SpecJob& job) {
  platform::SpawnSpec spec;
  spec.program = job.bun.string();
  spec.args = {job.script.string(), "spec", job.file.string()};
  if (given(job.frame)) spec.args.insert(spec.args.end(), {"--frame", *job.frame});
  if (given(job.assets_dir)) {
    spec.args.insert(spec.args.end(), {"--assets", *job.assets_dir});
    fs::path parent = fs::path(*job.assets_dir).parent_path();
    // A bare folder name such as "assets" has an empty parent, and the working directory is then
    // left unset.
    if (!parent.empty()) spec.cwd = parent.string();
  }
  // With no input to read, the tool can't hang waiting for the terminal.
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  return spec;
}

void remove_download(const fs::path& file) {
  // Errors are ignored, as cleanup must not replace the real result. The file goes first because
  // fs::remove deletes a folder only when it is empty.
  std::error_code ec;
  fs::remove(file, ec);
  // The call's private folder goes with it; the shared one stays.
  if (file.parent_path().parent_path() == temp_root()) fs::remove(file.parent_path(), ec);
}

// Fetches the file's content into memory. Network failure, a status outside 2xx and an empty file
// get separate messages, since the user can act on them differently.
Result<std::string> download_design(const CloudSettings& s, const Json& token, std::string_view file_id) {
  HttpClient client = cloud_client(s.spec_download_timeout);
  std::string address = VQ_TRY(design_files_url(std::string(file_id), std::string("content"), std::nullopt));
  HttpRequest req;
  req.url = address;
  req.follow_redirects = true;
  req.headers = account::account_api_headers(token);
  auto reply = send_checked(client, req);
  if (!reply) return fail("Design: макет не скачался: " + reply.error().message);
  if (reply->status < 200 || reply->status > 299)
    return fail(fmt::format("Design: макет не скачался ({}). Он сохранён на {}? Файлы, которые хранятся только в "
                            "редакторе, так не прочитать.",
                            reply->status, s.public_site_host));
  if (reply->body.empty()) return fail("Design: в файле пока ничего нет.");
  return std::move(reply->body);
}

}  // namespace

// Takes over the downloaded file: it is removed when the child can't start and again after a run,
// whatever the exit code.
Result<std::string> design_spec_render(const SpecJob& job) {
  auto child = platform::spawn_process(spec_command(job));
  if (!child) {
    remove_download(job.file);
    return fail("Design: не удалось запустить bun: " + child.error().message);
  }
  Captured run = run_captured(*child);
  remove_download(job.file);
  if (run.code == 0) return lossy_utf8(run.out);
  // Only the last six lines of standard error are shown.
  return fail("Design: макет не прочитан: " + last_lines(lossy_utf8(run.err), 6));
}

Result<Json> design_file_spec(const CloudSettings& s, Runtime& runtime, const Json& token, std::string_view file_id,
                              const std::optional<std::string>& frame, const std::optional<std::string>& assets_dir) {
  // The checks run from cheap to costly, so a bad id, a missing editor or a missing bun is
  // reported before anything is downloaded.
  if (!valid_file_id(file_id)) return fail("Design: неверный id файла");
  fs::path script = local_mcp::design_editor_dir() / "packages" / "cli" / "src" / "index.ts";
  if (!regular_file(script))
    return fail("Читать макеты Design можно только там, где установлен редактор Design (velquin-core).");
  auto bun = local_mcp::find_bun_binary();
  if (!bun) return fail("Не найден bun — он нужен, чтобы прочитать макет.");
  std::string bytes = VQ_TRY(download_design(s, token, file_id));

  fs::path folder = VQ_TRY(private_spec_folder());
  fs::path file = folder / fmt::format("{}.fig", file_id);
  // The job has not been started yet, so this path must clean up the private folder itself.
  if (auto written = write_private_file(file, bytes); !written) {
    remove_download(file);
    return fail(written.error());
  }
  bytes = std::string();

  // A promise can't be copied, so a shared pointer lets the task's closure hold it.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  SpecJob job{*bun, script, file, frame, assets_dir};
  runtime.spawn_blocking([done, job] {
    try {
      done->set_value(design_spec_render(job));
    } catch (const std::exception& e) {
      done->set_value(fail(fmt::format("task panicked: {}", e.what())));
    }
  });
  try {
    return Json(VQ_TRY(result.get()));
  } catch (const std::future_error&) {
    return fail("task was cancelled");
  }
}

}  // namespace velquin::cloud_workspace
