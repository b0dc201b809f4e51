/*
 * Installs a runtime built on this machine over the installed one. A sync pairs the built files
 * with their targets, compares them, and returns a reason such as "current", "settling" or "busy"
 * when it should not copy now. Otherwise it stages copies, stops the runtime if it was running,
 * swaps the files as one list and starts it again. The command holds the busy claim throughout and
 * clears the shown operation when the sync fails.
 */
#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

using commands::field_text;

namespace {

struct Pair {
  fs::path source, target;
};

fs::path staged_copy(const fs::path& target) {
  fs::path out = target;
  return out.replace_extension("download");
}

Result<fs::path> build_folder(const Options& options) {
  // A folder of blanks counts as unset and is refused before any path is expanded.
  std::string dir = trim_unicode(field_text(options, "localBuildDir").value_or(""));
  if (dir.empty()) return fail("Папка локальной сборки runtime не задана");
  return expand_home_path(dir);
}

Result<std::vector<Pair>> build_pairs(const fs::path& dir) {
  std::string shown = lossy_utf8(dir.string());
  if (!regular_file_at(dir / "quorvanta-runtime")) return fail(fmt::format("В {} нет quorvanta-runtime", shown));
  std::vector<Pair> pairs = {{dir / "quorvanta-runtime", runtime_binary_path()}};
  // A built worker is installed along with the runtime. Without one, the runtime goes in alone
  // only if no worker is installed, since an old worker must not be paired with a new runtime.
  if (regular_file_at(dir / "quorvanta-worker")) pairs.push_back({dir / "quorvanta-worker", worker_binary_path()});
  else if (regular_file_at(worker_binary_path()))
    return fail(fmt::format("В {} нет quorvanta-worker: runtime и worker ставятся только парой из одной сборки", shown));
  return pairs;
}

// Settling means the source changed too recently to be copied yet.
enum class Compare { Differs, Current, Settling };

Result<Compare> compare_pair(const Pair& p, fs::file_time_type now, milliseconds settle) {
  std::error_code ec;
  auto source_time = fs::last_write_time(p.source, ec);
  // The size is read only if the time was, so ec still holds the first error when it is checked.
  auto source_size = ec ? 0 : fs::file_size(p.source, ec);
  if (ec) return fail(os_error(ec.value()));
  // A very fresh file may still be being written. With a settle time of 5 s, a file changed 2 s
  // ago waits and one changed 6 s ago goes on. A time in the future does not count as fresh, so a
  // skewed clock cannot hold the sync back.
  if (source_time <= now && now - source_time < settle) return Compare::Settling;
  auto target_time = fs::last_write_time(p.target, ec);
  auto target_size = ec ? 0 : fs::file_size(p.target, ec);
  // An error here usually means the target does not exist yet, so it calls for a copy instead of
  // failing the sync.
  if (ec || target_size != source_size) return Compare::Differs;
  // With equal sizes, a target at least as new as the source is accepted without hashing. Hashes
  // are read only when the source is newer, so a rebuild with identical bytes is not installed
  // again.
  if (target_time >= source_time) return Compare::Current;
  std::string a = VQ_TRY(file_sha256_hex(p.source));
  std::string b = VQ_TRY(file_sha256_hex(p.target));
  return a == b ? Compare::Current : Compare::Differs;
}

// None: go ahead with the copy.
Result<std::optional<std::string>> compare_build(const std::vector<Pair>& pairs, milliseconds settle) {
  auto now = fs::file_time_type::clock::now();
  bool differs = false;
  for (const auto& p : pairs) {
    Compare c = VQ_TRY(compare_pair(p, now, settle));
    // One settling file holds back the whole pair, even if the other already differs, so halves of
    // two builds are not mixed.
    if (c == Compare::Settling) return std::optional<std::string>("settling");
    differs = differs || c == Compare::Differs;
  }
  if (!differs) return std::optional<std::string>("current");
  return std::optional<std::string>();
}

Json not_updated(std::string reason) { return Json{{"updated", false}, {"reason", std::move(reason)}}; }

Status set_installing(RuntimeState& state, const char* detail) {
  return runtime_state_set_operation(state, Json{{"state", "installing"}, {"detail", detail}});
}

Result<std::vector<ReplaceItem>> stage_copies(const std::vector<Pair>& pairs) {
  std::vector<ReplaceItem> staged;
  for (const auto& p : pairs) {
    VQ_TRY_STATUS(create_runtime_folder(p.target.parent_path()));
    std::error_code ec;
    // Overwriting lets a staged file left by an earlier attempt be replaced.
    fs::copy_file(p.source, staged_copy(p.target), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(os_error(ec.value()));
    staged.push_back({staged_copy(p.target), p.target});
  }
  return staged;
}

// The new binaries are already in place when this runs, so a failed write is ignored. It uses the
// same file as a release record and marks the source as "local".
void write_local_record(const fs::path& dir) {
  Json record = {{"installedAtUnixSeconds", std::max<std::int64_t>(0, unix_seconds())},
                 {"path", lossy_utf8(dir.string())},
                 {"source", "local"}};
  (void)atomic_write_file(runtime_binary_path().parent_path() / "runtime-version.json", version_record_text(record));
}

}  // namespace

bool runtime_answer_working(const Json& answer) {
  const Json* engine = json_at(answer, {"engine_state"});
  if (engine && engine->is_string() && (*engine == "loading" || *engine == "generating")) return true;
  const Json* queue = json_at(answer, {"queue_depth"});
  if (!queue) return false;
  // Unsigned values are read as unsigned, so a very large depth does not turn negative and look
  // idle.
  if (queue->is_number_unsigned()) return queue->get<std::uint64_t>() > 0;
  return queue->is_number_integer() && queue->get<std::int64_t>() > 0;
}

Result<Json> sync_local_runtime_build(platform::Shell& app, RuntimeState& state, const Options& options) {
  fs::path dir = VQ_TRY(build_folder(options));
  auto pairs = VQ_TRY(build_pairs(dir));
  if (auto reason = VQ_TRY(compare_build(pairs, state.settings.local_build_settle))) return not_updated(*reason);

  std::string base = runtime_base_url(field_text(options, "baseUrl"));
  // Remembers whether the runtime answered; this decides both the stop before the swap and the
  // restart after it.
  bool running = false;
  if (auto answer = probe_runtime_api(base, state.settings.sync_probe)) {
    if (runtime_answer_working(*answer)) return not_updated("busy");
    running = true;
  } else if (ensure_runtime_port_free(state, base)) {
    Json reply = not_updated("runtime_unresponsive");
    reply["status"] = runtime_status_snapshot(state, options);
    return reply;
  }

  VQ_TRY_STATUS(set_installing(state, "копирую локальную сборку"));
  // Copying before the stop keeps the downtime to the swap itself, and a failed copy leaves the
  // runtime running.
  auto staged = VQ_TRY(stage_copies(pairs));
  if (running && !stop_runtime(state, base)) {
    VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
    return fail("Runtime не освободил порт. Локальная сборка не установлена.");
  }
  VQ_TRY_STATUS(set_installing(state, "устанавливаю локальную сборку"));
  if (auto swapped = replace_files_with_backup(staged); !swapped) {
    VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
    // The runtime was stopped for the swap, so it is started again. That result is dropped to let
    // the caller see the swap error.
    if (running) (void)start_runtime_with_fallback(app, state, options);
    return fail(swapped.error());
  }
  write_local_record(dir);
  VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
  Json status = running ? VQ_TRY(start_runtime_with_fallback(app, state, options)) : runtime_status_snapshot(state, options);
  return Json{{"updated", true}, {"status", std::move(status)}};
}

Result<Json> sync_local_build_command(platform::Shell& app, RuntimeState& state, const Options& options) {
  auto claim = BusyClaim::take(state.busy);
  // A claim held elsewhere is a normal reply with a reason, not an error.
  if (!claim) return not_updated("installing");
  auto reply = sync_local_runtime_build(app, state, options);
  // Early exits can leave "installing" in the state; clearing it here covers them while the
  // original error is returned.
  if (!reply) (void)runtime_state_set_operation(state, std::nullopt);
  return reply;
}

}  // namespace velquin::runtime_manager
