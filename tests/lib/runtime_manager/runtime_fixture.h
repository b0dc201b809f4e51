// A temporary home with the stand-in runtime installed as the managed binary, a free loopback
// port, and the manager's waits shortened.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/runtime_manager/runtime_manager.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::runtime_manager {

// Gives the six probe and shutdown limits 1500 ms and the two download limits 5000 ms. The
// repeated waits are a pause times a count: 100 ready rounds at 50 ms come to about 5 seconds and
// 60 port checks at 50 ms to about 3 seconds, not counting the time the probes themselves take.
inline RuntimeSettings quick_settings() {
  RuntimeSettings s;
  s.status_probe = s.launch_probe = s.ready_probe = s.start_probe = s.stop_probe = milliseconds(1500);
  s.ready_pause = milliseconds(50);
  s.ready_rounds = 100;
  s.port_wait_pause = milliseconds(50);
  s.port_wait_checks = 60;
  s.shutdown_timeout = milliseconds(1500);
  s.manifest_timeout = s.registry_timeout = milliseconds(5000);
  return s;
}

// A plain listener that accepts connections and never speaks HTTP.
class ForeignListener {
 public:
  // Nothing here calls accept: the kernel completes the handshake and queues the connection, up to
  // the backlog of 16. A client therefore connects at once, gets no reply, and waits until its own
  // timeout ends the request.
  explicit ForeignListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address must be in network byte order, hence htons and htonl.
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
  }
  ~ForeignListener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// SetUp points the environment, both managed states and the base URL at this test's own folder and
// port. It installs nothing, so a test calls install_runtime() before anything that needs the
// binaries, including start_outside_runtime().
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"FAKE_RUNTIME_MODE", std::nullopt},
        {"FAKE_RUNTIME_SERVICE", std::nullopt},
        {"FAKE_RUNTIME_ENGINE_STATE", std::nullopt},
        {"FAKE_RUNTIME_QUEUE_DEPTH", std::nullopt},
        {"FAKE_RUNTIME_MODELS_DIR", std::nullopt},
        {"FAKE_RUNTIME_VULKAN", std::nullopt},
        {"FAKE_DOCTOR_MODE", std::nullopt},
        {"LOG_LEVEL", std::nullopt},
        {"GOTRACEBACK", std::nullopt},
    });
    state_.settings = quick_settings();
    diagnostics_.settings.poll = milliseconds(20);
    port_ = reserved_.number();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
  }

  // Runs while the fixture's members still exist, so the states can be asked for their children
  // before the temporary home goes. Processes started by start_outside_runtime() are held by
  // neither state and are ended from their own list.
  void TearDown() override {
    shell::kill_held_child(state_.child);
    shell::kill_held_child(diagnostics_.doctor);
    for (auto& c : outside_) platform::end_process_tree(c);
  }

  fs::path bin_dir() const { return home_ / ".quorvanta" / "bin"; }

  // May be called again to change the worker: the runtime is copied over the existing one and the
  // worker file gets the new bytes. The copy is given owner permissions, execute included, because
  // it is spawned directly.
  void install_runtime(std::string_view worker_bytes = "worker v1") {
    fs::create_directories(bin_dir());
    fs::copy_file(fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-runtime/quorvanta-runtime", bin_dir() / "quorvanta-runtime",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin_dir() / "quorvanta-runtime", fs::perms::owner_all);
    ASSERT_TRUE(atomic_write_file(bin_dir() / "quorvanta-worker", worker_bytes));
  }

  // The extra keys are merged over the defaults, so a test can replace baseUrl as well as add
  // options. The result goes through the same record reader as command arguments do.
  Json options(Json extra = Json::object()) const {
    Json o = {{"baseUrl", base_}};
    o.update(extra);
    return commands::read_record(commands::records::RuntimeOptions, o).value();
  }

  // The stand-in started by the test itself, as a runtime this application did not start.
  void start_outside_runtime(std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::SpawnSpec spec;
    spec.program = (bin_dir() / "quorvanta-runtime").string();
    spec.env_overrides = {{"QUORVANTA_PORT", std::to_string(port_)},
                          {"QUORVANTA_WORKER_BINARY", (bin_dir() / "quorvanta-worker").string()},
                          {"QUORVANTA_MODELS_DIR", models_dir_path(std::nullopt).string()}};
    // The caller's pairs come after the three defaults in the list.
    for (auto& kv : env) spec.env_overrides.push_back(kv);
    spec.in = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child);
    // Recorded before the wait below, so TearDown ends the process even if it never answers.
    outside_.push_back(*child);
    // Polls until the API answers, at most 200 times with a 300 ms probe and a 20 ms sleep.
    // Running out of tries is not reported here; the caller's own checks show it.
    for (int i = 0; i < 200 && !probe_runtime_api(base_, milliseconds(300)); ++i)
      std::this_thread::sleep_for(milliseconds(20));
  }

  std::string last_error() { return *state_.last_error.lock(); }

  // Registers both states and hands the same shell back, so the call can stand inside the
  // initializer of state_ below.
  static testing::FakeShell& managed(testing::FakeShell& shell) {
    shell.states().manage(std::make_unique<RuntimeState>());
    shell.states().manage(std::make_unique<DiagnosticsState>());
    return shell;
  }

  // Declaration order matters from here on, because members are initialized from top to bottom:
  // shell_ must exist before state_, and managed() must have run before diagnostics_ looks up its
  // state.
  testing::TempDir home_;
  std::unique_ptr<testing::ScopedEnv> env_;
  // The application handle: events, dialogs and the managed state the commands find.
  testing::FakeShell shell_;
  RuntimeState& state_ = managed(shell_).states().get<RuntimeState>();
  DiagnosticsState& diagnostics_ = shell_.states().get<DiagnosticsState>();
  testing::ReservedPort reserved_;
  int port_ = 0;
  std::string base_;
  std::vector<platform::ChildProcess> outside_;
};

// The fixture with the release stand-in serving the built-in manifest sources.
class ReleaseServerFixture : public RuntimeFixture {
 protected:
  // The base SetUp has to come first: it replaces state_.settings as a whole and would wipe the
  // two source addresses set here.
  void SetUp() override {
    RuntimeFixture::SetUp();
    ASSERT_TRUE(releases_.running()) << "the release stand-in did not start (is node on PATH?)";
    state_.settings.download_source = releases_.base() + "/desktop/download/runtime";
    state_.settings.code_host_source = releases_.base() + "/release-manifests";
  }

  testing::NodeStandIn releases_{"testing/fake-runtime-releases/server.mjs"};
};

}  // namespace velquin::runtime_manager
