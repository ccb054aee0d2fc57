#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace morvo::platform {

void exitNow(int status) {
  std::fflush(nullptr);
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
