/*
 * Runs the diagnostics tool once as a child process and accepts its result only when the exit
 * code, the printed JSON report and the ZIP archive fit together. run_runtime_doctor_check
 * prepares the folder, spawns the tool and puts the process in state.doctor, while its two pipes
 * go into Stream objects. wait_for_tool then alternates between looking at the child and copying
 * its output to files, until it ends, fails or runs out of time. After a last drain the report is
 * read back from its file and validated, and then the archive is checked.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "runtime_diagnostics/runtime_diagnostics.h"

namespace velquin::runtime_diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind so the number is closed
// once; a second close could hit an unrelated file that has since been given the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Never opens or empties what is already there, links included.
Result<Fd> create_output_file(const fs::path& path) {
  // Mode 0600 keeps the output readable by its owner alone, and O_CLOEXEC keeps the descriptor out
  // of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  return Fd(fd);
}

bool is_text(const Json& v, std::string_view key) {
  const Json* m = json_at(v, {std::string(key).c_str()});
  return m && m->is_string();
}

// A missing or non-string member reads as empty text, which equals no status or check name
// compared in this file.
std::string text_of(const Json& v, const char* key) {
  const Json* m = json_at(v, {key});
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A closed set: a report with any other status word is refused as a whole by
// validate_doctor_report.
bool known_status(const std::string& s) { return s == "pass" || s == "fail" || s == "warning" || s == "skipped"; }

bool has_malformed_check(const Json& checks) {
  for (const auto& c : checks)
    if (!c.is_object() || !is_text(c, "name") || !is_text(c, "status") || !known_status(text_of(c, "status")))
      return true;
  return false;
}

bool has_failed_check(const Json& checks) {
  for (const auto& c : checks)
    if (text_of(c, "status") == "fail") return true;
  return false;
}

// One output stream of the tool, written to its file up to the cap; the rest is read and dropped
// so that a chatty tool never blocks on a full pipe.
struct Stream {
  int pipe = -1;
  int file = -1;
  std::size_t written = 0;
  std::size_t cap = 0;
};

void pump(Stream& s) {
  char buf[8192];
  ssize_t n = ::read(s.pipe, buf, sizeof buf);
  if (n > 0) {
    // written counts every byte read, kept or not, so the inner min stops the subtraction from
    // wrapping below zero. With cap 10000 and two reads of 8192, the first is kept whole, the
    // second keeps 1808, and later ones keep 0.
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), s.cap - std::min(s.cap, s.written));
    if (keep) (void)write_fully(s.file, std::string_view(buf, keep));
    s.written += static_cast<std::size_t>(n);
    return;
  }
  // End of file or a real error closes the pipe, and -1 takes the stream out of later polls. EINTR
  // and EAGAIN leave it open for the next round.
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(s.pipe);
    s.pipe = -1;
  }
}

// Waits one poll interval for output of either stream.
void pump_streams(Stream& out, Stream& err, milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  Stream* owners[2];
  for (Stream* s : {&out, &err}) {
    if (s->pipe < 0) continue;
    fds[n] = {s->pipe, POLLIN, 0};
    owners[n++] = s;
  }
  // With both pipes closed there is nothing to poll, yet the tool may still be running; the sleep
  // keeps wait_for_tool from spinning.
  if (n == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return;
  // Any event leads to a read, not only POLLIN: a hang-up without data has to reach pump so that
  // it sees the end and closes the pipe.
  for (int i = 0; i < n; ++i)
    if (fds[i].revents) pump(*owners[i]);
}

void drain_streams(Stream& out, Stream& err, milliseconds poll) {
  // What the tool wrote before it ended; a descendant that keeps a pipe open is not waited for.
  for (int round = 0; round < 20 && (out.pipe >= 0 || err.pipe >= 0); ++round) pump_streams(out, err, poll);
  // The pipe fields keep their old numbers after this close, so the streams must not be pumped
  // again.
  for (Stream* s : {&out, &err})
    if (s->pipe >= 0) ::close(s->pipe);
}

// The tool's exit code, or the failure text once its tree is ended.
Result<int> wait_for_tool(DiagnosticsState& state, Stream& out, Stream& err, Clock::time_point deadline,
                          std::string_view over_time) {
  for (;;) {
    {
      // The lock covers one look at the child and is released before pump_streams waits, so that
      // other code can reach the slot between rounds. A slot found empty means the child was taken
      // away meanwhile, and the run counts as interrupted.
      auto slot = state.doctor.lock();
      if (slot.poisoned() || !slot->has_value()) return fail("Проверка runtime прервана");
      auto ended = platform::try_wait_child(**slot);
      if (!ended) {
        shell::kill_process_tree(**slot);
        slot->reset();
        return fail(ended.error().message);
      }
      if (ended->has_value()) {
        slot->reset();
        return **ended;
      }
      // Checked after the exit status, so a tool that has ended by the deadline still delivers its
      // code. The tree is killed before the slot is emptied, because the slot holds the handle the
      // kill needs.
      if (Clock::now() >= deadline) {
        shell::kill_process_tree(**slot);
        slot->reset();
        return fail(std::string(over_time));
      }
    }
    pump_streams(out, err, state.settings.poll);
  }
}

Status check_archive(const DiagnosticsSettings& s, const fs::path& archive) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return fail(os_error(errno));
  // The size is looked at first so that an oversized archive is refused without reading it; the
  // capped read below still holds if the file grows in between.
  if (static_cast<std::uint64_t>(st.st_size) > s.archive_limit) return fail("Архив диагностики превышает допустимый размер");
  auto bytes = read_file_capped(archive, s.archive_limit);
  if (!bytes) {
    // read_file_capped words its limit error for a report, so it is recognised by its exact text
    // and replaced. A change of that text there must be repeated here.
    if (bytes.error().message == "Диагностический отчёт превышает допустимый размер")
      return fail("Архив диагностики превышает допустимый размер");
    return fail(bytes.error());
  }
  // Only the signature of a first ZIP entry is compared, so an archive with no entries is refused
  // too, while damage further in goes unnoticed here.
  if (bytes->size() < 4 || bytes->compare(0, 4, "PK\x03\x04") != 0) return fail("Архив диагностики повреждён");
  return {};
}

}  // namespace

std::vector<std::string> doctor_arguments(const fs::path& runtime, const fs::path& worker, const fs::path& archive,
                                          const std::optional<DoctorModelCheck>& model) {
  std::vector<std::string> args = {"--runtime", runtime.string(),          "--worker", worker.string(),
                                   "--timeout", model ? "180s" : "10s",     "--output", archive.string()};
  if (!model) return args;
  args.insert(args.end(), {"--model", model->model_path.string(), "--gpu-layers", std::to_string(model->gpu_layers),
                           "--model-sha256"});
  if (model->mmproj_path) args.insert(args.end(), {"--mmproj", model->mmproj_path->string()});
  // The context size doubles as the switch for the performance run: 4096 adds --performance,
  // --context-size 4096 and --batch-size 512, and without it none of these is passed.
  if (model->context_size)
    args.insert(args.end(),
                {"--performance", "--context-size", std::to_string(*model->context_size), "--batch-size", "512"});
  return args;
}

Status create_dir_tree(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is no error here; a reused run folder is caught later, when its
  // marker file cannot be created anew.
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

Result<std::string> read_file_capped(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  Fd owner(fd);
  std::string out;
  char buf[8192];
  for (;;) {
    // Asks for at most one byte past the limit. With limit 10 and 10 bytes held it asks for 1: end
    // of file returns the 10, one more byte makes 11 and fails. The request is never 0, which
    // would look like end of file.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return fail("Диагностический отчёт превышает допустимый размер");
  }
}

Status validate_doctor_report(const Json& report, int exit_code) {
  const Json* checks = json_at(report, {"checks"});
  if (!checks || !checks->is_array()) return fail("Некорректный диагностический отчёт");
  const Json* version = json_at(report, {"schema_version"});
  bool version_ok = version && version->is_number_integer() && version->get<std::int64_t>() == 1;
  // An empty list of checks, a malformed check and an exit code such as 2 all count as an
  // incompatible tool, just as a version other than the integer 1 does.
  if (!version_ok || checks->empty() || (exit_code != 0 && exit_code != 1) || has_malformed_check(*checks))
    return fail("Несовместимая версия диагностического отчёта");
  // Exit code 1 has to come with at least one "fail", and 0 with none; "warning" and "skipped" do
  // not count as failures. Exit 1 with only passes is therefore refused.
  if ((exit_code == 1) != has_failed_check(*checks)) return fail("Результат проверки не совпадает с отчётом");
  return {};
}

bool model_checks_passed(const Json& checks) {
  if (!checks.is_array()) return false;
  for (const char* name : {"model_load", "text_generation", "text_stream"}) {
    bool passed = false;
    // Among several checks of the same name one pass is enough, but each of the three names needs
    // its own.
    for (const auto& c : checks) passed = passed || (text_of(c, "name") == name && text_of(c, "status") == "pass");
    if (!passed) return false;
  }
  return true;
}

Result<Json> run_runtime_doctor_check(DiagnosticsState& state, const fs::path& tool, const fs::path& runtime,
                                      const fs::path& worker, const fs::path& run_dir,
                                      const std::optional<DoctorModelCheck>& model) {
  const DiagnosticsSettings& s = state.settings;
  // The folder must be new to this function, since an existing marker, stdout.json or stderr.txt
  // makes creation fail. The marker comes first so that pruning can recognise the folder even if
  // the run breaks off.
  VQ_TRY_STATUS(create_dir_tree(run_dir));
  (void)VQ_TRY(create_output_file(run_dir / kOwnedMarker));
  fs::path out_path = run_dir / "stdout.json", err_path = run_dir / "stderr.txt", archive = run_dir / kArchiveFile;
  Fd out_file = VQ_TRY(create_output_file(out_path));
  Fd err_file = VQ_TRY(create_output_file(err_path));

  platform::SpawnSpec spec = shell::hidden_command_os(tool);
  spec.args = doctor_arguments(runtime, worker, archive, model);
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) return fail("Не удалось запустить проверку runtime: " + child.error().message);
  // The pipe ends are taken out of the child before it is copied into the slot, so only the
  // streams close them. The extra byte of cap lets an overlong report show: its file reaches
  // report_limit + 1 and read_file_capped refuses it, instead of a cut text being parsed.
  Stream out{std::exchange(child->stdout_fd, -1), out_file.get(), 0, s.report_limit + 1};
  Stream err{std::exchange(child->stderr_fd, -1), err_file.get(), 0, s.report_limit};
  {
    auto slot = state.doctor.lock();
    *slot = *child;
  }
  auto deadline = Clock::now() + (model ? s.model_check_limit : s.runtime_check_limit);
  // The texts spell out the default limits, 900,000 ms as 15 minutes and 90,000 ms as 90 seconds,
  // and do not follow a change of the settings.
  auto code = wait_for_tool(state, out, err, deadline,
                            model ? "Проверка модели превысила 15 минут. Повторите проверку."
                                  : "Проверка runtime превысила 90 секунд. Повторите проверку.");
  // Runs on failure as well, because it also closes the pipes.
  drain_streams(out, err, s.poll);
  if (!code) return fail(code.error());

  std::string text = VQ_TRY(read_file_capped(out_path, s.report_limit));
  auto report = valid_utf8(text) ? parse_json(text) : Result<Json>(fail("not text"));
  if (!report) return fail("Диагностический компонент не создал отчёт. Обновите runtime.");
  VQ_TRY_STATUS(validate_doctor_report(*report, *code));
  // Asked only on exit code 0: with code 1 the report already carries a failed check and goes back
  // to the caller as it is.
  if (model && *code == 0 && !model_checks_passed((*report)["checks"]))
    return fail("Диагностический компонент не проверил модель. Обновите runtime.");
  VQ_TRY_STATUS(check_archive(s, archive));
  // The archive is what a user passes on, and the paths the tool was given name their home folder.
  if (auto kept = write_archive_home_relative(archive, shell::home_dir(), s.archive_limit); !kept)
    log_warn("the diagnostics archive keeps its home paths: {}", kept.error().message);
  // Reached only on success; after an earlier return the captured output stays in the run folder.
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return *report;
}

}  // namespace velquin::runtime_diagnostics
