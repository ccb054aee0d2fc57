/*
 * Runs the test service from ServiceOptions: a session table, a sharded data plane, a control HTTP
 * server with optional TLS, and an optional admin server for metrics. start() opens the report
 * log, fleet link and results store, sizes the data-connection budget from the descriptor limit,
 * and binds listeners. It then starts threads for the io context (expiry timer), the data plane,
 * the control context and, in a fleet, the fleet loop. Requests enter route(): /start creates,
 * attaches and publishes a session, and /report authenticates and updates one. A final report, the
 * expiry timer or stop() ends sessions through endSession(), which logs, counts, releases the data
 * side and records the result. stop() undoes start() in a fixed order and ends with closing the
 * store.
 */
#include "server/service.h"

#include <sys/resource.h>

#include <limits>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/process.h"
#include "server/metrics_text.h"
#include "server/request_body.h"
#include "server/store/network.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"

namespace morvo::svc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The expiry timer uses this period, or the session TTL when that is shorter (see armExpiry).
constexpr std::chrono::seconds kExpirySweep{1};
// A kept-alive control connection with no new request for 2 s is treated as idle.
constexpr std::chrono::seconds kHttpKeepAlive{2};
// The client reports twice a second over one kept-alive connection.
constexpr std::size_t kHttpKeepAliveMax = 1000;
// A TLS handshake and a request head arrive in one round trip or two; a client that needs
// longer is most likely holding a connection open on purpose.
constexpr std::chrono::milliseconds kHandshakeTimeout{5000};
constexpr std::chrono::milliseconds kHeadTimeout{5000};
// The admin listener serves a scraper or two.
constexpr std::size_t kAdminMaxPerAddress = 16;
// These caps also enter the descriptor reserve in start() whenever the admin listener exists.
constexpr std::size_t kAdminMaxConnections = 64;

// Only the per-address and total connection caps, the request timeout and the trusted proxies come
// from options. The other limits are this file's constants. The signed option values are cast to
// size_t as they stand.
HttpLimits httpLimits(const ServiceOptions& o) {
  HttpLimits l;
  l.maxPerAddress = static_cast<std::size_t>(o.httpMaxPerAddress);
  l.maxConnections = static_cast<std::size_t>(o.httpMaxConnections);
  l.handshakeTimeout = kHandshakeTimeout;
  l.headTimeout = kHeadTimeout;
  l.requestTimeout = o.httpRequestTimeout;
  l.idleTimeout = kHttpKeepAlive;
  l.maxBodyBytes = kMaxBodyBytes;
  l.keepAliveMax = kHttpKeepAliveMax;
  // An entry that parseProxyNetwork rejects is dropped here instead of failing.
  for (const auto& cidr : o.trustedProxies)
    if (auto n = parseProxyNetwork(cidr)) l.trustedProxies.push_back(*n);  // parseArgs checked
  return l;
}

// The admin listener keeps the control timeouts and body limit, but gets its own smaller
// connection caps.
HttpLimits adminLimits(const ServiceOptions& o) {
  HttpLimits l = httpLimits(o);
  l.maxPerAddress = kAdminMaxPerAddress;
  l.maxConnections = kAdminMaxConnections;
  l.trustedProxies.clear();  // a scraper's address matters to nothing here
  return l;
}

