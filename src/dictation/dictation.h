// Dictation and the response-notification commands.
#pragma once

#include "base/base.h"
#include "lib/commands/commands.h"

namespace velquin::dictation {

struct DictationState {
  // The sending end of the worker's command channel; created by the first command.
  Guarded<std::shared_ptr<void>> sender;
};

// The response-notification commands. On Linux the page shows those notifications through the
// shell's notification plugin, so the commands only tell it so.
void register_response_notification_commands(commands::CommandTable& table);

}  // namespace velquin::dictation
