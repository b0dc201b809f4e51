// The Codex bridge.
#pragma once

#include <map>

#include "base/base.h"
#include "lib/shell/env/env.h"

namespace velquin::codex {

struct CodexState {
  shell::ChildSlot app_server;
  std::atomic<std::uint64_t> next_request_id{0};
  Guarded<std::map<std::uint64_t, Json>> pending_replies;
  Guarded<std::map<std::string, Json>> pending_questions;
  Guarded<std::string> stderr_tail;
};

// Ends the app-server's process tree; pending replies and questions stay as they are.
void codex_shutdown_on_exit(CodexState& state);

}  // namespace velquin::codex
