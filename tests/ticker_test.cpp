/*
 * Tests periodic ticks. TickerCore decides from a given monotonic time whether a boundary has
 * passed and keeps at most one tick pending, while Ticker waits on a Clock for that tick.
 */
#include "engine/ticker.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace morvo {
namespace {

constexpr int64_t kP = 100;

TEST(TickerCore, DeliversOnEachBoundaryAndNeverEarly) {
  TickerCore t(0, kP);
  EXPECT_FALSE(t.take(99));
  EXPECT_TRUE(t.take(100));
  EXPECT_FALSE(t.take(100));
  EXPECT_FALSE(t.take(199));
  EXPECT_TRUE(t.take(200));
  // Each delivered tick moves next to the boundary after the one taken.
  EXPECT_EQ(t.next, 300);
}

TEST(TickerCore, KeepsOnlyOnePendingTickAfterALongWait) {
  TickerCore t(0, kP);
  // Boundaries 100..500 pass unobserved: one tick is pending, the other four are dropped.
  EXPECT_TRUE(t.take(550));
  EXPECT_FALSE(t.take(550));
  EXPECT_FALSE(t.take(599));
  EXPECT_EQ(t.next, 600);
  EXPECT_TRUE(t.take(600));
}

TEST(Ticker, WaitSleepsToTheNextBoundaryOrReturnsAtOnceWhenOneIsPending) {
  testing::FakeClock clock;
  const int64_t start = clock.now;
  Ticker ticker(clock, kP);
  ticker.wait();
  EXPECT_EQ(clock.now, start + kP);
  clock.advance(1000);  // the taker was busy for ten periods
  const int64_t busyUntil = clock.now;
  ticker.wait();
  EXPECT_EQ(clock.now, busyUntil) << "the pending tick is delivered without sleeping";
  ticker.wait();
  // The pending tick was taken at start+1100, so this wait sleeps only to the following boundary,
  // start+1200.
  EXPECT_EQ(clock.now, start + 12 * kP) << "missed boundaries are not made up";
}

}  // namespace
}  // namespace morvo
