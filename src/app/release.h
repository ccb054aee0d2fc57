// The once-only release: whichever of the main thread, the signal watcher and `reporter` (through
// the callback the run sequence gives it) asks first closes every test connection of the data
// plane, sends the final report, prints the result screen, waits for Enter on a console and ends
// the process with status 0.
//
// Thread-safety: callable from any thread at any time after the workers started; the atomic
// swap of `stopping` lets exactly one caller perform the release, every later call returns at
// once. It holds connsMu only while closing the connections.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/conn.h"
#include "run/run_state.h"

namespace morvo {

// After the final report, the longest the release waits for the closed connections' readers to
// end before the result screen reads `live`.
inline constexpr int64_t kReleaseReaderWaitNs = 1'000'000'000;

// Performs the release when it has not begun yet and ends the process (status 0); returns at
// once, doing nothing, when a release is already under way.
void doRelease(RunState& rs, DataPlane& plane, std::string_view reason);

// Everything doRelease does but the exit: true when this call performed the release, false when
// one was already under way. Separate so that the release steps are testable in-process.
bool releaseOnce(RunState& rs, DataPlane& plane, std::string_view reason);

}  // namespace morvo
