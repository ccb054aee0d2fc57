#include "server/pacing.h"

#include <gtest/gtest.h>

namespace morvo::svc {
namespace {

using std::chrono::milliseconds;

TEST(HeartbeatInterval, GrowsWithTheSessionWithinItsBudget) {
  const struct {
    int64_t live;
    int64_t budget;
    milliseconds fixed;
    milliseconds want;
  } cases[] = {
      {0, 40000, milliseconds(0), milliseconds(50)},        // nothing held yet
      {1, 40000, milliseconds(0), milliseconds(50)},
      {2000, 40000, milliseconds(0), milliseconds(50)},     // exactly the budget at 50 ms
      {2001, 40000, milliseconds(0), milliseconds(51)},     // rounded up: the budget holds
      {8000, 40000, milliseconds(0), milliseconds(200)},
      {10000, 40000, milliseconds(0), milliseconds(250)},
      {19000, 40000, milliseconds(0), milliseconds(475)},
      {20000, 40000, milliseconds(0), milliseconds(500)},
      {50000, 40000, milliseconds(0), milliseconds(500)},   // capped: never longer than 500 ms
      {1000, 10000, milliseconds(0), milliseconds(100)},    // another budget
      {19000, 40000, milliseconds(250), milliseconds(250)}, // a fixed interval wins
      {1, 40000, milliseconds(1000), milliseconds(1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeatInterval(c.live, Pacing{c.fixed, c.budget}), c.want)
        << "live=" << c.live << " budget=" << c.budget << " fixed=" << c.fixed.count();
  }
}

TEST(HeartbeatInterval, NeverExceedsTheBudget) {
  const Pacing p{milliseconds(0), 40000};
  for (int64_t live = 1; live <= 20000; live += 37) {
    const auto iv = heartbeatInterval(live, p);
    if (iv < kMaxHeartbeat) {
      EXPECT_LE(live * 1000, p.budgetPerSec * iv.count()) << live;
    }
    EXPECT_GE(iv, kMinHeartbeat);
    EXPECT_LE(iv, kMaxHeartbeat);
  }
}

TEST(SweepOnArrival, PacedOnlyAtMostOncePerSpacingWithinTheBudget) {
  using std::chrono::nanoseconds;
  const struct {
    milliseconds since;  // since the session's last sweep
    int64_t live;
    int64_t budget;
    milliseconds fixed;
    bool want;
  } cases[] = {
      {milliseconds(25), 500, 40000, milliseconds(0), true},     // a new burst: sweep first
      {milliseconds(24), 500, 40000, milliseconds(0), false},    // the same burst, or just swept
      {milliseconds(49), 2000, 40000, milliseconds(0), false},   // 2000 x 20/s is the budget
      {milliseconds(50), 2000, 40000, milliseconds(0), true},
      {milliseconds(199), 8000, 40000, milliseconds(0), false},  // large: the budget's spacing
      {milliseconds(200), 8000, 40000, milliseconds(0), true},
      {milliseconds(600), 40000, 40000, milliseconds(0), false}, // beyond the 500 ms cap too
      {milliseconds(1000), 40000, 40000, milliseconds(0), true},
      {milliseconds(1000), 500, 40000, milliseconds(250), false},  // a fixed interval stays
      {milliseconds(1000), 0, 40000, milliseconds(0), false},      // nothing to heartbeat
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweepOnArrival(nanoseconds(c.since), c.live, Pacing{c.fixed, c.budget}), c.want)
        << "since=" << c.since.count() << " live=" << c.live << " fixed=" << c.fixed.count();
  }
  // Just short of the spacing is still too soon.
  EXPECT_FALSE(sweepOnArrival(nanoseconds(milliseconds(25)) - nanoseconds(1), 10,
                              Pacing{milliseconds(0), 40000}));
}

TEST(SplitPorts, EvenSlicesFirstOnesTakeTheRest) {
  const struct {
    int base, count, shards;
    std::vector<PortSlice> want;
  } cases[] = {
      {20000, 10, 1, {{20000, 10}}},
      {20000, 10, 2, {{20000, 5}, {20005, 5}}},
      {20000, 10, 3, {{20000, 4}, {20004, 3}, {20007, 3}}},
      {20000, 2, 2, {{20000, 1}, {20001, 1}}},
  };
  for (const auto& c : cases) {
    auto got = splitPorts(c.base, c.count, c.shards);
    ASSERT_TRUE(got) << c.count << "/" << c.shards;
    EXPECT_EQ(*got, c.want) << c.count << "/" << c.shards;
  }
  EXPECT_FALSE(splitPorts(20000, 1, 2));
  EXPECT_FALSE(splitPorts(20000, 3, 0));
}

TEST(PickShard, MostFreeBudgetLowestIndexOnTies) {
  const struct {
    std::vector<int64_t> free;
    std::size_t want;
  } cases[] = {
      {{100}, 0},
      {{100, 200}, 1},
      {{300, 200, 100}, 0},
      {{100, 300, 300}, 1},
      {{0, 0}, 0},
      {{-5, 0, -1}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pickShard(c.free), c.want);
}

}  // namespace
}  // namespace morvo::svc
