// Interrupt (Ctrl+C, and Ctrl+Break on Windows) and termination (signal 15, or closing the
// console window on Windows), delivered into a queue of capacity 1 once caught. Before
// catchStopSignals() is called they keep the platform's default effect.
#pragma once

namespace morvo::platform {

enum class StopSignal { interrupt, terminate };

// From now on both signals go into the queue instead of ending the process; a signal that
// arrives while the queue is full is dropped. Call once, on the main thread (later calls do
// nothing). On Windows, closing the console window (or logoff, shutdown) then keeps the process
// alive, within the system's grace period, until the release ends it with exitNow.
void catchStopSignals();

// Blocks until a signal is in the queue and takes it out. Thread-safe.
StopSignal waitStopSignal();

}  // namespace morvo::platform
