// The service's sessions: creation with fresh random credentials and admission (connection
// budget, limits per source address), look-up and token check, the latest counters reported,
// expiry of idle sessions and the end of sessions that outlive their lifetime. Time is always
// passed in, so the table itself never reads a clock.
// Thread-safe: every member function takes the table's one mutex; a Session's mutable fields
// are guarded by that same mutex and are read only through snapshot().
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/admission.h"
#include "server/store/series.h"

namespace morvo::svc {

using Clock = std::chrono::steady_clock;

struct DataSession;  // the data plane's side of a session (data_plane.h)

// The counters of the latest report; a member the client did not send stays empty.
struct ReportCounters {
  std::optional<int64_t> opened, failed, live, broken, rejected, rate;
  std::string phase;
};

struct Session {
  // Fixed at creation.
  std::string id;
  std::string token;
  int64_t tier = 0;       // granted cap
  int64_t askedTier = 0;
  int64_t connLimit = 0;  // most connections the data plane holds for it
  int64_t reservation = 0;  // connections reserved in the budget; returned by the data plane
  std::string remote;
  std::string ua;
  Clock::time_point createdAt{};
  std::chrono::system_clock::time_point startedUtc{};  // set by the service before publish
  // On a fleet's data node: the end of life its token names (the table ends it then).
  std::optional<std::chrono::system_clock::time_point> expiresUtc;
  std::shared_ptr<DataSession> data;  // set once by the data plane before the session is shared
  // The data-plane shard that serves it and that shard's ports; set with `data`.
  int shard = -1;
  int portBase = 0;
  int portCount = 0;
  bool unplaced = false;  // guarded by the shards' lock: its room given back

  // Guarded by the table's mutex.
  Clock::time_point lastReport{};
  ReportCounters latest;
  int64_t reports = 0;
  ReportSeries series;  // peak `live` and the service's estimate, for the results
};

// The part of a session that may change, copied out under the lock.
struct SessionSnapshot {
  ReportCounters latest;
  int64_t reports = 0;
  Clock::time_point lastReport{};
  ReportSeries series;
};

// A session is given at most this many connections beyond its granted cap.
int64_t connectionLimitFor(int64_t grantedTier);

class SessionTable {
 public:
  struct Limits {
    int maxSessions = 16;
    int64_t maxTier = 20000;
    std::chrono::seconds ttl{30};
    std::chrono::seconds lifetime{600};  // a session ends this long after its start
    AddressLimits::Config perAddress{1000000, 1000000};
  };
  enum class Refusal { tooMany, shuttingDown, noRandom, busy, perAddress, rate };
  struct Refused {
    Refusal why;
    std::chrono::seconds retryAfter{0};  // advised wait for busy, perAddress and rate
    friend bool operator==(const Refused& r, Refusal w) { return r.why == w; }
  };
  enum class AuthError { unknownSession, badToken };

  // Without a budget, connections are not reserved.
  explicit SessionTable(Limits limits, ConnectionBudget* budget = nullptr)
      : limits_(limits), budget_(budget), addressLimits_(limits.perAddress) {}

  // A new session granting min(askedTier, maxTier), with reservationFor(askedTier) connections
  // reserved in the budget (no more than the granted tier's connection limit); the data plane returns them once the session's connections are
  // closed. askedTier must be positive.
  std::expected<std::shared_ptr<Session>, Refused> create(int64_t askedTier, std::string ua,
                                                         std::string remote,
                                                         Clock::time_point now);
  // Publishes a created session; separate from create() so the data plane can attach its
  // state first. Returns false when the table began shutting down meanwhile.
  bool publish(const std::shared_ptr<Session>& s);

  // On a fleet's data node: takes in a session another node created, its data plane state
  // attached; the session already there under its id when there is one; nullptr when the
  // table is shutting down. No limits apply: the fleet admitted it.
  std::shared_ptr<Session> adopt(const std::shared_ptr<Session>& s);
  // Removes and returns every session whose expiresUtc is at or before now.
  std::vector<std::shared_ptr<Session>> endExpiredBy(std::chrono::system_clock::time_point now);
  std::vector<std::string> ids() const;

  std::expected<std::shared_ptr<Session>, AuthError> authenticate(std::string_view id,
                                                                  std::string_view token) const;
  void noteReport(Session& s, ReportCounters counters, Clock::time_point now);
  SessionSnapshot snapshot(const Session& s) const;

  // Removes and returns the session; nullptr when it is already gone (ended by someone else).
  std::shared_ptr<Session> remove(std::string_view id);
  // Removes and returns every session whose last report (or creation) is ttl or more ago.
  std::vector<std::shared_ptr<Session>> expire(Clock::time_point now);
  // Removes and returns every session started lifetime or more ago, reports or not.
  std::vector<std::shared_ptr<Session>> endLifetimes(Clock::time_point now);
  // Refuses new sessions from now on; removes and returns all.
  std::vector<std::shared_ptr<Session>> shutDown();

  std::size_t size() const;

 private:
  // Takes a removed session off its address's count (under the lock).
  void forget(const Session& s);

  Limits limits_;
  ConnectionBudget* budget_;
  mutable std::mutex mu_;
  AddressLimits addressLimits_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  int reserved_ = 0;  // created but not yet published
  bool shuttingDown_ = false;
};

}  // namespace morvo::svc
