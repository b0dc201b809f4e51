#include "support/fake_update.h"

#include <poll.h>
#include <unistd.h>

namespace velquin::testing {

namespace {

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

FakeUpdateFeed::FakeUpdateFeed() {
  platform::SpawnSpec spec;
  spec.program = "node";
  spec.args = {std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-update/server.mjs"};
  spec.in = platform::Stdio::Pipe;  // the feed ends when this pipe closes
  spec.out = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) return;
  child_ = *child;
  std::string port = read_line(child_.stdout_fd, std::chrono::seconds(20));
  std::string key = read_line(child_.stdout_fd, std::chrono::seconds(20));
  if (!port.starts_with("PORT ") || !key.starts_with("PUBKEY ")) return;
  port_ = std::stoi(port.substr(5));
  pubkey_ = key.substr(7);
  base_ = fmt::format("http://127.0.0.1:{}", port_);
}

FakeUpdateFeed::~FakeUpdateFeed() {
  if (child_.pid > 0) platform::end_process_tree(child_);
  platform::close_child_pipes(child_);
}

void FakeUpdateFeed::control(const Json& settings) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/__control";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = settings.dump();
  (void)HttpClient().send(req);
}

Json FakeUpdateFeed::requests() const {
  HttpRequest req;
  req.url = base_ + "/__control/requests";
  auto reply = HttpClient().send(req);
  if (!reply) return Json::array();
  return Json::parse(reply->body, nullptr, false);
}

}  // namespace velquin::testing
