#include "agent_command_access/agent_command_access.h"
#include "flow_http/flow_http.h"
#include "lib/commands/commands.h"

namespace velquin::flow_http {

void register_flow_http_commands(commands::CommandTable& table) {
  table.on("flow_http_request", [](commands::Call& c) -> Result<Json> {
    // Only the main view's own page may send requests from this computer.
    VQ_TRY_STATUS(agent_command_access::require_main_local_webview(c.caller()));
    FlowHttpStep step{c.text("methodName"), c.text("url"), c.opt_json("headers"), c.opt_text("body"),
                      c.opt_u64("timeoutSecs"), c.opt_flag("followRedirects")};
    return run_flow_http_step(step);
  });
}

}  // namespace velquin::flow_http
