#include "support/fake_account.h"

#include <poll.h>
#include <unistd.h>

namespace velquin::testing {

namespace {

// One line from the child's stdout, waiting at most `limit`.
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

FakeAccountService::FakeAccountService() {
  platform::SpawnSpec spec;
  spec.program = "node";
  spec.args = {std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-account/server.mjs"};
  spec.in = platform::Stdio::Pipe;  // the service ends when this pipe closes
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Inherit;
  auto child = platform::spawn_process(spec);
  if (!child) return;
  child_ = *child;
  std::string line = read_line(child_.stdout_fd, std::chrono::seconds(20));
  if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
  base_ = fmt::format("http://127.0.0.1:{}", port_);
}

FakeAccountService::~FakeAccountService() {
  if (child_.pid > 0) platform::end_process_tree(child_);
  platform::close_child_pipes(child_);
}

void FakeAccountService::control(const Json& settings) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/__control";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = settings.dump();
  (void)HttpClient().send(req);
}

void FakeAccountService::post(std::string_view path) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  (void)HttpClient().send(req);
}

Json FakeAccountService::requests() const {
  HttpRequest req;
  req.url = base_ + "/__control/requests";
  auto reply = HttpClient().send(req);
  if (!reply) return Json::array();
  return Json::parse(reply->body, nullptr, false);
}

std::string FakeAccountService::follow_redirect(const std::string& url) const {
  HttpRequest req;
  req.url = url;
  auto reply = HttpClient().send(req);
  if (!reply) return "";
  auto loc = reply->header_values("Location");
  return loc.empty() ? "" : loc.front();
}

}  // namespace velquin::testing
