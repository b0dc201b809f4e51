// The body of a bridge call, {"cmd": NAME, "args": {...}}, read into the call it names.
#pragma once

#include "platform/platform.h"

namespace velquin::platform {

struct BridgeBody {
  std::string name;
  Json args;
  std::vector<ArgText> arg_texts;  // views into `source`
  std::shared_ptr<const std::string> source;
};

// In a large body the long arrays among the arguments are left as their items' texts, so a
// command that saves a long list looks at the items that changed instead of having the whole
// list built into a tree first. The error is the text of the 400 answer.
Result<BridgeBody> read_bridge_body(std::string text);

}  // namespace velquin::platform
