// The progress task bound to the program's console.
#include "base/clock.h"
#include "results/progress.h"
#include "run/console.h"

namespace morvo {

void progress(RunState& rs, int64_t cap) {
  // Through the gate that the release closes before its screen.
  progressWith(
      rs, cap, isTerminal(), [](std::string_view bytes) { backgroundOutput().write(bytes); },
      systemClock());
}

}  // namespace morvo
