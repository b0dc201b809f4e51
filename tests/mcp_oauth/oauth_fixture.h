// A sign-in state over a memory secret store with a current account, a clock the test moves, a
// fake shell, and a browser that follows the authorization page's redirect to the loopback callback.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "mcp_oauth/mcp_oauth.h"
#include "mcp_oauth/oauth_helpers.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::mcp_oauth {

inline McpOAuthSettings quick_settings() {
  McpOAuthSettings s;
  s.callback_wait = std::chrono::seconds(20);
  s.callback_read_timeout = std::chrono::seconds(2);
  s.request_timeout = std::chrono::seconds(10);
  return s;
}

class OAuthFixture : public ::testing::Test {
 protected:
  OAuthFixture() : auth(store), oauth(auth, quick_settings()) {
    oauth.now = [this] { return clock.load(); };
    account::set_current_secret_account(auth, std::string("acc-1"));
  }

  // The next pages opened are visited by a browser that follows the redirect back.
  void browse() {
    shell.on_open_url = [this](const std::string& page) {
      std::lock_guard lk(mu);
      visits.push_back(std::async(std::launch::async, follow_authorization, page));
    };
  }

  BrowserVisit last_visit() {
    std::future<BrowserVisit> f;
    {
      std::lock_guard lk(mu);
      if (visits.empty()) return {};
      f = std::move(visits.back());
      visits.pop_back();
    }
    return f.get();
  }

  Result<Json> sign_in(const std::string& url) { return mcp_oauth_sign_in_flow(shell, oauth, url); }

  std::shared_ptr<platform::SecretStore> store = platform::make_memory_secret_store();
  account::AuthState auth;
  McpOAuthState oauth;
  std::atomic<std::uint64_t> clock{1'800'000'000};
  velquin::testing::FakeShell shell;
  std::mutex mu;
  std::vector<std::future<BrowserVisit>> visits;
};

}  // namespace velquin::mcp_oauth
