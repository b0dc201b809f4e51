// A temporary home, the sidecar stand-in installed as a component, the services moved to
// reserved ports, and the start's waits shortened.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lib/local_mcp/local_mcp.h"
#include "support/support.h"

namespace velquin::local_mcp {

class LocalMcpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", home_.path().string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"VELQUIN_RESOURCE_DIR", (home_ / "resources").string()},
        {"FAKE_SIDECAR_MODE", std::nullopt},
        {"VELQUIN_DRAW_MCP_PORT", std::to_string(draw_http_.number())},
        {"VELQUIN_DRAW_MCP_WS_PORT", std::to_string(draw_ws_.number())},
        {"VELQUIN_NOTES_MCP_PORT", std::to_string(notes_http_.number())},
        {"VELQUIN_NOTES_MCP_WS_PORT", std::to_string(notes_ws_.number())},
        {"VELQUIN_RUNTIME_MCP_PORT", std::to_string(runtime_http_.number())},
        {"VELQUIN_RUNTIME_MCP_WS_PORT", std::to_string(runtime_ws_.number())},
        {"VELQUIN_ACCESS_TOKEN", std::nullopt},
        {"VELQUIN_DRAW_MCP_URL", std::nullopt},
        {"VITE_VELQUIN_DRAW_MCP_URL", std::nullopt},
    });
    state_.settings.start_pause = std::chrono::milliseconds(50);
    state_.settings.start_attempts = 200;
  }

  void TearDown() override {
    stop_all_local_mcp(state_);
    for (auto& c : outside_) platform::end_process_tree(c);
  }

  fs::path components() const { return home_ / "config" / "com.velquin.desktop" / "components"; }

  // The stand-in as the installed program of one service.
  void install(std::string_view executable) {
    fs::create_directories(components());
    fs::create_symlink(fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar", components() / std::string(executable));
  }

  static InstallProgram no_installer() {
    return [](std::string_view name) -> Result<fs::path> { return fail(fmt::format("{} не найден", name)); };
  }

  Result<Json> start(std::string service, std::optional<Json> token = std::nullopt) {
    return local_mcp_start(state_, LocalMcpStart{std::move(service), std::move(token)}, no_installer());
  }

  Json status(std::string_view id) { return local_mcp_status_payload(state_, id).value(); }

  // What the stand-in was started with, from the file it writes in its data root.
  Json launch_env(std::string_view root_name) {
    return parse_json(read_file(home_ / "Velquin" / std::string(root_name) / "launch-env.json").value()).value();
  }

  // The sidecar stand-in started by someone else on `port`: `root_env` names its data root
  // (which also says whose server it plays), `health` its health body. Waits until it answers.
  platform::ChildProcess start_stranger(int port, const std::string& root_env, const fs::path& root,
                                        const std::string& health,
                                        std::vector<std::pair<std::string, std::string>> more = {}) {
    platform::SpawnSpec spec;
    spec.program = (fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-local-mcp/sidecar").string();
    spec.env_overrides = {{"PORT", std::to_string(port)}, {root_env, root.string()}, {"FAKE_SIDECAR_HEALTH", health}};
    for (auto& m : more) spec.env_overrides.push_back(std::move(m));
    spec.in = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    outside_.push_back(*child);
    HttpRequest ping;
    ping.url = fmt::format("http://127.0.0.1:{}/none", port);
    for (int i = 0; i < 400 && !HttpClient().send(ping); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return *child;
  }

  // Waits until the status says what `done` wants (the state, never a duration).
  Json status_until(std::string_view id, const std::function<bool(const Json&)>& done) {
    for (int i = 0; i < 400; ++i) {
      Json s = status(id);
      if (done(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return status(id);
  }

  testing::TempDir home_;
  testing::ReservedPort draw_http_, draw_ws_, notes_http_, notes_ws_, runtime_http_, runtime_ws_;
  std::unique_ptr<testing::ScopedEnv> env_;
  LocalMcpState state_;
  std::vector<platform::ChildProcess> outside_;
};

}  // namespace velquin::local_mcp
