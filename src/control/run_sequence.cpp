#include "control/run_sequence.h"

#include "control/console.h"
#include "control/startup.h"

namespace morvo {

void runProgram(RunState& rs, const std::vector<std::string>& args) {
  const Options opts = startUp(rs, args);
  (void)opts;
  exitProcess(0);
}

}  // namespace morvo
