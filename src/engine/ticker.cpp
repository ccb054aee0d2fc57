#include "engine/ticker.h"

#include <chrono>
#include <thread>

namespace morvo {

namespace {

class SteadyClock final : public Clock {
 public:
  int64_t monoNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntilMono(int64_t ns) override {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
  }
};

}  // namespace

Clock& systemClock() {
  static SteadyClock clock;
  return clock;
}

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
