/*
 * Decides a test's outcome and renders the result screen. decide() takes the first case that
 * matches, in order: nothing connected, broken batch, reject batch, peak under 98% of the cap, cap
 * reached. It also fills in the estimate and its interval. renderResult() lays out the counters,
 * conclusion, estimate, rating and notes, aligning values through padLabel and displayWidth.
 */
#include "results/verdict.h"

#include "base/checked.h"
#include "base/text.h"
#include "base/utf8.h"

namespace morvo {

namespace {

constexpr std::string_view kRule = "==============================================\n";
constexpr std::string_view kThinRule = " ----------------------------------------------\n";

bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

constexpr size_t kValueColumn = 13;

}  // namespace

// Saturating arithmetic clamps a huge miss or dropwin instead of overflowing; for example, miss 30
// and dropwin 10 give 45 s, which is 45,000,000,000 ns.
int64_t lookBackWindowNs(int64_t miss, int64_t dropwin) {
  return satMul(satAdd(satAdd(miss, dropwin), 5), 1'000'000'000);
}

// Mirrors the branch of decide() that reads traced: any peak together with a broken limit.
bool needsTrace(const VerdictInputs& in) { return in.peak != 0 && in.brokenLimit; }

Verdict decide(const VerdictInputs& in) {
  Verdict v;
  if (in.peak == 0) {
    v.outcome = Outcome::nothingConnected;
    return v;
  }
  v.hasEstimate = true;
  if (in.brokenLimit) {
    v.outcome = Outcome::brokenBatch;
    // The upper bound is the live count when the limit was judged, else the count at the first
    // break, else the current count.
    v.estHigh = in.brokenLimitLive != 0   ? in.brokenLimitLive
                : in.firstBrokenLive != 0 ? in.firstBrokenLive
                                          : in.live;
    v.estimate = in.traced;
    // A traced value outside 1..estHigh is replaced by estHigh minus firstBrokenRate × miss,
    // floored at 0; for example, estHigh 2000, rate 20 and miss 30 give 1400.
    if (v.estimate < 1 || v.estimate > v.estHigh) {
      v.estimate = satSub(v.estHigh, satMul(in.firstBrokenRate, in.miss));
      if (v.estimate < 0) v.estimate = 0;
    }
    // The lower bound subtracts half the rate by integer division: 1400 − 20/2 = 1390, floored at
    // 0.
    v.estLow = satSub(v.estimate, in.firstBrokenRate / 2);
    if (v.estLow < 0) v.estLow = 0;
    return v;
  }
  if (in.rejectLimit) {
    v.outcome = Outcome::rejectBatch;
    const int64_t r = in.rejectLimitLive != 0   ? in.rejectLimitLive
                      : in.firstRejectLive != 0 ? in.firstRejectLive
                                                : in.peak;
    v.estimate = v.estLow = v.estHigh = r;
    return v;
  }
  // A peak below 98% of the cap is incomplete; with cap 5000, a peak of 4900 is needed for
  // capReached. satMul keeps cap × 98 from overflowing.
  if (in.peak < satMul(in.cap, 98) / 100) {
    v.outcome = Outcome::incomplete;
    v.estimate = v.estLow = v.estHigh = in.peak;
    return v;
  }
  v.outcome = Outcome::capReached;
  v.estimate = v.estLow = v.estHigh = in.cap;
  return v;
}

std::string_view conclusionText(Outcome o) {
  switch (o) {
    case Outcome::nothingConnected:
      return "异常：一条都没连上";
    case Outcome::brokenBatch:
      return "运营商限制：已建立的连接被成批中断";
    case Outcome::rejectBatch:
      return "运营商限制：新连接被成批拒绝";
    case Outcome::incomplete:
      return "结果不完整：疑似网络抖动";
    case Outcome::capReached:
      return "未触到上限";
  }
  return "";
}

// Each threshold is an inclusive lower bound: 3000 and up, 2000–2999, 1000–1999, and below 1000.
Rating rate(int64_t value) {
  if (value >= 3000) return {"很好", "多设备 + 中度 P2P 都没问题，运营商给得比较宽裕。"};
  if (value >= 2000) {
    return {"良好",
            "一家三口 + 轻度 BT / "
            "网盘够用；家里来客、多设备同时刷视频会开始紧张。"};
  }
  if (value >= 1000) {
    return {"一般",
            "约 3 人正常上网的量；一开 P2P "
            "或挂下载就可能爆满（变卡、掉线、加载失败）。"};
  }
  return {"偏差", "连 3 人用的基础量都不到。建议关掉后台高并发应用后换时段复测。"};
}

size_t displayWidth(std::string_view utf8) {
  size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const UTF8Rune r = decodeUTF8(utf8.substr(i));
    // A byte that begins no well-formed sequence counts as one narrow character.
    width += r.len != 0 && isWide(r.cp) ? 2 : 1;
    // A bad byte advances the index by one, so the loop always moves forward.
    i += r.len != 0 ? r.len : 1;
  }
  return width;
}

std::string padLabel(std::string_view label) {
  std::string s = " ";
  s += label;
  const size_t used = 1 + displayWidth(label);
  // Pads to 12 columns counting the leading blank, so the value starts at column 13; a label that
  // is already as wide gets no padding. For example, four wide characters give used = 9 and three
  // blanks.
  if (used < kValueColumn - 1) s.append(kValueColumn - 1 - used, ' ');
  return s;
}

std::string renderResult(const VerdictInputs& in) {
  const Verdict v = decide(in);
  std::string s;
  auto line = [&s](std::string_view text) {
    s += text;
    s += '\n';
  };
  auto ratingLine = [&](int64_t value) {
    const Rating r = rate(value);
    s += padLabel("评级");
    s += r.label;
    s += " —— ";
    s += r.text;
    s += '\n';
  };
  auto count = [](int64_t n) { return strprintf("%lld 条", static_cast<long long>(n)); };

  s += '\n';
  s += kRule;
  line(" 测试结果");
  s += kRule;
  line(padLabel("建立峰值") + count(in.peak));
  line(padLabel("结束保持") + count(in.live));
  s += padLabel("被中断") + count(in.broken);
  // The arrow note shares a line with the broken count, so this row is built without line().
  if (in.broken > 0) s += "   ← 已建立的连接被半路掐断";
  s += '\n';
  line(padLabel("被拒绝") + count(in.rejected));
  line(padLabel("建连失败") + count(in.failed));
  s += kThinRule;
  line(padLabel("结论") + std::string(conclusionText(v.outcome)));

  const std::string est = padLabel("估计上限");
  switch (v.outcome) {
    case Outcome::nothingConnected:
      line(est + "不可用（这不代表你的宽带上限是 0）");
      line("");
      line(
          " 说明：一条都没建起来，通常是网络屏蔽了高位端口（公司网 / "
          "校园网常见），");
      line("       或者测试服务不可达。换一个网络环境再试。");
      break;
    case Outcome::capReached:
      line(est +
           strprintf("≥ %lld 条（本次加压没有触到你的上限）", static_cast<long long>(in.cap)));
      ratingLine(in.cap);
      break;
    case Outcome::brokenBatch:
    case Outcome::rejectBatch:
    case Outcome::incomplete:
      // A range is shown only when estLow is below estHigh. Reject and incomplete outcomes set all
      // three equal, so they print the single estimate.
      if (v.estLow < v.estHigh) {
        line(est + strprintf("约 %lld 条（区间 %lld ~ %lld）", static_cast<long long>(v.estimate),
                             static_cast<long long>(v.estLow), static_cast<long long>(v.estHigh)));
      } else {
        line(est + strprintf("约 %lld 条", static_cast<long long>(v.estimate)));
      }
      ratingLine(v.estimate);
      break;
  }

  // The notes follow their own separately read flags, not the outcome, so a note can appear under
  // a different conclusion.
  if (in.noteBrokenLimit) {
    line("");
    line(" 说明：加压过程中，先前已建立、一直正常的连接开始成批收不到心跳");
    line("       （被半路掐断），这说明运营商已经开始回收你的会话/转换端口，");
    line("       也就是「超出分配给你的会话数上限」了。");
    line(
        strprintf("       区间上界 %lld "
                  "条是「判定时刻」的并发数；真实上限更接近 %lld 条 ——",
                  static_cast<long long>(v.estHigh), static_cast<long long>(v.estimate)));
    line("       每条连接都记录了它「最后一次收到心跳」的时刻，据此回溯得到。");
  }
  if (in.noteRejectLimit) {
    line("");
    line(" 说明：新连接在大批地被拒绝，说明运营商已经不再给你分配新会话。");
  }
  // The scattered-breaks note appears only when neither limit note was written and at least one
  // connection was made.
  if (!in.noteBrokenLimit && !in.noteRejectLimit && in.broken > 0 && in.peak > 0) {
    line("");
    line(
        strprintf(" 注：出现了 %lld "
                  "条零星中断，数量太少不足以判定为运营商限制（多为网络抖动）。",
                  static_cast<long long>(in.broken)));
  }
  s += kRule;
  return s;
}

}  // namespace morvo
