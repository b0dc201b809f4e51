// The fake account service of testing/fake-account, started as a child on a free loopback port.
#pragma once

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::testing {

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();
  bool running() const { return port_ > 0; }
  const std::string& base() const { return base_; }
  std::string config_url() const { return base_ + "/.well-known/velquin-desktop-auth.json"; }
  // POST /__control with `settings` merged over the service's switches.
  void control(const Json& settings) const;
  void post(std::string_view control_path) const;
  // Every request the service received (control requests excluded), oldest first.
  Json requests() const;
  // Follows a URL the way a browser's first hop would: GET without following redirects;
  // gives the Location the service answered with.
  std::string follow_redirect(const std::string& url) const;

 private:
  platform::ChildProcess child_;
  int port_ = 0;
  std::string base_;
};

}  // namespace velquin::testing
