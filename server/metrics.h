// Service-wide counters and gauges for the operator (/metrics on the admin listener).
// Every field is a relaxed atomic: writers on any thread (control plane, data-plane io threads,
// the expiry sweep) bump them without a lock; the scrape reads a moment's view, which is all a
// Prometheus counter promises.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvo::svc {

// Why a session ended, as a metric label. Client-sent reasons outside the known set count as
// "other" so that a client cannot create label values.
enum class EndReason : uint8_t {
  limitDetected,
  done,
  clientInterrupt,
  lostServer,
  otherClientReason,
  expired,
  lifetime,
  shutdown,
  count
};
inline constexpr std::array<std::string_view, static_cast<std::size_t>(EndReason::count)>
    kEndReasonLabels = {"limit_detected", "done",     "client_interrupt", "lost_server",
                        "other",          "expired",  "lifetime",         "shutdown"};

// Why /start said no, as a metric label.
enum class StartRefusal : uint8_t { busy, perAddress, rate, tooManySessions, shuttingDown, count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(StartRefusal::count)>
    kStartRefusalLabels = {"busy", "per_address", "rate", "too_many_sessions", "shutting_down"};

struct Metrics {
  using Counter = std::atomic<int64_t>;

  // Gauges.
  Counter sessionsActive{0};
  Counter connectionsHeld{0};     // admitted data connections still open
  Counter connectionsPending{0};  // accepted, hello not yet read
  Counter budgetTotal{0};         // data connections the service can serve at once
  Counter budgetReserved{0};      // of which reserved by running sessions

  // Counters.
  Counter sessionsStarted{0};
  std::array<Counter, static_cast<std::size_t>(EndReason::count)> sessionsEnded{};
  std::array<Counter, static_cast<std::size_t>(StartRefusal::count)> startRefusals{};
  Counter acceptErrors{0};         // EMFILE, ENFILE, ENOBUFS, ... on the data listeners
  Counter lateSweeps{0};           // heartbeat sweeps that ran more than 500 ms late
  Counter heartbeatBytesSent{0};

  static void add(Counter& c, int64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static int64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }
  void ended(EndReason r) { add(sessionsEnded[static_cast<std::size_t>(r)]); }
  void refused(StartRefusal r) { add(startRefusals[static_cast<std::size_t>(r)]); }
};

}  // namespace morvo::svc
