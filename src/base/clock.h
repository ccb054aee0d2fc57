// Time for every subsystem, through one seam. Wall-clock moments are Unix nanoseconds in int64_t;
// ages and elapsed time use the monotonic clock. Every loop that reads the time or sleeps takes a
// Clock, so that tests drive it with a fake one instead of waiting; systemClock() is the real
// one, and the free readings below are that clock's, for code that is no loop.
//
// Thread-safety: systemClock() and the free readings are safe from any thread; a Clock of a test
// is used as that test says.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvo {

using SteadyTime = std::chrono::steady_clock::time_point;

// A moment that carries both readings, as openedAt and startedAt need.
struct TimePoint {
  int64_t wallNs = 0;
  SteadyTime mono{};
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wallNs() = 0;                 // wall clock, Unix nanoseconds
  virtual int64_t monoNs() = 0;                 // monotonic reading in nanoseconds
  virtual void sleepUntilMono(int64_t ns) = 0;  // returns at or after the given reading

  void sleepForNs(int64_t ns) { sleepUntilMono(monoNs() + ns); }
  // Whole seconds, truncated.
  int64_t wallSec() { return wallNs() / 1'000'000'000; }
  SteadyTime steadyNow() { return SteadyTime(std::chrono::nanoseconds(monoNs())); }
  TimePoint now() { return TimePoint{wallNs(), steadyNow()}; }
};

// The system's clocks: std::chrono::system_clock and std::chrono::steady_clock.
Clock& systemClock();

inline int64_t wallNowNs() { return systemClock().wallNs(); }
inline int64_t wallNowSec() { return systemClock().wallSec(); }
inline SteadyTime steadyNow() { return systemClock().steadyNow(); }
inline TimePoint timeNow() { return systemClock().now(); }

}  // namespace morvo
