#include "run/run_state.h"

namespace morvo {

RunState& processState() {
  static RunState state;
  return state;
}

}  // namespace morvo
