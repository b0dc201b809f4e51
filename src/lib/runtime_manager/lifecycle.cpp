/*
 * Starts, keeps or stops the runtime process on this machine. A start hashes the installed pair
 * and probes the address: an instance with matching hashes and no models folder conflict is kept,
 * a different idle one is stopped, and then a new child is spawned, configured through environment
 * variables and polled until it answers. Ordinary refusals come back as a status snapshot with the
 * reason in last_error, so a successful Result does not mean the runtime is up. The child handle
 * sits in the shared RuntimeState, where a stop takes it out.
 */
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib/local_mcp/local_mcp.h"
#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

using commands::field_flag;
using commands::field_text;
using commands::field_u32;

namespace {

Status record_error(RuntimeState& state, std::string text) {
  auto lock = state.last_error.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  *lock = std::move(text);
  return {};
}

// A missing, non-string or malformed hash counts as a mismatch, so a runtime that does not report
// its hashes is treated as another build.
bool hash_field_matches(const Json& answer, const char* key, std::string_view hash) {
  const Json* v = json_at(answer, {key});
  return v && v->is_string() && is_hex64(v->get<std::string>()) && same_hash(v->get<std::string>(), hash);
}

std::optional<fs::path> reported_models_dir(const Json& answer) {
  const Json* v = json_at(answer, {"models_dir"});
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trim_unicode(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return fs::path(t);
}

// A listed engine state decides at once; otherwise the queue does. An unlisted state with
// queue_depth 2 is busy, while depth 0 or no depth is not.
bool runtime_is_busy(const Json& answer) {
  const Json* state = json_at(answer, {"engine_state"});
  if (state && state->is_string()) {
    std::string s = state->get<std::string>();
    if (s == "loading" || s == "embedding" || s == "unloading" || s == "generating") return true;
  }
  const Json* q = json_at(answer, {"queue_depth"});
  return q && (q->is_number_unsigned() || q->is_number_integer()) && q->get<std::int64_t>() > 0;
}

// An inherited value wins, even an empty one; "single" is the default of the Go runtime.
std::string gotraceback_value() {
  const char* v = std::getenv("GOTRACEBACK");
  return v ? std::string(v) : "single";
}

// A child that ended at once has said why in its last lines: the start procedure reads them from
// the log, so they must be there first. A descendant holding the streams is not waited for long.
constexpr milliseconds kLogDrainLimit{1000};

platform::SpawnSpec runtime_command(const fs::path& binary, const fs::path& worker, const fs::path& models,
                                    const std::string& base, const Options& options) {
  platform::SpawnSpec spec = shell::hidden_command_os(binary);
  // A bare file name has no parent, and an empty working directory would be no usable path, hence
  // ".".
  spec.cwd = binary.has_parent_path() ? binary.parent_path().string() : std::string(".");
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  auto guard = field_text(options, "memoryGuard");
  std::string level = resolve_log_level(options);
  auto add = [&](std::string k, std::string v) { spec.env_overrides.emplace_back(std::move(k), std::move(v)); };
  add("QUORVANTA_WORKER_BINARY", worker.string());
  add("QUORVANTA_USE_SUBPROCESS", "1");
  add("QUORVANTA_IN_PROCESS", "0");
  add("QUORVANTA_CONFIG_DIR", runtime_config_dir().string());
  add("QUORVANTA_MODELS_DIR", models.string());
  add("QUORVANTA_PORT", runtime_port_text(base));
  add("QUORVANTA_CTX_SIZE", std::to_string(field_u32(options, "contextLength").value_or(4096)));
  add("QUORVANTA_IDLE_TIMEOUT_SECONDS", std::to_string(field_u32(options, "idleTimeoutSeconds").value_or(600)));
  // Any origin is admitted only when network exposure is explicitly on; an absent flag keeps the
  // list of local page origins.
  add("CORS_ORIGINS", field_flag(options, "exposeToNetwork").value_or(false) ? "*" : local_mcp::page_origins());
  add("LOG_LEVEL", level);
  add("QUORVANTA_LOG_LEVEL", level);
  // The guard sets two switches: "exact" gives auto fit 0 and overcommit 0, "off" gives 1 and 1,
  // and any other or absent value gives 1 and 0.
  add("QUORVANTA_AUTO_FIT", guard == "exact" ? "0" : "1");
  add("QUORVANTA_ALLOW_MEMORY_OVERCOMMIT", guard == "off" ? "1" : "0");
  add("GOTRACEBACK", gotraceback_value());
  return spec;
}

Status prepare_folders(const fs::path& models, const fs::path& log) {
  std::error_code ec;
  for (const fs::path& dir : {runtime_config_dir(), models, log.parent_path()}) {
    // A log path without a folder part yields an empty parent, which create_directories would
    // report as an error.
    if (dir.empty()) continue;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  // Truncating gives each launch its own log. This must happen before the command line is appended
  // and the pumps start, or their output would be lost.
  std::ofstream out(log, std::ios::binary | std::ios::trunc);
  if (!out) return fail(os_error(errno));
  return {};
}

// After an adopted or refused answer: the stop of a different build, or a recorded refusal.
Result<bool> handle_other_runtime(RuntimeState& state, const Json& answer, const std::string& base) {
  // A busy runtime is left running so its task is not cut off. False tells the caller to stop with
  // the recorded reason; true means the other runtime is gone and a new one can be spawned.
  if (runtime_is_busy(answer)) {
    VQ_TRY_STATUS(record_error(state,
                               "Запущена другая сборка runtime, но она занята. Перезапустите runtime после "
                               "завершения текущей задачи."));
    return false;
  }
  if (stop_runtime(state, base)) return true;
  std::string reported = optional_path_text(reported_models_dir(answer)).value_or("");
  VQ_TRY_STATUS(record_error(state, fmt::format("Запущенный runtime использует другую сборку, CPU/GPU-вариант или "
                                                "папку моделей ({}) и не остановился. Остановите его и запустите "
                                                "снова.",
                                                reported)));
  return false;
}

Result<Json> start_own_process(RuntimeState& state, const Options& options, const fs::path& binary,
                               const fs::path& worker, const fs::path& models, const std::string& base) {
  fs::path log = runtime_log_path();
  VQ_TRY_STATUS(prepare_folders(models, log));
  platform::SpawnSpec spec = runtime_command(binary, worker, models, base, options);
  // Written before the spawn, so the log names the binary even when the launch fails.
  shell::append_to_file(log, fmt::format("$ {}\n", lossy_utf8(binary.string())));
  auto child = platform::spawn_process(spec);
  if (!child) {
    VQ_TRY_STATUS(record_error(state, child.error().message));
    return runtime_status_snapshot(state, options);
  }
  // Pumping begins before the wait below, because a child whose pipes nobody reads blocks once
  // they fill up.
  shell::LogPumps pumps = shell::pump_output_to_log(*child, log);
  {
    // From here on stop_runtime finds the handle and kills the process tree instead of asking for
    // a shutdown over HTTP.
    auto lock = state.child.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    *lock = *child;
  }
  VQ_TRY_STATUS(record_error(state, ""));
  const RuntimeSettings& s = state.settings;
  // Each round probes first, then checks that the child is alive, then pauses. A child that has
  // exited ends the wait early, after its last output has had a limited time to reach the log.
  for (int round = 0; round < s.ready_rounds; ++round) {
    if (probe_runtime_api(base, s.ready_probe)) return runtime_status_snapshot(state, options);
    if (!runtime_child_poll(state)) {
      (void)pumps.drained_within(kLogDrainLimit);
      return runtime_status_snapshot(state, options);
    }
    std::this_thread::sleep_for(s.ready_pause);
  }
  // The child is not killed on timeout. It stays in the state and can still become ready later.
  VQ_TRY_STATUS(record_error(state, "Runtime запущен, но не ответил на /api/system за 15 секунд."));
  return runtime_status_snapshot(state, options);
}

}  // namespace

// A level outside the four known ones is ignored in favour of LOG_LEVEL, which is passed on
// unchecked. With "trace" in the options and LOG_LEVEL unset the result is "info".
std::string resolve_log_level(const Options& options) {
  auto level = field_text(options, "logLevel");
  if (level == "debug" || level == "error" || level == "info" || level == "warn") return *level;
  if (const char* env = std::getenv("LOG_LEVEL")) return env;
  return "info";
}

// The local hashes are checked for form first, so a file that could not be hashed can never count
// as a match.
bool runtime_build_matches(const Json& answer, std::string_view runtime_hash, std::string_view worker_hash) {
  return is_hex64(runtime_hash) && is_hex64(worker_hash) && hash_field_matches(answer, "runtime_sha256", runtime_hash) &&
         hash_field_matches(answer, "worker_sha256", worker_hash);
}

// True means the port was seen vacant, not merely that a stop was requested. An address that is
// not loopback is refused before the child handle is touched.
bool stop_runtime(RuntimeState& state, std::string_view base_url) {
  if (!is_loopback_url(base_url)) return false;
  std::optional<platform::ChildProcess> child;
  {
    // The exchange empties the slot under the lock, so two concurrent stops cannot both take the
    // same child. The kill itself runs after the lock is released. With a poisoned lock the HTTP
    // route below is used.
    auto lock = state.child.lock();
    if (!lock.poisoned()) child = std::exchange(*lock, std::nullopt);
  }
  const RuntimeSettings& s = state.settings;
  if (child) {
    shell::kill_process_tree(*child);
    platform::close_child_pipes(*child);
  } else {
    // Without an owned child, a vacant port already counts as stopped. A listener that does not
    // answer the runtime probe gets no shutdown request.
    if (probe_port_state(s, base_url) == PortState::Vacant) return true;
    if (!probe_runtime_api(std::string(base_url), s.stop_probe)) return false;
    // The reply is ignored because the port check below decides; a process may exit before it has
    // answered.
    HttpRequest req;
    req.method = "POST";
    req.url = std::string(base_url) + "/api/shutdown";
    req.timeout = s.shutdown_timeout;
    (void)HttpClient(HttpClientOptions{s.shutdown_timeout, s.shutdown_timeout}).send(req);
  }
  // The port can stay taken for a moment after the process ends. With port_wait_checks at 5 there
  // are at most five probes, each followed by a pause, before giving up.
  for (int i = 0; i < s.port_wait_checks; ++i) {
    if (probe_port_state(s, base_url) == PortState::Vacant) return true;
    std::this_thread::sleep_for(s.port_wait_pause);
  }
  return false;
}

Result<Json> spawn_runtime_process(RuntimeState& state, const Options& options) {
  // The previous operation and error are cleared first, so the returned snapshot does not blame
  // this attempt for an old failure.
  VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
  VQ_TRY_STATUS(record_error(state, ""));
  std::string base = runtime_base_url(field_text(options, "baseUrl"));
  fs::path models = models_dir_path(field_text(options, "modelsDir"));
  // A process can be launched only on this machine, so another address just gets its status
  // reported.
  if (!is_loopback_url(base)) return runtime_status_snapshot(state, options);
  auto binary = resolve_runtime_binary();
  if (!binary) {
    VQ_TRY_STATUS(record_error(state, "Бинарник quorvanta-runtime не найден. Установите runtime через обновление."));
    return runtime_status_snapshot(state, options);
  }
  // The worker is taken from beside the resolved binary, so the hashes describe the very pair that
  // would be launched.
  fs::path worker = worker_path_beside_runtime(*binary);
  std::string runtime_hash = file_sha256_hex_or_empty(*binary);
  std::string worker_hash = file_sha256_hex_or_empty(worker);
  if (!is_hex64(runtime_hash) || !is_hex64(worker_hash)) {
    VQ_TRY_STATUS(record_error(state, "Не удалось проверить пару host/worker. Переустановите runtime целиком."));
    return runtime_status_snapshot(state, options);
  }
  if (auto answer = probe_runtime_api(base, state.settings.launch_probe)) {
    // Keeping the running instance needs both: no definite mismatch of the models folder and equal
    // hashes for runtime and worker.
    if (paths_match(reported_models_dir(*answer), models) != false &&
        runtime_build_matches(*answer, runtime_hash, worker_hash))
      return runtime_status_snapshot(state, options);
    if (!VQ_TRY(handle_other_runtime(state, *answer, base))) return runtime_status_snapshot(state, options);
  } else if (ensure_runtime_port_free(state, base)) {
    return runtime_status_snapshot(state, options);
  }
  return start_own_process(state, options, *binary, worker, models, base);
}

}  // namespace velquin::runtime_manager
