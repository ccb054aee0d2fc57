// Periodic ticker that keeps at most one pending tick, driven by the clock seam (base/clock.h).
//
// Ticks fall on the boundaries start + k * period. A tick that is not taken in time stays pending;
// further boundaries passed while one is pending are dropped. So after a long wait exactly one
// tick is delivered at once, and back-pressure slows a schedule instead of bunching it.
//
// TickerCore is pure (time passed in); Ticker drives it with a Clock. Neither is thread-safe:
// one thread owns a ticker.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace morvo {

struct TickerCore {
  TickerCore(int64_t startNs, int64_t periodNs) : next(startNs + periodNs), period(periodNs) {}

  // Accounts for every boundary up to and including `now`.
  void advance(int64_t now);
  // Takes the pending tick, if one is due at `now`.
  bool take(int64_t now);

  int64_t next;  // next boundary not yet accounted for
  int64_t period;
  bool pending = false;
};

class Ticker {
 public:
  Ticker(Clock& clock, int64_t periodNs) : clock_(clock), core_(clock.monoNs(), periodNs) {}
  // Blocks until the next tick and takes it.
  void wait();

 private:
  Clock& clock_;
  TickerCore core_;
};

}  // namespace morvo
