/*
 * Checks the start-up steps: the banner text, option clamping, settleOptions filling RunState, and
 * the saturating conversion of the drop window from seconds to nanoseconds.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace morvo {
namespace {

// After clampOptions the banner shows cap 99 as 4000, rate0 9 as 10 and rateinc -1 as 0, while the
// server text is printed exactly as given.
TEST(Banner, EightLinesWithTheClampedValues) {
  Options o = defaultOptions("cgnat-test.example.net");
  o.cap = 99;
  o.rate0 = 9;
  o.rateinc = -1;
  o.server = "http://[::1]:9000/ 原样";
  const std::string want =
      "==============================================\n"
      " CGNAT 会话数在线测试 · 客户端 v1.2.0\n"
      "==============================================\n"
      " 服务器    http://[::1]:9000/ 原样\n"
      " 加压方式  自动提速：10 条/秒 起步，每秒 +0，最高到 4000 条\n"
      " 停止条件  一旦发现「已建立的连接被成批掐断」就立即停止（这就是上限）\n"
      " 提示      随时按 Ctrl+C 可立即中止并释放全部连接\n"
      "----------------------------------------------\n";
  EXPECT_EQ(bannerText(clampOptions(o)), want);
}

// Without clampOptions the values print in full, with no truncation or grouping, and an empty
// server leaves the field blank.
TEST(Banner, ShowsLargeValuesInFull) {
  Options o = defaultOptions("");
  o.cap = 20000;
  o.rate0 = std::numeric_limits<int64_t>::max();
  o.rateinc = 1234567890123;
  const std::string text = bannerText(o);
  EXPECT_NE(text.find(" 服务器    \n"), std::string::npos);
  EXPECT_NE(text.find(" 加压方式  自动提速：9223372036854775807 条/秒 起步，每秒 +1234567890123，"
                      "最高到 20000 条\n"),
            std::string::npos);
}

TEST(SettleOptions, FillsTheStartUpValues) {
  struct Row {
    bool terminal;
    bool noPause;
    bool pauseOnExit;
  };
  // Only a terminal without noPause turns pauseOnExit on; the other three rows leave it off.
  for (const Row row : {Row{true, false, true}, Row{true, true, false}, Row{false, false, false},
                        Row{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << row.terminal << row.noPause);
    RunState rs;
    Options parsed = defaultOptions("h");
    parsed.noPause = row.noPause;
    parsed.cap = 20001;
    parsed.hold = -3;
    parsed.miss = 5;
    parsed.dropn = 30;
    parsed.dropwin = 4;
    // The wall part is a fixed nanosecond count, and startedAt must copy both parts unchanged.
    const TimePoint now{1'700'000'000'123'456'789, steadyNow()};
    const Options settled = settleOptions(rs, parsed, row.terminal, now);
    EXPECT_EQ(rs.pauseOnExit, row.pauseOnExit);
    // The out-of-range cap 20001 settles to 4000 and hold -3 settles to 0, while miss, dropn and
    // dropwin pass as given. The two windows are separate objects, each 4 s in nanoseconds, from
    // dropwin 4.
    EXPECT_EQ(settled.cap, 4000);
    EXPECT_EQ(settled.hold, 0);
    EXPECT_EQ(rs.settings.cap, 4000);
    EXPECT_EQ(rs.settings.miss, 5);
    EXPECT_EQ(rs.settings.dropn, 30);
    EXPECT_EQ(rs.settings.dropwin, 4);
    ASSERT_NE(rs.brokenWin, nullptr);
    ASSERT_NE(rs.failWin, nullptr);
    EXPECT_NE(rs.brokenWin.get(), rs.failWin.get());
    EXPECT_EQ(rs.brokenWin->win, 4'000'000'000);
    EXPECT_EQ(rs.failWin->win, 4'000'000'000);
    EXPECT_TRUE(rs.brokenWin->marks.empty());
    EXPECT_EQ(rs.startedAt.wallNs, now.wallNs);
    EXPECT_EQ(rs.startedAt.mono, now.mono);
  }
}

// Seconds are multiplied by 1e9 with saturation. 9223372036 s still fits, but 9223372037 s would
// exceed INT64_MAX and clamps to it; the negative side clamps to INT64_MIN the same way.
TEST(DropWindow, SecondsToNanosecondsWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<int64_t, int64_t> rows[] = {
      {3, 3'000'000'000},
      {0, 0},
      {-2, -2'000'000'000},
      {9'223'372'036, 9'223'372'036'000'000'000},
      {9'223'372'037, kMax},
      {kMax, kMax},
      {-9'223'372'036, -9'223'372'036'000'000'000},
      {-9'223'372'037, kMin},
      {kMin, kMin},
  };
  for (const auto& [sec, ns] : rows) {
    EXPECT_EQ(dropWindowNs(sec), ns) << sec;
  }
}

}  // namespace
}  // namespace morvo
