// The commands `mail_request` and `mail_cancel_connect`.
#include "lib/account/account.h"
#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "lib/shell/shell.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// An empty logs folder gives nullopt, which mail_request_body answers with a storage error before
// any mail action runs.
std::optional<fs::path> local_data_dir() {
  // The local application data folder: the parent of its logs folder.
  fs::path logs = shell::app_logs_dir();
  if (logs.empty()) return std::nullopt;
  return logs.parent_path();
}

// Builds a fresh context for each request. The signed-in account placed here is the one
// handle_mail_request compares with the account named in the request.
MailContext context_for(commands::Call& c) {
  auto& auth = c.state<account::AuthState>();
  MailContext ctx;
  ctx.secrets = auth.secrets;
  ctx.settings = mail_settings_from_env();
  ctx.locks = process_mail_locks();
  ctx.signed_in_account = auth.current_secret_account.get();
  // The callback captures the shell pointer and not `c`, so it depends on the shell's lifetime
  // alone.
  platform::Shell* shell = &c.shell();
  ctx.open_browser = [shell](const std::string& url) -> Status { return shell->open_url(url); };
  return ctx;
}

}  // namespace

void register_mail_commands(commands::CommandTable& table) {
  table.on("mail_request", [](commands::Call& c) -> Result<Json> {
    auto request = read_mail_request(c.json("payload"));
    if (!request) return fail(invalid_args_text("payload", "mail_request", request.error().message));
    platform::Shell* shell = &c.shell();
    return mail_request_body(context_for(c), *process_connect_registry(), std::move(*request), local_data_dir(),
                             [shell] { shell::reveal_main_window(*shell); });
  });
  table.on("mail_cancel_connect", [](commands::Call& c) -> Result<Json> {
    // Uses the same process-wide registry as mail_request, so it finds a waiting connection there.
    // The reply is null whether or not one was found.
    process_connect_registry()->cancel(c.text("account"));
    return Json(nullptr);
  });
}

}  // namespace velquin::mail
