/*
 * Connects command names to the functions that run the local MCP servers and the design editor.
 * Each handler takes its arguments and shared state from the Call and passes on the result. The
 * start handlers also supply an installer for missing components, and opening the editor supplies
 * a host with callbacks for credentials and the proxy, so that code needs no knowledge of accounts
 * or components.
 */
#include "components/components.h"
#include "lib/account/account.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

using commands::Call;

// Captures the Call by reference, so the installer may only be used while that call is still
// running.
InstallProgram component_installer(Call& c) {
  return [&c](std::string_view executable) {
    return components::ensure_component(components::shell_progress(c.shell()), c.state<components::ComponentState>(),
                                        executable);
  };
}

DesignEditorHost editor_host(Call& c, const std::function<std::string()>& cloud_origin) {
  account::AuthState& auth = c.state<account::AuthState>();
  DesignEditorHost host;
  host.install = component_installer(c);
  host.lend_credentials = [&auth](const std::string& token) {
    account::update_design_proxy_credentials(auth, token, account::token_tenant(Json(token), {"tenant_key", "tenant_slug"}));
  };
  DesignEditorState& state = c.state<DesignEditorState>();
  // The states are held by reference and must outlive the host; the origin function is copied and
  // is asked for its value only when the proxy starts.
  host.start_proxy = [&auth, &state, cloud_origin]() {
    // Handed over as a function, not as values, so each use reads the credentials held at that
    // moment.
    design_proxy::CredentialsSource credentials = [&auth] {
      account::DesignCredentials held = account::design_proxy_credentials(auth);
      return design_proxy::DesignProxyCredentials{held.access_token, held.tenant};
    };
    return start_state_proxy(state, credentials, cloud_origin(), account::id_api_base_url(auth.settings, Json::object()));
  };
  return host;
}

Result<Json> start_command(Call& c) {
  const Json& payload = c.json("payload");
  // A missing service becomes an empty name and is left for local_mcp_start to judge.
  LocalMcpStart start{commands::field_text(payload, "service").value_or(""), commands::field_json(payload, "token")};
  return local_mcp_start(c.state<LocalMcpState>(), start, component_installer(c));
}

}  // namespace

void register_local_mcp_commands(commands::CommandTable& table, std::function<std::string()> cloud_origin) {
  table.on("local_mcp_start", start_command);
  table.on("local_mcp_stop", [](Call& c) -> Result<Json> {
    return Json(VQ_TRY(local_mcp_stop_service(c.state<LocalMcpState>(), c.text("service"))));
  });
  table.on("local_mcp_status",
           [](Call& c) { return local_mcp_status_payload(c.state<LocalMcpState>(), c.text("service")); });
  table.on("local_mcp_approve", [](Call& c) {
    return local_mcp_approve(c.state<LocalMcpState>(), c.text("service"), c.text("listener"));
  });
  table.on("design_mcp_status", [](Call& c) { return design_mcp_status_payload(c.state<DesignMcpState>()); });
  table.on("design_mcp_approve",
           [](Call& c) { return design_mcp_approve(c.state<DesignMcpState>(), c.text("listener")); });
  table.on("design_mcp_start",
           [](Call& c) { return design_mcp_launch(c.state<DesignMcpState>(), component_installer(c)); });
  table.on("design_mcp_stop", [](Call& c) -> Result<Json> {
    return Json(VQ_TRY(design_mcp_stop_process(c.state<DesignMcpState>())));
  });
  table.on("design_editor_available",
           [](Call& c) -> Result<Json> { return design_editor_available(c.state<DesignEditorState>()); });
  // Copies the origin function, because the handler runs after this registration has returned.
  table.on("design_editor_open", [cloud_origin](Call& c) {
    return design_editor_launch(c.shell(), c.state<DesignEditorState>(), c.state<DesignMcpState>(), c.json("payload"),
                                editor_host(c, cloud_origin));
  });
}

}  // namespace velquin::local_mcp
