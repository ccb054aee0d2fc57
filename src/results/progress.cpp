/*
 * Builds and writes the progress line. A loop pauses, reads the run state's counters, formats them
 * with the phase label and hands the bytes to the injected writer. On a terminal the line is
 * redrawn in place; otherwise a full line is written every fourth cycle.
 */
#include "results/progress.h"

#include <chrono>

#include "base/clock.h"
#include "base/text.h"

namespace morvo {

std::string_view phaseLabel(std::string_view phase) {
  if (phase == kPhaseRamp) return "加压中";
  if (phase == kPhaseHold) return "保持中";
  if (phase == kPhaseRelease) return "释放中";
  return phase;  // "init" while nothing is stored, any other text unchanged
}

std::string formatProgress(const ProgressValues& v) {
  const std::string label(phaseLabel(v.phase));
  return strprintf(
      "[%s] 保持 %5lld · 峰值 %5lld · 上限 %lld · 中断 %4lld · 拒绝 %4lld · 失败 %4lld · 速率 "
      "%4lld/s · %llds",
      label.c_str(), static_cast<long long>(v.live), static_cast<long long>(v.peak),
      static_cast<long long>(v.cap), static_cast<long long>(v.broken),
      static_cast<long long>(v.rejected), static_cast<long long>(v.failed),
      static_cast<long long>(v.rate), static_cast<long long>(v.elapsed));
}

std::string progressOutput(const ProgressValues& v, bool terminal, int64_t cycle) {
  if (terminal) return kClearLine + formatProgress(v);
  // With the 0.5 s pause, cycles 1 to 3 write nothing and cycle 4 writes, so there is about one
  // line every two seconds.
  if (cycle % 4 != 0) return {};
  return formatProgress(v) + "\n";
}

int64_t elapsed(const RunState& rs) {
  return std::chrono::duration_cast<std::chrono::seconds>(steadyNow() - rs.startedAt.mono).count();
}

void progressWith(RunState& rs, int64_t cap, bool terminal,
                  const std::function<void(std::string_view)>& write, Clock& clock) {
  int64_t cycle = 0;
  // Tested before the pause only: a cycle asleep when release began still writes its line.
  while (!rs.stopping.load()) {
    clock.sleepForNs(kProgressPauseNs);
    ProgressValues v;
    v.phase = phaseText(rs);
    ++cycle;
    // Each counter is a separate atomic read, so one line can mix values taken at slightly
    // different moments.
    v.live = rs.live.load();
    v.peak = rs.peak.load();
    v.cap = cap;
    v.broken = rs.broken.load();
    v.rejected = rs.rejected.load();
    v.failed = rs.failed.load();
    v.rate = rs.rate.load();
    v.elapsed = elapsed(rs);
    const std::string bytes = progressOutput(v, terminal, cycle);
    if (!bytes.empty()) write(bytes);
  }
  // Once stopping is seen, the in-place line is cleared so that later output starts on an empty
  // line.
  if (terminal) write(kClearLine);
}

}  // namespace morvo
