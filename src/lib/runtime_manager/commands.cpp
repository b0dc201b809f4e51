/*
 * Binds the runtime manager's operations to the command names the interface calls. A handler reads
 * its arguments and the shared RuntimeState from the Call, does its work or hands it on, and
 * returns JSON or an error text. Start, stop and restart each take a claim on the state's busy
 * flag first, so that they do not overlap. Stop and restart report an unconfirmed stop through
 * last_error and the status snapshot rather than as a failed command.
 */
#include "lib/runtime_manager/runtime_manager.h"

#include "typed_paths/typed_paths.h"

namespace velquin::runtime_manager {

using commands::Call;
using commands::field_text;

namespace {

Result<Json> status_command(Call& c) {
  return runtime_status_snapshot(c.state<RuntimeState>(), c.json("payload"));
}

// The claim is a local and so covers the whole start, fallback included. A caller who finds the
// flag taken gets the busy text at once instead of waiting.
Result<Json> start_command(Call& c) {
  auto& state = c.state<RuntimeState>();
  auto claim = BusyClaim::take(state.busy);
  if (!claim) return fail(std::string(kBusyText));
  return start_runtime_with_fallback(c.shell(), state, c.json("payload"));
}

// An unconfirmed stop is still a successful command: its text goes into last_error and the
// snapshot is returned. A confirmed stop writes an empty text, which wipes an earlier error.
Result<Json> stop_command(Call& c) {
  auto& state = c.state<RuntimeState>();
  auto claim = BusyClaim::take(state.busy);
  if (!claim) return fail(std::string(kBusyText));
  const Json& options = c.json("payload");
  VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
  bool stopped = stop_runtime(state, runtime_base_url(field_text(options, "baseUrl")));
  {
    // The inner block releases this lock before the snapshot below is built from the same state.
    auto lock = state.last_error.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    *lock = stopped ? ""
                    : "Не удалось подтвердить остановку runtime: порт занят или процесс не отвечает. Другие процессы "
                      "принудительно не завершались.";
  }
  return runtime_status_snapshot(state, options);
}

// One claim spans both halves, so no other claiming command can slip in between the stop and the
// start. The start runs only after a confirmed stop; otherwise the old process may still hold the
// port, and only the error text is set.
Result<Json> restart_command(Call& c) {
  auto& state = c.state<RuntimeState>();
  auto claim = BusyClaim::take(state.busy);
  if (!claim) return fail(std::string(kBusyText));
  const Json& options = c.json("payload");
  if (stop_runtime(state, runtime_base_url(field_text(options, "baseUrl"))))
    return start_runtime_with_fallback(c.shell(), state, options);
  {
    auto lock = state.last_error.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    *lock = "Runtime не остановился или порт занят неотвечающим процессом. Второй процесс не запущен.";
  }
  return runtime_status_snapshot(state, options);
}

Result<Json> diagnostic_models_command(Call& c) {
  auto models = VQ_TRY(list_registry_models(models_dir_path(field_text(c.json("payload"), "modelsDir"))));
  Json out = Json::array();
  for (const auto& m : models) out.push_back(local_model_to_json(m));
  return out;
}

Result<Json> open_folder_command(Call& c) {
  fs::path dir = runtime_config_dir();
  std::error_code ec;
  // Created first so that there is a folder to open on a fresh profile; an existing folder is no
  // error here.
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  VQ_TRY_STATUS(c.shell().open_path(dir));
  return lossy_utf8(dir.string());
}

// The page words a dialog's title in the interface's language; one no dialog should show gives way to ours.
std::string dialog_title(const std::optional<std::string>& asked, std::string ours) {
  // The unsigned type matters: bytes of UTF-8 letters are 0x80 and up and must pass, whereas as
  // signed values they would fall below 0x20. Tabs, line breaks and DEL are refused. The limit of
  // 200 counts bytes, so a Cyrillic title may have about 100 letters.
  auto shown = [](unsigned char ch) { return ch >= 0x20 && ch != 0x7f; };
  return asked && !asked->empty() && asked->size() <= 200 && std::ranges::all_of(*asked, shown) ? *asked : ours;
}

// A host without a dialog sends the folder the user typed; it is checked as the dialog's answer would be.
Result<Json> choose_folder(Call& c, std::string title, fs::path start) {
  // With a typed path no dialog is opened, and title and start go unused. A folder that
  // typed_folder refuses ends the command with its error.
  if (auto typed = c.opt_text("path")) return Json(lossy_utf8(VQ_TRY(typed_folder(*typed)).native()));
  platform::ChooserRequest request{platform::ChooserKind::Folder, std::move(title), std::move(start), {},
                                   c.caller().window_label};
  return Json(VQ_TRY(platform::choose_path_text(c.shell(), request)));
}

}  // namespace

// The state is looked up inside each handler when the command runs, so this function needs nothing
// but the table.
void register_runtime_manager_commands(commands::CommandTable& table) {
  table.on("runtime_manager_status", status_command);
  table.on("runtime_manager_start", start_command);
  table.on("runtime_manager_stop", stop_command);
  table.on("runtime_manager_restart", restart_command);
  // Takes no busy claim here, so an update check can be asked for while a start or stop is under
  // way.
  table.on("runtime_manager_check_update", [](Call& c) -> Result<Json> {
    return fetch_runtime_manifest(c.state<RuntimeState>().settings, c.json("payload"));
  });
  table.on("runtime_manager_diagnostic_models", diagnostic_models_command);
  table.on("runtime_manager_open_folder", open_folder_command);
  // This dialog starts from the default models folder, because no folder is passed on; the import
  // dialog below starts from the payload's modelsDir.
  table.on("runtime_manager_choose_models_dir", [](Call& c) {
    return choose_folder(c, dialog_title(c.opt_text("title"), "Выберите папку моделей"),
                         models_dir_path(std::nullopt));
  });
  table.on("runtime_manager_choose_import_dir", [](Call& c) {
    auto given = field_text(c.json("payload"), "modelsDir");
    return choose_folder(c, dialog_title(c.opt_text("title"), "Выберите папку для импорта моделей"),
                         models_dir_path(given));
  });
  // These arguments are read from the call itself, not from a payload object as in the start and
  // stop commands.
  table.on("models_prepare_import", [](Call& c) -> Result<Json> {
    return prepare_model_import(c.text("path"), c.text("name"), c.flag("needsLink"), c.opt_text("modelsDir"));
  });
  table.on("ollama_registry_info", [](Call& c) -> Result<Json> {
    return ollama_registry_info(c.state<RuntimeState>().settings, c.text("name"), c.text("tag"));
  });
  table.on("model_catalog_remote", [](Call&) { return model_catalog_remote(); });
  table.on("runtime_manager_install_update", [](Call& c) {
    return install_update_command(c.shell(), c.state<RuntimeState>(), c.json("payload"));
  });
  table.on("runtime_manager_sync_local_build", [](Call& c) {
    return sync_local_build_command(c.shell(), c.state<RuntimeState>(), c.json("payload"));
  });
  table.on("runtime_manager_diagnose", diagnose_command);
  table.on("runtime_manager_save_diagnostics", save_diagnostics_command);
  // The caller passes the paths of models it already has in "known"; discovery uses them to mark
  // matching finds as imported.
  table.on("models_discover_external", [](Call& c) -> Result<Json> {
    Json out = Json::array();
    for (const auto& m : discover_external_models(c.text_list("known"))) out.push_back(external_model_to_json(m));
    return out;
  });
  table.on("machine_memory", [](Call& c) {
    return probe_machine_hardware(system_hardware_sources(c.state<RuntimeState>().settings));
  });
}

}  // namespace velquin::runtime_manager
