/*
 * fatalExit prints, waits for Enter when asked, then exits; exitProcess flushes stdout before
 * platform::exitNow.
 */
#include "app/exit.h"

#include <cstdio>

#include "platform/process.h"

namespace morvo {

void fatalExit(RunState& rs, std::string_view text, int code) {
  out(text);
  if (rs.pauseOnExit) pause(rs, "\n按回车键退出…");
  exitProcess(code);
}

void exitOnFailure(RunState& rs, const StepResult& step) {
  if (!step) fatalExit(rs, step.error(), 1);
}

void exitProcess(int status) {
  std::fflush(stdout);
  platform::exitNow(status);
}

}  // namespace morvo
