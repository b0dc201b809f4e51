// A fake shell with the desktop state and the desktop commands, in temporary XDG folders.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "lib/shell/shell.h"
#include "support/support.h"

namespace velquin::shell {

// The constructor puts DesktopState into the shell and the commands into the table before a test
// body runs, so call() works at once. home_ must stay declared before env_, which is built from
// it.
class DesktopFixture : public ::testing::Test {
 protected:
  DesktopFixture()
      : env_{{"HOME", (home_ / "home").string()},
             {"XDG_CONFIG_HOME", (home_ / "config").string()},
             {"XDG_DATA_HOME", (home_ / "data").string()}} {
    shell_.states().manage(std::make_unique<DesktopState>());
    register_desktop_commands(table_);
  }

  // Goes through the dispatcher, as a real request would, and blocks until the command answers.
  testing::Answer call(std::string name, Json args = Json::object()) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    return pending.answer.get();
  }
  // A refusal is recorded without stopping the test, and its value is still returned.
  Json ok(std::string name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
    return a.value;
  }
  // Error values that are not strings come back as JSON text, so callers can compare or print
  // either kind.
  std::string refused(std::string name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " answered " << a.value;
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  DesktopState& state() { return shell_.states().get<DesktopState>(); }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  testing::FakeShell shell_;
  commands::CommandTable table_;
};

}  // namespace velquin::shell
