// The two endings of the run sequence after the ramp: the limit branch's line
// and the hold branch's line, wait and deadline. The decisions are pure
// functions of the flags and a given `now`, so they are tested without a clock;
// holdWait() is the thin driver on a Clock.
//
// Thread-safety: everything here reads the run state with atomic loads only;
// holdWait() and waitForRelease() run on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "run/run_state.h"

namespace morvo {

// True when the ramp ended on a limit (either flag), which takes the limit
// branch.
bool limitFound(const RunState& rs);

// What the run sequence does once the ramp has returned. When a release already began in
// another thread (a signal, the lost service) neither branch runs: the limit or hold line and
// the phase "hold" would otherwise land after that release's result screen.
enum class AfterRamp { waitForRelease, limit, hold };
AfterRamp afterRamp(const RunState& rs);

// The limit text: the rejection text wins when both flags are set.
std::string_view limitText(bool rejectLimit);
std::string limitLine(bool rejectLimit);
std::string holdLine(int64_t peak, int64_t holdSec);

// The hold's deadline, `holdSec` seconds after `start` (saturated for absurdly
// long holds).
SteadyTime holdDeadline(SteadyTime start, int64_t holdSec);

// The hold's tests, in their order: deadline reached, stopping, brokenLimit,
// rejectLimit.
bool holdOver(const RunState& rs, SteadyTime now, SteadyTime deadline);

// Tests at once, then every 200 ms on `clock`, until holdOver(); returns when the hold is over.
inline constexpr int64_t kHoldLookNs = 200'000'000;
void holdWait(RunState& rs, int64_t holdSec, Clock& clock);

// For the main thread whose own release request came second: never returns and
// never ends the process; the release under way in another thread ends it.
[[noreturn]] void waitForRelease();

}  // namespace morvo
