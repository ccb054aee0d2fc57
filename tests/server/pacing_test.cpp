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

TEST(SweepOnArrival, PacedOnlySpacedWithinTheBudgetAndTheThreadsTime) {
  using std::chrono::nanoseconds;
  const auto ms = [](int n) { return nanoseconds(milliseconds(n)); };
  const struct {
    int since;  // ms since the session's last sweep began
    int cost;   // ms that sweep took
    int64_t live;
    int fixed;
    bool want;
  } cases[] = {
      {25, 1, 500, 0, true},        // a new burst: sweep first
      {24, 1, 500, 0, false},       // the same burst, or just swept
      {44, 1, 2000, 0, false},      // 2000 x 20/s is the budget
      {45, 1, 2000, 0, true},       // a burst a hair early still gets its sweep
      {194, 1, 8000, 0, false},     // large: the budget's spacing
      {195, 1, 8000, 0, true},
      {600, 1, 40000, 0, false},    // beyond the 500 ms cap too
      {1000, 1, 40000, 0, true},
      {30, 16, 500, 0, false},      // a starved thread: a 16 ms sweep needs 16 ms of rest
      {32, 16, 500, 0, true},
      {1000, 1, 500, 250, false},   // a fixed interval stays
      {1000, 1, 0, 0, false},       // nothing to heartbeat
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweepOnArrival(ms(c.since), ms(c.cost), c.live, Pacing{milliseconds(c.fixed), 40000}),
              c.want)
        << "since=" << c.since << " cost=" << c.cost << " live=" << c.live << " fixed=" << c.fixed;
  }
  // Just short of the spacing is still too soon.
  EXPECT_FALSE(sweepOnArrival(ms(25) - nanoseconds(1), nanoseconds(0), 10,
                              Pacing{milliseconds(0), 40000}));
}

TEST(AlignToBurst, ARegularSweepDueJustBeforeTheNextBurstWaitsForIt) {
  using std::chrono::nanoseconds;
  const auto ms = [](int n) { return nanoseconds(milliseconds(n)); };
  const struct {
    int due, burstAt, period, want;
  } cases[] = {
      {150, 100, 100, 150},  // mid-way between bursts: as due
      {175, 100, 100, 175},  // 25 ms before the next one: far enough
      {180, 100, 100, 202},  // within the lead: with the burst, just after its start
      {199, 100, 100, 202},
      {200, 100, 100, 202},  // at the expected start it would race the burst: just after
      {390, 100, 100, 402},  // a later burst of the same train
      {150, 100, 0, 150},    // no period known
      {90, 100, 100, 90},    // before the latest burst
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alignToBurst(ms(c.due), ms(c.burstAt), ms(c.period)), ms(c.want))
        << "due=" << c.due << " burstAt=" << c.burstAt << " period=" << c.period;
  }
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
