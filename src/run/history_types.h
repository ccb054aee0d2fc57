// Records of the live-count history and of the broken marks (kept in the run state).
#pragma once

#include <cstdint>

namespace morvo {

struct liveSample {
  int64_t t = 0;     // Unix ns, wall clock
  int64_t live = 0;  // value of the live counter then
};

struct brokenMark {
  int64_t detected = 0;  // Unix ns when the death was recorded
  int64_t lastSeen = 0;  // Unix ns when the connection last heard from the service
};

inline constexpr size_t kLiveHistMax = 4000;
inline constexpr size_t kBrokenMarksMax = 2000;

}  // namespace morvo
