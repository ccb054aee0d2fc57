#include "engine/ticker.h"

namespace morvo {

void TickerCore::advance(int64_t now) {
  if (now < next) return;
  pending = true;
  // Jump over every boundary already passed: only one tick is ever kept.
  const int64_t passed = (now - next) / period + 1;
  next += passed * period;
}

bool TickerCore::take(int64_t now) {
  advance(now);
  if (!pending) return false;
  pending = false;
  return true;
}

void Ticker::wait() {
  for (;;) {
    if (core_.take(clock_.monoNs())) return;
    clock_.sleepUntilMono(core_.next);
  }
}

}  // namespace morvo
