// Heartbeat pacing and shard layout as pure functions; no clock, no state; thread-safe.
//
// Pacing: the client places a cut connection at the last heartbeat it heard, so the estimate
// comes out low by about the ramp rate times the interval. Short intervals cost one write per
// connection each time, so a session's interval grows with its size: 50 ms while it is small,
// then just long enough that the session stays within a heartbeat budget per second, and never
// longer than 500 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace morvo::svc {

inline constexpr std::chrono::milliseconds kMinHeartbeat{50};
inline constexpr std::chrono::milliseconds kMaxHeartbeat{500};
// Heartbeats one session may cause per second: 10,000 connections at 250 ms.
inline constexpr int64_t kDefaultHeartbeatBudget = 40000;

struct Pacing {
  std::chrono::milliseconds fixed{0};  // > 0: this interval for every session (--heartbeat-ms)
  int64_t budgetPerSec = kDefaultHeartbeatBudget;
};

// The interval for a session that holds `live` heartbeating connections.
std::chrono::milliseconds heartbeatInterval(int64_t live, const Pacing& p);

// Connections of a ramp arrive in bursts, and a NAT that is full drops its oldest mappings the
// moment a burst's newcomers arrive. The client traces the limit back to the last heartbeat
// the dropped connections heard, so a sweep made as a burst begins, just before the drops,
// keeps the estimate from falling one or two sampling periods short. Only with pacing (a
// fixed interval stays fixed), at most once per kArrivalSpacing, and no sooner after the last
// sweep began than the budget's spacing allows (less kArrivalSlack: the client's bursts come a
// hair early or late, and at exactly the budget's pace the arrival sweep and the regular one
// would take turns at random; an arrival sweep replaces the next regular one). And never while
// the thread has not rested since the last sweep for as long as that sweep took: on a starved
// thread sweeps take longer, and sweeping at every arrival would leave no time to admit them.
inline constexpr std::chrono::milliseconds kArrivalSpacing{25};
inline constexpr std::chrono::milliseconds kArrivalSlack{5};
// sinceLastSweep: from the start of the session's last sweep; lastSweepCost: how long it took.
bool sweepOnArrival(std::chrono::nanoseconds sinceLastSweep, std::chrono::nanoseconds lastSweepCost,
                    int64_t live, const Pacing& p);

// While a session ramps, connections come in bursts, one every `period` (measured from the
// burst starts the service saw). A regular sweep that would fall within kBurstLead before the
// next expected burst waits for it (to kBurstLag after its expected start): made just before,
// it would be the last heartbeat that connections pushed out by that burst hear, and it can
// come before the client's last sample, which puts the estimate a sampling period low.
// `due` is the regular sweep's time, `burstAt` the latest burst start; times in any unit of the
// same clock. Returns `due` when it is not in such a window or no period is known.
inline constexpr std::chrono::milliseconds kBurstGap{20};   // quiet this long: the next is a burst
inline constexpr std::chrono::milliseconds kBurstLead{25};
inline constexpr std::chrono::milliseconds kBurstLag{2};
std::chrono::nanoseconds alignToBurst(std::chrono::nanoseconds due, std::chrono::nanoseconds burstAt,
                                      std::chrono::nanoseconds period);

// One shard's share of the data ports.
struct PortSlice {
  int base = 0;
  int count = 0;
  bool operator==(const PortSlice&) const = default;
};

// Splits base..base+count-1 into `shards` contiguous slices whose sizes differ by at most one
// (the first ones get the extra ports). An error when there are fewer ports than shards.
std::expected<std::vector<PortSlice>, std::string> splitPorts(int base, int count, int shards);

// The shard for a new session: the one with the most free budget, the lowest index on a tie.
// `freeBudget` is not empty.
std::size_t pickShard(std::span<const int64_t> freeBudget);

}  // namespace morvo::svc
