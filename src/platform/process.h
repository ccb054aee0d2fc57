// Process-level facilities: ending the process at once, the descriptor limit, and whether the
// process is a Windows program running under Wine. Thread-safe.
#pragma once

namespace morvo::platform {

// Ends the process at once with the status; no destructors, nothing joined.
[[noreturn]] void exitNow(int status);

// Raises the open-descriptor soft limit to the hard limit (POSIX), so that thousands of test
// connections never fail for a local reason. No-op where there is no such limit.
void raiseDescriptorLimit();

// True only for the Windows build running under Wine, where some console and signal facilities
// do not exist (tests use it to leave those parts out).
bool runsUnderWine();

}  // namespace morvo::platform
