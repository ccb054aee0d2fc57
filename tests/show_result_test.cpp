#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "engine/history.h"
#include "results/verdict.h"

namespace morvo {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// The screen from the run state: the estimate is traced back through the real history.
TEST(ShowResult, TracesTheEstimateBackThroughTheHistory) {
  RunState rs;
  rs.settings = Settings{4000, 3, 25, 3};
  rs.peak = 2300;
  rs.live = 0;
  rs.broken = 60;
  rs.brokenLimit = true;
  rs.brokenLimitLive = 2250;
  rs.firstBrokenLive = 2240;
  rs.firstBrokenRate = 200;

  const int64_t now = wallNowNs();
  // Live counts 1900, 2000, 2100 sampled 4, 3.8 and 3.6 s ago.
  histAddAt(rs, 1900, now - 4 * kSec);
  histAddAt(rs, 2000, now - 4 * kSec + kSec / 5);
  histAddAt(rs, 2100, now - 4 * kSec + 2 * kSec / 5);
  // Broken connections last heard 3.7 s and 3.5 s ago, found just now; an older mark outside
  // the 11 s look-back window would trace much further back and must not count.
  noteBrokenMarkAt(rs, now - 30 * kSec, now - 20 * kSec);
  noteBrokenMarkAt(rs, now - 37 * kSec / 10, now);
  noteBrokenMarkAt(rs, now - 35 * kSec / 10, now);

  ::testing::internal::CaptureStdout();
  showResult(rs);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  // The earliest qualifying last-heard moment (3.7 s ago) falls after the 2000 sample.
  EXPECT_NE(screen.find(" 估计上限   约 2000 条（区间 1900 ~ 2250）\n"), std::string::npos)
      << screen;
  EXPECT_NE(
      screen.find("       区间上界 2250 条是「判定时刻」的并发数；真实上限更接近 2000 条 ——\n"),
      std::string::npos);
}

TEST(ShowResult, NothingTracedFallsBackToTheRateTimesMiss) {
  RunState rs;
  rs.settings = Settings{4000, 3, 25, 3};
  rs.peak = 1000;
  rs.broken = 30;
  rs.brokenLimit = true;
  rs.brokenLimitLive = 950;
  rs.firstBrokenRate = 100;
  ::testing::internal::CaptureStdout();
  showResult(rs);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find(" 估计上限   约 650 条（区间 600 ~ 950）\n"), std::string::npos) << screen;
}

}  // namespace
}  // namespace morvo
