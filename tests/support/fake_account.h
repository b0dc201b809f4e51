// The fake account service of testing/fake-account, started as a child on a free loopback port.
#pragma once

#include "support/node_stand_in.h"

namespace velquin::testing {

class FakeAccountService : public NodeStandIn {
 public:
  FakeAccountService() : NodeStandIn("testing/fake-account/server.mjs") {}
  std::string config_url() const { return base() + "/.well-known/velquin-desktop-auth.json"; }
  void post(std::string_view control_path) const;
  // Follows a URL the way a browser's first hop would: GET without following redirects;
  // gives the Location the service answered with.
  std::string follow_redirect(const std::string& url) const;
};

}  // namespace velquin::testing
