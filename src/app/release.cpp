#include "app/release.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "app/exit.h"
#include "results/verdict.h"
#include "run/console.h"
#include "service/api.h"
#include "service/reporter.h"

namespace morvo {

bool releaseOnce(RunState& rs, DataPlane& plane, std::string_view reason) {
  if (rs.stopping.exchange(true)) return false;
  rs.phase.store(kPhaseRelease);
  std::vector<std::shared_ptr<connState>> closed;
  {
    // stopping is already set, so the deaths these closes cause are not counted.
    std::lock_guard lock(rs.connsMu);
    for (const auto& c : rs.conns) closeConn(*c);
    closed.swap(rs.conns);
  }
  // Let the posted closes reach the wire before the service hears that the test is over.
  (void)plane.sync(std::chrono::milliseconds(2000));
  const JSONObject report = finalReport(rs, reason);
  (void)api(rs, "/report", &report);  // the service may be gone; the screen follows regardless
  // The aborted reads of the closed connections may still wait in the I/O queue; until they
  // run, `live` counts connections that are gone. Give them a short, bounded time, so that the
  // screen's held count shows what is really still open.
  (void)awaitReaders(rs, kReleaseReaderWaitNs, systemClock());
  closed.clear();
  // From here on the console belongs to the screen and the prompt: a late progress line or its
  // clearing sequence would overwrite the prompt.
  backgroundOutput().close();
  showResult(rs);
  if (rs.pauseOnExit) pause(rs, "\n按回车键退出…");
  return true;
}

void doRelease(RunState& rs, DataPlane& plane, std::string_view reason) {
  if (releaseOnce(rs, plane, reason)) exitProcess(0);
}

}  // namespace morvo
