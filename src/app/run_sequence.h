// The whole run, from the command line to the end of the process. Never returns.
#pragma once

#include <string>
#include <vector>

#include "run/run_state.h"

namespace morvo {

[[noreturn]] void runProgram(RunState& rs, const std::vector<std::string>& args);

}  // namespace morvo
