#include <windows.h>

#include <cstdio>

#include "platform/process.h"

namespace morvo::platform {

void exitNow(int status) {
  std::fflush(nullptr);
  // Not exit(): its handlers and static destructors could run while other threads still use
  // the objects they tear down.
  ExitProcess(static_cast<UINT>(status));
}

// Windows has no per-process descriptor limit that a program could raise.
void raiseDescriptorLimit() {}

// Wine's ntdll exports its version; Windows' own does not.
bool runsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace morvo::platform
