/*
 * Finds or installs the diagnostic tool, runs it against the installed runtime and keeps the
 * report for saving. The tool comes from a local build folder, from an earlier install confirmed
 * by its receipt, or from the release manifest, tried in that order. A run and a later save share
 * DiagnosticsState: the run stores its archive under a new id, and the save takes it by that id.
 * Both hold the same running flag, and a diagnosis also holds the runtime's busy claim from start
 * to end.
 */
#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

using commands::field_text;
using runtime_diagnostics::FlagClaim;
using runtime_diagnostics::kDoctorFile;

namespace {

// The pointer reaches into j, so j must outlive it and stay unchanged while it is used.
const std::string* text_at(const Json& j, const char* key) {
  const Json* v = json_at(j, {key});
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Hashes the file anew on each call; one that cannot be read counts as not matching.
bool tool_has_hash(const fs::path& tool, std::string_view sha) {
  auto actual = file_sha256_hex(tool);
  return actual && same_hash(*actual, sha);
}

std::optional<fs::path> local_build_tool(const Options& options) {
  // Taken as written: the tool of a developer's own build folder.
  std::string dir = trim_unicode(field_text(options, "localBuildDir").value_or(""));
  // A blank setting or a folder without the tool gives none, and the search moves on to the
  // receipt.
  if (dir.empty()) return std::nullopt;
  fs::path tool = fs::path(dir) / std::string(kDoctorFile);
  if (!regular_file_at(tool)) return std::nullopt;
  return tool;
}

// The receipt ties a tool to the runtime it was fetched for. After a runtime update the stored
// hash no longer equals runtime_hash, so this gives none and the manifest is asked again. The
// tool's own digest is checked as well, so a damaged or missing file also leads to a new install.
std::optional<fs::path> receipt_tool(const fs::path& component, const std::string& runtime_hash) {
  auto text = read_file(component / "receipt.json");
  if (!text) return std::nullopt;
  auto receipt = parse_json(*text);
  if (!receipt) return std::nullopt;
  const std::string* sha = text_at(*receipt, "sha256");
  const std::string* target = text_at(*receipt, "targetRuntimeSha256");
  if (!sha || !is_hex64(*sha) || !target || *target != runtime_hash) return std::nullopt;
  // The folder is named by the lower-case digest, as in install_doctor_from_manifest; the two must
  // agree or an installed tool would not be found.
  fs::path tool = component / to_lower_ascii(*sha) / std::string(kDoctorFile);
  if (!tool_has_hash(tool, *sha)) return std::nullopt;
  return tool;
}

// On a first install there is nothing to remove, which is not an error. Both paths lie in the same
// version folder, so the rename needs no copy and the tool never appears half written.
Status put_downloaded_tool(const fs::path& download, const fs::path& tool) {
  std::error_code ec;
  fs::remove(tool, ec);  // a tool of the same name that failed its digest
  if (ec) return fail(os_error(ec.value()));
  fs::rename(download, tool, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

Result<fs::path> install_doctor_from_manifest(platform::Shell& app, const RuntimeSettings& s, const Options& options,
                                              const fs::path& component, const std::string& runtime_hash) {
  Json info = VQ_TRY(fetch_runtime_manifest(s, options));
  const std::string* url = text_at(info, "doctorUrl");
  if (!url)
    return fail("В этом релизе ещё нет диагностического компонента. Обновите runtime после выхода нового релиза.");
  const std::string* sha = text_at(info, "doctorSha256");
  if (!sha || !is_hex64(*sha)) return fail("В manifest отсутствует контрольная сумма диагностического компонента");
  fs::path version = component / to_lower_ascii(*sha);
  VQ_TRY_STATUS(create_runtime_folder(version));
  fs::path tool = version / std::string(kDoctorFile);
  // A tool already in place with the right digest is kept. When only the runtime changed and the
  // manifest names the same tool, nothing is downloaded and just the receipt is renewed.
  if (!tool_has_hash(tool, *sha)) {
    fs::path download = version / "doctor.download";
    VQ_TRY_STATUS(download_runtime_artifact(app, s, *url, download, *sha, "doctor"));
    VQ_TRY_STATUS(put_downloaded_tool(download, tool));
  }
  // Written last, once the tool is in place: an install that stops earlier leaves no new receipt
  // pointing at a missing tool.
  Json receipt = Json::object();
  receipt["sha256"] = *sha;
  receipt["targetRuntimeSha256"] = runtime_hash;
  if (auto written = atomic_write_file(component / "receipt.json", receipt.dump()); !written) return fail(written.error());
  return tool;
}

// Three outcomes: an empty optional when no model was asked for, an error when the model cannot be
// checked now, or the validated model to hand to the tool.
Result<std::optional<DoctorModelCheck>> diagnose_model(const RuntimeState& state, const commands::Call& c) {
  auto model_id = c.opt_text("modelId");
  if (!model_id) return std::optional<DoctorModelCheck>();
  const Json& payload = c.json("payload");
  // A runtime in the middle of an answer blocks the check. If the probe gets no reply, the check
  // goes ahead.
  if (auto answer = probe_runtime_api(runtime_base_url(field_text(payload, "baseUrl")), state.settings.diagnose_probe);
      answer && runtime_answer_working(*answer))
    return fail("Дождитесь завершения текущего ответа перед проверкой модели");
  bool cpu_only = c.opt_flag("cpuOnly").value_or(false) || field_text(payload, "compute") == "cpu";
  DoctorModelCheck model =
      VQ_TRY(validate_diagnostic_model(models_dir_path(field_text(payload, "modelsDir")), *model_id, cpu_only));
  if (c.opt_flag("performance").value_or(false)) {
    std::uint64_t context = c.opt_u64("contextSize").value_or(16384);
    // Both bounds are allowed, and the upper one makes the narrowing to 32 bits lossless. Without
    // the performance flag, contextSize is not read at all.
    if (context < 1024 || context > 32768) return fail("Контекст проверки должен быть от 1024 до 32768 токенов");
    model.context_size = static_cast<std::uint32_t>(context);
  }
  return std::optional<DoctorModelCheck>(std::move(model));
}

}  // namespace

fs::path diagnostics_component_dir() { return runtime_config_dir() / "diagnostics-component"; }

Result<fs::path> find_or_install_doctor(platform::Shell& app, const RuntimeSettings& s, const Options& options) {
  if (auto tool = local_build_tool(options)) return *tool;
  auto binary = resolve_runtime_binary();
  // With no runtime found the hash is empty text, and the receipt is compared with that.
  std::string runtime_hash = binary ? file_sha256_hex_or_empty(*binary) : "";
  fs::path component = diagnostics_component_dir();
  if (auto tool = receipt_tool(component, runtime_hash)) return *tool;
  return install_doctor_from_manifest(app, s, options, component, runtime_hash);
}

Result<Json> run_runtime_diagnostics(platform::Shell& app, const RuntimeSettings& s, const Options& options,
                                     const std::optional<DoctorModelCheck>& model) {
  auto& diagnostics = app.states().get<DiagnosticsState>();
  // Claimed before the tool is looked for, so two runs cannot download and replace the tool at the
  // same time.
  auto claim = FlagClaim::take(diagnostics.running);
  if (!claim) return fail(std::string(runtime_diagnostics::kRunningText));
  fs::path tool = VQ_TRY(find_or_install_doctor(app, s, options));
  fs::path runtime = resolve_runtime_binary().value_or(runtime_binary_path());
  std::string id = VQ_TRY(runtime_diagnostics::new_report_id());
  fs::path root = shell::app_data_dir() / "runtime-diagnostics";
  // Old runs are pruned before the tool writes this one, so the new report is not among those
  // considered.
  runtime_diagnostics::prune_diagnostics_runs(root, diagnostics.settings);
  fs::path run = root / id;
  auto report = runtime_diagnostics::run_runtime_doctor_check(diagnostics, tool, runtime,
                                                               worker_path_beside_runtime(runtime), run, model);
  // The folder of a failed run is removed. A cleanup error is ignored so that the caller sees why
  // the check failed.
  if (!report) {
    std::error_code ec;
    fs::remove_all(run, ec);
    return fail(report.error());
  }
  VQ_TRY_STATUS(runtime_diagnostics::store_diagnostics_report(diagnostics, id, run / std::string(runtime_diagnostics::kArchiveFile)));
  return Json{{"id", id}, {"report", std::move(*report)}};
}

Result<Json> diagnose_command(commands::Call& c) {
  auto& state = c.state<RuntimeState>();
  auto claim = BusyClaim::take(state.busy);
  if (!claim) return fail("Дождитесь завершения установки или запуска runtime");
  auto model = VQ_TRY(diagnose_model(state, c));
  // A copy, because the payload is read-only and cpuOnly has to override its compute choice for
  // the run.
  Options options = c.json("payload");
  if (c.opt_flag("cpuOnly").value_or(false)) options["compute"] = "cpu";
  return run_runtime_diagnostics(c.shell(), state.settings, options, model);
}

// Holding the running flag keeps a new diagnosis, and the pruning it does, from starting while the
// archive is being saved.
Result<Json> save_diagnostics_command(commands::Call& c) {
  auto& diagnostics = c.state<DiagnosticsState>();
  auto claim = FlagClaim::take(diagnostics.running);
  if (!claim) return fail(std::string(runtime_diagnostics::kRunningText));
  fs::path archive = VQ_TRY(runtime_diagnostics::diagnostics_take_report(diagnostics, c.text("id")));
  // a host without a dialog sends the place the user typed
  if (auto typed = c.opt_text("path")) return runtime_diagnostics::save_diagnostics_to(archive, *typed);
  return runtime_diagnostics::save_diagnostics_dialog(c.shell(), archive);
}

}  // namespace velquin::runtime_manager
