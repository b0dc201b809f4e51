// A shell with the account commands, a memory secret store and the fake account service.
#pragma once

#include <gtest/gtest.h>

#include "lib/account/account.h"
#include "support/fake_account.h"
#include "support/support.h"

namespace velquin::account {

// Bounds each wait to seconds, so a sign-in or request that gets no answer ends as a test failure
// instead of stalling the run.
inline AccountSettings quick_settings() {
  AccountSettings s;
  s.sign_in_wait = std::chrono::seconds(10);
  s.listener_read_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(5);
  s.default_request_timeout = std::chrono::seconds(5);
  s.connect_timeout = std::chrono::seconds(5);
  return s;
}

class AccountFixture : public ::testing::Test {
 protected:
  explicit AccountFixture(bool with_service = true) : with_service_(with_service) {}

  // The environment is set before AuthState is created, and the service is started first because
  // its address goes into that environment.
  void SetUp() override {
    if (with_service_) {
      fake_ = std::make_unique<testing::FakeAccountService>();
      ASSERT_TRUE(fake_->running()) << "the fake account service did not start (is node on PATH?)";
    }
    // Without the service, the address is a local port where a connection is expected to fail, so
    // no outside host is contacted.
    std::string config = fake_ ? fake_->config_url() : "http://127.0.0.1:9/none.json";
    // The null entries clear settings from the developer's own environment that would otherwise
    // override the tested ones.
    env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", home_.path().string()},
        {"VELQUIN_AUTH_CONFIG_URL", config},
        {"VITE_VELQUIN_AUTH_CONFIG_URL", std::nullopt},
        {"AUTH_REDIRECT_URI", std::nullopt},
        {"VITE_AUTH_REDIRECT_URI", std::nullopt},
        {"VELQUIN_ID_API_BASE_URL", std::nullopt},
        {"VELQUIN_CLIENT_ID", std::nullopt},
        {"VELQUIN_CLIENT_SECRET", std::nullopt},
        {"VELQUIN_ACCOUNT_PROFILE_URL", std::nullopt},
        {"VELQUIN_PROFILE_URL", std::nullopt},
        {"VELQUIN_AUTHORIZATION_URL", std::nullopt},
        {"VELQUIN_TOKEN_URL", std::nullopt},
        {"VELQUIN_USERINFO_URL", std::nullopt},
        {"VELQUIN_SCOPE", std::nullopt},
    });
    AccountSettings s = quick_settings();
    // Runs before site_origin is assigned, so an override cannot redirect the origin while the
    // fake service is in use.
    tune(s);
    if (fake_) s.site_origin = fake_->base();
    store_ = platform::make_memory_secret_store();
    // The store is shared with AuthState, which lets stored_refresh() see what the commands wrote.
    shell_.states().manage(std::make_unique<AuthState>(store_, s));
    register_account_commands(table_);
  }

  virtual void tune(AccountSettings&) {}

  AuthState& state() { return shell_.states().get<AuthState>(); }

  testing::Answer call(std::string name, std::optional<Json> args = Json::object()) {
    auto pending = testing::make_call(std::move(name), std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(pending.invocation)));
    return pending.answer.get();
  }

  // The stored refresh credential's text, if any.
  std::optional<std::string> stored_refresh() {
    auto got = store_->get(kSecretService, "velquin-id.refresh-token.Velquin Desktop");
    // A failed read and an absent secret both come back as nullopt.
    return got ? *got : std::nullopt;
  }

  bool with_service_;
  // Members are destroyed in reverse order, so the shell and its state go before the service, and
  // the home directory goes last.
  testing::TempDir home_;
  std::unique_ptr<testing::FakeAccountService> fake_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::shared_ptr<platform::SecretStore> store_;
  testing::FakeShell shell_;
  commands::CommandTable table_;
};

}  // namespace velquin::account
