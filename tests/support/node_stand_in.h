// A stand-in service of testing/ written in Node, started as a child on a free loopback port.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/process/process.h"

namespace velquin::testing {

class NodeStandIn {
 public:
  // Starts `script` (relative to the source tree); the service ends when its stdin closes.
  explicit NodeStandIn(std::string_view script);
  // Any other program that prints "PORT <n>" once it listens and ends when its stdin closes.
  NodeStandIn(std::string program, std::vector<std::string> args);
  ~NodeStandIn();
  NodeStandIn(const NodeStandIn&) = delete;
  NodeStandIn& operator=(const NodeStandIn&) = delete;

  bool running() const { return port_ > 0; }
  const std::string& base() const { return base_; }
  // POST /__control with `settings` merged over the service's switches.
  void control(const Json& settings) const;
  // Every request the service received (control requests excluded), oldest first.
  Json requests() const;

 protected:
  // One more line of the service's stdout, waiting at most `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  platform::ChildProcess child_;
  int port_ = 0;
  std::string base_;
};

}  // namespace velquin::testing
