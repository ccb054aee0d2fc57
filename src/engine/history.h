// Live-count history and broken marks: two bounded, time-stamped lists in the run state that let
// the result screen look back once the test is over (how many connections were alive when the
// carrier began to cut them).
//
// Thread-safety: every function takes the list's own mutex (histMu or brokenMu) for its whole
// access and no other lock. The *At variants take the time as an argument (for tests); the plain
// ones read the wall clock themselves, while holding the mutex for the appends so that each list
// stays in the order of its time stamps.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "run/run_state.h"

namespace morvo {

// Background task: one live-count sample every 200 ms until `stopping` is seen.
void sampler(RunState& rs);
void samplerWith(RunState& rs, Clock& clock);

void histAdd(RunState& rs, int64_t live);
void histAddAt(RunState& rs, int64_t live, int64_t now);

// The live count of the latest sample taken at or before `t`; -1 when there is none.
int64_t liveAt(RunState& rs, int64_t t);

void noteBrokenMark(RunState& rs, int64_t lastSeen);
void noteBrokenMarkAt(RunState& rs, int64_t lastSeen, int64_t detected);

// The earliest lastSeen among the marks detected within the last `window` ns; 0 when none.
int64_t evictOnset(RunState& rs, int64_t window);
int64_t evictOnsetAt(RunState& rs, int64_t window, int64_t now);

}  // namespace morvo
