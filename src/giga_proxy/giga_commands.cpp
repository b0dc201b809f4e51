#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {

void register_giga_proxy_commands(commands::CommandTable& table, std::shared_ptr<GigaProxy> proxy) {
  table.on("giga_proxy_url", [proxy](commands::Call& call) -> Result<Json> {
    auto url = VQ_TRY(proxy->start_giga_proxy(call.opt_text("upstream").value_or(""),
                                              call.opt_text("scope").value_or(std::string(kScopePers))));
    return Json(url);
  });
}

void register_giga_proxy_commands(commands::CommandTable& table) {
  register_giga_proxy_commands(table, std::make_shared<GigaProxy>(default_giga_settings()));
}

}  // namespace velquin::giga_proxy
