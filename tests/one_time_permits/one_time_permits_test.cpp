#include <gtest/gtest.h>

#include "one_time_permits/one_time_permits.h"
#include "support/support.h"

namespace velquin::one_time_permits {
namespace {

using std::chrono::milliseconds;

TEST(PermitStore, APendingTokenIsNeverIssuedAgainNorItsValueReplaced) {
  testing::ManualClock clock;
  PermitStore<std::string> store(4, clock.clock());
  ASSERT_TRUE(store.issue("t", "first", milliseconds(100)));
  EXPECT_EQ(store.issue("t", "second", milliseconds(100)).error(), Refusal::taken);
  EXPECT_EQ(store.redeem("t"), "first");
  EXPECT_EQ(store.redeem("t").error(), Refusal::missing);
  // Once used or expired, the token is free for a new permit.
  ASSERT_TRUE(store.issue("t", "third", milliseconds(100)));
  clock.advance(milliseconds(100));
  ASSERT_TRUE(store.issue("t", "fourth", milliseconds(100)));
  clock.advance(milliseconds(99));
  EXPECT_EQ(store.redeem("t"), "fourth");
}

}  // namespace
}  // namespace velquin::one_time_permits
