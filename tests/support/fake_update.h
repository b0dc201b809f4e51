// The fake update feed of testing/fake-update, started as a child on a free loopback port.
#pragma once

#include "support/node_stand_in.h"

namespace velquin::testing {

class FakeUpdateFeed : public NodeStandIn {
 public:
  FakeUpdateFeed();
  bool running() const { return NodeStandIn::running() && !pubkey_.empty(); }
  std::string endpoint() const { return base() + "/desktop/updates/latest.json"; }
  // The feed's signing key as the updater's key setting takes it.
  const std::string& pubkey() const { return pubkey_; }

 private:
  std::string pubkey_;
};

}  // namespace velquin::testing
