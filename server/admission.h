// Admission: what the service promises before it lets a session run.
//
// The connection budget is the number of data connections the service can hold at once: its
// descriptor limit less a reserve for everything else that takes a descriptor. Each session
// reserves the connections its client will open, so an admitted session is never refused a
// connection for want of descriptors; a session that does not fit is refused at /start, which
// the client reports as such, instead of being admitted and left with connections nobody
// accepts (which it would read as a carrier limit).
//
// Per source address, concurrent sessions and session starts per hour are limited, generously:
// behind a CGNAT many subscribers share one address.
//
// Time is always passed in; nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/metrics.h"

namespace morvo::svc {

using Clock = std::chrono::steady_clock;

// The most connections one session reserves: the largest test a client runs.
inline constexpr int64_t kMaxReservation = 20000;

// Connections reserved for a session whose client asked for `askedTier`: the client opens up
// to the tier it asked for, whatever tier is granted.
int64_t reservationFor(int64_t askedTier);

// Descriptors kept outside the connection budget: connections still owing their hello,
// control-plane connections, the listeners, and a fixed allowance for the standard streams,
// log files, the reactor and the TLS files.
inline constexpr int64_t kFixedDescriptors = 64;
int64_t descriptorReserve(int64_t maxPending, int64_t controlConnections, int64_t listeners);

// The budget for a descriptor limit: the limit less the reserve, lowered to `cap` when cap > 0;
// never below zero.
int64_t connectionBudget(int64_t descriptorLimit, int64_t reserve, int64_t cap);

// The running total of the connection budget. Sessions reserve a block at /start and return it
// when they end; a session may hold a few connections beyond its block (the client's view of
// its live connections lags the service's), each taken one by one from what no session has
// reserved. reserved + extra never exceeds total. The total and the reserved part are
// published to `metrics` when given.
// Thread-safe.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(int64_t total = 0, Metrics* metrics = nullptr);

  void setTotal(int64_t total);
  // Reserves n connections; false (and nothing reserved) when they do not fit.
  bool reserve(int64_t n);
  void unreserve(int64_t n);
  // One connection beyond its session's reservation; false when none is free.
  bool takeExtra();
  void returnExtra();

  int64_t total() const;
  int64_t reserved() const;
  int64_t extra() const;

 private:
  void publish();  // under mu_

  mutable std::mutex mu_;
  Metrics* metrics_;
  int64_t total_;
  int64_t reserved_ = 0;
  int64_t extra_ = 0;
};

// The key an address is limited under: an IPv4 address itself (IPv4-mapped ones as IPv4), an
// IPv6 address by its /64, which one subscriber holds whole and can pick addresses from at will.
// Text that is no address is its own key.
std::string addressKey(std::string_view address);

// Concurrent sessions and session starts per source address (per addressKey()).
// Not thread-safe: the session table calls it under its lock.
class AddressLimits {
 public:
  struct Config {
    int maxSessions = 4;       // concurrent sessions from one address
    int startsPerHour = 60;    // session starts from one address in any hour
    std::chrono::seconds busyRetry{30};  // advised wait when the address has too many sessions
  };
  enum class Verdict { ok, tooManySessions, tooManyStarts };
  struct Decision {
    Verdict verdict = Verdict::ok;
    std::chrono::seconds retryAfter{0};  // when refused: the advised wait, at least 1 s
  };
  static constexpr Clock::duration kWindow = std::chrono::hours(1);

  explicit AddressLimits(Config c) : cfg_(c) {}

  // Whether a session from `address` may start now; changes nothing.
  Decision check(std::string_view address, Clock::time_point now) const;
  // A session from `address` started (after check() said ok).
  void started(std::string_view address, Clock::time_point now);
  // A session from `address` ended.
  void ended(std::string_view address);
  // Forgets starts older than the window and addresses with nothing left.
  void prune(Clock::time_point now);

  int sessions(std::string_view address) const;
  std::size_t addresses() const { return byAddress_.size(); }

 private:
  struct Entry {
    int sessions = 0;
    std::deque<Clock::time_point> starts;  // within the window, oldest first; at most the limit
  };
  Config cfg_;
  std::unordered_map<std::string, Entry> byAddress_;
};

// Events summed into one log line at most once per interval: the first is logged at once, the
// rest of the interval's are counted and logged with the next line that is due.
// Not thread-safe.
class LogThrottle {
 public:
  explicit LogThrottle(Clock::duration every) : every_(every) {}

  // Counts n events at `now`; the number to log when a line is due, else nothing.
  std::optional<int64_t> note(Clock::time_point now, int64_t n = 1);
  // The events still unlogged when a line is due at `now`, else nothing.
  std::optional<int64_t> flush(Clock::time_point now);

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> lastLine_;
  int64_t unlogged_ = 0;
};

}  // namespace morvo::svc
