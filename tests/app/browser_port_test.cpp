/*
 * Checks that the browser host comes back at the same address, so that pages already open can go
 * on. The first tests call the port and token functions directly: a port is read from an override
 * or a kept file, written back when the host starts listening, and paired with a launch token
 * stored per port. The last test runs the real program three times over the same directories and
 * compares the addresses it prints.
 */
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
  testing::TempDir runtime_;
  // Declared after the two directories because its initializer reads their paths. The XDG config
  // and data variables and the port override are cleared so that the user's own settings cannot
  // leak into a test.
  testing::ScopedEnv env_{{"HOME", home_.path().string()},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"XDG_RUNTIME_DIR", runtime_.path().string()},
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
    // A file left by the previous row would otherwise decide this one: after "51234\n", the row
    // for port zero would not reach the default.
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
  // Set before use_stable_browser_port, which puts its own handler in this place; the call further
  // down must both reach this one and write 50123, taken from the URL, to the kept file.
  host.on_listening = [&](const std::string& url) { announced = url; };
  use_stable_browser_port(host);
  EXPECT_EQ(host.port, kDefaultBrowserPort);
  EXPECT_TRUE(host.free_port_when_taken);
  host.on_listening("http://127.0.0.1:50123/?token=abc");
  EXPECT_EQ(announced, "http://127.0.0.1:50123/?token=abc");
  EXPECT_EQ(read_file(kept()).value_or(""), "50123\n");
  EXPECT_EQ(preferred_browser_port(), 50123);
}

TEST_F(BrowserPortTest, KeepsALaunchTokenPerPortForThisUserAlone) {
  app_framework::HostOptions host;
  keep_browser_token(host);
  ASSERT_TRUE(host.launch_token);
  auto first = host.launch_token(50123);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(host.launch_token(50123).value_or(""), *first) << "the same port keeps its token";
  EXPECT_NE(host.launch_token(50124).value_or(""), *first) << "another port has its own";
  fs::path file = runtime_.path() / "com.velquin.desktop" / "browser-50123.token";
  // The mask leaves the plain permission bits, here 0600 for the file and 0700 for its directory
  // below.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // a file that holds no token of ours is replaced by a new one
  ASSERT_TRUE(atomic_write_file(file, "short\n"));
  auto fresh = host.launch_token(50123);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, "short");
  EXPECT_EQ(fresh->size(), 43u);
  // a clean exit lets it go: the file is gone and the next token is a new one
  ASSERT_TRUE(host.forget_launch_token);
  host.forget_launch_token(50123);
  EXPECT_FALSE(fs::exists(file));
  // A failed call falls back to the old token and so fails the comparison, instead of passing as a
  // new one.
  EXPECT_NE(host.launch_token(50123).value_or(*fresh), *fresh);
}

// The real program, started three times without --port, listens on the same port each time; the run
// after one that was killed has its launch token (its pages go on), the run after a clean exit a new one.
std::string first_line_of(platform::ChildProcess& child) {
  // Reading byte by byte takes nothing past the line break. The read blocks until the program has
  // printed its line, so the caller signals a process that has got that far; end of file or an
  // error returns what has arrived.
  std::string out;
  char c;
  while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

TEST_F(BrowserPortTest, TheProgramKeepsItsOriginAcrossRuns) {
  std::vector<std::string> urls;
  for (int run = 0; run < 3; ++run) {
    platform::SpawnSpec spec;
    spec.program = VELQUIN_BINARY;
    spec.args = {"--browser"};
    spec.env_overrides = {{"HOME", home_.path().string()}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
    spec.in = platform::Stdio::Null;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message;
    urls.push_back(first_line_of(*child));
    // Run 0 is killed and gets no chance to clean up; runs 1 and 2 get SIGTERM and must exit with
    // 0.
    bool killed = run == 0;
    ::kill(child->pid, killed ? SIGKILL : SIGTERM);
    int code = platform::wait_child(*child);
    if (!killed) {
      EXPECT_EQ(code, 0);
    }
    platform::close_child_pipes(*child);
  }
  // Checked first because two runs that printed nothing would compare as equal below.
  ASSERT_TRUE(urls[0].starts_with("http://127.0.0.1:")) << urls[0];
  EXPECT_EQ(urls[0], urls[1]) << "killed: the next run keeps the token";
  auto origin = [](const std::string& url) { return url.substr(0, url.find('/', 7)); };
  EXPECT_EQ(origin(urls[1]), origin(urls[2]));
  EXPECT_NE(urls[1], urls[2]) << "a clean exit lets the token go";
}

}  // namespace
}  // namespace velquin::app
