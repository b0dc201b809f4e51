// The runtime folder the single-instance socket and the toolkit need: the session's, made when
// it is named but missing, else a private one of this user under the temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/instance/instance.h"
#include "support/support.h"

namespace velquin::platform {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(RuntimeDir, UsesMakesOrReplacesTheSessionsFolder) {
  testing::TempDir tmp;
  fs::path fallback = tmp / fmt::format("velquin-runtime-{}", ::getuid());
  fs::create_directories(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 0777);
  fs::create_directories(tmp / "mine");
  ::chmod((tmp / "mine").c_str(), 0700);
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    fs::path expected;
  } cases[] = {
      {"a private folder", (tmp / "mine").string(), tmp / "mine"},
      {"named but missing", (tmp / "made").string(), tmp / "made"},
      {"missing under a missing parent", (tmp / "no" / "such").string(), fallback},
      {"writable by others", (tmp / "shared").string(), fallback},
      {"relative", "run", fallback},
      {"unset", std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env({{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", c.runtime}});
    auto dir = prepare_runtime_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, c.expected);
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), c.expected.string());
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(instance_socket_path("com.velquin.test"), c.expected / "com.velquin.test" / "instance.sock");
  }
}

TEST(RuntimeDir, TheErrorNamesWhatIsMissing) {
  testing::TempDir tmp;
  // The fallback's place is taken by a file, so no folder can be made there.
  std::string blocker = (tmp / fmt::format("velquin-runtime-{}", ::getuid())).string();
  ASSERT_TRUE(atomic_write_file(blocker, "x"));
  testing::ScopedEnv env({{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", "/nonexistent/run/user/7"}});
  auto dir = prepare_runtime_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message.find("XDG_RUNTIME_DIR /nonexistent/run/user/7"), std::string::npos)
      << dir.error().message;
  EXPECT_NE(dir.error().message.find(blocker), std::string::npos) << dir.error().message;
}

}  // namespace
}  // namespace velquin::platform
