// Clock readings shared by every subsystem. Wall-clock moments are Unix nanoseconds in int64_t;
// ages and elapsed time use the monotonic clock. Thread-safe: pure reads of the system clocks.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvo {

using SteadyTime = std::chrono::steady_clock::time_point;

inline int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t wallNowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

// A moment that carries both readings, as openedAt and startedAt need.
struct TimePoint {
  int64_t wallNs = 0;
  SteadyTime mono{};
};

inline TimePoint timeNow() { return TimePoint{wallNowNs(), steadyNow()}; }

}  // namespace morvo
