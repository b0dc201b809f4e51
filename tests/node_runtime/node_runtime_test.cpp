#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/shell/shell.h"
#include "node_runtime/node_runtime.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::testing {
namespace {

void fake_node(const fs::path& path, std::string_view script) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A home, data folder and search path of the test's own, with no node outside them.
struct NodeFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env{{"HOME", (tmp / "home").string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}, {"npm_config_prefix", std::nullopt},
                {"PNPM_HOME", std::nullopt}, {"NVM_DIR", std::nullopt}, {"VOLTA_HOME", std::nullopt}, {"FNM_DIR", std::nullopt}};
  node_runtime::NodeRuntimeSettings settings;
  fs::path managed() const { return shell::app_node_current_dir() / "node"; }
  fs::path node_dir() const { return node_runtime::node_runtime_dir(); }

  NodeFixture() {
    fs::create_directories(tmp / "bin");
    settings.probe_timeout = std::chrono::milliseconds(2000);
  }
  // Keeps the machine's node off the search path.
  void hide_system_node() {
    fs::path bin = tmp / "sysbin";
    fs::create_directories(bin);
    for (const char* tool : {"sh", "sleep", "cat", "echo", "dirname"}) fs::create_symlink(fs::path("/bin") / tool, bin / tool);
    ::setenv("PATH", ((tmp / "bin").string() + ":" + bin.string()).c_str(), 1);
  }
};

TEST_F(NodeFixture, SystemCopyWinsOverTheManagedOne) {
  hide_system_node();
  auto outside = shell::resolve_executable("node");
  ASSERT_FALSE(outside) << "a node outside the test's folders is found: " << outside->string();
  EXPECT_EQ(node_runtime::node_runtime_info(settings),
            Json({{"installed", false}, {"path", nullptr}, {"source", nullptr}, {"version", nullptr}}));

  fake_node(managed(), "echo '  v20.11.1 '");
  EXPECT_EQ(node_runtime::node_runtime_info(settings),
            Json({{"installed", true}, {"path", managed().string()}, {"source", "managed"}, {"version", "v20.11.1"}}));

  fake_node(tmp / "bin/node", "echo v22.1.0");
  auto info = node_runtime::node_runtime_info(settings);
  EXPECT_EQ(info["source"], "system");
  EXPECT_EQ(info["version"], "v22.1.0");

  fake_node(tmp / "bin/node", "exit 3");  // a broken one on the path is passed over
  EXPECT_EQ(node_runtime::node_runtime_info(settings)["source"], "managed");
  fake_node(managed(), "echo '   '");
  EXPECT_EQ(node_runtime::node_runtime_info(settings)["installed"], false);
}

TEST_F(NodeFixture, ANodeThatHangsIsEndedAndPassedOver) {
  hide_system_node();
  fake_node(managed(), "echo v20.11.1");
  // prints nothing and never ends, holding its output open
  fake_node(tmp / "bin/node", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 3600");
  settings.probe_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(node_runtime::node_runtime_info(settings)["source"], "managed");
  int pid = std::stoi(read_file(tmp / "bin/pid").value_or("0"));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_alive(pid));
}

struct FakeNodeDist : NodeStandIn {
  FakeNodeDist() : NodeStandIn("testing/fake-node-dist/server.mjs") {}
  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"].get<std::string>().ends_with(".tar.gz");
    return n;
  }
};

struct NodeInstall : NodeFixture {
  FakeNodeDist dist;
  ScopedEnv dist_env{{"VELQUIN_NODE_DIST_URL", dist.base() + "/dist/"}};
  node_runtime::NodeRuntimeState state;
  NodeInstall() {
    hide_system_node();
    state.settings = settings;
  }
  std::string install_text() {
    auto got = node_runtime::install_node_runtime(state);
    return got ? "ok" : got.error().message;
  }
  // A managed copy from an earlier install, which a failed one must leave as it was.
  void earlier_copy() {
    fake_node(managed(), "echo v18.0.0");
    std::ofstream(node_dir() / "VERSION") << "v18.0.0";
  }
  void break_earlier_copy() { fake_node(managed(), "exit 1"); }
  void expect_earlier_copy_kept() {
    EXPECT_EQ(read_file(managed()).value_or(""), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(read_file(node_dir() / "VERSION").value_or(""), "v18.0.0");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(node_dir())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"VERSION", "current"}));
  }
};

TEST_F(NodeInstall, InstallsTheFirstLtsReleaseOnceAndThenReportsIt) {
  auto got = node_runtime::install_node_runtime(state);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, Json({{"installed", true}, {"path", managed().string()}, {"source", "managed"}, {"version", "v20.11.1"}}));
  EXPECT_EQ(read_file(node_dir() / "VERSION").value_or(""), "v20.11.1");
  EXPECT_EQ(fs::read_symlink(node_dir() / "current/bin/npx"), "../lib/node_modules/npm/bin/npx-cli.js");
  EXPECT_EQ(dist.archive_requests(), 1u);

  // a usable copy is reported at once, by two installs asked together
  std::thread other([&] { EXPECT_TRUE(node_runtime::install_node_runtime(state)); });
  EXPECT_EQ(*node_runtime::install_node_runtime(state), *got);
  other.join();
  EXPECT_EQ(dist.archive_requests(), 1u);
}

