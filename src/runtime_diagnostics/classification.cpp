/*
 * Decides whether a diagnostics report shows a start-up failure in native code.
 * is_native_startup_failure looks for a failed start-up check whose code either names a native
 * fault or is a plain exit or start failure backed by Vulkan errors in the start-up logs. A
 * missing or wrongly typed member makes a check not count, and no error is raised.
 */
#include "runtime_diagnostics/runtime_diagnostics.h"

namespace velquin::runtime_diagnostics {

namespace {

// Kept in lower case, because the text is lowered before the search. The first two are the same
// value in hex and decimal.
constexpr std::string_view kVulkanPhrases[] = {"0xc0000135",          "3221225781", "vk_error_incompatible_driver",
                                               "vk_error_initialization_failed", "failed to initialize vulkan",
                                               "failed to create vulkan"};
// Proves nothing alone, as a healthy log may name these libraries too; a phrase from kLoadFailures
// must also occur.
constexpr std::string_view kVulkanLibraries[] = {"vulkan-1.dll", "libvulkan.so", "libggml-vulkan"};
constexpr std::string_view kLoadFailures[] = {"cannot open shared object", "not found", "missing",
                                              "could not load",            "unable to load", "failed to load"};
constexpr std::string_view kStartupChecks[] = {"host_http", "host_start", "worker_start", "worker_connect",
                                               "native_backend"};
constexpr std::string_view kNativeCodes[] = {"native_binary_invalid", "native_access_violation",
                                             "native_dependency_missing", "worker_native_init_failed"};
constexpr std::string_view kExitCodes[] = {"host_exited", "worker_exited", "host_start_failed", "worker_start_failed"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&list)[N]) {
  for (auto item : list)
    if (s == item) return true;
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&list)[N]) {
  for (auto item : list)
    if (text.find(item) != std::string_view::npos) return true;
  return false;
}

// The pointer leads into v and is valid only while v lives unchanged; a missing or non-string
// member gives nullptr.
const std::string* text_member(const Json& v, const char* key) {
  const Json* m = json_at(v, {key});
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The start-up logs' texts in the order of their keys (nlohmann keeps objects sorted).
std::string startup_log_text(const Json& report) {
  const Json* logs = json_at(report, {"startup_logs"});
  std::string out;
  if (!logs || !logs->is_object()) return out;
  // A flag and not out.empty(), so that an empty first text still gets its separating newline.
  bool first = true;
  for (const auto& [key, value] : logs->items()) {
    if (!value.is_string()) continue;
    if (!first) out += '\n';
    out += value.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

}  // namespace

bool is_vulkan_failure_text(std::string_view error, std::string_view log) {
  std::string text = to_lower_ascii(fmt::format("{}\n{}", error, log));
  if (contains_any(text, kVulkanPhrases)) return true;
  return contains_any(text, kVulkanLibraries) && contains_any(text, kLoadFailures);
}

bool is_native_startup_failure(const Json& report) {
  std::string logs = startup_log_text(report);
  const Json* checks = json_at(report, {"checks"});
  if (!checks || !checks->is_array()) return false;
  for (const auto& check : *checks) {
    const std::string* status = text_member(check, "status");
    const std::string* name = text_member(check, "name");
    const std::string* code = text_member(check, "code");
    // All three members must be present, and only start-up checks count, so a failure elsewhere in
    // the report is passed over.
    if (!status || *status != "fail" || !name || !one_of(*name, kStartupChecks) || !code) continue;
    if (one_of(*code, kNativeCodes)) return true;
    // A process can exit for many reasons, so these codes need the logs as evidence: "host_exited"
    // counts when they contain "vk_error_incompatible_driver", otherwise the loop goes on to the
    // next check.
    if (one_of(*code, kExitCodes) && is_vulkan_failure_text("", logs)) return true;
  }
  return false;
}

}  // namespace velquin::runtime_diagnostics
