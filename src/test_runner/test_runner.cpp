#include "test_runner/test_runner.h"

namespace velquin::test_runner {

// No test runs exist until the test runner is built.
void tests_stop_all() {}

}  // namespace velquin::test_runner
