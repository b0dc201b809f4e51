/*
 * Downloads a published runtime release, swaps it in for the installed files and can start the
 * runtime afterwards. The command claims the busy flag, reads the manifest, runs the install and
 * answers with the release and a status. The install has two halves: the new files are first
 * staged beside their targets while the old runtime may keep running, then the runtime is stopped
 * and the staged files are swapped in as one list. Progress and failures are shown through the
 * operation and last error kept in the shared RuntimeState.
 */
#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

using commands::field_flag;
using commands::field_text;

namespace {

std::optional<std::string> text_of(const Json& j, const char* key) {
  const Json* v = json_at(j, {key});
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json member_or_null(const Json& j, const char* key) {
  const Json* v = json_at(j, {key});
  return v ? *v : Json(nullptr);
}

// The extension is replaced, not appended: "runtime-version.json" is staged as
// "runtime-version.download" in the same folder. Targets in one folder must therefore differ
// before the extension, or their staged files would overwrite each other.
fs::path staging_path(const fs::path& target) {
  fs::path out = target;
  return out.replace_extension("download");
}

fs::path version_record_path() { return runtime_binary_path().parent_path() / "runtime-version.json"; }

Status clear_last_error(RuntimeState& state) {
  auto lock = state.last_error.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  lock->clear();
  return {};
}

// Nothing the application downloads is run unverified, so a release must name the digest of
// every executable it ships.
Status require_digests(const Json& info, bool with_worker) {
  // A missing or non-string digest is tested as empty text, so absence and bad format take the
  // same refusal.
  if (!is_hex64(text_of(info, "sha256").value_or("")))
    return fail("В manifest нет контрольной суммы runtime. Обновление не установлено.");
  if (with_worker && !is_hex64(text_of(info, "workerSha256").value_or("")))
    return fail("В manifest нет контрольной суммы quorvanta-worker. Обновление не установлено.");
  return {};
}

Json release_record(const Json& info, const std::optional<Json>& auto_fallback) {
  // An absent fallback is stored as null, so the key is present in every record. The time is
  // clamped to 0 in case the clock stands before 1970.
  return Json{{"autoFallback", auto_fallback.value_or(Json(nullptr))},
              {"channel", member_or_null(info, "channel")},
              {"installedAtUnixSeconds", std::max<std::int64_t>(0, unix_seconds())},
              {"sha256", text_of(info, "sha256").value_or("")},
              {"source", "release"},
              {"variant", member_or_null(info, "variant")},
              {"version", member_or_null(info, "runtimeVersion")}};
}

Status record_install_failure(RuntimeState& state, const std::string& message) {
  {
    // The inner block releases last_error before the operation is set, so the two updates do not
    // nest their locks.
    auto lock = state.last_error.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    *lock = message;
  }
  VQ_TRY_STATUS(runtime_state_set_operation(state, Json{{"state", "error"}, {"error", message}}));
  return {};
}

Result<Json> install_and_start(platform::Shell& app, RuntimeState& state, const Options& options) {
  VQ_TRY_STATUS(runtime_state_set_operation(state, Json{{"state", "installing"}, {"detail", "проверяю manifest"}}));
  Json info = VQ_TRY(fetch_runtime_manifest(state.settings, options));
  VQ_TRY_STATUS(install_runtime_release(app, state, options, info, std::nullopt));
  // Only an explicit false skips the start; with the option absent the comparison fails and the
  // runtime is started.
  Json status = field_flag(options, "startAfterInstall") == false
                    ? runtime_status_snapshot(state, options)
                    : VQ_TRY(start_runtime_with_fallback(app, state, options));
  Json release = {{"binaryPath", lossy_utf8(runtime_binary_path().string())},
                  {"runtimeVersion", member_or_null(info, "runtimeVersion")},
                  {"updateAvailable", false}};
  return Json{{"release", std::move(release)}, {"status", std::move(status)}};
}

}  // namespace

// The replace handler substitutes invalid UTF-8 instead of throwing, so an odd byte in a stored
// string cannot abort an install.
std::string version_record_text(const Json& record) {
  return record.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status install_runtime_release(platform::Shell& app, RuntimeState& state, const Options& options, const Json& info,
                               const std::optional<Json>& auto_fallback) {
  auto url = text_of(info, "url");
  if (!url) return fail("Runtime artifact URL is missing");
  auto worker_url = text_of(info, "workerUrl");
  fs::path runtime = runtime_binary_path(), worker = worker_binary_path();
  // Runtime and worker must come from one release. A release without a worker is accepted only
  // while no worker is installed.
  if (!worker_url && regular_file_at(worker))
    return fail(fmt::format("Релиз {} не содержит quorvanta-worker, а установленный runtime работает с ним в паре. "
                            "Обновление не установлено.",
                            text_of(info, "runtimeVersion").value_or("?")));
  VQ_TRY_STATUS(require_digests(info, worker_url.has_value()));
  VQ_TRY_STATUS(create_runtime_folder(runtime.parent_path()));
  VQ_TRY_STATUS(runtime_state_set_operation(state, Json{{"state", "installing"}, {"detail", "скачиваю runtime"}}));

  std::vector<ReplaceItem> swap;
  const RuntimeSettings& s = state.settings;
  VQ_TRY_STATUS(download_runtime_artifact(app, s, *url, staging_path(runtime), text_of(info, "sha256"), "runtime"));
  swap.push_back({staging_path(runtime), runtime});
  if (worker_url) {
    VQ_TRY_STATUS(download_runtime_artifact(app, s, *worker_url, staging_path(worker), text_of(info, "workerSha256"),
                                            "worker"));
    swap.push_back({staging_path(worker), worker});
  }
  fs::path record = version_record_path();
  // The record is staged like the binaries and joins the same swap list, so it is replaced
  // together with the files it describes.
  VQ_TRY_STATUS(atomic_write_file(staging_path(record), version_record_text(release_record(info, auto_fallback))));
  swap.push_back({staging_path(record), record});

  // Stopping comes after every download and the staged record, so a failure up to here leaves the
  // running runtime alone.
  if (!stop_runtime(state, runtime_base_url(field_text(options, "baseUrl"))))
    return fail("Runtime не остановился. Обновление не установлено.");
  VQ_TRY_STATUS(clear_last_error(state));
  VQ_TRY_STATUS(runtime_state_set_operation(state, Json{{"state", "installing"}, {"detail", "устанавливаю runtime"}}));
  VQ_TRY_STATUS(replace_files_with_backup(swap));
  // An early return above leaves "installing" in the state; install_update_command then replaces
  // it with "error".
  VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
  return {};
}

Result<Json> install_update_command(platform::Shell& app, RuntimeState& state, const Options& options) {
  auto claim = BusyClaim::take(state.busy);
  if (!claim) return fail("Установка runtime уже идёт");
  auto reply = install_and_start(app, state, options);
  if (reply) return reply;
  // If the failure cannot be recorded, that second error is returned in place of the install
  // error.
  VQ_TRY_STATUS(record_install_failure(state, reply.error().message));
  return fail(reply.error());
}

}  // namespace velquin::runtime_manager
