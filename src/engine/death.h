// Death accounting and limit detection: turns single deaths and dial failures into the two
// batch flags of the run state (connState::markDead is defined with these, in death.cpp).
//
// Thread-safety: called concurrently from reader completions, the monitor and dial tasks. Only
// atomics are touched, apart from the window counters' own mutexes and the broken-marks mutex;
// no lock is held across calls.
#pragma once

#include <cstdint>

#include "run/run_state.h"

namespace morvo {

inline constexpr const char* kReasonBroken = "broken";
inline constexpr const char* kReasonRejected = "rejected";

// Records one failure event: a failed dial or a rejected death.
void noteFail(RunState& rs);

// The shared batch threshold: max(live / 25, dropn).
int64_t batchThreshold(int64_t live, int64_t dropn);

}  // namespace morvo
