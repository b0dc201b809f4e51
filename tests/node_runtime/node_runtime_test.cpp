#include <gtest/gtest.h>

#include <fstream>

#include "lib/shell/shell.h"
#include "node_runtime/node_runtime.h"
#include "support/support.h"

namespace velquin::testing {
namespace {

void fake_node(const fs::path& path, std::string_view script) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(NodeRuntime, SystemCopyWinsOverTheManagedOne) {
  TempDir tmp;
  ScopedEnv env{{"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"PATH", (tmp / "bin").string()}, {"npm_config_prefix", std::nullopt}, {"PNPM_HOME", std::nullopt},
                {"NVM_DIR", std::nullopt}, {"VOLTA_HOME", std::nullopt}, {"FNM_DIR", std::nullopt}};
  fs::create_directories(tmp / "bin");
  // Only /usr/local/bin lies outside the folders set above; a node there hides the case under test.
  auto outside = shell::resolve_executable("node");
  ASSERT_FALSE(outside) << "a node outside the test's folders is found: " << outside->string();
  EXPECT_EQ(node_runtime::node_runtime_info(),
            Json({{"installed", false}, {"path", nullptr}, {"source", nullptr}, {"version", nullptr}}));

  fs::path managed = shell::app_node_current_dir() / "node";
  fake_node(managed, "echo '  v20.11.1 '");
  EXPECT_EQ(node_runtime::node_runtime_info(),
            Json({{"installed", true}, {"path", managed.string()}, {"source", "managed"}, {"version", "v20.11.1"}}));

  fake_node(tmp / "bin/node", "echo v22.1.0");
  auto info = node_runtime::node_runtime_info();
  EXPECT_EQ(info["source"], "system");
  EXPECT_EQ(info["version"], "v22.1.0");

  fake_node(tmp / "bin/node", "exit 3");  // a broken one on the path is passed over
  EXPECT_EQ(node_runtime::node_runtime_info()["source"], "managed");
  fake_node(managed, "echo '   '");
  EXPECT_EQ(node_runtime::node_runtime_info()["installed"], false);
}

}  // namespace
}  // namespace velquin::testing
