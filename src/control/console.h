// Console routines of the program (stand-in on the api branch: the "cli" branch owns this file
// and its full version replaces this one when merged; the signatures here are the shared ones).
// out() is thread-safe; fatalExit() ends the process and never returns.
#pragma once

#include <string_view>

#include "control/run_state.h"

namespace morvo {

// Everything the program prints goes through here (standard output, whole writes).
void out(std::string_view bytes);

// Writes the failure text, waits for Enter when pauseOnExit holds, then ends the process.
[[noreturn]] void fatalExit(RunState& rs, std::string_view text, int code);

}  // namespace morvo
