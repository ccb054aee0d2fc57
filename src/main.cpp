/*
 * Collects the command-line words, then runs the program on them with the state processState()
 * returns.
 */
#include <string>
#include <vector>

#include "app/run_sequence.h"
#include "platform/command_line.h"
#include "run/run_state.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = morvo::platform::commandLineArgs(argc, argv);
  morvo::runProgram(morvo::processState(), args);
}
