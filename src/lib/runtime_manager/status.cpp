/*
 * Builds the status object that describes the runtime at one moment. The snapshot probes the API,
 * polls the child process, checks the port if needed, and copies the shared last error and
 * operation under their locks. It then settles state, detail and error by fixed precedence, an
 * operation in progress coming first. It starts and stops nothing.
 */
#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

using commands::field_text;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.string()); }

// Returns the stored autoFallback record, or null unless compute is absent or "auto", the
// installed variant is "cpu" and the record says it came from Vulkan. An unreadable or malformed
// version file also gives null, so a damaged record never breaks the status.
Json compute_fallback(const Options& options) {
  auto compute = field_text(options, "compute");
  if (compute && *compute != "auto") return nullptr;
  auto text = read_file(runtime_binary_path().parent_path() / "runtime-version.json");
  if (!text) return nullptr;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return nullptr;
  const Json* variant = json_at(*record, {"variant"});
  if (!variant || *variant != "cpu") return nullptr;
  auto it = record->find("autoFallback");
  if (it == record->end()) return nullptr;
  const Json* from = json_at(*it, {"fromVariant"});
  if (!from || !from->is_string() || *from != "vulkan") return nullptr;
  return *it;
}

std::string trim_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string append_last_error(std::string_view message, std::string_view last_error) {
  std::string t = trim_unicode(last_error);
  if (t.empty()) return std::string(message);
  // Trailing dots are ignored in the comparison, so "Port busy." with last error "Port busy"
  // yields the message once instead of repeating it.
  if (trim_dots(std::string(message)) == trim_dots(t)) return std::string(message);
  return fmt::format("{} Последняя ошибка: {}", message, t);
}

Json runtime_status_snapshot(RuntimeState& state, const Options& options) {
  std::string base = runtime_base_url(field_text(options, "baseUrl"));
  auto binary = resolve_runtime_binary();
  auto answer = probe_runtime_api(base, state.settings.status_probe);
  auto child = runtime_child_poll(state);
  std::optional<PortState> port;
  // The port is checked only when a loopback address gave no answer; otherwise `port` stays empty
  // and the endpoint is reported as "ready" or "unknown".
  if (!answer && is_loopback_url(base)) port = probe_port_state(state.settings, base);
  std::string error;
  {
    auto lock = state.last_error.lock();
    if (!lock.poisoned()) error = *lock;
  }
  // With no child of our own, a port that is not vacant becomes the error, with any stored last
  // error appended. That makes the state "error" below unless an operation sets it.
  if (!child && port && *port != PortState::Vacant)
    error = append_last_error(fmt::format("{} Адрес: {}", port_reason(*port, false), base), error);
  std::optional<Json> operation;
  {
    auto lock = state.operation.lock();
    if (!lock.poisoned()) operation = *lock;
  }
  const Json* op_state = operation ? json_at(*operation, {"state"}) : nullptr;
  const Json* op_error = operation ? json_at(*operation, {"error"}) : nullptr;
  bool has_detail = operation && operation->is_object() && operation->contains("detail");

  Json status = Json::object();
  // The order decides: an operation's state wins over an answering API, and an error wins over a
  // live child, so "starting" needs a child that does not answer yet and no error.
  if (op_state && op_state->is_string()) status["state"] = *op_state;
  else if (answer) status["state"] = "running";
  else if (!error.empty()) status["state"] = "error";
  else if (child) status["state"] = "starting";
  else status["state"] = "stopped";
  // Key presence is what counts, so an operation whose detail is null still hides the pid text.
  if (has_detail) status["detail"] = (*operation)["detail"];
  else if (answer) status["detail"] = child ? fmt::format("pid {}", *child) : std::string("external process");
  else status["detail"] = nullptr;
  status["error"] = op_error && op_error->is_string() ? op_error->get<std::string>() : error;
  status["binaryFound"] = binary.has_value();
  status["binaryPath"] = binary ? Json(path_text(*binary)) : Json(nullptr);
  status["dataDir"] = path_text(runtime_config_dir());
  status["modelsDir"] = path_text(models_dir_path(field_text(options, "modelsDir")));
  status["logPath"] = path_text(runtime_log_path());
  status["pid"] = child ? Json(*child) : Json(nullptr);
  // True only for a child this process holds; a runtime that answers without one is shown as an
  // external process.
  status["managed"] = child.has_value();
  status["endpointState"] = answer ? "ready" : port ? std::string(port_state_text(*port)) : "unknown";
  status["computeFallback"] = compute_fallback(options);
  status["system"] = answer ? *answer : Json(nullptr);
  return status;
}

}  // namespace velquin::runtime_manager
