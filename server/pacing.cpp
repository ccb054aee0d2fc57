/*
 * Pure arithmetic over the arguments, with no clock or state: heartbeatInterval turns a session's
 * live connection count into a sweep interval, sweepOnArrival uses the same budget spacing to
 * decide whether a burst's arrival may trigger an extra sweep, and alignToBurst shifts a regular
 * sweep to just after an expected burst. splitPorts and pickShard lay out the data ports over
 * shards and place new sessions.
 */
#include "server/pacing.h"

#include <algorithm>

namespace morvo::svc {

std::chrono::milliseconds heartbeatInterval(int64_t live, const Pacing& p) {
  if (p.fixed.count() > 0) return p.fixed;
  // No connections gives kMinHeartbeat (50 ms); a zero or negative budget gives kMaxHeartbeat (500
  // ms).
  if (live <= 0 || p.budgetPerSec <= 0) return live <= 0 ? kMinHeartbeat : kMaxHeartbeat;
  // live heartbeats per interval within budgetPerSec per second: interval >= live / budget s,
  // rounded up to the millisecond so that the budget holds.
  const int64_t ms = (live * 1000 + p.budgetPerSec - 1) / p.budgetPerSec;
  // Example: live 10,000 and budget 40,000 give (10,000,000 + 39,999) / 40,000 = 250 ms; live 100
  // gives 3 ms, clamped up to 50 ms.
  return std::chrono::milliseconds(
      std::clamp<int64_t>(ms, kMinHeartbeat.count(), kMaxHeartbeat.count()));
}

bool sweepOnArrival(std::chrono::nanoseconds sinceLastSweep, std::chrono::nanoseconds lastSweepCost,
                    int64_t live, const Pacing& p) {
  if (p.fixed.count() > 0 || live <= 0 || p.budgetPerSec <= 0) return false;
  // live heartbeats at most every live / budget seconds, rounded up as above.
  const std::chrono::milliseconds budgetSpacing{(live * 1000 + p.budgetPerSec - 1) /
                                                p.budgetPerSec};
  // Example: live 40,000 and budget 40,000 give 1000 ms spacing, so at least 995 ms since the last
  // sweep began. The second condition means sinceLastSweep is at least twice lastSweepCost.
  return sinceLastSweep >= std::max<std::chrono::nanoseconds>(kArrivalSpacing,
                                                               budgetSpacing - kArrivalSlack) &&
         sinceLastSweep - lastSweepCost >= lastSweepCost;
}

std::chrono::nanoseconds alignToBurst(std::chrono::nanoseconds due, std::chrono::nanoseconds burstAt,
                                      std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds(0) || due <= burstAt) return due;
  // The first expected burst at or after `due`.
  const auto k = (due - burstAt + period - std::chrono::nanoseconds(1)) / period;
  const auto next = burstAt + k * period;
  if (next - due < kBurstLead) return next + kBurstLag;
  return due;
}

std::expected<std::vector<PortSlice>, std::string> splitPorts(int base, int count, int shards) {
  if (shards < 1) return std::unexpected("at least one thread is needed");
  if (count < shards)
    return std::unexpected(std::to_string(count) + " data port(s) cannot be split over " +
                           std::to_string(shards) +
                           " threads: give --port-count at least the number of threads");
  std::vector<PortSlice> out;
  out.reserve(static_cast<std::size_t>(shards));
  const int each = count / shards;
  const int extra = count % shards;
  int next = base;
  for (int i = 0; i < shards; ++i) {
    // Example: base 20000, count 10, 3 shards give each 3, extra 1: {20000,4}, {20004,3},
    // {20007,3}.
    const int n = each + (i < extra ? 1 : 0);
    out.push_back({next, n});
    next += n;
  }
  return out;
}

std::size_t pickShard(std::span<const int64_t> freeBudget) {
  std::size_t best = 0;
  // Strict > keeps the lowest index on a tie; an empty span would return 0.
  for (std::size_t i = 1; i < freeBudget.size(); ++i)
    if (freeBudget[i] > freeBudget[best]) best = i;
  return best;
}

}  // namespace morvo::svc
