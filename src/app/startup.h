// The first stretch of the run, on the main thread before any worker exists: console set-up,
// the command line, the settled start-up values in the run state, the banner and the service's
// base address. The pieces are separate functions so that tests can check each without a process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/clock.h"
#include "run/run_state.h"

namespace morvo {

// Whole start-up: ends the process on a help request (0), a command-line error (2) or a
// malformed -server (2, after the banner). Returns the options after their clamps.
Options startUp(RunState& rs, const std::vector<std::string>& args);

// Clamps the options and writes pauseOnExit, settings, brokenWin, failWin and startedAt.
Options settleOptions(RunState& rs, const Options& parsed, bool stdoutIsTerminal, TimePoint now);

// The counting window in nanoseconds for -dropwin seconds; saturates at the int64 limits
// instead of overflowing for absurd values.
int64_t dropWindowNs(int64_t dropwinSec);

// The eight banner lines for the clamped options.
std::string bannerText(const Options& clamped);

}  // namespace morvo
