/*
 * Gives the front end the proxy's address: an absent upstream becomes empty text, an absent scope
 * kScopePers, and a failed start the command's error.
 */
#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {

void register_giga_proxy_commands(commands::CommandTable& table) {
  table.on("giga_proxy_url", [](commands::Call& call) -> Result<Json> {
    auto url = VQ_TRY(call.state<GigaProxy>().start_giga_proxy(call.opt_text("upstream").value_or(""),
                                                              call.opt_text("scope").value_or(std::string(kScopePers))));
    return Json(url);
  });
}

}  // namespace velquin::giga_proxy
