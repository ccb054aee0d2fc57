// RunState: every process-wide value that the client's tasks share, under the names that all
// subsystems use. One instance serves the program (processState()); functions take a reference
// so that tests can build their own.
//
// Thread-safety contract:
// - Start-up values are written on the main thread before the first worker starts and only read
//   afterwards; they need no lock.
// - Flags, counters, captured values, lastServerOK and phase are atomics; every access is one
//   sequentially consistent atomic operation.
// - Each shared list is touched only while its own mutex is held, and no code holds two of these
//   mutexes at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "run/history_types.h"
#include "run/start_resp.h"
#include "run/win_counter.h"

namespace morvo {

struct connState;
class LineReader;

struct Settings {
  int64_t cap = 0;
  int64_t miss = 0;
  int64_t dropn = 0;
  int64_t dropwin = 0;
};

// Values of `phase`. Only these static texts are ever stored, so a pointer swap replaces the
// text atomically without a lock.
inline constexpr const char* kPhaseRamp = "ramp";
inline constexpr const char* kPhaseHold = "hold";
inline constexpr const char* kPhaseRelease = "release";
inline constexpr const char* kPhaseInit = "init";  // what readers see while nothing is stored

struct RunState {
  // Flags: false at start, set at most once, never cleared.
  std::atomic<bool> stopping{false};
  std::atomic<bool> brokenLimit{false};
  std::atomic<bool> rejectLimit{false};

  // Counters.
  std::atomic<int64_t> opened{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> rejected{0};
  std::atomic<int64_t> broken{0};
  std::atomic<int64_t> live{0};
  std::atomic<int64_t> peak{0};
  std::atomic<int64_t> launched{0};
  std::atomic<int64_t> rate{0};
  // Read chains of the data plane under way; the release waits for the closed ones to end.
  std::atomic<int64_t> readers{0};

  // Captured values; 0 means nothing captured yet.
  std::atomic<int64_t> firstBrokenLive{0};
  std::atomic<int64_t> firstBrokenRate{0};
  std::atomic<int64_t> firstRejectLive{0};
  std::atomic<int64_t> brokenLimitLive{0};
  std::atomic<int64_t> rejectLimitLive{0};

  // Contact with the service (Unix seconds) and the phase (nullptr: nothing stored yet).
  std::atomic<int64_t> lastServerOK{0};
  std::atomic<const char*> phase{nullptr};

  // Start-up values.
  LineReader* stdinReader = nullptr;
  bool pauseOnExit = false;
  Settings settings;
  std::unique_ptr<winCounter> brokenWin;
  std::unique_ptr<winCounter> failWin;
  TimePoint startedAt;
  std::string baseURL;
  std::string serverHost;
  std::string apiPrefix;
  startResp session;
  std::string dataHost;
  std::string dataIP;

  // Shared lists, each behind its own mutex.
  std::mutex connsMu;
  std::vector<std::shared_ptr<connState>> conns;
  std::mutex histMu;
  std::vector<liveSample> liveHist;
  std::mutex brokenMu;
  std::vector<brokenMark> brokenMarks;
};

// The phase text as readers see it: "init" while nothing is stored.
inline std::string_view phaseText(const RunState& rs) {
  const char* p = rs.phase.load();
  return p ? std::string_view(p) : std::string_view(kPhaseInit);
}

// The program's one instance; zero-initialised before main runs.
RunState& processState();

}  // namespace morvo
