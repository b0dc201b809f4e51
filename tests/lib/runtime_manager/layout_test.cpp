/*
 * Checks the small rules that the rest of the runtime manager builds on: how addresses, ports and
 * folders are read, which runtime program is chosen, and what a status snapshot reports. The first
 * tests call pure functions with tables of inputs. The later ones use the fixture's home folder,
 * port and state, with either a foreign listener or a fake runtime on the port. Since both need
 * the same port, the order in which they are started and ended matters.
 */
#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

TEST(RuntimeLayout, BaseUrlPortAndLoopback) {
  EXPECT_EQ(runtime_base_url(std::nullopt), "http://localhost:8100");
  EXPECT_EQ(runtime_base_url("http://127.0.0.1:9000///"), "http://127.0.0.1:9000");
  // An address that was given but is empty stays empty; the default is used only when none was
  // given.
  EXPECT_EQ(runtime_base_url(""), "");
  EXPECT_EQ(runtime_base_url("///"), "");

  struct PortCase {
    std::string url, port;
  };
  // Without a port in the address the scheme decides, 443 or 80. Text that is no address falls
  // back to 8100.
  for (const auto& c : {PortCase{"http://localhost:8100", "8100"}, PortCase{"https://localhost", "443"},
                        PortCase{"http://127.0.0.1", "80"}, PortCase{"not a url", "8100"}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(runtime_port_text(c.url), c.port);
  }

  struct LoopCase {
    std::string url;
    bool loopback;
  };
  // The whole 127 block counts as loopback, and host names match in any case. The any-address, a
  // name with a trailing dot, an IPv4 address mapped into IPv6 and a scheme other than http or
  // https do not count.
  for (const auto& c : {LoopCase{"http://LOCALHOST:8100", true}, LoopCase{"https://127.4.5.6", true},
                        LoopCase{"http://[::1]:8100", true}, LoopCase{"ftp://localhost", false},
                        LoopCase{"http://0.0.0.0:8100", false}, LoopCase{"http://localhost.:8100", false},
                        LoopCase{"http://192.168.1.5:8100", false}, LoopCase{"http://[::ffff:127.0.0.1]", false},
                        LoopCase{"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_url(c.url), c.loopback);
  }
}

TEST(RuntimeLayout, PortCheckAddresses) {
  using V = std::vector<std::string>;
  EXPECT_EQ(port_check_addresses("http://127.0.0.2:8100"), (V{"127.0.0.1", "::1", "127.0.0.2"}));
  EXPECT_EQ(port_check_addresses("http://localhost:8100"), (V{"127.0.0.1", "::1"}));
  EXPECT_EQ(port_check_addresses("http://[::1]:8100"), (V{"127.0.0.1", "::1"}));
  EXPECT_EQ(port_check_addresses("http://127.0.0.1:8100"), (V{"127.0.0.1", "::1"}));
}

TEST_F(RuntimeFixture, ModelsFolderAndHomeExpansion) {
  fs::path home = home_.path();
  EXPECT_EQ(models_dir_path(std::nullopt), home / ".quorvanta" / "models");
  // A blank setting is treated as not set, and other values are trimmed before the home sign is
  // expanded.
  EXPECT_EQ(models_dir_path("   "), home / ".quorvanta" / "models");
  EXPECT_EQ(models_dir_path("  ~/m/x  "), home / "m/x");
  EXPECT_EQ(models_dir_path("~"), home);
  // The sign is expanded only when it stands alone or before a slash; another user's home is left
  // as written.
  EXPECT_EQ(models_dir_path("~bob/models"), fs::path("~bob/models"));
}

TEST_F(RuntimeFixture, BinarySearchPrefersTheManagedInstallAndSkipsFolders) {
  fs::path path_dir = home_ / "pathbin";
  fs::create_directories(path_dir / "quorvanta-runtime");  // a folder of that name does not count
  testing::ScopedEnv path({{"PATH", path_dir.string() + ":/usr/bin:/bin"}});
  EXPECT_FALSE(resolve_runtime_binary());
  fs::remove(path_dir / "quorvanta-runtime");
  ASSERT_TRUE(atomic_write_file(path_dir / "quorvanta-runtime", "x"));
  EXPECT_EQ(resolve_runtime_binary(), path_dir / "quorvanta-runtime");
  // Done while the program on the search path still exists, so the last check shows preference and
  // not merely a lack of choice.
  install_runtime();
  EXPECT_EQ(resolve_runtime_binary(), bin_dir() / "quorvanta-runtime");
}

TEST_F(RuntimeFixture, PathKeysMatchThroughLinksAndTrailingSeparators) {
  fs::create_directories(home_ / "models");
  fs::create_directory_symlink(home_ / "models", home_ / "alias");
  EXPECT_EQ(paths_match(home_ / "alias/", home_ / "models"), true);
  EXPECT_EQ(paths_match(fs::path((home_ / "models").string() + "//"), home_ / "models"), true);
  // Letter case matters, and a path that does not exist can still be compared.
  EXPECT_EQ(paths_match(home_ / "Models", home_ / "models"), false);
  // The answer has three values: an absent path gives no answer, which callers can tell apart from
  // a mismatch.
  EXPECT_EQ(paths_match(std::nullopt, home_ / "models"), std::nullopt);
}

TEST_F(RuntimeFixture, OperationRecordAndPoisonedLocks) {
  EXPECT_TRUE(runtime_state_set_operation(state_, Json{{"state", "installing"}, {"detail", nullptr}}));
  Json status = runtime_status_snapshot(state_, options());
  EXPECT_EQ(status["state"], "installing");
  EXPECT_EQ(status["detail"], nullptr);
  // From here on the lock acts as if a holder had failed. Writing the operation must report that,
  // while the snapshot below goes on working.
  state_.operation.poison();
  auto set = runtime_state_set_operation(state_, std::nullopt);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, kPoisonedLock);
  // Read-only polls treat the poisoned record as absent.
  EXPECT_EQ(runtime_status_snapshot(state_, options())["state"], "stopped");
}

TEST(RuntimeLayout, LastErrorSuffix) {
  struct Case {
    std::string message, last, expected;
  };
  // Nothing is added when the last error is blank or repeats the message, even with another full
  // stop at the end. Otherwise it is trimmed and appended, so " boom " ends the text as "boom".
  for (const auto& c : {Case{"Порт занят. Адрес: x", "", "Порт занят. Адрес: x"},
                        Case{"Порт занят. Адрес: x", "   ", "Порт занят. Адрес: x"},
                        Case{"Порт занят. Адрес: x", "Порт занят. Адрес: x.", "Порт занят. Адрес: x"},
                        Case{"Порт занят.", " boom ", "Порт занят. Последняя ошибка: boom"}}) {
    SCOPED_TRACE(c.last);
    EXPECT_EQ(append_last_error(c.message, c.last), c.expected);
  }
}

TEST_F(RuntimeFixture, PortStateAndApiProbe) {
  EXPECT_EQ(probe_port_state(state_.settings, base_), PortState::Vacant);
  // Port 0 and another machine's address cannot be checked by trying to take the port, so the
  // answer is Unknown and not Vacant.
  EXPECT_EQ(probe_port_state(state_.settings, "http://127.0.0.1:0"), PortState::Unknown);
  EXPECT_EQ(probe_port_state(state_.settings, "http://192.0.2.1:8100"), PortState::Unknown);
  {
    // The inner block ends the listener's life before the fake runtime starts, which needs the
    // same port.
    ForeignListener holder(port_);
    EXPECT_EQ(probe_port_state(state_.settings, base_), PortState::Occupied);
    // Something holds the port but gives no valid answer, so an occupied port alone does not count
    // as a running runtime.
    EXPECT_FALSE(probe_runtime_api(base_, milliseconds(300)));
  }
  install_runtime();
  start_outside_runtime();
  EXPECT_TRUE(probe_runtime_api(base_ + "//", milliseconds(1000)));
  // The first runtime must be gone before the second one can take the port; clearing the list
  // drops the handles of the ended processes.
  for (auto& c : outside_) platform::end_process_tree(c);
  outside_.clear();
  // Answers like a runtime but under a different service name. The probe must reject it, although
  // the port is held.
  start_outside_runtime({{"FAKE_RUNTIME_SERVICE", "Quorvanta-Runtime"}});
  EXPECT_FALSE(probe_runtime_api(base_, milliseconds(1000)));
  EXPECT_EQ(probe_port_state(state_.settings, base_), PortState::Occupied);
}

TEST_F(RuntimeFixture, StatusReportsAPortHeldByAnotherProgram) {
  ForeignListener holder(port_);
  *state_.last_error.lock() = "earlier failure";
  Json status = runtime_status_snapshot(state_, options());
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["endpointState"], "occupied");
  // The earlier failure is joined to the new message through the last-error suffix, so the cause
  // of a previous attempt is not lost.
  EXPECT_EQ(status["error"],
            fmt::format("Порт runtime занят, но /api/system не отвечает или не принадлежит Quorvanta. Второй процесс "
                        "не запущен. Остановите прежний процесс перед повторным запуском. Адрес: {} Последняя ошибка: "
                        "earlier failure",
                        base_));
  // Every key must be present even when its value is null, so a reader of the status need not test
  // for missing fields.
  for (const char* key : {"state", "detail", "error", "binaryFound", "binaryPath", "dataDir", "modelsDir", "logPath",
                          "pid", "managed", "endpointState", "computeFallback", "system"})
    EXPECT_TRUE(status.contains(key)) << key;
}

TEST_F(RuntimeFixture, ComputeFallbackComesFromTheInstalledRecord) {
  fs::create_directories(bin_dir());
  Json fallback = {{"fromVariant", "vulkan"}, {"failedSha256", std::string(64, 'a')}, {"reason", "native_startup_failed"}};
  ASSERT_TRUE(atomic_write_file(bin_dir() / "runtime-version.json",
                                Json{{"variant", "cpu"}, {"autoFallback", fallback}}.dump()));
  // The stored fallback is shown when no compute mode is given and for "auto". An explicit "gpu"
  // hides it, and so does "Auto", because the mode is compared exactly.
  EXPECT_EQ(runtime_status_snapshot(state_, options())["computeFallback"], fallback);
  EXPECT_EQ(runtime_status_snapshot(state_, options({{"compute", "auto"}}))["computeFallback"], fallback);
  EXPECT_EQ(runtime_status_snapshot(state_, options({{"compute", "gpu"}}))["computeFallback"], nullptr);
  EXPECT_EQ(runtime_status_snapshot(state_, options({{"compute", "Auto"}}))["computeFallback"], nullptr);
  // A record with a null fallback must give null as well, so an ordinary CPU install is not shown
  // as a switch from Vulkan.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "runtime-version.json",
                                Json{{"variant", "cpu"}, {"autoFallback", nullptr}}.dump()));
  EXPECT_EQ(runtime_status_snapshot(state_, options())["computeFallback"], nullptr);
}

}  // namespace
}  // namespace velquin::runtime_manager
