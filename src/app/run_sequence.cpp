#include "app/run_sequence.h"

#include <thread>
#include <utility>

#include "run/console.h"
#include "app/options.h"
#include "app/release.h"
#include "app/run_branches.h"
#include "app/startup.h"
#include "engine/conn.h"
#include "engine/data_address.h"
#include "engine/ramp.h"
#include "platform/signals.h"
#include "engine/history.h"
#include "results/progress.h"
#include "service/api.h"
#include "service/reporter.h"
#include "service/session.h"

namespace morvo {

namespace {

// Turns the first interrupt or termination into the release. The queue is read once: later
// signals stay caught and change nothing.
void signalWatcher(RunState& rs) {
  (void)platform::waitStopSignal();
  out("\n");  // a progress line on a console has no line end of its own
  doRelease(rs, "client_interrupt");
}

// Workers are detached: the process ends through the release, never by joining.
template <class F>
void startWorker(F&& body) {
  std::thread(std::forward<F>(body)).detach();
}

}  // namespace

void runProgram(RunState& rs, const std::vector<std::string>& args) {
  const Options o = startUp(rs, args);
  discoverAPI(rs, o.api);
  startSession(rs);
  resolveDataPlane(rs, o.datahost);

  // Until here the interrupt ends the process at once, without a release.
  platform::catchStopSignals();
  startDataPlane(rs);

  startWorker([&rs] { signalWatcher(rs); });
  startWorker([&rs] { reporter(rs); });
  startWorker([&rs, miss = o.miss] { monitor(rs, miss); });
  startWorker([&rs, cap = o.cap] { progress(rs, cap); });
  startWorker([&rs] { sampler(rs); });

  rs.phase.store(kPhaseRamp);
  ramp(rs, o.cap, o.rate0, o.rateinc, o.window);

  const AfterRamp next = afterRamp(rs);
  if (next == AfterRamp::Limit) {
    out(limitLine(rs.rejectLimit.load()));
    doRelease(rs, "limit_detected");
  } else if (next == AfterRamp::Hold) {
    rs.phase.store(kPhaseHold);
    out(holdLine(rs.peak.load(), o.hold));
    holdWait(rs, o.hold);
    doRelease(rs, "done");
  }
  // Reached only when another thread's release came first; it ends the process.
  waitForRelease();
}

}  // namespace morvo
