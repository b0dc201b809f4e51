// The Codex bridge against the Codex stand-in of testing/fake-codex: a scenario file tells the
// stand-in what to answer, and its log tells what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "codex/codex.h"
#include "support/support.h"

namespace velquin::codex {

inline fs::path fake_codex() { return fs::path(VELQUIN_SOURCE_DIR) / "testing" / "fake-codex" / "codex.mjs"; }

class CodexFixture : public ::testing::Test {
 protected:
  CodexFixture()
      : env_({{"HOME", (dir_ / "home").string()},
              {"XDG_DATA_HOME", (dir_ / "data").string()},
              {"VELQUIN_CODEX_BINARY", fake_codex().string()},
              {"FAKE_CODEX_SCENARIO", (dir_ / "scenario.json").string()},
              {"FAKE_CODEX_LOG", (dir_ / "codex.log").string()}}) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "project");
    scenario(Json::object());
    auto state = std::make_unique<CodexState>();
    state->settings.reply_timeout = std::chrono::milliseconds(10000);
    state->settings.exit_settle = std::chrono::milliseconds(1000);
    state_ = state.get();
    shell_.states().manage(std::move(state));
  }
  // The readers send their last events to the shell: they end before it does.
  ~CodexFixture() override { codex_shutdown_on_exit(*state_); }

  void scenario(const Json& plan) { ASSERT_TRUE(atomic_write_file(dir_ / "scenario.json", dump_json(plan))); }
  CodexState& state() { return *state_; }

  // What the stand-in logged, one entry a line, oldest first.
  std::vector<Json> log() const {
    std::vector<Json> out;
    auto text = read_file(dir_ / "codex.log");
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      auto nl = text->find('\n', start);
      out.push_back(Json::parse(text->substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  // The messages the stand-in received, oldest first; of `method` only when given.
  std::vector<Json> received(std::string_view method = "") const {
    std::vector<Json> out;
    for (const Json& e : log())
      if (e.contains("in") && (method.empty() || e["in"].value("method", "") == method)) out.push_back(e["in"]);
    return out;
  }
  std::vector<Json> starts() const {
    std::vector<Json> out;
    for (const Json& e : log())
      if (e.contains("start")) out.push_back(e["start"]);
    return out;
  }

  // Polls until `done` holds (at most 20 s); false when it never did.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [n, payload] : shell_.events())
      if (n == name) out.push_back(payload);
    return out;
  }
  Json wait_event(std::string_view name, std::size_t index = 0) {
    Json found;
    eventually([&] {
      auto all = events(name);
      if (all.size() <= index) return false;
      found = all[index];
      return true;
    });
    return found;
  }

  std::vector<std::string> bridge_log() const {
    std::vector<std::string> lines;
    auto text = read_file(dir_ / "data" / "Velquin Desktop" / "logs" / "velquin-codex-bridge.log");
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
      auto nl = text->find('\n', start);
      lines.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeShell shell_;
  CodexState* state_ = nullptr;
};

}  // namespace velquin::codex
