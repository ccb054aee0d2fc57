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
// fixed interval stays fixed), at most once per kArrivalSpacing, never so often that the
// session's heartbeats exceed its budget (an arrival sweep replaces the next regular one), and
// never so often that sweeping takes more than 1 / kArrivalCostShare of the thread: on a
// starved thread a sweep takes longer, and sweeping at every arrival would leave no time to
// admit the arrivals.
inline constexpr std::chrono::milliseconds kArrivalSpacing{25};
inline constexpr int kArrivalCostShare = 5;
// sinceLastSweep: from the end of the session's last sweep; lastSweepCost: how long it took.
bool sweepOnArrival(std::chrono::nanoseconds sinceLastSweep, std::chrono::nanoseconds lastSweepCost,
                    int64_t live, const Pacing& p);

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
