// Windows side of platform/signals.h, visible to the Windows tests: the console control handler
// that catchStopSignals() registers, callable directly since a test process under Wine has no
// console to send it events.
#pragma once

namespace morvo::platform {

// Ctrl+C and Ctrl+Break: an interrupt into the queue, returns nonzero (handled).
// Console close, logoff and shutdown: a termination into the queue, then it never returns, so
// that the process lives on until the release under way ends it (or the system's grace period
// runs out); returning would let Windows end the process at once.
// Any other event: returns 0, so the next handler (the default) acts.
// Safe on any thread; Windows calls it on a thread of its own.
int __stdcall onConsoleCtrl(unsigned long ctrlType);

}  // namespace morvo::platform
