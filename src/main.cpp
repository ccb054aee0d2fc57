#include <string>
#include <vector>

#include "control/run_sequence.h"
#include "control/run_state.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  morvo::runProgram(morvo::processState(), args);
}
