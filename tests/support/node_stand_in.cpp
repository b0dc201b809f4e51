/*
 * Runs a helper program as a child process and talks to it over HTTP on loopback. The constructor
 * spawns it and reads the port from its first stdout line; the control and request-log calls then
 * build their URLs from that. If the spawn fails or the line lacks the PORT prefix, the port stays
 * 0, so check running() before using the rest.
 */
#include "support/node_stand_in.h"
#include "support/test_paths.h"

#include <poll.h>
#include <unistd.h>

namespace velquin::testing {

NodeStandIn::NodeStandIn(std::string_view script)
    : NodeStandIn("node", {std::string(VELQUIN_SOURCE_DIR) + "/" + std::string(script)}) {}

NodeStandIn::NodeStandIn(std::string program, std::vector<std::string> args) {
  platform::SpawnSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.in = platform::Stdio::Pipe;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Inherit;
  auto child = platform::spawn_process(spec);
  if (!child) return;
  child_ = *child;
  std::string line = read_line();
  if (!line.starts_with("PORT ")) return;
  // "PORT " is five characters long, so "PORT 4123" gives 4123.
  port_ = std::stoi(line.substr(5));
  base_ = fmt::format("http://127.0.0.1:{}", port_);
}

NodeStandIn::~NodeStandIn() {
  if (child_.pid > 0) platform::end_process_tree(child_);
  platform::close_child_pipes(child_);
}

std::string NodeStandIn::read_line(std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (child_.stdout_fd >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child_.stdout_fd, POLLIN, 0};
    // Waits in slices of 100 ms, so the deadline is checked again even while the child stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(child_.stdout_fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // On a timeout or at the end of the output the caller gets the part read so far, possibly empty.
  return line;
}

void NodeStandIn::control(const Json& settings) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/__control";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = settings.dump();
  (void)HttpClient().send(req);
}

Json NodeStandIn::requests() const {
  HttpRequest req;
  req.url = base_ + "/__control/requests";
  auto reply = HttpClient().send(req);
  if (!reply) return Json::array();
  return Json::parse(reply->body, nullptr, false);
}

}  // namespace velquin::testing
