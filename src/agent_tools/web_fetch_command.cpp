/*
 * Answers the `web_fetch` command by reading one web page, using the page cache and browser reader
 * that the managed tools state holds.
 */
#include "agent_command_access/agent_command_access.h"
#include "agent_tools/agent_tools.h"
#include "lib/commands/commands.h"

namespace velquin::agent_tools {

void register_agent_tools_commands(commands::CommandTable& table) {
  table.on("web_fetch", [](commands::Call& c) -> Result<Json> {
    // A refused caller returns here, before the state or an argument is read.
    VQ_TRY_STATUS(agent_command_access::require_main_local_webview(c.caller()));
    auto& state = c.state<AgentToolsState>();
    PageReader reader{state.page_cache, state.browser_read};
    ReadRequest request{c.text("url"), c.opt_u64("maxChars"), c.opt_u64("offset"), c.opt_text("fingerprint"),
                        c.opt_text("browser")};
    return read_web_page(reader, request);
  });
}

}  // namespace velquin::agent_tools
