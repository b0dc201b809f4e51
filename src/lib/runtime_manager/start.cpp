/*
 * Starts the runtime and, when an automatically chosen Vulkan build fails in a recognised way,
 * installs the CPU build of the same version and starts that. The entry point first checks the
 * port, then gathers the binary, its hash and its version record in a StartContext that the later
 * steps share. An explicit compute choice can switch the installed variant before the launch but
 * never leads to the fallback. If the fallback itself fails, both errors are joined in the shared
 * last error and a status snapshot is returned instead of an error.
 */
#include <fstream>

#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

using commands::field_text;

namespace {

constexpr std::size_t kLogTail = 65536;

// Compares canonical paths, so a link to the managed binary counts as managed; if either path
// cannot be resolved, for instance because the file is missing, the answer is false.
bool managed_install(const std::optional<fs::path>& binary) {
  if (!binary) return false;
  std::error_code a, b;
  fs::path x = fs::canonical(*binary, a), y = fs::canonical(runtime_binary_path(), b);
  return !a && !b && x == y;
}

bool blank(const std::optional<std::string>& t) { return !t || trim_unicode(*t).empty(); }

std::string text_member(const Json& j, const char* key, std::string fallback) {
  const Json* v = json_at(j, {key});
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Opening at the end makes tellg give the size, so only the last kLogTail bytes are read: a log of
// 100000 bytes is read from offset 34464. That cut can fall inside a multi-byte character, hence
// the lossy conversion. An unreadable log gives an empty text.
std::string read_log_tail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  if (!in) return "";
  auto size = static_cast<std::size_t>(in.tellg());
  std::size_t from = size > kLogTail ? size - kLogTail : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string buf(size - from, '\0');
  if (!in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) return "";
  return lossy_utf8(buf);
}

// replace_extension adds the dot itself, so "x.log" becomes "x.vulkan-failed.log" in the same
// folder.
fs::path vulkan_failure_log(const fs::path& log) {
  fs::path copy = log;
  copy.replace_extension("vulkan-failed.log");
  return copy;
}

Options with_compute(Options options, std::string compute) {
  options["compute"] = std::move(compute);
  return options;
}

}  // namespace

// Lets a variant change go ahead only within the installed version: without a version record, or
// when the release offers another version, it fails. The release must also name a worker and carry
// well-formed hashes for both files; only their form is checked here, not any file's content.
Status check_variant_release(const Json& release, const std::optional<Json>& installed) {
  const Json* version = installed ? json_at(*installed, {"version"}) : nullptr;
  const Json* offered = json_at(release, {"runtimeVersion"});
  if (!version || !version->is_string() || version->get<std::string>().empty() || !offered || *offered != *version)
    return fail("Вариант установленного релиза недоступен. Сначала обновите runtime; автоматическая смена версии запрещена.");
  auto hex64 = [&](const char* key) {
    const Json* v = json_at(release, {key});
    return v && v->is_string() && is_hex64(v->get_ref<const std::string&>());
  };
  const Json* worker = json_at(release, {"workerUrl"});
  if (!worker || !worker->is_string() || !hex64("sha256") || !hex64("workerSha256"))
    return fail("Нет проверенной пары runtime и worker");
  return {};
}

