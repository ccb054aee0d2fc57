// The progress task bound to the program's console. Kept apart from progress.cpp so that the
// formatting and the loop link without the console routines.
#include "engine/ticker.h"
#include "results/progress.h"

namespace morvo {

// Console routines of control/console.h; replace these two declarations by that include.
bool isTerminal();
void out(std::string_view bytes);

void progress(RunState& rs, int64_t cap) {
  progressWith(
      rs, cap, isTerminal(), [](std::string_view bytes) { out(bytes); }, systemClock());
}

}  // namespace morvo
