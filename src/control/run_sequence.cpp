/*
 * Runs start-up, API discovery, session start and data-plane resolution in that order on one run
 * state, then ends the process with code 0.
 */
#include "control/run_sequence.h"

#include "control/console.h"
#include "control/startup.h"
#include "engine/data_address.h"
#include "service/api.h"
#include "service/session.h"

namespace morvo {

void runProgram(RunState& rs, const std::vector<std::string>& args) {
  const Options opts = startUp(rs, args);
  discoverAPI(rs, opts.api);
  startSession(rs);
  resolveDataPlane(rs, opts.datahost);
  exitProcess(0);
}

}  // namespace morvo
