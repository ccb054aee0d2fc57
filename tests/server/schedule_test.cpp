/*
 * Checks three timing rules of the scheduler against a fixed base instant. The first is where the
 * next sweep lands after a sweep that ran late. The second is how a CutSchedule, once started,
 * spreads a set number of cuts one interval apart and keeps a missed cut due. The third is the
 * minimum age a connection needs before it may be cut.
 */
#include "server/schedule.h"

#include <gtest/gtest.h>

namespace morvo::svc {
namespace {

using std::chrono::milliseconds;
// A fixed base an hour past the clock's epoch; every expected time is an offset from it, so no
// test reads a real clock.
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

TEST(NextSweep, KeepsTheGridAndDropsMissedSweeps) {
  const milliseconds iv(250);
  const struct {
    const char* name;
    milliseconds ranAt;  // after the scheduled moment t0
    milliseconds next;   // after t0
  } cases[] = {
      {"on time", milliseconds(0), milliseconds(250)},
      {"a little late", milliseconds(30), milliseconds(250)},
      {"just before the next", milliseconds(249), milliseconds(250)},
      {"overran to the next", milliseconds(250), milliseconds(250)},
      {"overran by three intervals", milliseconds(800), milliseconds(800)},
  };
  // From the cases, a sweep that ran before t0 + 250 ms is next due on the grid at 250 ms, while
  // one that ran at or past it gets its own run time back. For example, 800 ms gives 800, not
  // 1000, so the missed sweeps at 250, 500 and 750 are not replayed one by one.
  for (const auto& c : cases) {
    EXPECT_EQ(nextSweep(t0, iv, t0 + c.ranAt), t0 + c.next) << c.name;
  }
}

TEST(CutSchedule, SpreadsKCutsOneIntervalApart) {
  // Two cuts, 1000 ms apart; nothing is timed until the first start().
  CutSchedule s(2, milliseconds(1000));
  EXPECT_FALSE(s.due(t0 + milliseconds(5000)));  // nothing before the first connection
  s.start(t0);
  s.start(t0 + milliseconds(900));  // later admissions do not move it
  EXPECT_FALSE(s.due(t0 + milliseconds(999)));
  EXPECT_TRUE(s.due(t0 + milliseconds(1000)));
  // A due cut that found no connection stays due.
  EXPECT_TRUE(s.due(t0 + milliseconds(1300)));
  // The second cut is timed from when the first was done (1300), not from the first due time, so
  // it falls due at 2300.
  s.cutDone(t0 + milliseconds(1300));
  EXPECT_EQ(s.remaining(), 1);
  EXPECT_FALSE(s.due(t0 + milliseconds(2299)));
  EXPECT_TRUE(s.due(t0 + milliseconds(2300)));
  s.cutDone(t0 + milliseconds(2300));
  EXPECT_EQ(s.remaining(), 0);
  // With both cuts done nothing is due again, however late.
  EXPECT_FALSE(s.due(t0 + milliseconds(100000)));
}

TEST(CutSchedule, ZeroCutsNeverDue) {
  CutSchedule s(0, milliseconds(10));
  s.start(t0);
  EXPECT_FALSE(s.due(t0 + milliseconds(1000)));
}

TEST(CutEligible, OnlyConnectionsEstablishedForASecond) {
  // kCutMinAge is the boundary: a connection exactly that old is eligible, one a millisecond
  // younger is not.
  EXPECT_FALSE(cutEligible(t0, t0 + kCutMinAge - milliseconds(1)));
  EXPECT_TRUE(cutEligible(t0, t0 + kCutMinAge));
}

}  // namespace
}  // namespace morvo::svc
