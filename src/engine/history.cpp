#include "engine/history.h"

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "engine/ticker.h"

namespace morvo {

namespace {

constexpr int64_t kSamplePeriodNs = 200'000'000;

// Keeps the newest `limit` entries; a fresh list so the trimmed storage is released.
template <typename T>
void trimTo(std::vector<T>& list, size_t limit) {
  if (list.size() <= limit) return;
  std::vector<T> kept(list.end() - static_cast<std::ptrdiff_t>(limit), list.end());
  list.swap(kept);
}

}  // namespace

void sampler(RunState& rs) { samplerWith(rs, systemClock()); }

void samplerWith(RunState& rs, Clock& clock) {
  Ticker ticker(clock, kSamplePeriodNs);
  // Tested before each wait only: a tick that arrives after release began still samples once.
  while (!rs.stopping.load()) {
    ticker.wait();
    histAdd(rs, rs.live.load());
  }
}

void histAdd(RunState& rs, int64_t live) {
  std::lock_guard lock(rs.histMu);
  rs.liveHist.push_back(liveSample{wallNowNs(), live});
  trimTo(rs.liveHist, kLiveHistMax);
}

void histAddAt(RunState& rs, int64_t live, int64_t now) {
  std::lock_guard lock(rs.histMu);
  rs.liveHist.push_back(liveSample{now, live});
  trimTo(rs.liveHist, kLiveHistMax);
}

int64_t liveAt(RunState& rs, int64_t t) {
  std::lock_guard lock(rs.histMu);
  int64_t result = -1;
  // Stops at the first later sample, even if a clock set back makes an even later one earlier.
  for (const liveSample& s : rs.liveHist) {
    if (s.t > t) break;
    result = s.live;
  }
  return result;
}

void noteBrokenMark(RunState& rs, int64_t lastSeen) {
  std::lock_guard lock(rs.brokenMu);
  rs.brokenMarks.push_back(brokenMark{wallNowNs(), lastSeen});
  trimTo(rs.brokenMarks, kBrokenMarksMax);
}

void noteBrokenMarkAt(RunState& rs, int64_t lastSeen, int64_t detected) {
  std::lock_guard lock(rs.brokenMu);
  rs.brokenMarks.push_back(brokenMark{detected, lastSeen});
  trimTo(rs.brokenMarks, kBrokenMarksMax);
}

int64_t evictOnset(RunState& rs, int64_t window) {
  // The clock is read before waiting for the mutex.
  return evictOnsetAt(rs, window, wallNowNs());
}

int64_t evictOnsetAt(RunState& rs, int64_t window, int64_t now) {
  std::lock_guard lock(rs.brokenMu);
  int64_t result = 0;
  for (const brokenMark& m : rs.brokenMarks) {
    if (now - m.detected > window) continue;
    if (result == 0 || m.lastSeen < result) result = m.lastSeen;
  }
  return result;
}

}  // namespace morvo
