#include <windows.h>

#include <cstdio>

#include "platform/process.h"

namespace morvo::platform {

void exitNow(int status) {
  std::fflush(nullptr);
  // ExitProcess ends every other thread first; nothing of ours runs at exit, as on POSIX.
  ExitProcess(static_cast<UINT>(status));
}

// Windows has no per-process descriptor limit that a program could raise.
void raiseDescriptorLimit() {}

}  // namespace morvo::platform
