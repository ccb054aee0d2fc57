#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace morvo::platform {

void exitNow(int status) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips LeakSanitizer's check at exit; a sanitized build runs it here, so that its whole
  // runs still report memory lost on the way.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool runsUnderWine() { return false; }

}  // namespace morvo::platform
