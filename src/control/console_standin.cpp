// Stand-in for the console routines until the "cli" branch lands; delete on merge.
#include "control/console.h"

#include "platform/console.h"
#include "platform/process.h"

namespace morvo {

void out(std::string_view bytes) { platform::writeStdout(bytes); }

void fatalExit(RunState& rs, std::string_view text, int code) {
  (void)rs;
  out(text);
  platform::exitNow(code);
}

}  // namespace morvo
