/*
 * Tests the result screen and the decision behind it. decide turns VerdictInputs into an outcome
 * with an estimate and its interval, rate maps a value to a band, and renderResult lays out the
 * counters, conclusion, estimate, rating and notes. The screen tests compare whole texts built
 * from the shared pieces below, so any change to a fixed line must be made both in the output and
 * here. lookBackWindowNs and needsTrace decide whether broken connections are traced back, and how
 * far.
 */
#include "results/verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace morvo {
namespace {

// The screen's fixed head: leading empty line, title between two rules.
const std::string kHead =
    "\n"
    "==============================================\n"
    " 测试结果\n"
    "==============================================\n";
const std::string kRule = "==============================================\n";
const std::string kThin = " ----------------------------------------------\n";

// Builds the five counter lines. Only the broken line gets the arrow note, and only when broken is
// above 0.
std::string counters(int peak, int live, int broken, int rejected, int failed) {
  std::string s;
  s += " 建立峰值   " + std::to_string(peak) + " 条\n";
  s += " 结束保持   " + std::to_string(live) + " 条\n";
  s += " 被中断     " + std::to_string(broken) + " 条";
  if (broken > 0) s += "   ← 已建立的连接被半路掐断";
  s += "\n";
  s += " 被拒绝     " + std::to_string(rejected) + " 条\n";
  s += " 建连失败   " + std::to_string(failed) + " 条\n";
  return s;
}

const std::string kBrokenNoteHead =
    "\n"
    " 说明：加压过程中，先前已建立、一直正常的连接开始成批收不到心跳\n"
    "       （被半路掐断），这说明运营商已经开始回收你的会话/转换端口，\n"
    "       也就是「超出分配给你的会话数上限」了。\n";
const std::string kBrokenNoteTail =
    "       每条连接都记录了它「最后一次收到心跳」的时刻，据此回溯得到。\n";
const std::string kRejectNote =
    "\n"
    " 说明：新连接在大批地被拒绝，说明运营商已经不再给你分配新会话。\n";

// Every case starts from cap 4000 with miss and dropwin 3, and all counters and flags stay at
// their defaults.
VerdictInputs base() {
  VerdictInputs in;
  in.cap = 4000;
  in.miss = 3;
  in.dropwin = 3;
  return in;
}

// Peak 0 yields the nothing-connected outcome: no rating line follows, and the estimate line says
// that no estimate is available.
TEST(VerdictScreen, NothingConnected) {
  VerdictInputs in = base();
  in.failed = 4000;
  const std::string want = kHead + counters(0, 0, 0, 0, 4000) + kThin +
                           " 结论       异常：一条都没连上\n"
                           " 估计上限   不可用（这不代表你的宽带上限是 0）\n"
                           "\n"
                           " 说明：一条都没建起来，通常是网络屏蔽了高位端口（公"
                           "司网 / 校园网常见），\n"
                           "       或者测试服务不可达。换一个网络环境再试。\n" +
                           kRule;
  EXPECT_EQ(renderResult(in), want);
}

// Peak 0 outranks the reject flag for the conclusion, yet the reject note still follows because
// noteRejectLimit is set.
TEST(VerdictScreen, NothingConnectedIgnoresLimitFlagsButKeepsRejectNote) {
  VerdictInputs in = base();
  in.failed = 300;
  in.rejectLimit = in.noteRejectLimit = true;
  in.rejectLimitLive = 0;
  const std::string want = kHead + counters(0, 0, 0, 0, 300) + kThin +
                           " 结论       异常：一条都没连上\n"
                           " 估计上限   不可用（这不代表你的宽带上限是 0）\n"
                           "\n"
                           " 说明：一条都没建起来，通常是网络屏蔽了高位端口（公"
                           "司网 / 校园网常见），\n"
                           "       或者测试服务不可达。换一个网络环境再试。\n" +
                           kRejectNote + kRule;
  EXPECT_EQ(renderResult(in), want);
  EXPECT_FALSE(decide(in).hasEstimate);
}

// The traced 1990 is above 0 and at most brokenLimitLive, so it becomes the estimate. The low end
// is the estimate minus half the rate, 1990 - 150 = 1840, and the high end is brokenLimitLive,
// 2100.
TEST(VerdictScreen, BrokenBatchTracedWithInterval) {
  VerdictInputs in = base();
  in.peak = 2130;
  in.live = 12;
  in.broken = 40;
  in.failed = 1;
  in.brokenLimit = in.noteBrokenLimit = true;
  in.brokenLimitLive = 2100;
  in.firstBrokenLive = 2080;
  in.firstBrokenRate = 300;
  in.traced = 1990;
  const std::string want = kHead + counters(2130, 12, 40, 0, 1) + kThin +
                           " 结论       运营商限制：已建立的连接被成批中断\n"
                           " 估计上限   约 1990 条（区间 1840 ~ 2100）\n"
                           " 评级       一般 —— 约 3 人正常上网的量；一开 P2P "
                           "或挂下载就可能爆满（变卡、掉线、加载失败）。\n" +
                           kBrokenNoteHead +
                           "       区间上界 2100 条是「判定时刻」的并发数；真实上限更接近 1990 条 "
                           "——\n" +
                           kBrokenNoteTail + kRule;
  EXPECT_EQ(renderResult(in), want);
}

// A reject batch takes rejectLimitLive as the estimate, the low end and the high end alike, so
// only one number is printed. 2000 falls in the 良好 band.
TEST(VerdictScreen, RejectBatchHasNoInterval) {
  VerdictInputs in = base();
  in.peak = 2001;
  in.live = 0;
  in.rejected = 30;
  in.failed = 2;
  in.rejectLimit = in.noteRejectLimit = true;
  in.rejectLimitLive = 2000;
  in.firstRejectLive = 1995;
  const std::string want = kHead + counters(2001, 0, 0, 30, 2) + kThin +
                           " 结论       运营商限制：新连接被成批拒绝\n"
                           " 估计上限   约 2000 条\n"
                           " 评级       良好 —— 一家三口 + 轻度 BT / 网盘够用；"
                           "家里来客、多设备同时刷视频会开始紧张。\n" +
                           kRejectNote + kRule;
  EXPECT_EQ(renderResult(in), want);
}

// With no limit flag and peak 3919 below the 3920 threshold of cap 4000, the outcome is incomplete
// with the peak as the estimate. The 7 broken connections show up only in the sporadic note.
TEST(VerdictScreen, IncompleteWithSporadicBreaks) {
  VerdictInputs in = base();
  in.peak = 3919;
  in.live = 3;
  in.broken = 7;
  const std::string want = kHead + counters(3919, 3, 7, 0, 0) + kThin +
                           " 结论       结果不完整：疑似网络抖动\n"
                           " 估计上限   约 3919 条\n"
                           " 评级       很好 —— 多设备 + 中度 P2P 都没问题，运营商给得比较宽裕。\n"
                           "\n"
                           " 注：出现了 7 "
                           "条零星中断，数量太少不足以判定为运营商限制（多为网络抖动）。\n" +
                           kRule;
  EXPECT_EQ(renderResult(in), want);
}

// Peak 3920 equals the threshold 4000*98/100, so the cap itself becomes the estimate and is shown
// with ≥.
TEST(VerdictScreen, CapReached) {
  VerdictInputs in = base();
  in.peak = 3920;
  in.live = 3920;
  const std::string want =
      kHead + counters(3920, 3920, 0, 0, 0) + kThin +
      " 结论       未触到上限\n"
      " 估计上限   ≥ 4000 条（本次加压没有触到你的上限）\n"
      " 评级       很好 —— 多设备 + 中度 P2P 都没问题，运营商给得比较宽裕。\n" +
      kRule;
  EXPECT_EQ(renderResult(in), want);
}

// With both flags set, the broken batch decides the outcome, and the broken note comes before the
// reject note.
TEST(VerdictScreen, BothFlagsBrokenDecidesAndBothNotesInOrder) {
  VerdictInputs in = base();
  in.peak = 1500;
  in.live = 0;
  in.broken = 30;
  in.rejected = 26;
  in.brokenLimit = in.rejectLimit = true;
  in.noteBrokenLimit = in.noteRejectLimit = true;
  in.brokenLimitLive = 1400;
  in.rejectLimitLive = 1300;
  in.firstBrokenRate = 0;
  in.traced = 1400;  // equal to estHigh and no rate: no interval
  const std::string want = kHead + counters(1500, 0, 30, 26, 0) + kThin +
                           " 结论       运营商限制：已建立的连接被成批中断\n"
                           " 估计上限   约 1400 条\n"
                           " 评级       一般 —— 约 3 人正常上网的量；一开 P2P "
                           "或挂下载就可能爆满（变卡、掉线、加载失败）。\n" +
                           kBrokenNoteHead +
                           "       区间上界 1400 条是「判定时刻」的并发数；真实上限更接近 1400 条 "
                           "——\n" +
                           kBrokenNoteTail + kRejectNote + kRule;
  EXPECT_EQ(renderResult(in), want);
}

// The fallback is brokenLimitLive minus rate times miss, 390 - 200*3 = -210, floored at 0. The low
// end is 0 as well, so the line reads 0 ~ 390 and the rating is the lowest band.
TEST(VerdictScreen, FallbackEstimateZeroIsPrintedInIntervalForm) {
  VerdictInputs in = base();
  in.peak = 400;
  in.live = 5;
  in.broken = 25;
  in.brokenLimit = in.noteBrokenLimit = true;
  in.brokenLimitLive = 390;
  in.firstBrokenRate = 200;  // 390 - 200*3 < 0
  in.traced = -1;
  const std::string want =
      kHead + counters(400, 5, 25, 0, 0) + kThin +
      " 结论       运营商限制：已建立的连接被成批中断\n"
      " 估计上限   约 0 条（区间 0 ~ 390）\n"
      " 评级       偏差 —— 连 3 "
      "人用的基础量都不到。建议关掉后台高并发应用后换时段复测。\n" +
      kBrokenNoteHead + "       区间上界 390 条是「判定时刻」的并发数；真实上限更接近 0 条 ——\n" +
      kBrokenNoteTail + kRule;
  EXPECT_EQ(renderResult(in), want);
}

TEST(VerdictScreen, NotesFollowTheFlagsAtNoteTimeNotTheConclusion) {
  // The broken flag turned up after the decision: the screen keeps the row 5
  // conclusion and still carries the broken note; the sporadic note is then
  // left out.
  VerdictInputs in = base();
  // Peak 4000 reaches the threshold and brokenLimit is false, so decide picks cap reached. The
  // note section reads noteBrokenLimit instead, which adds the broken note and leaves out the
  // sporadic one.
  in.peak = 4000;
  in.live = 4000;
  in.broken = 3;
  in.noteBrokenLimit = true;
  const std::string s = renderResult(in);
  EXPECT_NE(s.find(" 结论       未触到上限\n"), std::string::npos);
  EXPECT_NE(s.find(kBrokenNoteHead), std::string::npos);
  EXPECT_EQ(s.find(" 注："), std::string::npos);
  EXPECT_NE(s.find("   ← 已建立的连接被半路掐断\n"), std::string::npos);
}

// With broken at 0, neither the sporadic note nor the counter arrow appears.
TEST(VerdictScreen, NoSporadicNoteWithoutBreaks) {
  VerdictInputs in = base();
  in.peak = 1000;
  in.live = 1000;
  const std::string s = renderResult(in);
  EXPECT_EQ(s.find(" 注："), std::string::npos);
  EXPECT_EQ(s.find("←"), std::string::npos);
}

struct DecideCase {
  const char *name;
  VerdictInputs in;
  Outcome outcome;
  int64_t estimate, estLow, estHigh;
};

// Applies the edit in f to a copy of base(), so each table row names only the fields it changes.
VerdictInputs with(auto &&f) {
  VerdictInputs in = base();
  f(in);
  return in;
}

// The traced count is used only when it is above 0 and at most estHigh. Otherwise the estimate
// falls back to estHigh minus firstBrokenRate*miss, floored at 0: for example 850 - 40*3 = 730,
// with a low end of 730 - 40/2 = 710. estHigh is brokenLimitLive, or firstBrokenLive when that is
// 0, or live when both are 0. With no flag, the cap counts as reached at cap*98/100 in integer
// division, so cap 101 gives 98.
TEST(VerdictDecide, Rows) {
  const DecideCase cases[] = {
      {"peak 0 beats broken flag", with([](auto &i) { i.brokenLimit = true; }),
       Outcome::nothingConnected, 0, 0, 0},
      {"traced within range", with([](auto &i) {
         i.peak = 900, i.brokenLimit = true, i.brokenLimitLive = 850, i.firstBrokenRate = 101,
         i.traced = 700;
       }),
       Outcome::brokenBatch, 700, 650, 850},
      {"estHigh falls back to firstBrokenLive", with([](auto &i) {
         i.peak = 900, i.brokenLimit = true, i.firstBrokenLive = 820, i.traced = 800;
       }),
       Outcome::brokenBatch, 800, 800, 820},
      {"estHigh falls back to live",
       with([](auto &i) { i.peak = 900, i.live = 77, i.brokenLimit = true, i.traced = 50; }),
       Outcome::brokenBatch, 50, 50, 77},
      {"traced above estHigh", with([](auto &i) {
         i.peak = 900, i.brokenLimit = true, i.brokenLimitLive = 850, i.firstBrokenRate = 40,
         i.traced = 851;
       }),
       Outcome::brokenBatch, 730, 710, 850},
      {"traced 0", with([](auto &i) {
         i.peak = 900, i.brokenLimit = true, i.brokenLimitLive = 850, i.firstBrokenRate = 40,
         i.traced = 0;
       }),
       Outcome::brokenBatch, 730, 710, 850},
      {"estLow floored at 0", with([](auto &i) {
         i.peak = 900, i.brokenLimit = true, i.brokenLimitLive = 850, i.firstBrokenRate = 300,
         i.traced = 100;
       }),
       Outcome::brokenBatch, 100, 0, 850},
      {"reject takes rejectLimitLive", with([](auto &i) {
         // A reject batch is never traced. Its estimate, low end and high end are all
         // rejectLimitLive, or firstRejectLive when that is 0, or the peak when both are 0.
         i.peak = 900, i.rejectLimit = true, i.rejectLimitLive = 880, i.firstRejectLive = 870;
       }),
       Outcome::rejectBatch, 880, 880, 880},
      {"reject falls back to firstRejectLive",
       with([](auto &i) { i.peak = 900, i.rejectLimit = true, i.firstRejectLive = 870; }),
       Outcome::rejectBatch, 870, 870, 870},
      {"reject falls back to peak", with([](auto &i) { i.peak = 900, i.rejectLimit = true; }),
       Outcome::rejectBatch, 900, 900, 900},
      {"cap 101 threshold 98: peak 97 incomplete", with([](auto &i) { i.cap = 101, i.peak = 97; }),
       Outcome::incomplete, 97, 97, 97},
      {"cap 101 threshold 98: peak 98 reached", with([](auto &i) { i.cap = 101, i.peak = 98; }),
       Outcome::capReached, 101, 101, 101},
  };
  // A row without an estimate checks only hasEstimate and skips the number checks.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = decide(c.in);
    EXPECT_EQ(v.outcome, c.outcome);
    if (c.outcome == Outcome::nothingConnected) {
      EXPECT_FALSE(v.hasEstimate);
      continue;
    }
    EXPECT_TRUE(v.hasEstimate);
    EXPECT_EQ(v.estimate, c.estimate);
    EXPECT_EQ(v.estLow, c.estLow);
    EXPECT_EQ(v.estHigh, c.estHigh);
  }
}