TEST_F(NodeInstall, TheReleaseAndItsChecksumAreChosenByTheirRules) {
  const std::string archive = "node-v20.11.1-linux-x64.tar.gz";
  struct Case {
    const char* name;
    Json control;
    std::string text;
  } cases[] = {
      {"no version in the first LTS entry", {{"index", Json::array({{{"lts", "Iron"}}, {{"version", "v20.11.1"}, {"lts", "Iron"}}})}},
       "в списке версий Node.js нет LTS-выпуска"},
      {"a version with a slash", {{"index", Json::array({{{"version", "v20/../x"}, {"lts", true}}})}},
       "в списке версий Node.js нет LTS-выпуска"},
      {"only releases that are not LTS", {{"index", Json::array({{{"version", "v21.0.0"}, {"lts", false}}, {{"version", "v19.0.0"}}, 7})}},
       "в списке версий Node.js нет LTS-выпуска"},
      {"not a list", {{"index", Json::object()}}, "в списке версий Node.js нет LTS-выпуска"},
      {"an lts of null counts", {{"index", Json::array({{{"version", "v20.11.1"}, {"lts", nullptr}}})}}, "ok"},
      {"the index fails", {{"status", {{"index", 500}}}}, "не удалось получить список версий Node.js: HTTP 500 Internal Server Error"},
      {"the checksums fail", {{"status", {{"shasums", 404}}}}, "не удалось получить контрольные суммы Node.js: HTTP 404 Not Found"},
      {"the archive fails", {{"status", {{"archive", 403}}}}, "не удалось скачать Node.js: HTTP 403 Forbidden"},
      {"a checksum line ending in CRLF", {{"shasums", "x  a.zip\r\n{sum}  " + archive + "\r\n"}}, "ok"},
      {"another case of the name", {{"shasums", "{sum}  NODE-v20.11.1-linux-x64.tar.gz\n"}}, "для " + archive + " нет контрольной суммы"},
      {"a prefix on the name", {{"shasums", "{sum}  ./" + archive + "\n"}}, "для " + archive + " нет контрольной суммы"},
      {"an upper-case checksum", {{"shasums", "{SUM} " + archive + " extra\n"}}, "ok"},
  };
  // the archive's true digest, for the lists written by hand
  std::string sum;
  {
    HttpRequest req;
    req.url = dist.base() + "/dist/v20.11.1/SHASUMS256.txt";
    auto list = HttpClient().send(req);
    ASSERT_TRUE(list);
    auto at = list->body.find(archive);
    sum = list->body.substr(at - 66, 64);
  }
  std::string upper_sum = sum;
  for (auto& ch : upper_sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(node_dir(), ec);
    if (c.control.contains("shasums")) {
      std::string text = c.control["shasums"];
      for (auto [mark, value] : {std::pair{"{sum}", sum}, std::pair{"{SUM}", upper_sum}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 5, value);
      c.control["shasums"] = text;
    }
    dist.control(c.control);
    EXPECT_EQ(install_text(), c.text);
    dist.control({{"index", Json::array({{{"version", "v20.11.1"}, {"lts", "Iron"}}})}, {"shasums", nullptr}, {"status", Json::object()}});
  }
}

TEST_F(NodeInstall, AFailedInstallLeavesTheEarlierCopyAndNoStagingBehind) {
  fs::create_directories(node_dir());
  earlier_copy();
  break_earlier_copy();
  struct Case {
    const char* name;
    Json control;
    std::string text;  // the start of it
  } cases[] = {
      {"another digest", {{"wrongSum", true}}, "контрольная сумма Node.js не совпала — архив не установлен"},
      {"cut short", {{"cutAfter", 40}}, "загрузка Node.js прервалась: "},
      {"no folder of the release", {{"entries", Json::array({{{"name", "node/bin/node"}, {"text", "x"}}})}},
       "в архиве Node.js не оказалось ожидаемой папки"},
      {"a name climbing out", {{"entries", Json::array({{{"name", "{folder}/../../evil"}, {"text", "x"}}})}},
       "не удалось распаковать Node.js: архив содержит небезопасный путь: node-v20.11.1-linux-x64/../../evil"},
      {"an absolute name", {{"entries", Json::array({{{"name", "/tmp/evil"}, {"text", "x"}}})}},
       "не удалось распаковать Node.js: архив содержит небезопасный путь: /tmp/evil"},
      {"a link out of the release",
       {{"entries", Json::array({{{"name", "{folder}/bin/node"}, {"text", "#!/bin/sh\necho v1\n"}, {"mode", 0755}},
                                 {{"name", "{folder}/etc"}, {"link", "/etc"}}})}},
       "не удалось распаковать Node.js: Символическая ссылка выходит за пределы архива Node.js: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dist.control(c.control);
    std::string text = install_text();
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    expect_earlier_copy_kept();
    dist.control({{"wrongSum", false}, {"cutAfter", nullptr}, {"entries", nullptr}});
  }
  // an interrupted install is started again from the beginning
  EXPECT_EQ(install_text(), "ok");
  EXPECT_EQ(read_file(node_dir() / "VERSION").value_or(""), "v20.11.1");
}

TEST_F(NodeInstall, TheDistributionIsTakenOverTlsOrFromLoopbackOnly) {
  ScopedEnv plain{{"VELQUIN_NODE_DIST_URL", "http://nodejs.example/dist"}};
  EXPECT_EQ(install_text(), "адрес дистрибутива Node.js должен начинаться с https://");
  EXPECT_TRUE(dist.requests().empty());
}

TEST_F(NodeInstall, ACopyThatDoesNotStartIsReportedSo) {
  dist.control({{"entries", Json::array({{{"name", "{folder}/bin/node"}, {"text", "#!/bin/sh\nexit 2\n"}, {"mode", 0755}}})}});
  EXPECT_EQ(install_text(), "Node.js установлен, но не запускается");
}

}  // namespace
}  // namespace velquin::testing
