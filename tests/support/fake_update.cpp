/*
 * Takes the public key from the child's first line; without one, running() stays false.
 */
#include "support/fake_update.h"

namespace velquin::testing {

FakeUpdateFeed::FakeUpdateFeed() : NodeStandIn("testing/fake-update/server.mjs") {
  if (!NodeStandIn::running()) return;
  std::string key = read_line();
  if (key.starts_with("PUBKEY ")) pubkey_ = key.substr(7);
}

}  // namespace velquin::testing
