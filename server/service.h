// ry-morvo-service as one object: the control plane (HTTP/JSON under each prefix: whoami,
// start, report; /healthz), the admin listener (/metrics), the session table with its expiry,
// the data plane and the report log.
// The control plane and the admin listener run on their own io_context and thread; the data
// plane runs on another. start() binds everything and starts both threads; beginDrain()
// refuses new sessions while running ones go on; stop() ends every session, closes every
// connection and joins the threads.
// Thread-safe: start() and stop() from one controlling thread; beginDrain(), reloadTls() and
// the accessors from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "server/admission.h"
#include "server/data_shards.h"
#include "server/event_log.h"
#include "server/fleet/registry.h"
#include "server/http_guard.h"
#include "server/metrics.h"
#include "server/options.h"
#include "server/report_log.h"
#include "server/request_body.h"
#include "server/session_table.h"
#include "server/store/results_http.h"
#include "server/store/store.h"
#include "server/tls_context.h"

namespace morvo::svc {

// Largest request body read; larger ones are answered 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Advisory hold length in each session answer; the client's own option decides.
inline constexpr int64_t kHoldSec = 8;

// The label a session's end is counted under: the client's final reason, when it is a known one.
EndReason endReasonOf(std::string_view clientReason);

class Service {
 public:
  explicit Service(ServiceOptions options, std::FILE* events = stderr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  std::expected<void, std::string> start();
  void stop();

  // From now on /start answers 503 shutting_down and /healthz 503; running sessions go on.
  // Returns the number of sessions still running.
  std::size_t beginDrain();
  std::size_t sessionsRunning() const { return table_.size(); }
  // Reads the certificate and key again; on failure the old ones stay (and the error says why).
  // An error also when the service runs without TLS.
  std::expected<void, std::string> reloadTls();

  // After start(): the bound ports (admin: 0 when off), and the line scripts wait for.
  int controlPort() const { return controlPort_; }
  int adminPort() const { return adminPort_; }
  std::string readyLine() const;

  // For tests and the operator.
  std::optional<DataPlane::Stats> dataStats() { return data_.stats(); }
  std::size_t controlConnections() const { return http_.openConnections(); }
  const Metrics& metrics() const { return metrics_; }

 private:
  HttpReply route(const HttpRequest& req);
  HttpReply adminRoute(const HttpRequest& req);
  HttpReply whoami(const HttpRequest& req);
  HttpReply startSession(const HttpRequest& req);
  HttpReply report(const HttpRequest& req);
  HttpReply health();
  void logReport(const HttpRequest& req, const ReportRequest& r);

  // Fleet mode (service_fleet.cpp). The control plane keeps nothing between requests but
  // reports not yet written (at most a second's worth); a data node takes in sessions from
  // their tokens and ends them when told to, when they expire, or when the fleet has ended
  // them while it was not listening.
  // Coordinated by the fleet's database: a control or data node, or a whole node that has the
  // fleet's secret. A single node given --fleet alone only keeps its results there.
  bool fleet() const {
    return !opts_.fleet.empty() && (opts_.role != Role::all || !opts_.fleetSecretFile.empty());
  }
  std::expected<void, std::string> startFleet();
  void stopFleet();
  HttpReply fleetStart(const HttpRequest& req, const StartRequest& body);
  HttpReply fleetReport(const HttpRequest& req, const ReportRequest& r);
  pg::Connection* controlDb();
  std::shared_ptr<Session> adoptSession(std::string_view id, std::string_view token,
                                        std::size_t shard);
  void endHere(const std::string& id, std::string_view how);
  void queueTally(const std::shared_ptr<Session>& s);
  // What the emulator was set to, for a result row; none when it is off.
  std::optional<EmulatorSettings> emulatorSettings() const;
  void fleetLoop();
  void fleetRound(pg::Connection& db, Clock::time_point& nextBeat, Clock::time_point& nextSweep);
  // Every end of a session comes here: the event line, the metrics, the data plane's close and
  // the results row. reason: what the results keep (the client's reason, expired, shutdown, ...).
  void endSession(const std::shared_ptr<Session>& s, EndReason why, std::string_view how,
                  std::string_view reason);
  void recordResult(const std::shared_ptr<Session>& s, std::string_view reason);
  void armExpiry();

  ServiceOptions opts_;
  EventLog log_;
  Metrics metrics_;
  ConnectionBudget budget_;  // its total is set by start()
  // null without --db or --fleet; outlives every thread below
  std::unique_ptr<ResultStore> store_;
  net::io_context io_;     // the expiry sweep
  net::io_context ctlIo_;  // control plane and admin listener
  SessionTable table_;
  ReportLog reportLog_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> ctlWork_;
  DataShards data_;
  net::steady_timer expiry_;
  std::unique_ptr<TlsCertificate> tls_;
  HttpServer http_;
  std::unique_ptr<HttpServer> admin_;
  std::thread ioThread_;
  std::thread ctlThread_;
  int controlPort_ = 0;
  int adminPort_ = 0;
  // Fleet mode.
  std::string secret_;                   // never logged
  fleet::NodeInfo node_;                 // a data node's registration
  std::optional<pg::Connection> fleetDb_;  // the fleet thread's, opened by start()
  std::optional<pg::Connection> ctlDb_;    // the control thread's
  Clock::time_point ctlDbRetry_{};
  struct Unwritten {
    std::vector<ReportCounters> reports;
    Clock::time_point lastTry{};
  };
  std::map<std::string, Unwritten, std::less<>> unwritten_;  // control thread only
  Clock::time_point unwrittenPruned_{};
  std::mutex adoptMu_;  // one adoption at a time: look-up, placement and insert together
  std::mutex fleetMu_;  // guards the three below
  std::map<std::string, Clock::time_point, std::less<>> endedHere_;  // refused from now on
  std::deque<std::pair<std::string, fleet::Tally>> tallies_;
  bool fleetStop_ = false;
  std::condition_variable fleetCv_;
  std::thread fleetThread_;
  bool started_ = false;
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace morvo::svc
