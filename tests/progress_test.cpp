/*
 * Tests the progress output. formatProgress renders a ProgressValues as one line. progressOutput
 * decides what each cycle writes, depending on whether the output is a terminal. progressWith runs
 * the pause-and-write loop on a FakeClock until rs.stopping is set. elapsed reports run time in
 * whole seconds.
 */
#include "results/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_clock.h"

namespace morvo {
namespace {

// The three phase names shown in the rows get translated labels, while "init" and "custom" are
// printed as they are. The first two counts are right-aligned to five columns, the other counts
// and the rate to four, and the cap and seconds are not padded. Wider values widen the line and
// are never cut.
TEST(ProgressLine, FormatsLabelsFieldsAndWideNumbers) {
  const struct {
    ProgressValues v;
    const char* want;
  } cases[] = {
      {{"init", 0, 0, 4000, 0, 0, 0, 0, 0},
       "[init] 保持     0 · 峰值     0 · 上限 4000 · 中断    0 · 拒绝    0 · 失败    0 · 速率 "
       "   0/s · 0s"},
      {{"ramp", 1234, 1300, 4000, 5, 12, 3, 140, 12},
       "[加压中] 保持  1234 · 峰值  1300 · 上限 4000 · 中断    5 · 拒绝   12 · 失败    3 · 速率 "
       " 140/s · 12s"},
      {{"hold", 100000, 123456, 20000, 12345, 99999, 10000, 2000, 3600},
       "[保持中] 保持 100000 · 峰值 123456 · 上限 20000 · 中断 12345 · 拒绝 99999 · 失败 10000 "
       "· 速率 2000/s · 3600s"},
      {{"release", 7, 7, 100, 0, 0, 0, 0, 1},
       "[释放中] 保持     7 · 峰值     7 · 上限 100 · 中断    0 · 拒绝    0 · 失败    0 · 速率 "
       "   0/s · 1s"},
      {{"custom", -1, 0, 100, 0, 0, 0, 0, 0},
       "[custom] 保持    -1 · 峰值     0 · 上限 100 · 中断    0 · 拒绝    0 · 失败    0 · 速率 "
       "   0/s · 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatProgress(c.v), c.want);
}

// On a terminal every cycle rewrites the line in place with carriage return and
// erase-to-end-of-line, without a newline. Otherwise only cycles divisible by four write a full
// line ending in "\n".
TEST(ProgressLine, TerminalRedrawsEveryCycleOtherwiseAFullLineEveryFourth) {
  const ProgressValues v{"ramp", 1, 1, 100, 0, 0, 0, 10, 0};
  const std::string line = formatProgress(v);
  for (int64_t cycle = 1; cycle <= 8; ++cycle) {
    EXPECT_EQ(progressOutput(v, true, cycle), "\r\x1b[K" + line);
    EXPECT_EQ(progressOutput(v, false, cycle), cycle % 4 == 0 ? line + "\n" : "") << cycle;
  }
}

// Runs the task loop for `cycles` cycles (release begins during the last pause).
std::string runTask(bool terminal, int64_t cycles, int64_t* pausedNs) {
  // The expected line's first count is 3, taken from rs.live.
  RunState rs;
  rs.startedAt = timeNow();
  rs.live = 3;
  rs.phase = kPhaseRamp;
  testing::FakeClock clock;
  const int64_t start = clock.now;
  clock.afterSleep = [&](int64_t sleeps) {
    // The hook counts pauses; the cycle whose pause sets stopping still writes its output, so
    // cycles=3 yields three lines.
    if (sleeps == cycles) rs.stopping = true;
  };
  std::string written;
  progressWith(
      rs, 4000, terminal, [&](std::string_view b) { written += b; }, clock);
  *pausedNs = clock.now - start;
  return written;
}

TEST(ProgressTask, TerminalLinesInPlaceThenTheClearingSequence) {
  int64_t paused = 0;
  const std::string out = runTask(true, 3, &paused);
  const std::string line = formatProgress({"ramp", 3, 0, 4000, 0, 0, 0, 0, 0});
  // After the last line a bare clearing sequence is written, leaving the terminal line empty.
  EXPECT_EQ(out, "\r\x1b[K" + line + "\r\x1b[K" + line + "\r\x1b[K" + line + "\r\x1b[K");
  EXPECT_EQ(paused, 3 * kProgressPauseNs) << "the first line comes after one 500 ms pause";
}

TEST(ProgressTask, RedirectedOutputHasNoControlBytesAndNothingAtTheEnd) {
  int64_t paused = 0;
  const std::string line = formatProgress({"ramp", 3, 0, 4000, 0, 0, 0, 0, 0});
  EXPECT_EQ(runTask(false, 3, &paused), "") << "nothing before the fourth cycle";
  // Nine cycles give lines on cycles 4 and 8 only, and redirected output adds nothing at the end.
  EXPECT_EQ(runTask(false, 9, &paused), line + "\n" + line + "\n");
}

// 2.9 s truncates to 2, and 3.1 s truncates to 3.
TEST(Elapsed, TruncatesToWholeSeconds) {
  RunState rs;
  rs.startedAt = timeNow();
  rs.startedAt.mono -= std::chrono::milliseconds(2900);
  EXPECT_EQ(elapsed(rs), 2);
  rs.startedAt.mono -= std::chrono::milliseconds(200);
  EXPECT_EQ(elapsed(rs), 3);
}

}  // namespace
}  // namespace morvo
