// The project test runner.
#pragma once

#include "base/base.h"

namespace velquin::test_runner {

// Stops every test run.
void tests_stop_all();

}  // namespace velquin::test_runner
