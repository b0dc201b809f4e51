#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/app.h"
#include "lib/shell/shell.h"
#include "support/support.h"
#include "app_framework/app_framework.h"

namespace velquin::app {
namespace {

class BrowserPortTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::ScopedEnv env_{{"HOME", home_.path().string()},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"VELQUIN_BROWSER_PORT", std::nullopt}};
  fs::path kept() const { return shell::app_data_dir() / "browser-port"; }
};

TEST_F(BrowserPortTest, PrefersTheOverrideThenTheKeptPortThenTheDefault) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    int port;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, kDefaultBrowserPort},
      {"a kept port", std::nullopt, "51234\n", 51234},
      {"the override wins", "52345", "51234\n", 52345},
      {"a bad override is ignored", "http", "51234\n", 51234},
      {"port zero is no port", "0", std::nullopt, kDefaultBrowserPort},
      {"a damaged file is ignored", std::nullopt, "99999999", kDefaultBrowserPort},
      {"out of range", std::nullopt, "70000", kDefaultBrowserPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env({{"VELQUIN_BROWSER_PORT", c.env}});
    fs::remove(kept());
    if (c.file) {
      fs::create_directories(kept().parent_path());
      ASSERT_TRUE(atomic_write_file(kept(), *c.file));
    }
    EXPECT_EQ(preferred_browser_port(), c.port);
  }
}

TEST_F(BrowserPortTest, KeepsThePortTheHostListensOn) {
  app_framework::HostOptions host;
  std::string announced;
  host.on_listening = [&](const std::string& url) { announced = url; };
  use_stable_browser_port(host);
  EXPECT_EQ(host.port, kDefaultBrowserPort);
  EXPECT_TRUE(host.free_port_when_taken);
  host.on_listening("http://127.0.0.1:50123/?token=abc");
  EXPECT_EQ(announced, "http://127.0.0.1:50123/?token=abc");
  EXPECT_EQ(read_file(kept()).value_or(""), "50123\n");
  EXPECT_EQ(preferred_browser_port(), 50123);
}

// The real program, started twice without --port, listens on the same port both times.
std::string first_line_of(platform::ChildProcess& child) {
  std::string out;
  char c;
  while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

TEST_F(BrowserPortTest, TheProgramKeepsItsOriginAcrossRuns) {
  std::vector<std::string> urls;
  for (int run = 0; run < 2; ++run) {
    platform::SpawnSpec spec;
    spec.program = VELQUIN_BINARY;
    spec.args = {"--browser"};
    spec.env_overrides = {{"HOME", home_.path().string()}};
    spec.in = platform::Stdio::Null;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message;
    urls.push_back(first_line_of(*child));
    ::kill(child->pid, SIGTERM);
    EXPECT_EQ(platform::wait_child(*child), 0);
    platform::close_child_pipes(*child);
  }
  ASSERT_TRUE(urls[0].starts_with("http://127.0.0.1:")) << urls[0];
  auto origin = [](const std::string& url) { return url.substr(0, url.find('/', 7)); };
  EXPECT_EQ(origin(urls[0]), origin(urls[1]));
}

}  // namespace
}  // namespace velquin::app
