#include "control/run_sequence.h"

#include "platform/process.h"

namespace morvo {

void runProgram(RunState& rs, const std::vector<std::string>& args) {
  (void)rs;
  (void)args;
  platform::exitNow(0);
}

}  // namespace morvo
