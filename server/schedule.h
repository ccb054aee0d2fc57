// Timing rules of the data plane as pure functions of the time they are given: the periodic
// heartbeat sweep and the spread of sporadic cuts. No clock is read here; thread-compatible.
#pragma once

#include <chrono>

namespace morvo::svc {

using Clock = std::chrono::steady_clock;

// Deadline of the sweep after the one scheduled for `scheduled`, when that one ran at `now`.
// The sweeps keep their grid; when one overran the next deadline, the next runs at once and
// the missed ones are dropped (no burst of catch-up sweeps).
Clock::time_point nextSweep(Clock::time_point scheduled, Clock::duration interval,
                            Clock::time_point now);

// A cut that lands this early on a connection would look like a refusal to the client, not a
// break: only connections established at least this long are cut.
inline constexpr std::chrono::milliseconds kCutMinAge{1000};

inline bool cutEligible(Clock::time_point admittedAt, Clock::time_point now) {
  return now - admittedAt >= kCutMinAge;
}

// K cuts per session, the first one interval after the session's first connection, then one
// per interval; a cut that finds no eligible connection waits for the next sweep.
class CutSchedule {
 public:
  CutSchedule(int total, Clock::duration every) : remaining_(total), every_(every) {}

  // The session's first admitted connection; later calls change nothing.
  void start(Clock::time_point now) {
    if (!started_) {
      started_ = true;
      next_ = now + every_;
    }
  }
  bool due(Clock::time_point now) const { return started_ && remaining_ > 0 && now >= next_; }
  void cutDone(Clock::time_point now) {
    --remaining_;
    next_ = now + every_;
  }
  int remaining() const { return remaining_; }

 private:
  int remaining_;
  Clock::duration every_;
  bool started_ = false;
  Clock::time_point next_{};
};

}  // namespace morvo::svc
