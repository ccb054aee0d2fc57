// ry-morvo-service as one object: the control plane (HTTP/JSON under each prefix: whoami,
// start, report), the session table with its expiry, the data plane and the report log.
// start() binds everything and runs the HTTP server's threads and the one that runs the data
// plane's io_context; stop() ends every session, closes every connection and joins them.
// Thread-safe: start() and stop() from one controlling thread; the handlers run on the HTTP
// server's pool; nothing else is public.
#pragma once

#include <atomic>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>
#include <httplib.h>

#include "server/data_plane.h"
#include "server/event_log.h"
#include "server/http_guard.h"
#include "server/options.h"
#include "server/report_log.h"
#include "server/session_table.h"
#include "server/store/results_http.h"
#include "server/store/store.h"

namespace morvo::svc {

// Largest request body read; larger ones are answered 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Advisory hold length in each session answer; the client's own option decides.
inline constexpr int64_t kHoldSec = 8;

class Service {
 public:
  explicit Service(ServiceOptions options, std::FILE* events = stderr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  std::expected<void, std::string> start();
  void stop();

  // After start(): the control plane's bound port, and the line scripts wait for.
  int controlPort() const { return controlPort_; }
  std::string readyLine() const;

  // For tests: the data plane's pending counters, and the control connections being served.
  std::optional<DataPlane::Stats> dataStats() { return data_.stats(); }
  std::size_t controlConnections() const { return http_.openConnections(); }

 private:
  void routes();
  // False (and the answer made) when the request must not be handled.
  bool bodyWithinLimit(const httplib::Request& req, httplib::Response& res);
  void whoami(const httplib::Request& req, httplib::Response& res);
  void startSession(const httplib::Request& req, httplib::Response& res);
  void report(const httplib::Request& req, httplib::Response& res);
  // Every end of a session comes here: the event line, the data plane's close, the results row.
  // reason: what the results keep (the client's reason, expired, shutdown, ...).
  void endSession(const std::shared_ptr<Session>& s, std::string_view how,
                  std::string_view reason);
  void recordResult(const std::shared_ptr<Session>& s, std::string_view reason);
  // The results answers turned into the HTTP library's response.
  static void send(httplib::Response& res, WebAnswer a);
  void armExpiry();

  ServiceOptions opts_;
  EventLog log_;
  std::unique_ptr<ResultStore> store_;  // null without --db; outlives every thread below
  asio::io_context io_;  // first in, last out: sessions hold timers and sockets of it
  SessionTable table_;
  ReportLog reportLog_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  DataPlane data_;
  asio::steady_timer expiry_;
  GuardedHttpServer http_;
  std::thread ioThread_;
  std::thread httpThread_;
  int controlPort_ = 0;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace morvo::svc
