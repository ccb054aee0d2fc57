/*
 * Implements the decisions that follow the ramp and the hold wait. afterRamp() picks a branch from
 * the stopping and limit flags. holdDeadline() and holdOver() judge a given time against the
 * flags. holdWait() polls those two on a Clock until the hold ends.
 */
#include "app/run_branches.h"

#include <chrono>
#include <thread>

#include "base/text.h"

namespace morvo {

bool limitFound(const RunState& rs) { return rs.brokenLimit.load() || rs.rejectLimit.load(); }

AfterRamp afterRamp(const RunState& rs) {
  // Checked before the limit flags: once a release has begun elsewhere, neither branch may print
  // its line.
  if (rs.stopping.load()) return AfterRamp::waitForRelease;
  return limitFound(rs) ? AfterRamp::limit : AfterRamp::hold;
}

std::string_view limitText(bool rejectLimit) {
  return rejectLimit ? "新连接被成批拒绝" : "已建立的连接被成批掐断";
}

std::string limitLine(bool rejectLimit) {
  return "\n ⏹ 已探到上限（" + std::string(limitText(rejectLimit)) + "），立即停止加压。\n";
}

std::string holdLine(int64_t peak, int64_t holdSec) {
  return strprintf("\n ✓ 已建立 %lld 条并全部稳住，保持 %lld 秒确认没有连接被掐断…\n",
                   static_cast<long long>(peak), static_cast<long long>(holdSec));
}

SteadyTime holdDeadline(SteadyTime start, int64_t holdSec) {
  using std::chrono::seconds;
  // -hold has no upper clamp; past this many seconds the deadline simply never
  // comes.
  const auto room = std::chrono::duration_cast<seconds>(SteadyTime::max() - start).count();
  if (holdSec >= room) return SteadyTime::max();
  return start + seconds(holdSec);
}

bool holdOver(const RunState& rs, SteadyTime now, SteadyTime deadline) {
  return now >= deadline || rs.stopping.load() || rs.brokenLimit.load() || rs.rejectLimit.load();
}

// The deadline is fixed once at entry; holdOver() is tested before the first sleep, so a flag that
// is already set ends the wait at once.
void holdWait(RunState& rs, int64_t holdSec, Clock& clock) {
  const SteadyTime deadline = holdDeadline(clock.steadyNow(), holdSec);
  while (!holdOver(rs, clock.steadyNow(), deadline)) clock.sleepForNs(kHoldLookNs);
}

// Sleeps in hour-long steps without end; only the release running in the other thread ends the
// process.
void waitForRelease() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace morvo
