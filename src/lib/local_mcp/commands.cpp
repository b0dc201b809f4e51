#include "components/components.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

using commands::Call;

InstallProgram component_installer(Call& c) {
  return [&c](std::string_view executable) {
    return components::ensure_component(components::shell_progress(c.shell()), c.state<components::ComponentState>(),
                                        executable);
  };
}

Result<Json> start_command(Call& c) {
  const Json& payload = c.json("payload");
  LocalMcpStart start{commands::field_text(payload, "service").value_or(""), commands::field_json(payload, "token")};
  return local_mcp_start(c.state<LocalMcpState>(), start, component_installer(c));
}

}  // namespace

void register_local_mcp_commands(commands::CommandTable& table) {
  table.on("local_mcp_start", start_command);
  table.on("local_mcp_stop", [](Call& c) -> Result<Json> {
    return Json(VQ_TRY(local_mcp_stop_service(c.state<LocalMcpState>(), c.text("service"))));
  });
  table.on("local_mcp_status",
           [](Call& c) { return local_mcp_status_payload(c.state<LocalMcpState>(), c.text("service")); });
  table.on("design_mcp_status", [](Call& c) { return design_mcp_status_payload(c.state<DesignMcpState>()); });
  table.on("design_mcp_start",
           [](Call& c) { return design_mcp_launch(c.state<DesignMcpState>(), component_installer(c)); });
  table.on("design_mcp_stop", [](Call& c) -> Result<Json> {
    return Json(VQ_TRY(design_mcp_stop_process(c.state<DesignMcpState>())));
  });
}

}  // namespace velquin::local_mcp
