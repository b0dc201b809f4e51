// A loopback HTTP server that plays the outside web for the page reader's tests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <thread>

#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools::testing {

class PageServer {
 public:
  PageServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int hits() const { return hits_; }
  void count() { ++hits_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
};

// The public addresses plus this machine's 127.0.0.1, where the test server listens.
inline AddressPolicy loopback_policy(Resolver resolve = system_resolve) {
  AddressPolicy p;
  p.allow = [](const IpAddress& ip) { return is_public_address(ip) || ip == *IpAddress::parse("127.0.0.1"); };
  p.resolve = std::move(resolve);
  return p;
}

// Names under ".test" that resolve to the test server; any other name is unknown.
inline Resolver test_names(std::map<std::string, std::string> names) {
  return [names = std::move(names)](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
    auto it = names.find(host);
    if (it == names.end()) return fail("Name or service not known");
    return std::vector<IpAddress>{*IpAddress::parse(it->second)};
  };
}

}  // namespace velquin::agent_tools::testing
