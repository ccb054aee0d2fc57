#include "app/run_sequence.h"

#include <thread>
#include <utility>

#include "app/exit.h"
#include "app/options.h"
#include "app/release.h"
#include "app/run_branches.h"
#include "app/startup.h"
#include "base/clock.h"
#include "engine/conn.h"
#include "engine/data_address.h"
#include "engine/history.h"
#include "engine/ramp.h"
#include "platform/signals.h"
#include "results/progress.h"
#include "run/console.h"
#include "service/api.h"
#include "service/reporter.h"
#include "service/session.h"

namespace morvo {

namespace {

// Turns the first interrupt or termination into the release. The queue is read once: later
// signals stay caught and change nothing.
void signalWatcher(RunState& rs, DataPlane& plane) {
  (void)platform::waitStopSignal();
  out("\n");  // a progress line on a console has no line end of its own
  doRelease(rs, plane, "client_interrupt");
}

// Workers are detached: the process ends through the release, never by joining.
template <class F>
void startWorker(F&& body) {
  std::thread(std::forward<F>(body)).detach();
}

}  // namespace

void runProgram(RunState& rs, const std::vector<std::string>& args) {
  const Options o = startUp(rs, args);
  exitOnFailure(rs, discoverAPI(rs, o.api));
  exitOnFailure(rs, startSession(rs));
  exitOnFailure(rs, resolveDataPlane(rs, o.datahost));

  // Until here the interrupt ends the process at once, without a release.
  platform::catchStopSignals();
  // Never destroyed: this function does not return, and the process ends while its thread runs.
  DataPlane plane;
  const ReleaseRequest release = [&rs, &plane](std::string_view reason) {
    doRelease(rs, plane, reason);
  };

  startWorker([&rs, &plane] { signalWatcher(rs, plane); });
  startWorker([&rs, &release] { reporter(rs, systemClock(), release); });
  startWorker([&rs, miss = o.miss] { monitor(rs, miss, systemClock()); });
  startWorker([&rs, cap = o.cap] { progress(rs, cap); });
  startWorker([&rs] { sampler(rs); });

  rs.phase.store(kPhaseRamp);
  ramp(plane, rs, o.cap, o.rate0, o.rateinc, o.window);

  const AfterRamp next = afterRamp(rs);
  if (next == AfterRamp::limit) {
    out(limitLine(rs.rejectLimit.load()));
    release("limit_detected");
  } else if (next == AfterRamp::hold) {
    rs.phase.store(kPhaseHold);
    out(holdLine(rs.peak.load(), o.hold));
    holdWait(rs, o.hold, systemClock());
    release("done");
  }
  // Reached only when another thread's release came first; it ends the process.
  waitForRelease();
}

}  // namespace morvo
