/*
 * Feeds the pieces of a body to CappedBody under various limits and checks when it says stop. Each
 * case runs through two objects side by side, one using take, which keeps the bytes, and one using
 * count, which only measures them; both must agree on every piece.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace velquin {
namespace {

TEST(CappedBody, StopsTheTransferOnceTheBodyPassesTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::int64_t announced;  // -1: no length announced
    std::vector<std::string> pieces;
    std::size_t taken;  // pieces accepted before the receiver said stop
    bool over;
  } cases[] = {
      {"empty body", 4, -1, {}, 0, false},
      {"an empty piece", 0, -1, {""}, 1, false},
      {"under the limit", 10, -1, {"abc", "def"}, 2, false},
      {"exactly the limit", 6, 6, {"abc", "def"}, 2, false},
      {"one byte past it", 5, -1, {"abc", "def"}, 1, true},
      {"one large piece", 3, -1, {"abcd"}, 0, true},
      {"announced past it, before any byte", 5, 6, {"a", "b"}, 0, true},
      {"announced within it", 5, 5, {"abcde"}, 1, false},
      {"announced length lies low", 4, 2, {"ab", "cde"}, 1, true},
      {"nothing more once over", 2, -1, {"abc", "", "d"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CappedBody kept(c.limit);
    CappedBody counted(c.limit);
    std::size_t taken = 0, counted_taken = 0;
    bool stopped = false;
    std::string expected;
    // The loop carries on after a refusal to show that nothing more is kept. With limit 5, `abc`
    // is taken, `def` would make 6 and is refused, and the body stays `abc`.
    for (const auto& p : c.pieces) {
      HttpBodyPiece piece{200, c.announced, p, nullptr};
      bool k = kept.take(piece);
      bool n = counted.count(piece);
      EXPECT_EQ(k, n);
      if (!stopped && k) ++taken, expected += p;
      if (!stopped && n) ++counted_taken;
      stopped = stopped || !k;
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(counted_taken, c.taken);
    EXPECT_EQ(kept.over_limit(), c.over);
    EXPECT_EQ(counted.over_limit(), c.over);
    EXPECT_EQ(kept.body(), expected);
    EXPECT_TRUE(counted.body().empty());
  }
}

}  // namespace
}  // namespace velquin
