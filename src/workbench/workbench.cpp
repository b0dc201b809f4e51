#include "workbench/workbench.h"

namespace velquin::workbench {

// No terminal sessions exist until the terminal is built.
void terminal_close_all() {}

}  // namespace velquin::workbench
