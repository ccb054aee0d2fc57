// A clock for driver loops in tests: sleeping moves the time forward at once. The wall clock
// moves with the monotonic one, `wallAtZero` apart.
// An optional hook runs after every sleep (to stop a loop, or to count its cycles).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace morvo::testing {

class FakeClock final : public Clock {
 public:
  int64_t wallNs() override { return wallAtZero + now.load(); }
  int64_t monoNs() override { return now.load(); }
  void sleepUntilMono(int64_t ns) override {
    if (ns > now.load()) now.store(ns);
    ++sleeps;
    if (afterSleep) afterSleep(sleeps);
  }
  void advance(int64_t ns) { now.fetch_add(ns); }

  std::atomic<int64_t> now{1'000'000'000};
  int64_t wallAtZero = 1'700'000'000'000'000'000;
  int64_t sleeps = 0;
  std::function<void(int64_t)> afterSleep;
};

}  // namespace morvo::testing
