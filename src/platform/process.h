// Process-level facilities: ending the process at once, and the descriptor limit.
#pragma once

namespace morvo::platform {

// Ends the process at once with the status; no destructors, nothing joined.
[[noreturn]] void exitNow(int status);

// Raises the open-descriptor soft limit to the hard limit (POSIX), so that thousands of test
// connections never fail for a local reason. No-op where there is no such limit.
void raiseDescriptorLimit();

}  // namespace morvo::platform
