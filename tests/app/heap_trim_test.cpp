#include <gtest/gtest.h>

#include "app/app.h"

namespace velquin::app {
namespace {

using namespace std::chrono_literals;
using Clock = HeapTrimRule::Clock;

constexpr std::size_t MiB = std::size_t{1} << 20;

// A session on a clock the test moves: each step is a call answered or a scheduled look.
class Session {
 public:
  explicit Session(HeapTrimRule::Settings settings = {}) : rule_(settings) {}

  // A call answered at this moment; whether it asked for a look.
  bool call(bool routine = false) {
    bool asked = rule_.answered(now_, routine);
    if (asked) look_at_ = now_ + rule_.look_every();
    return asked;
  }
  void wait(std::chrono::milliseconds d) { now_ += d; }
  // Runs the looks that fall due up to now; the number of trims they made.
  int run_looks(std::size_t resident = 100 * MiB) {
    int trims = 0;
    while (look_at_ && *look_at_ <= now_) {
      auto at = *look_at_;
      auto look = rule_.look(at, resident);
      look_at_.reset();
      if (look.trim) {
        ++trims;
        rule_.trimmed(resident);
      }
      if (look.again) look_at_ = at + rule_.look_every();
    }
    return trims;
  }
  bool look_scheduled() const { return look_at_.has_value(); }

 private:
  HeapTrimRule rule_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  std::optional<Clock::time_point> look_at_;
};

TEST(HeapTrimRule, ABurstOfCallsIsTrimmedOnceAfterARealQuietSpellAndNotBefore) {
  Session s;
  EXPECT_TRUE(s.call());
  EXPECT_FALSE(s.call()) << "a look is already scheduled";
  // Calls seconds apart, as a model makes them: no trim between them.
  for (int i = 0; i < 20; ++i) {
    s.wait(1500ms);
    s.call();
    EXPECT_EQ(s.run_looks(), 0) << "call " << i;
  }
  s.wait(29s);
  EXPECT_EQ(s.run_looks(), 0);
  s.wait(2s);
  EXPECT_EQ(s.run_looks(), 1);
  EXPECT_FALSE(s.look_scheduled()) << "nothing to look at while the user is away";
  s.wait(10min);
  EXPECT_EQ(s.run_looks(), 0);
}

TEST(HeapTrimRule, ThePagesRoutinePollsNeitherDelayNorRepeatTheQuietTrim) {
  Session s;
  s.call();
  // The page polls four times a second the whole time.
  int trims = 0;
  for (int i = 0; i < 4 * 120; ++i) {
    s.wait(250ms);
    EXPECT_FALSE(s.call(/*routine=*/true));
    trims += s.run_looks();
  }
  EXPECT_EQ(trims, 1);
  EXPECT_FALSE(s.look_scheduled());
  // The user comes back: one more trim after the next quiet spell.
  s.call();
  s.wait(40s);
  EXPECT_EQ(s.run_looks(), 1);
}

TEST(HeapTrimRule, AHeapThatGrowsWhileCallsGoOnIsTrimmedWithoutWaitingForQuiet) {
  HeapTrimRule rule;
  auto t = Clock::time_point() + 1000h;
  ASSERT_TRUE(rule.answered(t, false));
  struct Step {
    std::size_t resident_mib;
    bool trim;
  };
  // The first look only takes the measure; then each 32 MiB of growth since the last trim trims.
  const Step steps[] = {{100, false}, {120, false}, {133, true}, {140, false}, {160, false}, {166, true}, {150, false},
                        {181, false}, {182, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.resident_mib);
    t += 1s;
    ASSERT_FALSE(rule.answered(t, false));
    t += 4s;
    auto look = rule.look(t, step.resident_mib * MiB);
    EXPECT_EQ(look.trim, step.trim);
    EXPECT_TRUE(look.again);
    if (look.trim) rule.trimmed(step.resident_mib * MiB);
  }
}

TEST(HeapTrimRule, SettingsChangeTheSpellAndTheLooks) {
  Session s({.quiet = 2s, .look_every = 500ms, .growth = 8 * MiB});
  s.call();
  s.wait(1500ms);
  EXPECT_EQ(s.run_looks(), 0);
  s.wait(1s);
  EXPECT_EQ(s.run_looks(), 1);
}

}  // namespace
}  // namespace velquin::app
