// The data plane: IPv4 listeners on a port range that read each connection's hello line,
// admit it to its session and send heartbeats, with the CGNAT emulator in front.
//
// Heartbeats: one timer per session sweeps all of its heartbeating connections with one
// non-blocking one-byte write each; no timer per connection. New connections wait for their
// hello in one list swept by one timer.
//
// Floods: connections that owe their hello are bounded per source address and in all, and
// close after the hello timeout; nothing is kept for a connection once it is closed.
//
// Budget: a session holds the connections it reserved at /start, and beyond them only what no
// session has reserved (ConnectionBudget), so the connections held never exceed the budget.
// Its reservation returns once its connections are closed. Accept failures (out of
// descriptors, buffers) pause that listener briefly and are counted and logged, never fatal.
//
// Threads: all state below lives on the io_context, which exactly one thread runs (the read
// scratch buffer is shared on that assumption). attach(), endSession() and stop() may be
// called from any thread; everything else runs on the io thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "server/address_quota.h"
#include "server/admission.h"
#include "server/event_log.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/pacing.h"
#include "server/schedule.h"
#include "server/session_table.h"

namespace morvo::svc {

namespace net = boost::asio;

struct Conn;
class DataPlane;
using ConnList = std::list<std::shared_ptr<Conn>>;

// One test connection, from accept to close.
struct Conn {
  explicit Conn(net::ip::tcp::socket s) : sock(std::move(s)) {}
  enum class Where : uint8_t { pending, active, silent, gone };

  net::ip::tcp::socket sock;
  Where where = Where::pending;
  uint16_t helloLen = 0;
  std::unique_ptr<char[]> hello;  // only while the hello line is awaited
  Clock::time_point since{};      // accepted while pending, admitted afterwards
  ConnList::iterator pos{};       // its place in the list named by `where`
  std::string peer;               // source address, counted against the pending quota
  std::shared_ptr<DataSession> session;
};

// The data plane's side of one session.
struct DataSession {
  DataSession(net::io_context& io, std::string sessionId, int64_t limit, int64_t reserved,
              CutSchedule cutPlan, uint64_t seed)
      : id(std::move(sessionId)),
        connLimit(limit),
        reservation(reserved),
        sweep(io),
        cuts(cutPlan),
        rng(seed) {}

  int64_t held() const { return static_cast<int64_t>(active.size() + silent.size()); }

  std::string id;
  int64_t connLimit;
  int64_t reservation;  // held beyond this, each connection takes one extra from the budget
  const DataPlane* owner = nullptr;  // the shard whose thread alone may touch this state
  net::steady_timer sweep;
  bool sweeping = false;
  uint64_t sweepArm = 0;  // which wait of `sweep` is current: an earlier one was cancelled
  Clock::time_point nextSweepAt{};
  Clock::time_point lastSweepAt{};  // when the last sweep began
  Clock::duration lastSweepCost{};
  Clock::time_point lastArrivalAt{};  // the latest admission
  Clock::time_point burstAt{};        // the start of the latest burst of admissions
  Clock::duration burstPeriod{};      // between the last two burst starts; 0: not known
  bool closed = false;
  ConnList active;  // heartbeating, oldest first
  ConnList silent;  // evicted by the emulator: kept open, never written again
  CutSchedule cuts;
  std::mt19937_64 rng;
  int64_t admitted = 0, evicted = 0, refused = 0, cut = 0;
  int64_t overBudget = 0;  // of the refused: beyond the reservation with no budget left
};

class DataPlane {
 public:
  struct Config {
    std::string address = "127.0.0.1";
    int portBase = 20000;
    int portCount = 10;
    // 0: each session's interval follows its size within heartbeatBudget (see pacing.h).
    std::chrono::milliseconds heartbeat{0};
    std::chrono::milliseconds helloTimeout{5000};
    NatMode natMode = NatMode::evict;
    int64_t natLimit = 0;  // 0: emulator off
    int sporadicCuts = 0;
    std::chrono::milliseconds cutEvery{1000};
    // Connections still owing their hello, from one address and in all; beyond either, new
    // connections are closed at once.
    std::size_t maxPendingPerAddress = 1000;
    std::size_t maxPending = 4000;
    int64_t heartbeatBudget = kDefaultHeartbeatBudget;
  };

