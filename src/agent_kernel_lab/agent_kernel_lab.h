// The agent kernel lab: disabled in this build; its commands answer after their caller check.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"

namespace velquin::agent_kernel_lab {

struct AgentKernelLabState {
  std::shared_ptr<Guarded<bool>> shut_down = std::make_shared<Guarded<bool>>();
  // The front end's development server; this build's configuration names none.
  std::optional<std::string> development_url;
};

// Sets the lab's shut-down flag unless its lock is poisoned.
void kernel_lab_shutdown_on_exit(AgentKernelLabState& state);

// The main view showing the application's own page, or the front end's development server at
// the origin of `development_url`; the error is the lab's refusal text.
Status require_lab_caller(const platform::Caller& caller, const std::optional<std::string>& development_url);
Result<Json> kernel_lab_status(AgentKernelLabState& state, const platform::Caller& caller);

void register_agent_kernel_lab_commands(commands::CommandTable& table);

}  // namespace velquin::agent_kernel_lab
