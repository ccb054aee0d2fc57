// The ways the process ends. Only app/ ends the process: the steps below it return their
// failures, and the run sequence decides.
#pragma once

#include <string_view>

#include "run/console.h"
#include "run/run_state.h"

namespace morvo {

// Ends the program after a start-up failure: the text to standard output, the Enter prompt when
// rs.pauseOnExit, then the exit status.
[[noreturn]] void fatalExit(RunState& rs, std::string_view text, int code);

// Returns when the step succeeded; otherwise ends the program through fatalExit with its text
// and status 1.
void exitOnFailure(RunState& rs, const StepResult& step);

// The one way the process ends: standard output flushed, then the status; nothing is joined.
[[noreturn]] void exitProcess(int status);

}  // namespace morvo
