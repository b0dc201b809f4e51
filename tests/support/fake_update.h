// The fake update feed of testing/fake-update, started as a child on a free loopback port.
#pragma once

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::testing {

class FakeUpdateFeed {
 public:
  FakeUpdateFeed();
  ~FakeUpdateFeed();
  bool running() const { return port_ > 0; }
  std::string endpoint() const { return base_ + "/desktop/updates/latest.json"; }
  // The feed's signing key as the updater's key setting takes it.
  const std::string& pubkey() const { return pubkey_; }
  // POST /__control with `settings` merged over the feed's switches.
  void control(const Json& settings) const;
  // Every request the feed received (control requests excluded), oldest first.
  Json requests() const;

 private:
  platform::ChildProcess child_;
  int port_ = 0;
  std::string base_;
  std::string pubkey_;
};

}  // namespace velquin::testing
