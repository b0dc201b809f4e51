// The bodies of the front end's project review, search and edit commands, the test runner's
// commands and the shell-command permits.
#pragma once

#include "lib/commands/commands.h"

namespace velquin::project_commands {

void register_project_commands(commands::CommandTable& table);

}  // namespace velquin::project_commands