// The window is 11 s for miss 3 and dropwin 3 and 5 s for 0 and 0, and a huge miss saturates at
// INT64_MAX. A trace is needed only for a broken batch with a peak above 0, because with peak 0
// the nothing-connected row wins.
TEST(VerdictDecide, TraceOnlyForBrokenBatchAndWindowInSeconds) {
  EXPECT_EQ(lookBackWindowNs(3, 3), 11'000'000'000);
  EXPECT_EQ(lookBackWindowNs(0, 0), 5'000'000'000);
  // Unclamped options must not overflow.
  EXPECT_EQ(lookBackWindowNs(INT64_MAX, 3), INT64_MAX);
  EXPECT_FALSE(needsTrace(with([](auto &i) { i.brokenLimit = true; })));
  EXPECT_TRUE(needsTrace(with([](auto &i) { i.peak = 1, i.brokenLimit = true; })));
  EXPECT_FALSE(needsTrace(with([](auto &i) { i.peak = 1, i.rejectLimit = true; })));
}

// firstBrokenRate times a miss of INT64_MAX/2 would overflow. The product saturates instead, so
// the fallback drops to the floor of 0 while estHigh stays 850.
TEST(VerdictDecide, HugeMissSaturatesInsteadOfOverflowing) {
  const VerdictInputs in = with([](auto &i) {
    i.peak = 900, i.brokenLimit = true, i.brokenLimitLive = 850, i.firstBrokenRate = 1000,
    i.miss = INT64_MAX / 2, i.traced = -1;
  });
  const Verdict v = decide(in);
  EXPECT_EQ(v.estimate, 0);
  EXPECT_EQ(v.estHigh, 850);
}

// The bands are 3000 and above, 2000 to 2999, 1000 to 1999, and below 1000. Cap 20000 puts peaks
// up to 19599 in the incomplete row, where the peak is the rated value; a peak of 20000 reaches
// the cap, whose estimate is also 20000.
TEST(VerdictRating, BandEdges) {
  const struct {
    int64_t value;
    const char *label;
  } cases[] = {{3000, "很好"}, {2999, "良好"}, {2000, "良好"}, {1999, "一般"},
               {1000, "一般"}, {999, "偏差"},  {0, "偏差"},    {20000, "很好"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rate(c.value).label, c.label);
    // The rated value in the incomplete row is the peak: the band shows on the
    // screen.
    VerdictInputs in = base();
    in.cap = 20000;
    in.peak = c.value;
    const std::string s = renderResult(in);
    if (c.value == 0) continue;  // peak 0 is the no-estimate row
    EXPECT_NE(s.find(std::string(" 评级       ") + c.label + " —— "), std::string::npos);
  }
}

// Each CJK character and full-width mark counts as 2 columns, while ASCII and ≥ count as 1.
// padLabel adds one leading space and pads to width 12, so every value starts at column 13.
TEST(VerdictLayout, LabelsPadToColumnThirteen) {
  EXPECT_EQ(displayWidth("建立峰值"), 8u);
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("≥ 4"), 3u);
  EXPECT_EQ(displayWidth("「」（）："), 10u);
  const struct {
    const char *label;
    const char *want;
  } cases[] = {{"建立峰值", " 建立峰值   "},
               {"被中断", " 被中断     "},
               {"结论", " 结论       "},
               {"评级", " 评级       "}};
  for (const auto &c : cases) {
    EXPECT_EQ(padLabel(c.label), c.want);
    EXPECT_EQ(displayWidth(padLabel(c.label)), 12u);
  }
}

}  // namespace
}  // namespace morvo
