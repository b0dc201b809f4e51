/*
 * Answers the lab's two commands, neither of which starts anything: one reports fixed values, the
 * other ends in an error. Both first put the caller through the same gate, which wants the main
 * window and either the host's own page or the configured development page. They share a state
 * holding the development URL and a lock-guarded flag that is set at exit.
 */
#include "agent_kernel_lab/agent_kernel_lab.h"
#include "url/url.h"

namespace velquin::agent_kernel_lab {

void kernel_lab_shutdown_on_exit(AgentKernelLabState& state) {
  auto lock = state.shut_down->lock();
  if (lock.poisoned()) return;
  *lock = true;
}

namespace {

constexpr std::string_view kRefused = "Kernel lab is available only to the main local webview";

bool loopback_host(const url::Url& u) {
  return u.host && (*u.host == "localhost" || *u.host == "127.0.0.1" || *u.host == "[::1]");
}

// The front end served by its development server: a loopback page at the configured origin.
bool development_page(const url::Url& shown, const std::optional<std::string>& development_url) {
  if (!development_url || (shown.scheme != "http" && shown.scheme != "https") || !loopback_host(shown)) return false;
  auto dev = url::parse(*development_url);
  return dev && dev->origin() == shown.origin();
}

}  // namespace

Status require_lab_caller(const platform::Caller& caller, const std::optional<std::string>& development_url) {
  if (!caller.known || caller.url.empty()) return fail("Kernel lab: cannot identify caller");
  auto shown = url::parse(caller.url);
  if (!shown) return fail("Kernel lab: cannot identify caller");
  // A local page gets no exemption from these tests, which run before the kind of page counts.
  if (caller.window_label != "main" || !shown->username.empty() || !shown->password.empty())
    return fail(std::string(kRefused));
  // The host vouches for its own page; any other page only as the development server.
  if (caller.local_page || development_page(*shown, development_url)) return {};
  return fail(std::string(kRefused));
}

Result<Json> kernel_lab_status(AgentKernelLabState& state, const platform::Caller& caller) {
  VQ_TRY_STATUS(require_lab_caller(caller, state.development_url));
  // Only poisoning is tested, not the flag's value. The lock is a temporary, released before the
  // reply is built.
  if (state.shut_down->lock().poisoned()) return fail("Kernel lab state unavailable");
  return Json{{"enabled", false},
              {"reason", "Requires a Unix debug build and VELQUIN_AGENT_KERNEL_EXPERIMENTAL=1"},
              {"running", false}};
}

void register_agent_kernel_lab_commands(commands::CommandTable& table) {
  table.on("agent_kernel_lab_status", [](commands::Call& c) -> Result<Json> {
    return kernel_lab_status(c.state<AgentKernelLabState>(), c.caller());
  });
  table.on("agent_kernel_lab_request", [](commands::Call& c) -> Result<Json> {
    // A refused caller gets the gate's own error; "disabled" is for callers that passed it.
    VQ_TRY_STATUS(require_lab_caller(c.caller(), c.state<AgentKernelLabState>().development_url));
    return fail("Kernel lab is disabled");
  });
}

}  // namespace velquin::agent_kernel_lab
