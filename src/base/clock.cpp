/*
 * Supplies the real Clock: wall readings from system_clock and monotonic readings from
 * steady_clock, both as nanosecond counts.
 */
#include "base/clock.h"

#include <thread>

namespace morvo {

namespace {

class SystemClock final : public Clock {
 public:
  int64_t wallNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t monoNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntilMono(int64_t ns) override {
    // Rebuilds a steady_clock time point from the count that monoNs() returns, so the two agree.
    std::this_thread::sleep_until(SteadyTime(std::chrono::nanoseconds(ns)));
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace morvo
