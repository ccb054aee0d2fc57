// The ramp: the test's main loop. On a 100 ms tick it launches connection attempts at a rate that
// starts at rate0 and rises by rateinc every tenth tick (never above 2000 per second by a rise),
// until the cap of attempts is launched, a limit flag is set or release begins. At most `window`
// dial tasks are in flight; while all slots are taken the ramp waits and receives no ticks.
//
// Thread-safety: ramp() runs on one thread (the main thread); its dial tasks complete on the
// data plane. It is the only writer of `launched` and `rate`. RampPlan is pure and not shared.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "run/run_state.h"

namespace morvo {

class DataPlane;

inline constexpr int64_t kRampTickNs = 100'000'000;
inline constexpr int64_t kRampMaxRate = 2000;

// The per-tick arithmetic of the ramp, without clocks or tasks.
struct RampPlan {
  explicit RampPlan(int64_t rate0) : rate(rate0) {}

  // One tick received: counts it and applies the rise of every tenth tick. True when the rate
  // changed (so the caller publishes it).
  bool tick(int64_t rateinc);
  // Attempts owed this tick: the accumulator gains rate / 10 and gives up its whole part.
  int64_t owed();

  int64_t rate;
  int64_t ticks = 0;
  double acc = 0.0;
};

// How many of `owed` attempts may still be launched under the cap.
int64_t launchable(int64_t owed, int64_t launched, int64_t cap);

// Starts one attempt; `done` must run exactly once, when the attempt has finished (the semantics
// of dialOneAsync).
using DialStarter = std::function<void(int64_t index, std::function<void()> done)>;

// The real ramp: 100 ms system ticks, attempts through dialOneAsync on `plane`.
void ramp(DataPlane& plane, RunState& rs, int64_t cap, int64_t rate0, int64_t rateinc,
          int64_t window);
// The same driver with the clock and the dial injected.
void rampWith(RunState& rs, int64_t cap, int64_t rate0, int64_t rateinc, int64_t window,
              Clock& clock, const DialStarter& dial);

}  // namespace morvo
