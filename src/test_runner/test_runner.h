// The project test runner: one test command per panel, its output streamed as `tests-output`
// {id, run, data} and its end as `tests-exit` {id, run, code, ms, stopped}.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/base.h"
#include "lib/commands/commands.h"
#include "platform/platform.h"

namespace velquin::test_runner {

struct TestRunnerSettings {
  std::string shell = "/bin/sh";  // runs the command line with "-c"
  std::chrono::milliseconds poll{50};
  std::size_t output_limit = 8388608;
};

// Starts a run in panel `id` after stopping the panel's previous one; true once started.
Result<Json> tests_run(platform::Shell& shell, const std::string& id, const std::string& run, std::string_view cwd,
                       std::string_view command, const TestRunnerSettings& settings = {});
// True when a run was registered under the id; its process tree has ended by then.
bool tests_stop(const std::string& id);
// Stops every test run.
void tests_stop_all();

// How many leading bytes of a byte buffer can be sent now: all of them, except a character cut
// off at the very end, which waits for more bytes.
std::size_t sendable_prefix(std::string_view bytes);

void register_test_runner_commands(commands::CommandTable& table);

}  // namespace velquin::test_runner
