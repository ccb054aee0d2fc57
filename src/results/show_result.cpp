// showResult: reads the run state for the verdict and writes the result screen. Kept apart from
// the pure renderer in verdict.cpp.
#include "engine/history.h"
#include "results/verdict.h"
#include "run/console.h"

namespace morvo {

void showResult(RunState& rs) {
  VerdictInputs in;
  in.cap = rs.settings.cap;
  in.peak = rs.peak.load();
  in.live = rs.live.load();
  in.broken = rs.broken.load();
  in.rejected = rs.rejected.load();
  in.failed = rs.failed.load();
  in.brokenLimit = rs.brokenLimit.load();
  in.rejectLimit = rs.rejectLimit.load();
  in.brokenLimitLive = rs.brokenLimitLive.load();
  in.firstBrokenLive = rs.firstBrokenLive.load();
  in.firstBrokenRate = rs.firstBrokenRate.load();
  in.rejectLimitLive = rs.rejectLimitLive.load();
  in.firstRejectLive = rs.firstRejectLive.load();
  in.miss = rs.settings.miss;
  in.dropwin = rs.settings.dropwin;
  if (needsTrace(in)) in.traced = liveAt(rs, evictOnset(rs, lookBackWindowNs(in.miss, in.dropwin)));
  in.noteBrokenLimit = rs.brokenLimit.load();
  in.noteRejectLimit = rs.rejectLimit.load();
  out(renderResult(in));
}

}  // namespace morvo
