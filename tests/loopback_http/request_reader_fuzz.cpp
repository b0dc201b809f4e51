// The request reader's fuzz input run under ctest: every corpus file, then seeded mutations of
// them (the libFuzzer build of the same input is under fuzz/).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "../../fuzz/request_reader_target.h"
#include "support/test_paths.h"

namespace velquin::loopback_http {

namespace {

// The order in which a directory is listed is unspecified, so the seed an index picks may differ
// between machines.
std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(VELQUIN_SOURCE_DIR) / "tests/loopback_http/corpus")) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// There is no result to check: the input passes if the reader returns without crashing.
void run(const std::string& s) { read_one_request(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(RequestReaderFuzz, SurvivesTheCorpusAndItsMutations) {
  auto seeds = corpus();
  ASSERT_FALSE(seeds.empty());
  for (const auto& s : seeds) run(s);
  // A fixed seed repeats the same sequence of edits on each run.
  std::mt19937 rng(20261215);
  const char interesting[] = {'\r', '\n', ':', ';', ' ', '0', 'f', '+', '\xff', '\xc3', '\0'};
  for (int i = 0; i < 3000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    // An erase can empty the string, and the modulo below would then divide by zero, so editing
    // stops there.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s[at] = interesting[rng() % sizeof interesting]; break;
        case 2: s.erase(at, 1 + rng() % 8); break;
        // Copies up to 31 bytes from elsewhere in the input, which can repeat headers or chunk
        // lines.
        default: s.insert(at, s.substr(rng() % s.size(), rng() % 32)); break;
      }
    }
    run(s);
  }
}

}  // namespace
}  // namespace velquin::loopback_http
