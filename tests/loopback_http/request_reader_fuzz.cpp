// A fuzz target for the request reader, and the driver that runs it under ctest: every corpus
// file, then seeded mutations of them. The reader must end every input with a request or an
// error, never hold more than it was sent, and never crash.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::thread writer([fd = fds[1], &input] {
    write_all(fd, input);
    ::shutdown(fd, SHUT_WR);
  });
  RequestLimits limits;
  limits.read_timeout = std::chrono::milliseconds(2000);
  limits.body = 1 << 20;
  auto r = read_proxy_request(fds[0], limits);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  if (r && r->body.size() > size) std::abort();
  if (!r && r.error().message.empty()) std::abort();
  return 0;
}

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(VELQUIN_SOURCE_DIR) / "tests/loopback_http/corpus")) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(RequestReaderFuzz, SurvivesTheCorpusAndItsMutations) {
  auto seeds = corpus();
  ASSERT_FALSE(seeds.empty());
  for (const auto& s : seeds) run(s);
  std::mt19937 rng(20261215);
  const char interesting[] = {'\r', '\n', ':', ';', ' ', '0', 'f', '+', '\xff', '\xc3', '\0'};
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s[at] = interesting[rng() % sizeof interesting]; break;
        case 2: s.erase(at, 1 + rng() % 8); break;
        default: s.insert(at, s.substr(rng() % s.size(), rng() % 32)); break;
      }
    }
    run(s);
  }
}

}  // namespace
}  // namespace velquin::loopback_http