  // Counters for tests and the operator, read on any thread (posted to the io thread).
  struct Stats {
    std::size_t pending = 0;
    std::size_t pendingAddresses = 0;
    int64_t refusedPending = 0;  // closed at accept: over a pending limit
  };

  DataPlane(net::io_context& io, Config cfg, SessionTable& table, EventLog& log,
            ConnectionBudget& budget, Metrics& metrics);

  // Binds every port of the range; call once before the io thread runs.
  std::expected<void, std::string> listen();
  // Gives a new session its data-plane state (before it is published).
  void attach(Session& s);
  // Closes every connection of an ended session, then returns its reservation.
  void endSession(const std::shared_ptr<Session>& s);
  // Stops accepting and closes every pending connection; sessions are ended separately.
  void stop();
  // Before listen(): who may take in a session the table does not know yet, from its hello's
  // id and token (a fleet's data node checks the token and adopts it); nullptr refuses.
  using UnknownHello =
      std::function<std::shared_ptr<Session>(std::string_view id, std::string_view token)>;
  void onUnknownHello(UnknownHello fn) { unknownHello_ = std::move(fn); }
  // Before listen(): count the overall pending limit in `all`, shared with other shards.
  void sharePendingLimit(std::atomic<std::size_t>& all);
  // Waits (bounded) for the io thread to copy the counters; nullopt when it does not answer.
  std::optional<Stats> stats();

 private:
  void accept(std::size_t i);
  // A slot for a connection that owes its hello, under the per-address and overall limits.
  bool takePending(const std::string& peer);
  void releasePending(const std::string& peer);
  void onAccepted(net::ip::tcp::socket sock);
  void readHello(const std::shared_ptr<Conn>& c);
  void onHelloBytes(const std::shared_ptr<Conn>& c);
  void admit(const std::shared_ptr<Conn>& c, const std::shared_ptr<DataSession>& ds);
  void watch(const std::shared_ptr<Conn>& c);
  void startSweep(const std::shared_ptr<DataSession>& ds, Clock::time_point now);
  void armSweep(const std::shared_ptr<DataSession>& ds);
  Clock::duration interval(const DataSession& ds) const;
  void sweepSession(const std::shared_ptr<DataSession>& ds);
  void cutOne(DataSession& ds, Clock::time_point now);
  void closeSession(DataSession& ds);
  void sweepPending();
  void noteAcceptError(const boost::system::error_code& ec);
  void noteLateSweep(const DataSession& ds, Clock::duration late);
  // Unlinks the connection and closes it: with a FIN, or with a reset when `reset` is set.
  void drop(const std::shared_ptr<Conn>& c, bool reset = false);

  net::io_context& io_;
  Config cfg_;
  SessionTable& table_;
  EventLog& log_;
  ConnectionBudget& budget_;
  Metrics& metrics_;
  std::vector<net::ip::tcp::acceptor> acceptors_;
  std::vector<std::unique_ptr<net::steady_timer>> retry_;
  net::steady_timer pendingSweep_;
  ConnList pending_;
  AddressQuota pendingQuota_;
  // Shared by every shard for the overall pending limit; null: pendingQuota_ keeps it alone.
  std::atomic<std::size_t>* pendingAll_ = nullptr;
  int64_t refusedPending_ = 0;
  int64_t refusedUnlogged_ = 0;
  Clock::time_point refusalLoggedAt_{};
  LogThrottle acceptErrorLog_;
  std::string lastAcceptError_;
  LogThrottle lateSweepLog_;
  Clock::duration worstLateness_{};
  bool stopped_ = false;
  UnknownHello unknownHello_;
  std::array<char, 64> scratch_{};  // discarded reads of admitted connections
};

}  // namespace morvo::svc
