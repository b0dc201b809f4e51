/*
 * Shutdown passes the state's `app_server` to the shell's `kill_held_child`.
 */
#include "codex/codex.h"

namespace velquin::codex {

void codex_shutdown_on_exit(CodexState& state) { shell::kill_held_child(state.app_server); }

}  // namespace velquin::codex
