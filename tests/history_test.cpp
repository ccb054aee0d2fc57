/*
 * Checks the live-count history and the broken-mark list kept in RunState. liveAt finds the live
 * count at a moment, and evictOnsetAt finds the earliest lastSeen among recent marks. Both lists
 * drop their oldest entry once full, and the sampler appends one sample per tick until just after
 * release begins. The At variants take explicit times; the plain ones stamp with the wall clock.
 */
#include "engine/history.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_clock.h"

namespace morvo {
namespace {

constexpr int64_t kT = 1'700'000'000'000'000'000;

// liveAt walks from the oldest sample and stops at the first sample later than t, returning -1
// when none lies at or before t. In the last row it stops at kT + 50, so the out-of-order sample
// at kT + 10 is never reached.
TEST(LiveAt, ReturnsTheLatestSampleAtOrBeforeTheMoment) {
  const struct {
    const char* name;
    std::vector<liveSample> hist;
    int64_t t;
    int64_t want;
  } cases[] = {
      {"empty history", {}, kT, -1},
      {"before the oldest sample", {{kT, 5}, {kT + 10, 6}}, kT - 1, -1},
      {"zero is before every sample", {{kT, 5}}, 0, -1},
      {"equal to a sample's time", {{kT, 5}, {kT + 10, 6}, {kT + 20, 7}}, kT + 10, 6},
      {"between two samples", {{kT, 5}, {kT + 10, 6}, {kT + 20, 7}}, kT + 19, 6},
      {"after every sample", {{kT, 5}, {kT + 10, 6}}, kT + 1000, 6},
      {"stops at the first later sample despite a clock set back",
       {{kT, 5}, {kT + 50, 6}, {kT + 10, 9}},
       kT + 20,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState rs;
    rs.liveHist = c.hist;
    EXPECT_EQ(liveAt(rs, c.t), c.want);
  }
}

// Marks are listed as detected time, then lastSeen. A mark counts when now minus detected is at
// most the window, so with now at kT + 100 and window 50, detected kT + 50 qualifies and kT + 49
// does not; when no mark qualifies the result is 0.
TEST(EvictOnset, EarliestLastSeenAmongMarksInsideTheWindow) {
  const int64_t now = kT + 100;
  const struct {
    const char* name;
    std::vector<brokenMark> marks;
    int64_t window;
    int64_t want;
  } cases[] = {
      {"no marks", {}, 50, 0},
      {"every mark older than the window", {{kT, 7}, {kT + 49, 8}}, 50, 0},
      {"age equal to the window qualifies", {{kT + 50, 7}}, 50, 7},
      {"smallest lastSeen wins wherever it stands",
       {{kT + 60, 30}, {kT + 70, 10}, {kT + 80, 20}},
       50,
       10},
      {"marks outside the window never contribute",
       {{kT + 10, 1}, {kT + 60, 30}, {kT + 90, 25}},
       50,
       25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState rs;
    rs.brokenMarks = c.marks;
    EXPECT_EQ(evictOnsetAt(rs, c.window, now), c.want);
  }
}

// One push past each cap drops exactly one entry, so the history holds 4000 samples and the mark
// list 2000. noteBrokenMarkAt takes lastSeen before the detected time.
TEST(History, The4001stSampleAndThe2001stMarkDropTheOldest) {
  RunState rs;
  for (int64_t i = 1; i <= 4001; ++i) histAddAt(rs, i * 10, kT + i);
  ASSERT_EQ(rs.liveHist.size(), kLiveHistMax);
  EXPECT_EQ(rs.liveHist.front().t, kT + 2);
  EXPECT_EQ(rs.liveHist.front().live, 20);
  EXPECT_EQ(rs.liveHist.back().t, kT + 4001);
  EXPECT_EQ(liveAt(rs, kT + 1), -1) << "the oldest sample is gone";

  for (int64_t i = 1; i <= 2001; ++i) noteBrokenMarkAt(rs, kT - i, kT + i);
  ASSERT_EQ(rs.brokenMarks.size(), kBrokenMarksMax);
  EXPECT_EQ(rs.brokenMarks.front().detected, kT + 2);
  EXPECT_EQ(rs.brokenMarks.back().detected, kT + 2001);
  EXPECT_EQ(rs.brokenMarks.back().lastSeen, kT - 2001);
}

// A 60-second window in nanoseconds still contains the mark just stamped, so evictOnset returns
// its lastSeen.
TEST(History, ClockedVariantsStampWithTheWallClockInOrder) {
  RunState rs;
  histAdd(rs, 3);
  histAdd(rs, 4);
  noteBrokenMark(rs, 77);
  ASSERT_EQ(rs.liveHist.size(), 2u);
  EXPECT_GT(rs.liveHist[0].t, kT / 2);
  EXPECT_LE(rs.liveHist[0].t, rs.liveHist[1].t);
  EXPECT_EQ(liveAt(rs, rs.liveHist[1].t), 4);
  ASSERT_EQ(rs.brokenMarks.size(), 1u);
  EXPECT_EQ(rs.brokenMarks[0].lastSeen, 77);
  EXPECT_EQ(evictOnset(rs, 60'000'000'000), 77);
}

// Each sleep advances clock.now by the sampler's 200 ms tick and then calls afterSleep with the
// sleep count, so the samples read 13, 14 and 15. The third is taken after stopping is set, and
// then the loop ends.
TEST(Sampler, SamplesOnEachTickAndOnceMoreAfterReleaseBegins) {
  RunState rs;
  rs.live = 12;
  testing::FakeClock clock;
  const int64_t start = clock.now;
  clock.afterSleep = [&](int64_t sleeps) {
    rs.live = 12 + sleeps;
    if (sleeps == 3) rs.stopping = true;  // release begins during the third wait
  };
  samplerWith(rs, clock);
  ASSERT_EQ(rs.liveHist.size(), 3u);
  EXPECT_EQ(rs.liveHist[0].live, 13);
  EXPECT_EQ(rs.liveHist[2].live, 15);
  EXPECT_EQ(clock.now, start + 3 * 200'000'000) << "one sample per 200 ms tick";
}

}  // namespace
}  // namespace morvo
