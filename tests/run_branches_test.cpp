/*
 * Tests the run sequence's decision helpers without a network: the limit and hold messages, which
 * flag picks the limit text, afterRamp's choice, the hold deadline arithmetic and holdWait's
 * polling schedule. FakeTime stands in for the clock: each sleep advances its monotonic time by
 * exactly 200 ms and may run a hook, so a test can count sleeps and set flags between them.
 */
#include "app/run_branches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace morvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RunBranches, LimitLineNamesRejectionWhenBothFlagsAreSet) {
  EXPECT_EQ(limitLine(true),
            "\n ⏹ "
            "已探到上限（新连接被成批拒绝），立即停止加压。\n");
  EXPECT_EQ(limitLine(false),
            "\n ⏹ "
            "已探到上限（已建立的连接被成批掐断），立即停止加压。\n");
  RunState rs;
  // Either limit flag alone makes limitFound true.
  EXPECT_FALSE(limitFound(rs));
  rs.brokenLimit = true;
  EXPECT_TRUE(limitFound(rs));
  rs.rejectLimit = true;
  // The run sequence asks the rejection flag for the text, so both set gives
  // the rejection.
  EXPECT_EQ(limitText(rs.rejectLimit.load()), "新连接被成批拒绝");
}

TEST(RunBranches, AfterRampWaitsWhenReleaseBeganElsewhere) {
  struct Case {
    bool stopping, broken, reject;
    AfterRamp want;
  };
  // stopping wins over both limit flags; otherwise any limit flag gives limit, and none gives
  // hold.
  const Case cases[] = {
      {false, false, false, AfterRamp::hold},
      {false, true, false, AfterRamp::limit},
      {false, false, true, AfterRamp::limit},
      {false, true, true, AfterRamp::limit},
      // A signal or the lost service released during the ramp: no line may follow its screen.
      {true, false, false, AfterRamp::waitForRelease},
      {true, true, true, AfterRamp::waitForRelease},
  };
  for (const Case& c : cases) {
    RunState rs;
    rs.stopping = c.stopping;
    rs.brokenLimit = c.broken;
    rs.rejectLimit = c.reject;
    EXPECT_EQ(afterRamp(rs), c.want) << c.stopping << c.broken << c.reject;
  }
}

TEST(RunBranches, HoldLine) {
  EXPECT_EQ(holdLine(300, 8), "\n ✓ 已建立 300 条并全部稳住，保持 8 秒确认没有连接被掐断…\n");
  EXPECT_EQ(holdLine(0, 0), "\n ✓ 已建立 0 条并全部稳住，保持 0 秒确认没有连接被掐断…\n");
}

TEST(RunBranches, HoldEndsAtDeadlineOrOnAnyFlag) {
  const SteadyTime t0{seconds(1000)};
  const SteadyTime deadline = holdDeadline(t0, 8);
  // The deadline is t0 plus the hold in whole seconds.
  EXPECT_EQ(deadline, t0 + seconds(8));

  RunState rs;
  EXPECT_FALSE(holdOver(rs, t0, deadline));
  EXPECT_FALSE(holdOver(rs, deadline - milliseconds(1), deadline));
  EXPECT_TRUE(holdOver(rs, deadline, deadline));  // at the deadline, not only past it

  const struct {
    const char* name;
    // A pointer to member lets one loop check that each flag alone ends the hold.
    std::atomic<bool> RunState::*flag;
  } flags[] = {{"stopping", &RunState::stopping},
               {"brokenLimit", &RunState::brokenLimit},
               {"rejectLimit", &RunState::rejectLimit}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.name);
    RunState s;
    (s.*f.flag).store(true);
    EXPECT_TRUE(holdOver(s, t0, deadline));
  }
}

TEST(RunBranches, HoldZeroIsOverAtOnceAndHugeHoldNeverOverflows) {
  const SteadyTime t0{seconds(5)};
  RunState rs;
  EXPECT_TRUE(holdOver(rs, t0, holdDeadline(t0, 0)));
  // An INT64_MAX hold saturates at SteadyTime::max() instead of wrapping into the past.
  EXPECT_EQ(holdDeadline(t0, INT64_MAX), SteadyTime::max());
  // Even a year later, such a hold is not over.
  EXPECT_FALSE(holdOver(rs, t0 + std::chrono::hours(24 * 365), holdDeadline(t0, INT64_MAX)));
}

struct FakeTime final : Clock {
  SteadyTime t{seconds(100)};
  int sleeps = 0;
  std::function<void()> onSleep;
  int64_t wallNs() override { return 0; }
  int64_t monoNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // Turns the absolute target into a step from the current time, asserts that it is 200 ms, then
  // advances time and counts the sleep.
  void sleepUntilMono(int64_t ns) override {
    const milliseconds d = std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(ns) -
                                                                    t.time_since_epoch());
    EXPECT_EQ(d, milliseconds(200));
    t += d;
    ++sleeps;
    if (onSleep) onSleep();
  }
};

TEST(RunBranches, HoldWaitSchedule) {
  {
    SCOPED_TRACE("a flag already set ends the hold before any sleep");
    RunState rs;
    rs.rejectLimit = true;
    FakeTime ft;
    holdWait(rs, 60, ft);
    EXPECT_EQ(ft.sleeps, 0);
  }
  {
    SCOPED_TRACE("hold 0: no sleep");
    RunState rs;
    FakeTime ft;
    holdWait(rs, 0, ft);
    EXPECT_EQ(ft.sleeps, 0);
  }
  {
    // 1 s in 200 ms steps gives five sleeps before the deadline test passes.
    SCOPED_TRACE("hold 1 s: five 200 ms sleeps");
    RunState rs;
    FakeTime ft;
    holdWait(rs, 1, ft);
    EXPECT_EQ(ft.sleeps, 5);
  }
  {
    SCOPED_TRACE("a broken batch during the hold ends it at the next test");
    RunState rs;
    FakeTime ft;
    ft.onSleep = [&] {
      // The flag is set during the third sleep, and holdWait checks flags before sleeping again,
      // so it stops at three.
      if (ft.sleeps == 3) rs.brokenLimit = true;
    };
    holdWait(rs, 30, ft);
    EXPECT_EQ(ft.sleeps, 3);
  }
}

}  // namespace
}  // namespace morvo
