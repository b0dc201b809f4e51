// The workbench: git, terminal sessions and project files.
#pragma once

#include "base/base.h"

namespace velquin::workbench {

// Closes every terminal session.
void terminal_close_all();

}  // namespace velquin::workbench
