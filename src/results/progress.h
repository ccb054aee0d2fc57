// The progress line: about twice a second the phase and the counters of the run state, redrawn
// in place on a terminal ("\r\x1b[K" + line), or as a full line every fourth cycle otherwise.
//
// Thread-safety: progress() is the body of one background task; it reads the run state by
// separate atomic reads and takes no lock. The formatting functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "run/run_state.h"

namespace morvo {

inline constexpr int64_t kProgressPauseNs = 500'000'000;
inline constexpr const char* kClearLine = "\r\x1b[K";

struct ProgressValues {
  std::string_view phase;  // as stored, "init" when nothing is
  int64_t live = 0;
  int64_t peak = 0;
  int64_t cap = 0;
  int64_t broken = 0;
  int64_t rejected = 0;
  int64_t failed = 0;
  int64_t rate = 0;
  int64_t elapsed = 0;
};

// The label shown for a phase text.
std::string_view phaseLabel(std::string_view phase);
// One progress line, without any control sequence or line end.
std::string formatProgress(const ProgressValues& v);
// What one cycle writes: the line in place on a terminal, a full line on every fourth cycle
// otherwise, nothing in the other cycles.
std::string progressOutput(const ProgressValues& v, bool terminal, int64_t cycle);

// Whole seconds since rs.startedAt on the monotonic clock, truncated.
int64_t elapsed(const RunState& rs);

// Background task with the clamped cap.
void progress(RunState& rs, int64_t cap);
// The same loop with the terminal test, the output and the clock injected.
void progressWith(RunState& rs, int64_t cap, bool terminal,
                  const std::function<void(std::string_view)>& write, Clock& clock);

}  // namespace morvo
