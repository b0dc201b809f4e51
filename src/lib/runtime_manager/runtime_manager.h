// The local model runtime manager: adopts or launches the runtime on its loopback port, probes,
// stops and restarts it, reports its status, and answers the model registry, model import,
// public registry, catalogue and release manifest questions around it.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "platform/platform.h"
#include "runtime_diagnostics/runtime_diagnostics.h"

namespace velquin::runtime_manager {

using std::chrono::milliseconds;

// Built-in hosts and every wait of the subsystem; tests shorten the waits.
struct RuntimeSettings {
  milliseconds status_probe{2200};
  milliseconds launch_probe{1200};
  milliseconds ready_probe{900};
  milliseconds ready_pause{500};
  int ready_rounds = 30;
  milliseconds start_probe{900};
  milliseconds stop_probe{500};
  milliseconds shutdown_timeout{2000};
  milliseconds port_wait_pause{250};
  int port_wait_checks = 20;
  milliseconds port_connect{200};
  milliseconds manifest_timeout{20000};
  milliseconds registry_timeout{20000};
  milliseconds download_connect{20000};
  // A download that receives nothing for this long gives up.
  milliseconds download_stall{60000};
  milliseconds progress_interval{200};
  // A local build written more recently than this is still being written.
  milliseconds local_build_settle{15000};
  milliseconds sync_probe{1500};
  milliseconds diagnose_probe{900};
  // Each hardware probe program (nvidia-smi, lspci) is ended after this long.
  milliseconds hardware_probe_limit{10000};
  // VELQUIN_RUNTIME_DOWNLOAD_URL, VELQUIN_RUNTIME_MANIFEST_URL and VELQUIN_OLLAMA_REGISTRY_URL
  // override these.
  std::string download_source = "https://velquin.app/desktop/download/runtime";
  std::string code_host_source = "https://raw.githubusercontent.com/velquin/quorvanta-runtime/main/release-manifests";
  std::string ollama_registry = "https://registry.ollama.ai";
};

struct RuntimeState {
  Guarded<std::string> last_error;
  shell::ChildSlot child;  // a runtime this process started; an adopted one is not held
  Guarded<std::optional<Json>> operation;
  // Keeps start, restart, stop, diagnose, install and sync apart.
  std::atomic<bool> busy{false};
  RuntimeSettings settings;
};

using runtime_diagnostics::DiagnosticsState;
using runtime_diagnostics::DoctorModelCheck;
// Holds the busy flag from a successful claim until destruction.
using BusyClaim = runtime_diagnostics::FlagClaim;

inline constexpr std::string_view kBusyText = "Установка или запуск runtime уже идёт";

// ---------------------------------------------------------------------------------------------
// File layout and base address

// A read RuntimeOptions record (the object the command table gives; only present fields).
using Options = Json;

fs::path runtime_config_dir();
fs::path runtime_binary_path();
fs::path worker_binary_path();
fs::path models_dir_path(const std::optional<std::string>& option);
fs::path runtime_log_path();
fs::path expand_home_path(std::string_view text);
std::string runtime_base_url(const std::optional<std::string>& option);
std::string runtime_port_text(std::string_view base_url);
bool is_loopback_url(std::string_view url);
std::optional<fs::path> resolve_runtime_binary();
Status runtime_state_set_operation(RuntimeState& state, std::optional<Json> value);
std::optional<std::uint32_t> runtime_child_poll(RuntimeState& state);
std::string normalize_path_key(const fs::path& path);
std::optional<bool> paths_match(const std::optional<fs::path>& first, const fs::path& second);
std::optional<std::string> optional_path_text(const std::optional<fs::path>& path);

// ---------------------------------------------------------------------------------------------
// Probes

enum class PortState { Vacant, Occupied, Unknown };
std::string_view port_state_text(PortState s);

std::optional<Json> probe_runtime_api(const std::optional<std::string>& base_url, milliseconds limit);
PortState probe_port_state(const RuntimeSettings& s, std::string_view base_url);
// The addresses the port check connects to, in order.
std::vector<std::string> port_check_addresses(std::string_view base_url);
// True when a launch must not go ahead; the reason is then the last error.
bool ensure_runtime_port_free(RuntimeState& state, std::string_view base_url);
std::string_view port_reason(PortState s, bool child_running);

// ---------------------------------------------------------------------------------------------
// Status, stop, launch and start

std::string append_last_error(std::string_view message, std::string_view last_error);
Json runtime_status_snapshot(RuntimeState& state, const Options& options);
bool stop_runtime(RuntimeState& state, std::string_view base_url);
std::string resolve_log_level(const Options& options);
bool runtime_build_matches(const Json& answer, std::string_view runtime_hash, std::string_view worker_hash);
Result<Json> spawn_runtime_process(RuntimeState& state, const Options& options);
// `app` carries the progress events of an install and the diagnostics state.
Result<Json> start_runtime_with_fallback(platform::Shell& app, RuntimeState& state, const Options& options);

// ---------------------------------------------------------------------------------------------
// Installed release helpers

bool is_hex64(std::string_view s);
// Two hash texts of one length, equal but for the case of ASCII letters.
bool same_hash(std::string_view a, std::string_view b);
bool regular_file_at(const fs::path& p);
std::string file_sha256_hex_or_empty(const fs::path& path);
Result<std::string> file_sha256_hex(const fs::path& path);
fs::path worker_path_beside_runtime(const fs::path& runtime);
std::optional<Json> read_runtime_version_file(std::string_view expected_hash);
Json version_file_variant(std::string_view expected_hash);
Json version_file_version(std::string_view expected_hash);
bool vulkan_loader_present();
std::vector<std::string> runtime_variant_candidates(const Options& options);
const Json* find_manifest_artifact(const Json& manifest, std::string_view kind, std::string_view platform,
                                   std::string_view arch, const std::vector<std::string>& variants);
Result<const Json*> manifest_runtime_artifact(const Json& manifest, const std::vector<std::string>& candidates);
bool auto_fallback_in_effect(const std::optional<Json>& record, const Json& runtime_version, const Options& options);
// The manifest bases to try in order: the built-in pair, or the caller's `manifestBaseUrl` when it
// is https or on a configured host.
Result<std::vector<std::string>> manifest_sources(const RuntimeSettings& s, const Options& options);
Result<Json> fetch_runtime_manifest(const RuntimeSettings& s, const Options& options);
// "Not Found"; "<unknown status code>" for a code without a standard phrase.
std::string_view http_reason_phrase(int status);
Status check_variant_release(const Json& release, const std::optional<Json>& installed);

struct ReplaceItem {
  fs::path staged;
  fs::path target;
};
fs::path backup_path(const fs::path& target);
Status replace_files_with_backup(const std::vector<ReplaceItem>& items);

// ---------------------------------------------------------------------------------------------
// Installation

inline constexpr std::string_view kInstallProgressEvent = "runtime-install-progress";
void emit_install_progress(platform::Shell& app, std::string_view what, std::optional<std::uint64_t> total,
                           std::uint64_t received);
// Fetches `url` into `dest` with progress events; a file whose hash differs from a non-empty
// `expected_sha256` is deleted.
Status download_runtime_artifact(platform::Shell& app, const RuntimeSettings& s, std::string_view url,
                                 const fs::path& dest, const std::optional<std::string>& expected_sha256,
                                 std::string_view what);
// The managed runtime folder, made private to this user.
Status create_runtime_folder(const fs::path& dir);
// The installed-version record as it is written: sorted keys, two blanks per level.
std::string version_record_text(const Json& record);
Status install_runtime_release(platform::Shell& app, RuntimeState& state, const Options& options, const Json& info,
                               const std::optional<Json>& auto_fallback);
Result<Json> sync_local_runtime_build(platform::Shell& app, RuntimeState& state, const Options& options);
// The command bodies: each takes the busy flag for its whole run.
Result<Json> install_update_command(platform::Shell& app, RuntimeState& state, const Options& options);
Result<Json> sync_local_build_command(platform::Shell& app, RuntimeState& state, const Options& options);
// The runtime's own answer says it is loading, generating or has requests queued.
bool runtime_answer_working(const Json& answer);

// ---------------------------------------------------------------------------------------------
// Diagnostics

fs::path diagnostics_component_dir();
// The release's diagnostics tool: a local build's own, or the one installed for this runtime.
Result<fs::path> find_or_install_doctor(platform::Shell& app, const RuntimeSettings& s, const Options& options);
// {id, report}: one run of the tool, its archive kept as the last report.
Result<Json> run_runtime_diagnostics(platform::Shell& app, const RuntimeSettings& s, const Options& options,
                                     const std::optional<DoctorModelCheck>& model);
Result<DoctorModelCheck> validate_diagnostic_model(const fs::path& models_dir, std::string_view id, bool cpu_only);
Result<Json> diagnose_command(commands::Call& c);
Result<Json> save_diagnostics_command(commands::Call& c);

// ---------------------------------------------------------------------------------------------
// Models

struct LocalModel {
  std::string id, name;
  bool available = false, vision = false, projector = false;
};
struct RegistryEntry {
  std::string id, name, file_path, filename, mmproj_filename, status;
  bool embeddings = false, rerank = false, chat = false, vision = false;
};
Result<std::vector<RegistryEntry>> read_registry_file(const fs::path& models_dir);
fs::path registry_entry_path(const fs::path& models_dir, const RegistryEntry& e);
Result<std::vector<LocalModel>> list_registry_models(const fs::path& models_dir);
Json local_model_to_json(const LocalModel& m);

std::string sanitize_model_name(std::string_view name);
Result<std::string> prepare_model_import(std::string_view path, std::string_view name, bool needs_link,
                                         const std::optional<std::string>& models_dir);
// Makes `target` the file `source` names once its links are resolved: a hard link, a copy across
// file systems, else a symbolic link; an existing target is kept.
Status link_model_file(const fs::path& source, const fs::path& target);

// GGUF files other local model programs keep; `known` are the paths the caller already has.
struct ExternalModel {
  std::string source, name, path;
  std::uint64_t size_bytes = 0;
  bool needs_link = false, imported = false;
};
std::vector<ExternalModel> discover_external_models(const std::vector<std::string>& known);
Json external_model_to_json(const ExternalModel& m);

// ---------------------------------------------------------------------------------------------
// Hardware

struct GpuInfo {
  std::string name, vendor;
  std::optional<std::uint64_t> memory_bytes;
};
// What the probe reads of the machine; tests give their own.
struct HardwareSources {
  // The system's description in one object: {caption, totalKb, freeKb, cpu, cores, gpus}, each
  // gpus element {Name, AdapterRAM}; null when there is none.
  std::function<Json()> system_answer;
  // Total and available physical memory in bytes.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> memory_status;
  std::function<std::uint32_t()> processor_count;
  // nvidia-smi's output when it ran and exited with 0.
  std::function<std::optional<std::string>()> nvidia_smi;
};
HardwareSources system_hardware_sources(const RuntimeSettings& s);
Result<Json> probe_machine_hardware(const HardwareSources& sources);
std::optional<GpuInfo> classify_gpu_vendor(const Json& adapter);

Result<Json> ollama_registry_info(const RuntimeSettings& s, std::string_view name, std::string_view tag);
std::string model_catalog_url();
Result<Json> model_catalog_remote();

void register_runtime_manager_commands(commands::CommandTable& table);

}  // namespace velquin::runtime_manager
