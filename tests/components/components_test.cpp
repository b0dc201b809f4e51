#include <gtest/gtest.h>

#include <fstream>

#include "components/components.h"
#include "support/support.h"

namespace velquin::testing {
namespace {

TEST(Components, StatusReportsFilesAndRecordedVersions) {
  TempDir tmp;
  ScopedEnv env{{"HOME", tmp.path().string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()}};
  Json none = components::components_status();
  ASSERT_EQ(none.size(), 5u);
  for (const auto& e : none) {
    EXPECT_EQ(e["installed"], false);
    EXPECT_EQ(e["version"], nullptr);
  }
  fs::path dir = components::components_dir();
  fs::create_directories(dir / "velquin-notes-mcp-http");  // a folder does not count
  std::ofstream(dir / "velquin-draw-mcp-http") << "bin";
  std::ofstream(dir / "versions.json") << R"({"draw-mcp": {"version": "1.2.0", "sha256": "x"}, "runtime-mcp": {"version": 3}})";
  Json status = components::components_status();
  EXPECT_EQ(status[1], Json({{"installed", true}, {"kind", "draw-mcp"}, {"label", "Draw MCP"},
                             {"path", (dir / "velquin-draw-mcp-http").string()}, {"version", "1.2.0"}}));
  EXPECT_EQ(status[2]["installed"], false);
  EXPECT_EQ(status[4]["installed"], false);
  EXPECT_EQ(status[4]["version"], 3);
  EXPECT_EQ(components::component_spec("Draw-mcp").error().message, "неизвестный компонент: Draw-mcp");
  EXPECT_EQ(components::component_spec_by_executable("velquin-design-mcp-http")->kind, "design-mcp");
}

}  // namespace
}  // namespace velquin::testing