// With error_handler_t::replace, invalid UTF-8 inside strings is replaced instead of making dump()
// throw.
std::string dumpJson(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only the status and body are set, so the content type and headers keep HttpReply's defaults.
HttpReply answer(int status, const json& body) {
  HttpReply r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

// The same 503 answers a draining service and a session table that refuses because it is shutting
// down.
HttpReply shuttingDown() {
  return jsonRefusal(503, "shutting_down", "测试服务正在关闭，请稍后再试");
}

// A base address given with a trailing "/" makes the client ask for "//api/...": any run of
// leading slashes counts as one.
// The results answers as the control plane's reply.
HttpReply webReply(WebAnswer a) {
  // Takes the answer by value so that its type, body and headers can be moved instead of copied.
  HttpReply r;
  r.status = a.status;
  r.contentType = std::move(a.contentType);
  r.body = std::move(a.body);
  r.headers = std::move(a.headers);
  return r;
}

std::string_view withOneLeadingSlash(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  // A path made only of slashes, or an empty one, routes as "/".
  if (first == std::string_view::npos) return "/";
  // Backing up one from the first non-slash keeps exactly one slash. For example, "///results" has
  // first=3 and gives substr(2)="/results".
  return path.substr(first - 1);
}

// An absent counter prints "-". The rate and phase members are not part of this text.
std::string countersText(const ReportCounters& c) {
  auto n = [](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  return "opened=" + n(c.opened) + " failed=" + n(c.failed) + " live=" + n(c.live) +
         " broken=" + n(c.broken) + " rejected=" + n(c.rejected);
}

// The open-descriptor limit after raising it to the hard limit.
int64_t descriptorLimit() {
  morvo::platform::raiseDescriptorLimit();
  rlimit lim{};
  // When getrlimit fails, the common default of 1024 is assumed.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  // An unlimited soft limit is reported as INT32_MAX, so the budget arithmetic stays finite.
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(lim.rlim_cur);
}

// A host containing ':' is taken as an IPv6 literal and bracketed. For example, "::1" with 8080
// gives "[::1]:8080".
std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// Exact matches only. Any other text, including different case, maps to otherClientReason.
EndReason endReasonOf(std::string_view r) {
  if (r == "limit_detected") return EndReason::limitDetected;
  if (r == "done") return EndReason::done;
  if (r == "client_interrupt") return EndReason::clientInterrupt;
  if (r == "lost_server") return EndReason::lostServer;
  return EndReason::otherClientReason;
}

// Members are initialised in declaration order, so every initialiser that reads opts_ relies on
// opts_ being declared before it. budget_ starts at zero and gets its real total only in start(),
// once the descriptor limit is known.
Service::Service(ServiceOptions options, std::FILE* events)
    : opts_(std::move(options)),
      log_(events),
      budget_(0, &metrics_),
      io_(1),
      ctlIo_(1),
      table_(SessionTable::Limits{opts_.maxSessions, opts_.maxTier, opts_.sessionTtl,
                                  opts_.maxSessionTime,
                                  {opts_.maxSessionsPerAddress, opts_.startsPerAddressPerHour}},
             &budget_),
      data_(shardCount(opts_.threads, opts_.portCount, std::thread::hardware_concurrency()),
            DataPlane::Config{opts_.dataAddress, opts_.portBase, opts_.portCount,
                              opts_.heartbeat, opts_.helloTimeout, opts_.natMode,
                              opts_.natLimit, opts_.sporadicCuts, opts_.cutEvery,
                              static_cast<std::size_t>(opts_.maxPendingPerAddress),
                              static_cast<std::size_t>(opts_.maxPending),
                              opts_.heartbeatBudget},
            table_, log_, budget_, metrics_),
      expiry_(io_),
      tls_(opts_.tlsCert.empty() ? nullptr
                                 : std::make_unique<TlsCertificate>(opts_.tlsCert, opts_.tlsKey)),
      http_(ctlIo_, httpLimits(opts_), [this](const HttpRequest& q) { return route(q); },
            tls_.get()) {
  // Without an admin host admin_ stays null, and start(), stop(), readyLine() and the descriptor
  // reserve all test it.
  if (!opts_.adminHost.empty())
    admin_ = std::make_unique<HttpServer>(
        ctlIo_, adminLimits(opts_), [this](const HttpRequest& q) { return adminRoute(q); });
}

// stop() returns at once when start() never finished or teardown already ran.
Service::~Service() { stop(); }

// Steps run in order, and each failure returns before any thread starts. started_ then stays
// false, so stop() and the destructor do nothing.
std::expected<void, std::string> Service::start() {
  if (tls_) {
    if (auto r = tls_->load(); !r) return std::unexpected(r.error());
  }
  if (!opts_.reportLog.empty()) {
    if (auto r = reportLog_.open(opts_.reportLog); !r) return std::unexpected("report log " + r.error());
  }
  if (fleet()) {
    if (auto r = startFleet(); !r) return std::unexpected(r.error());
  }
  // In a fleet the results go to its own database: the control nodes write the rows of the
  // sessions they end, and any of them shows the whole fleet's.
  if (!opts_.fleet.empty()) {
    // In a fleet only nodes that serve control open the PostgreSQL store. A data-only node keeps
    // store_ null.
    if (servesControl(opts_)) {
      PgStore::Config cfg;
      cfg.conninfo = opts_.fleet;
      cfg.keepDays = opts_.keepDays;
      auto st = PgStore::open(std::move(cfg), &log_);
      if (!st) return std::unexpected(st.error());
      store_ = std::move(*st);
    }
  } else if (!opts_.db.empty()) {
    SqliteStore::Config cfg;
    cfg.path = opts_.db;
    cfg.keepDays = opts_.keepDays;
    auto st = SqliteStore::open(std::move(cfg), &log_);
    if (!st) return std::unexpected(st.error());
    store_ = std::move(*st);
  }
  // Every data connection is a descriptor: budget what is left after the rest's reserve
  // (the control and admin listeners and their connections included).
  const int64_t limit = descriptorLimit();
  const int64_t controlConnections =
      opts_.httpMaxConnections + (admin_ ? static_cast<int64_t>(kAdminMaxConnections) : 0);
  const int64_t reserve =
      descriptorReserve(opts_.maxPending, controlConnections, opts_.portCount + 2);
  const int64_t budget = connectionBudget(limit, reserve, opts_.maxConnections);
  // A limit too small to leave even one data connection fails start() instead of admitting
  // sessions that could not connect.
  if (budget < 1)
    return std::unexpected(strprintf(
        "descriptor limit %lld leaves no data connections after %lld kept for pending hellos, "
        "control connections and listeners: raise the limit or lower --max-pending",
        static_cast<long long>(limit), static_cast<long long>(reserve)));
  // The total is set before data_.listen() so that the first admissions already draw on the real
  // budget.
  budget_.setTotal(budget);
  if (servesData(opts_)) {
    // In a fleet a data node may receive a hello for a session that another node created.
    // adoptSession receives the id, token and the last argument, which it passes on unchanged.
    if (fleet())
      data_.onUnknownHello([this](std::string_view id, std::string_view token, std::size_t at) {
        return adoptSession(id, token, at);
      });
    if (auto r = data_.listen(); !r) return std::unexpected(r.error());
    log_.line(strprintf("connection budget %lld (descriptor limit %lld, %lld kept for pending "
                        "hellos, control connections and listeners%s)",
                        static_cast<long long>(budget), static_cast<long long>(limit),
                        static_cast<long long>(reserve),
                        opts_.maxConnections > 0 ? "; --max-connections" : ""));
  }

  if (servesControl(opts_)) {
    auto bound = http_.listen(opts_.listenHost, opts_.listenPort);
    if (!bound) {
      // With port 0 the requested port says nothing useful, so the message names only the host.
      if (opts_.listenPort == 0) return std::unexpected("cannot listen on " + opts_.listenHost);
      return std::unexpected("cannot listen on " + hostPort(opts_.listenHost, opts_.listenPort));
    }
    // The port actually bound, which differs from the option when that was 0; readyLine() prints
    // it.
    controlPort_ = *bound;
  }
  if (admin_) {
    auto a = admin_->listen(opts_.adminHost, opts_.adminPort);
    if (!a)
      return std::unexpected("cannot listen on " + hostPort(opts_.adminHost, opts_.adminPort) +
                             " (--admin-listen): " + a.error());
    adminPort_ = *a;
  }

  // Registration waits until the listeners are bound and the budget is known, because both the
  // slices and the budget go into the node record.
  if (fleet() && servesData(opts_)) {
    node_.id = fleetNodeId(opts_);
    node_.host = announcedDataHost(opts_);
    node_.slices = data_.slices();
    node_.budget = budget;
    node_.maxSessions = opts_.maxSessions;
    if (auto r = fleet::registerNode(*fleetDb_, node_); !r)
      return std::unexpected("fleet: cannot register this data node: " + r.error());
    log_.line(strprintf("fleet: data node %s registered: %s, %zu port slices, budget %lld",
                        node_.id.c_str(), node_.host.c_str(), node_.slices.size(),
                        static_cast<long long>(budget)));
  }

  // The work guards keep io_.run() and ctlIo_.run() from returning while no handler is queued.
  // stop() resets them so that the threads can exit.
  work_.emplace(io_.get_executor());
  ctlWork_.emplace(ctlIo_.get_executor());
  // The first expiry wait is queued before the io thread starts running the context.
  armExpiry();
  if (servesControl(opts_)) http_.start();
  if (admin_) admin_->start();
  ioThread_ = std::thread([this] { io_.run(); });
  data_.run();
  ctlThread_ = std::thread([this] { ctlIo_.run(); });
  if (fleet()) fleetThread_ = std::thread([this] { fleetLoop(); });
  // Set last, so stop() tears down only a service whose threads all started.
  started_ = true;
  return {};
}

// Example: with portBase 20000 and portCount 100, the data part reads
// "data=<address>:20000-20099".
std::string Service::readyLine() const {
  std::string line = "listening";
  if (servesControl(opts_))
    line += " control=" + hostPort(opts_.listenHost, controlPort_);
  if (servesData(opts_))
    line += strprintf(" data=%s:%d-%d", opts_.dataAddress.c_str(), opts_.portBase,
                      opts_.portBase + opts_.portCount - 1);
  if (fleet() && servesData(opts_)) line += " node=" + node_.id;
  if (admin_) line += " admin=" + hostPort(opts_.adminHost, adminPort_);
  return line;
}

// Once draining_ is set, /start refuses and /healthz answers 503. The count returned is the
// sessions still in the table.
std::size_t Service::beginDrain() {
  draining_ = true;
  return table_.size();
}

std::expected<void, std::string> Service::reloadTls() {
  if (!tls_) return std::unexpected("no certificate to reload (no --tls-cert)");
  return tls_->reload();
}

void Service::stop() {
  // The exchange lets only the first caller tear down, even when stop() runs again from the
  // destructor.
  if (!started_ || stopped_.exchange(true)) return;
  auto endAll = [this] {
    for (const auto& s : table_.shutDown())
      endSession(s, EndReason::shutdown,
                 "end reason=service_shutdown " + countersText(table_.snapshot(*s).latest),
                 "shutdown");
  };
  draining_ = true;
  endAll();  // from here on /start refuses
  // The control listener closes only after the first endAll has put the table into shutdown, so a
  // /start arriving in between is refused rather than half created.
  http_.stop();
  if (admin_) admin_->stop();
  ctlWork_.reset();
  if (ctlThread_.joinable()) ctlThread_.join();
  endAll();  // a handler may have been between create and publish
  // The data plane stops only after the control thread is joined, so no handler can attach a new
  // session to it.
  data_.stop();
  data_.join();
  // The timer belongs to the io thread, so its cancel is posted there. The cancelled wait returns
  // an error and does not re-arm.
  net::post(io_, [this] { expiry_.cancel(); });
  work_.reset();
  if (ioThread_.joinable()) ioThread_.join();
  // After the data plane: the tallies of the sessions just ended go out first.
  stopFleet();
  // Every ended session's row is queued by now (the io thread ran their last handlers).
  if (store_) store_->close();
}

// /healthz answers without a prefix. The API names are tried under each prefix in order, and HEAD
// is served like GET. A path under a prefix with an unknown rest falls through to the checks below
// and usually ends as 404. Example: with prefix "/api", POST "/api/start" reaches startSession,
// and GET "/api/start" gets 405.
HttpReply Service::route(const HttpRequest& req) {
  const std::string_view path = withOneLeadingSlash(req.path);
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  if (path == "/healthz") return get ? health() : standardRefusal(405);
  for (const auto& prefix : opts_.prefixes) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view rest = path.substr(prefix.size());
    if (rest == "/whoami") return get ? whoami(req) : standardRefusal(405);
    if (rest == "/start") return post ? startSession(req) : standardRefusal(405);
    if (rest == "/report") return post ? report(req) : standardRefusal(405);
  }
  if (path == "/") return get ? webReply(resultsPageAnswer(store_.get(), req.remoteAddr))
                              : standardRefusal(405);
  for (const auto& prefix : opts_.prefixes) {
    if (path == prefix + "/results")
      return get ? webReply(resultsRowsAnswer(store_.get(), req.query)) : standardRefusal(405);
  }
  return standardRefusal(404);
}

HttpReply Service::adminRoute(const HttpRequest& req) {
  const std::string_view path = withOneLeadingSlash(req.path);
  if (path != "/metrics") return standardRefusal(404);
  if (req.method != "GET" && req.method != "HEAD") return standardRefusal(405);
  HttpReply r;
  r.contentType = std::string(kPrometheusContentType);
  // The gauges are read at scrape time. Without a store, the write-error gauge reads 0.
  r.body = renderMetrics(metrics_, ControlGauges{http_.openConnections(), draining_.load(),
                                                 store_ ? store_->writeErrors() : 0});
  return r;
}

HttpReply Service::health() {
  if (draining_) {
    HttpReply r = answer(503, json{{"status", "draining"},
                                   {"error", "shutting_down"},
                                   {"message", "测试服务正在关闭，请稍后再试"}});
    // Clients are told to come back after 30 s; the control plane's own Retry-After for a full
    // table is also 30.
    r.headers.emplace_back("Retry-After", "30");
    return r;
  }
  return answer(200, json{{"status", "ok"}});
}

std::optional<EmulatorSettings> Service::emulatorSettings() const {
  // Returns nullopt when neither emulation is on. Each part below is filled only when its own
  // option is positive.
  if (opts_.natLimit <= 0 && opts_.sporadicCuts <= 0) return std::nullopt;
  EmulatorSettings e;
  if (opts_.natLimit > 0) {
    e.natLimit = opts_.natLimit;
    e.natMode = opts_.natMode == NatMode::reject ? "reject" : "evict";
  }
  if (opts_.sporadicCuts > 0) {
    e.sporadicCuts = opts_.sporadicCuts;
    e.cutEveryMs = opts_.cutEvery.count();
  }
  return e;
}

HttpReply Service::whoami(const HttpRequest& req) {
  return answer(200, json{{"service", "ry-morvo-service"},
                          {"version", MORVO_SERVICE_VERSION},
                          {"address", req.remoteAddr}});
}

HttpReply Service::startSession(const HttpRequest& req) {
  auto body = readStartBody(req.body);
  // The body is checked before the drain flag, so a malformed body gets its 400 even while the
  // service shuts down.
  if (!body) return jsonRefusal(body.error().status, body.error().error, body.error().message);
  const int64_t tier = body->tier;
  const std::string& ua = body->ua;

  if (draining_) {
    metrics_.refused(StartRefusal::shuttingDown);
    return shuttingDown();
  }
  if (fleet()) return fleetStart(req, *body);
  auto created = table_.create(tier, ua, req.remoteAddr, Clock::now());
  if (!created) {
    // The table's own wait is used for the busy, per-address and rate refusals. A full table
    // always answers 30.
    const auto retryAfter = std::to_string(created.error().retryAfter.count());
    auto withRetry = [&](HttpReply r, const std::string& after) {
      r.headers.emplace_back("Retry-After", after);
      return r;
    };
    switch (created.error().why) {
      case SessionTable::Refusal::tooMany:
        metrics_.refused(StartRefusal::tooManySessions);
        return withRetry(jsonRefusal(503, "too_many_sessions", "测试会话已满，请稍后再试"), "30");
      case SessionTable::Refusal::busy:
        // The test would not get the connections it needs: saying so beats a false result.
        metrics_.refused(StartRefusal::busy);
        return withRetry(jsonRefusal(503, "busy", "测试服务繁忙，连接数已满，请稍后再试"),
                         retryAfter);
      case SessionTable::Refusal::perAddress:
        metrics_.refused(StartRefusal::perAddress);
        return withRetry(jsonRefusal(429, "too_many_requests",
                                     "来自同一地址的测试过多，请等其他测试结束后再试"),
                         retryAfter);
      case SessionTable::Refusal::rate:
        metrics_.refused(StartRefusal::rate);
        return withRetry(
            jsonRefusal(429, "too_many_requests", "来自同一地址的测试过于频繁，请稍后再试"),
            retryAfter);
      case SessionTable::Refusal::shuttingDown:
        metrics_.refused(StartRefusal::shuttingDown);
        return shuttingDown();
      // The table could not produce a random identifier, so the service answers a bare 500 without
      // a metric.
      case SessionTable::Refusal::noRandom:
        return standardRefusal(500);
    }
  }
  const std::shared_ptr<Session>& s = *created;
  // Wall-clock start for the stored result row. The session table works on the steady clock.
  s->startedUtc = std::chrono::system_clock::now();
  // The data side is attached before publishing, so a session anyone can find already has its
  // ports.
  data_.attach(*s);
  if (!table_.publish(s)) {
    data_.endSession(s);  // returns the reservation
    metrics_.refused(StartRefusal::shuttingDown);
    return shuttingDown();
  }
  Metrics::add(metrics_.sessionsStarted);
  Metrics::add(metrics_.sessionsActive);
  // The log line shows both the tier asked for and the tier granted, which the table may have
  // lowered.
  log_.line(strprintf("session %s start remote=%s tier=%lld granted=%lld ua=\"%s\"", s->id.c_str(),
                      printable(s->remote).c_str(), static_cast<long long>(tier),
                      static_cast<long long>(s->tier), printable(s->ua).c_str()));
  return answer(200, json{{"sessionId", s->id},
                          {"token", s->token},
                          {"tier", s->tier},
                          {"holdSec", kHoldSec},
                          {"portBase", s->portBase},
                          {"portCount", s->portCount},
                          {"host", announcedDataHost(opts_)}});
}

HttpReply Service::report(const HttpRequest& req) {
  auto parsed = readReportBody(req.body);
  if (!parsed)
    return jsonRefusal(parsed.error().status, parsed.error().error, parsed.error().message);
  if (fleet()) return fleetReport(req, *parsed);
  const std::string& sessionId = parsed->sessionId;
  auto s = table_.authenticate(sessionId, parsed->token);
  // A missing session gives 404 and a wrong token gives 403, so a client can tell an ended test
  // from a bad credential.
  if (!s) {
    if (s.error() == SessionTable::AuthError::unknownSession)
      return jsonRefusal(404, "unknown_session", "会话不存在或已结束");
    return jsonRefusal(403, "bad_token", "会话凭据不符");
  }

  ReportCounters c = parsed->counters;
  const bool final = parsed->final;
  const std::string& reason = parsed->reason;
  // The text is made before the counters are moved into the table, and it is used if this report
  // ends the session.
  const std::string counters = countersText(c);
  table_.noteReport(**s, std::move(c), Clock::now());
  // Logged before any removal, so a final report also appears in the report log.
  logReport(req, *parsed);
  if (final) {
    // remove() yields nothing when the session already left the table, for example through the
    // expiry sweep. Only the caller that removes a session ends it.
    if (auto ended = table_.remove(sessionId)) {
      endSession(ended, endReasonOf(reason), "end reason=\"" + printable(reason) + "\" " + counters,
                 storedClientReason(reason));
    }
  }
  // A final report for a session another path already ended still gets ok.
  return answer(200, json{{"ok", true}});
}

void Service::logReport(const HttpRequest& req, const ReportRequest& r) {
  if (!reportLog_.isOpen()) return;
  // A copy is made so the token can be erased without touching the parsed request. The entry keeps
  // insertion order: time, remote, sessionId, final, report.
  ordered_json body = r.body;
  body.erase("token");
  ordered_json entry;
  entry["time"] = utcStamp();
  entry["remote"] = req.remoteAddr;
  entry["sessionId"] = r.sessionId;
  entry["final"] = r.final;
  entry["report"] = std::move(body);
  reportLog_.append(entry.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// Callers have already taken the session out of the table. The steps are: log line, end metrics,
// release the data side, then queue a fleet tally or record a local result row.
void Service::endSession(const std::shared_ptr<Session>& s, EndReason why, std::string_view how,
                         std::string_view reason) {
  log_.line(strprintf("session %s %.*s", s->id.c_str(), static_cast<int>(how.size()), how.data()));
  metrics_.ended(why);
  Metrics::add(metrics_.sessionsActive, -1);
  data_.endSession(s);
  // In a fleet the control plane writes the row; the data node adds its tally to it.
  if (fleet()) {
    queueTally(s);
  } else if (store_) {
    recordResult(s, reason);
  }
}

// Times are milliseconds since the Unix epoch. The counters come from the last report, and the
// peak and estimate come from the session's series.
void Service::recordResult(const std::shared_ptr<Session>& s, std::string_view reason) {
  const SessionSnapshot snap = table_.snapshot(*s);
  auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  ResultRow row;
  row.startedMs = ms(s->startedUtc);
  row.endedMs = ms(std::chrono::system_clock::now());
  row.reason = std::string(reason);
  row.network = networkOf(s->remote);
  row.userAgent = s->ua;
  row.tierAsked = s->askedTier;
  row.tierGranted = s->tier;
  row.reports = snap.reports;
  row.opened = snap.latest.opened;
  row.failed = snap.latest.failed;
  row.live = snap.latest.live;
  row.broken = snap.latest.broken;
  row.rejected = snap.latest.rejected;
  row.peakLive = snap.series.peakLive();
  row.estimate = snap.series.estimate();
  row.emulator = emulatorSettings();
  // Without a data side there are no shard counts to wait for, so the row is recorded at once.
  if (!s->data) {
    store_->record(std::move(row));
    return;
  }
  // The tally lives on the session's shard; its close was posted there just before this, so
  // this handler sees the session's final counts.
  data_.afterClose(s, [store = store_.get(), row = std::move(row)](const DataSession& ds) mutable {
    row.admitted = ds.admitted;
    row.refused = ds.refused;
    row.evicted = ds.evicted;
    row.cut = ds.cut;
    store->record(std::move(row));
  });
}


void Service::armExpiry() {
  // One-shot timer re-armed at the end of each run. With a 500 ms TTL the sweep runs every 500 ms;
  // otherwise it runs once a second.
  expiry_.expires_after(std::min<Clock::duration>(kExpirySweep, opts_.sessionTtl));
  expiry_.async_wait([this](boost::system::error_code ec) {
    // stop() cancels the wait, which delivers an error code. Either that or stopped_ ends the
    // chain without re-arming.
    if (ec || stopped_) return;
    const auto now = Clock::now();
    if (fleet()) {
      // The control nodes end idle sessions; a data node ends those its tokens say are over.
      for (const auto& s : table_.endExpiredBy(std::chrono::system_clock::now()))
        endSession(s, EndReason::lifetime, "lifetime over (its token expired)", "lifetime");
      armExpiry();
      return;
    }
    // Lifetime ends are taken before idle expiry, so a session past both is first offered to the
    // lifetime check.
    for (const auto& s : table_.endLifetimes(now)) {
      endSession(s, EndReason::lifetime,
                 strprintf("lifetime over: ended %lld s after its start; last %s",
                           static_cast<long long>(opts_.maxSessionTime.count()),
                           countersText(table_.snapshot(*s).latest).c_str()),
                 "lifetime");
    }
    for (const auto& s : table_.expire(now)) {
      // The snapshot is taken before endSession, which releases the data side.
      const SessionSnapshot snap = table_.snapshot(*s);
      endSession(s, EndReason::expired,
                 strprintf("expired: no report for %lld s; last %s",
                           static_cast<long long>(opts_.sessionTtl.count()),
                           countersText(snap.latest).c_str()),
                 "expired");
    }
    armExpiry();
  });
}

}  // namespace morvo::svc
