// The verdict and the result screen: which of the five outcomes a test had, the
// estimated session limit with its interval, the rating, and the screen text
// byte for byte.
//
// The decision and the renderer are pure functions of a VerdictInputs snapshot,
// so every outcome is testable against golden text. showResult() is the thin
// reader of the run state that fills the snapshot (calling evictOnset/liveAt
// for the traced-back estimate) and writes the screen.
//
// Thread-safety: the pure functions touch nothing shared. showResult() reads
// the run state with atomic loads and takes histMu/brokenMu through
// liveAt/evictOnset, one at a time; it is called once, on the release path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/run_state.h"

namespace morvo {

// Everything the verdict reads, as it was read.
struct VerdictInputs {
  // Read once at the start, in this order.
  int64_t cap = 0;  // settings.cap
  int64_t peak = 0;
  int64_t live = 0;
  int64_t broken = 0;
  int64_t rejected = 0;
  int64_t failed = 0;
  // Read at the decision.
  bool brokenLimit = false;
  bool rejectLimit = false;
  int64_t brokenLimitLive = 0;
  int64_t firstBrokenLive = 0;
  int64_t firstBrokenRate = 0;
  int64_t rejectLimitLive = 0;
  int64_t firstRejectLive = 0;
  int64_t miss = 0;     // settings.miss, seconds
  int64_t dropwin = 0;  // settings.dropwin, seconds
  // liveAt(evictOnset(lookBackWindowNs(miss, dropwin))): the live count when
  // the carrier began to cut sessions; -1 when nothing could be traced. Only
  // consulted in the broken-batch outcome.
  int64_t traced = -1;
  // The two flags as they stand when the trailing notes are written (read again
  // then).
  bool noteBrokenLimit = false;
  bool noteRejectLimit = false;
};

enum class Outcome {
  nothingConnected,  // row 1
  brokenBatch,       // row 2
  rejectBatch,       // row 3
  incomplete,        // row 4
  capReached,        // row 5
};

struct Verdict {
  Outcome outcome = Outcome::nothingConnected;
  bool hasEstimate = false;
  int64_t estimate = 0;
  int64_t estLow = 0;
  int64_t estHigh = 0;
};

struct Rating {
  std::string_view label;
  std::string_view text;
};

// Look-back window of the traced estimate: (miss + dropwin + 5) whole seconds,
// in nanoseconds.
int64_t lookBackWindowNs(int64_t miss, int64_t dropwin);

// True when the decision will consult `traced` (so showResult needs
// evictOnset/liveAt).
bool needsTrace(const VerdictInputs& in);

Verdict decide(const VerdictInputs& in);
std::string_view conclusionText(Outcome o);
Rating rate(int64_t value);

// Display width in terminal columns: East Asian wide and full-width characters
// count two.
size_t displayWidth(std::string_view utf8);
// " " + label padded with blanks so that the value that follows begins at
// display column 13.
std::string padLabel(std::string_view label);

// The whole result screen, from its leading empty line to the closing rule.
std::string renderResult(const VerdictInputs& in);

// Reads the run state, traces the estimate back through the history and writes
// the screen.
void showResult(RunState& rs);

}  // namespace morvo