namespace {

// What is known of the installed runtime at one moment. `hash` is empty when no binary was found,
// and `installed` is the version record looked up by that hash, so the two have to be refreshed
// together.
struct StartContext {
  std::optional<fs::path> binary;
  bool managed = false;
  std::string hash;
  std::optional<Json> installed;
  std::string installed_variant() const {
    return installed ? text_member(*installed, "variant", "cpu") : std::string("cpu");
  }
};

StartContext inspect_binary() {
  StartContext c;
  c.binary = resolve_runtime_binary();
  c.managed = managed_install(c.binary);
  c.hash = c.binary ? file_sha256_hex_or_empty(*c.binary) : "";
  c.installed = read_runtime_version_file(c.hash);
  return c;
}

Status switch_variant(platform::Shell& app, RuntimeState& state, const Options& options, StartContext& c) {
  Json release = VQ_TRY(fetch_runtime_manifest(state.settings, options));
  VQ_TRY_STATUS(check_variant_release(release, c.installed));
  VQ_TRY_STATUS(install_runtime_release(app, state, options, release, std::nullopt));
  // The binary on disk has changed, so the hash is taken again and the record looked up by the new
  // one.
  c.hash = VQ_TRY(file_sha256_hex(runtime_binary_path()));
  c.installed = read_runtime_version_file(c.hash);
  return {};
}

// Installs and launches the CPU build after a Vulkan failure; `native` means diagnostics found the
// failure and no launch was tried. The install uses options forced to "cpu", but the launch gets
// the caller's own options. The record passed to the install names the failed binary by its hash.
Result<Json> fallback_to_cpu(platform::Shell& app, RuntimeState& state, const Options& options, const StartContext& c,
                             bool native) {
  Options cpu = with_compute(options, "cpu");
  Json release = VQ_TRY(fetch_runtime_manifest(state.settings, cpu));
  VQ_TRY_STATUS(check_variant_release(release, c.installed));
  if (text_member(release, "variant", "") != "cpu") return fail("Нет CPU-варианта runtime");
  // Only a real launch attempt has a log worth keeping. It is copied before the CPU build starts,
  // and a failed copy does not stop the fallback.
  if (!native) {
    std::error_code ec;
    fs::copy_file(runtime_log_path(), vulkan_failure_log(runtime_log_path()), fs::copy_options::overwrite_existing, ec);
  }
  Json record = {{"fromVariant", "vulkan"}, {"failedSha256", c.hash}, {"reason", "native_startup_failed"}};
  VQ_TRY_STATUS(install_runtime_release(app, state, cpu, release, record));
  Json result = VQ_TRY(spawn_runtime_process(state, options));
  result["computeFallback"] = {{"from", "vulkan"}, {"to", "cpu"}, {"reason", "native_startup_failed"}};
  return result;
}

Result<Json> fallback_failed(RuntimeState& state, const Options& options, const Json& first, const Error& why) {
  // The snapshot puts an operation's state ahead of all others, so the operation is cleared first
  // to let the error show.
  VQ_TRY_STATUS(runtime_state_set_operation(state, std::nullopt));
  std::string a = text_member(first, "error", "Ошибка Vulkan");
  {
    auto lock = state.last_error.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    *lock = fmt::format("{}; переход на CPU не выполнен: {}", a, why.message);
  }
  return runtime_status_snapshot(state, options);
}

}  // namespace

Result<Json> start_runtime_with_fallback(platform::Shell& app, RuntimeState& state, const Options& options) {
  const RuntimeSettings& s = state.settings;
  std::string base = runtime_base_url(field_text(options, "baseUrl"));
  // A silent loopback address must have a free port before anything is launched;
  // ensure_runtime_port_free returns true when the launch must not go ahead, and the snapshot then
  // reports why.
  if (is_loopback_url(base) && !probe_runtime_api(base, s.start_probe) && ensure_runtime_port_free(state, base))
    return runtime_status_snapshot(state, options);
  StartContext c = inspect_binary();
  // Probed afresh after the binary was hashed; a runtime that answers now rules out both a variant
  // switch and the fallback.
  bool answering = probe_runtime_api(base, s.start_probe).has_value();
  auto compute = field_text(options, "compute");
  bool local_build = !blank(field_text(options, "localBuildDir"));
  bool switching = c.managed && c.installed && !local_build && !answering;
  std::optional<std::string> wanted;
  if (compute == "cpu") wanted = "cpu";
  if (compute == "gpu") wanted = "vulkan";
  if (wanted && switching && *wanted != c.installed_variant()) VQ_TRY_STATUS(switch_variant(app, state, options, c));

  // The fallback is open only to a managed Vulkan install with compute absent or "auto", no local
  // build and nothing answering. `c.installed` is tested before it is dereferenced.
  bool eligible = c.managed && (!compute || *compute == "auto") && !local_build && c.installed &&
                  text_member(*c.installed, "variant", "") == "vulkan" && !answering;
  bool native = false;
  Json first;
  if (eligible) {
    // Diagnostics run before the launch, so a build known to fail natively is never spawned. A
    // failed diagnostics run is no verdict: the normal launch then decides.
    auto report = run_runtime_diagnostics(app, s, options, std::nullopt);
    if (report && report->contains("report") && runtime_diagnostics::is_native_startup_failure((*report)["report"])) {
      native = true;
      first = {{"state", "error"}, {"error", "Vulkan worker не прошёл проверку запуска"}};
    }
  }
  // An error from the spawn call itself is returned at once; the fallback considers only an answer
  // whose state is "error" and whose message or log tail reads as a Vulkan failure.
  if (!native) first = VQ_TRY(spawn_runtime_process(state, options));
  if (!eligible) return first;
  if (!native) {
    if (text_member(first, "state", "") != "error") return first;
    if (!runtime_diagnostics::is_vulkan_failure_text(text_member(first, "error", ""), read_log_tail(runtime_log_path()))) return first;
  }
  auto result = fallback_to_cpu(app, state, options, c, native);
  if (result) return result;
  return fallback_failed(state, options, first, result.error());
}

}  // namespace velquin::runtime_manager
