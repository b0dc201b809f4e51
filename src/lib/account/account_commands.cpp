/*
 * Binds command names to the account functions and constructs the AuthState they work on. Each
 * handler reads its arguments from the Call, fetches the state by reference and returns the
 * function's result to the command table.
 */
#include "lib/account/account_internal.h"

namespace velquin::account {

AuthState::AuthState() : secrets(platform::make_system_secret_store()) {}

// Lets the caller supply the store and settings instead of the system secret store and default
// settings.
AuthState::AuthState(std::shared_ptr<platform::SecretStore> store, AccountSettings s)
    : settings(std::move(s)), secrets(std::move(store)) {}

namespace {

AuthState& auth(commands::Call& c) { return c.state<AuthState>(); }

}  // namespace

void register_account_commands(commands::CommandTable& t) {
  using commands::Call;
  t.on("secure_store_get", [](Call& c) { return secure_store_read(auth(c), c.text("key"), c.opt_text("account")); });
  t.on("secure_store_set", [](Call& c) { return secure_store_write(auth(c), c.json("payload")); });
  t.on("secure_store_delete",
       [](Call& c) { return secure_store_delete_entry(auth(c), c.text("key"), c.opt_text("account")); });
  // The return type is spelled out because the body yields a plain Json, which must convert to
  // Result<Json>.
  t.on("secure_store_account", [](Call& c) -> Result<Json> {
    set_current_secret_account(auth(c), c.opt_text("account"));
    return Json(nullptr);
  });
  t.on("secure_store_legacy_list",
       [](Call& c) -> Result<Json> { return list_legacy_secret_keys(auth(c), c.text_list("keys")); });
  t.on("secure_store_legacy_delete",
       [](Call& c) -> Result<Json> { return delete_legacy_secret_keys(auth(c), c.text_list("keys")); });

  t.on("auth_oauth_start", [](Call& c) -> Result<Json> {
    // The result is held so that the window comes forward after failure or cancellation as well as
    // after success; until then the user may still be in the browser.
    auto result = desktop_oauth_sign_in(c.shell(), auth(c), c.json("payload"));
    reveal_main_window(c.shell());
    return result;
  });
  // True means at least one waiting sign-in was dropped.
  t.on("auth_oauth_cancel", [](Call& c) -> Result<Json> { return Json(auth_oauth_cancel(auth(c))); });
  t.on("auth_session_refresh", [](Call& c) { return auth_session_refresh(auth(c)); });
  t.on("auth_session_forget", [](Call& c) { return auth_session_forget(auth(c)); });
  t.on("auth_profile_get", [](Call& c) { return auth_profile_get(auth(c), c.json("payload")); });
  t.on("auth_email_start", [](Call& c) { return auth_email_start(auth(c), c.json("payload")); });
  t.on("auth_email_confirm", [](Call& c) { return auth_email_confirm(c.shell(), auth(c), c.json("payload")); });
  t.on("auth_register_email_start", [](Call& c) { return auth_register_email_start(auth(c), c.json("payload")); });
  t.on("auth_register_email_confirm",
       [](Call& c) { return auth_register_email_confirm(auth(c), c.json("payload")); });
  t.on("auth_register_complete", [](Call& c) { return complete_registration(c.shell(), auth(c), c.json("payload")); });
  t.on("account_api_request", [](Call& c) { return account_api_request(auth(c), c.json("payload")); });
  // A missing token is a valid call: it clears the stored design credentials.
  t.on("design_editor_session",
       [](Call& c) -> Result<Json> { return design_editor_session(auth(c), c.opt_json("token")); });
}

}  // namespace velquin::account
