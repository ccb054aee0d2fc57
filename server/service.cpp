#include "server/service.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "control/text.h"
#include "server/request_body.h"
#include "server/store/network.h"
#include "server/store/sqlite_store.h"

namespace morvo::svc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kJson = "application/json";
constexpr std::chrono::seconds kExpirySweep{1};
constexpr std::chrono::seconds kHttpKeepAlive{2};
// The client reports twice a second over one kept-alive connection.
constexpr std::size_t kHttpKeepAliveMax = 1000;

HttpLimits httpLimits(const ServiceOptions& o) {
  HttpLimits l;
  l.maxPerAddress = static_cast<std::size_t>(o.httpMaxPerAddress);
  l.maxConnections = static_cast<std::size_t>(o.httpMaxConnections);
  l.requestTimeout = o.httpRequestTimeout;
  l.idleTimeout = kHttpKeepAlive;
  l.maxBodyBytes = kMaxBodyBytes;
  l.keepAliveMax = kHttpKeepAliveMax;
  return l;
}

std::string dumpJson(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body), kJson);
}

void refuse(httplib::Response& res, int status, std::string_view error, std::string_view message) {
  answer(res, status, json{{"error", error}, {"message", message}});
}

// Answers that the server library produces itself (no route, body too large, ...) get a JSON
// body like every other answer. A request cut off by the connection guard is answered for the
// limit it ran into.
void errorBody(httplib::Response& res) {
  switch (GuardedHttpServer::currentBreach()) {
    case GuardedHttpServer::Breach::headTooLarge:
      res.status = 431;
      break;
    case GuardedHttpServer::Breach::bodyTooLarge:
      res.status = 413;
      break;
    case GuardedHttpServer::Breach::timedOut:
      res.status = 408;
      break;
    case GuardedHttpServer::Breach::none:
      break;
  }
  switch (res.status) {
    case 400: refuse(res, 400, "bad_request", "请求格式错误"); break;
    case 404: refuse(res, 404, "not_found", "没有这个接口"); break;
    case 405: refuse(res, 405, "method_not_allowed", "请求方法不对"); break;
    case 408: refuse(res, 408, "request_timeout", "请求发送超时"); break;
    case 413: refuse(res, 413, "body_too_large", "请求体过大"); break;
    case 414: refuse(res, 414, "uri_too_long", "请求地址过长"); break;
    case 415: refuse(res, 415, "unsupported_encoding", "请求体不能压缩"); break;
    case 431: refuse(res, 431, "headers_too_large", "请求头过大"); break;
    default:
      refuse(res, res.status, res.status >= 500 ? "internal_error" : "bad_request",
             res.status >= 500 ? "服务内部错误" : "请求被拒绝");
  }
}

// A base address given with a trailing "/" makes the client ask for "//api/...": accept any
// run of leading slashes. The prefix's dots are literal.
std::string routePattern(const std::string& prefix, const char* path) {
  std::string p = "/+";
  for (char c : prefix.substr(1)) {
    if (c == '.') p.push_back('\\');
    p.push_back(c);
  }
  return p + path;
}

std::string countersText(const ReportCounters& c) {
  auto n = [](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  return "opened=" + n(c.opened) + " failed=" + n(c.failed) + " live=" + n(c.live) +
         " broken=" + n(c.broken) + " rejected=" + n(c.rejected);
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Service::Service(ServiceOptions options, std::FILE* events)
    : opts_(std::move(options)),
      log_(events),
      io_(1),
      table_(SessionTable::Limits{opts_.maxSessions, opts_.maxTier, opts_.sessionTtl}),
      data_(io_,
            DataPlane::Config{opts_.dataAddress, opts_.portBase, opts_.portCount,
                              opts_.heartbeat, opts_.helloTimeout, opts_.natMode,
                              opts_.natLimit, opts_.sporadicCuts, opts_.cutEvery,
                              static_cast<std::size_t>(opts_.maxPendingPerAddress),
                              static_cast<std::size_t>(opts_.maxPending)},
            table_, log_),
      expiry_(io_),
      http_(httpLimits(opts_)) {}

Service::~Service() { stop(); }

std::expected<void, std::string> Service::start() {
  if (!opts_.reportLog.empty()) {
    if (auto r = reportLog_.open(opts_.reportLog); !r) return std::unexpected("report log " + r.error());
  }
  if (!opts_.db.empty()) {
    SqliteStore::Config cfg;
    cfg.path = opts_.db;
    cfg.keepDays = opts_.keepDays;
    auto st = SqliteStore::open(std::move(cfg), &log_);
    if (!st) return std::unexpected(st.error());
    store_ = std::move(*st);
  }
  if (auto r = data_.listen(); !r) return std::unexpected(r.error());

  routes();
  // A Content-Length above the limit is refused before the body is read; chunked bodies are
  // bounded on the wire by the guard and checked once decoded by the handlers.
  http_.set_payload_max_length(kMaxBodyBytes);
  if (opts_.listenPort == 0) {
    controlPort_ = http_.bind_to_any_port(opts_.listenHost);
    if (controlPort_ < 0) return std::unexpected("cannot listen on " + opts_.listenHost);
  } else {
    if (!http_.bind_to_port(opts_.listenHost, opts_.listenPort))
      return std::unexpected("cannot listen on " + hostPort(opts_.listenHost, opts_.listenPort));
    controlPort_ = opts_.listenPort;
  }

  work_.emplace(io_.get_executor());
  armExpiry();
  ioThread_ = std::thread([this] { io_.run(); });
  httpThread_ = std::thread([this] { http_.listen_after_bind(); });
  started_ = true;
  // The socket already listens; wait (bounded) for the accept loop, so that the ready line
  // means requests are served.
  for (int i = 0; i < 200 && !http_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {};
}

std::string Service::readyLine() const {
  return strprintf("listening control=%s data=%s:%d-%d",
                   hostPort(opts_.listenHost, controlPort_).c_str(), opts_.dataAddress.c_str(),
                   opts_.portBase, opts_.portBase + opts_.portCount - 1);
}

void Service::stop() {
  if (!started_ || stopped_.exchange(true)) return;
  auto endAll = [this] {
    for (const auto& s : table_.shutDown())
      endSession(s, "end reason=service_shutdown " + countersText(table_.snapshot(*s).latest),
                 "shutdown");
  };
  endAll();  // from here on /start refuses
  http_.beginStop();
  http_.stop();
  if (httpThread_.joinable()) httpThread_.join();
  endAll();  // a handler may have been between create and publish
  data_.stop();
  asio::post(io_, [this] { expiry_.cancel(); });
  work_.reset();
  if (ioThread_.joinable()) ioThread_.join();
  // Every ended session's row is queued by now (the io thread ran their last handlers).
  if (store_) store_->close();
}

void Service::routes() {
  for (const auto& prefix : opts_.prefixes) {
    http_.Get(routePattern(prefix, "/whoami"),
              [this](const httplib::Request& q, httplib::Response& r) { whoami(q, r); });
    http_.Post(routePattern(prefix, "/start"),
               [this](const httplib::Request& q, httplib::Response& r) { startSession(q, r); });
    http_.Post(routePattern(prefix, "/report"),
               [this](const httplib::Request& q, httplib::Response& r) { report(q, r); });
    auto wrongMethod = [](const httplib::Request&, httplib::Response& r) {
      refuse(r, 405, "method_not_allowed", "请求方法不对");
    };
    http_.Post(routePattern(prefix, "/whoami"), wrongMethod);
    http_.Get(routePattern(prefix, "/start"), wrongMethod);
    http_.Get(routePattern(prefix, "/report"), wrongMethod);
  }
  http_.Get("/", [this](const httplib::Request& q, httplib::Response& r) {
    send(r, resultsPageAnswer(store_.get(), q.remote_addr));
  });
  for (const auto& prefix : opts_.prefixes) {
    http_.Get(routePattern(prefix, "/results"),
              [this](const httplib::Request& q, httplib::Response& r) {
                const auto mark = q.target.find('?');
                send(r, resultsRowsAnswer(store_.get(), mark == std::string::npos
                                                            ? std::string_view()
                                                            : std::string_view(q.target).substr(mark + 1)));
              });
  }
  // A compressed body could unpack to any size: refuse it before it is read, and close the
  // connection, whose unread body would otherwise be taken for the next request.
  http_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string enc = req.get_header_value("Content-Encoding");
    if (enc.empty() || enc == "identity") return httplib::Server::HandlerResponse::Unhandled;
    GuardedHttpServer::closeAfterThisRequest();
    refuse(res, 415, "unsupported_encoding", "请求体不能压缩");
    return httplib::Server::HandlerResponse::Handled;
  });
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        errorBody(res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "internal_error", "服务内部错误");
      });
}

void Service::whoami(const httplib::Request& req, httplib::Response& res) {
  answer(res, 200,
         json{{"service", "ry-morvo-service"},
              {"version", MORVO_SERVICE_VERSION},
              {"address", req.remote_addr}});
}

bool Service::bodyWithinLimit(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() <= kMaxBodyBytes) return true;
  GuardedHttpServer::closeAfterThisRequest();
  refuse(res, 413, "body_too_large", "请求体过大");
  return false;
}

void Service::startSession(const httplib::Request& req, httplib::Response& res) {
  if (!bodyWithinLimit(req, res)) return;
  auto body = readStartBody(req.body);
  if (!body) {
    refuse(res, body.error().status, body.error().error, body.error().message);
    return;
  }
  const int64_t tier = body->tier;
  const std::string& ua = body->ua;

  auto created = table_.create(tier, ua, req.remote_addr, Clock::now());
  if (!created) {
    switch (created.error()) {
      case SessionTable::Refusal::tooMany:
        res.set_header("Retry-After", "30");
        refuse(res, 503, "too_many_sessions", "测试会话已满，请稍后再试");
        return;
      case SessionTable::Refusal::shuttingDown:
        refuse(res, 503, "shutting_down", "测试服务正在关闭，请稍后再试");
        return;
      case SessionTable::Refusal::noRandom:
        refuse(res, 500, "internal_error", "服务内部错误");
        return;
    }
  }
  const std::shared_ptr<Session>& s = *created;
  s->startedUtc = std::chrono::system_clock::now();
  data_.attach(*s);
  if (!table_.publish(s)) {
    refuse(res, 503, "shutting_down", "测试服务正在关闭，请稍后再试");
    return;
  }
  log_.line(strprintf("session %s start remote=%s tier=%lld granted=%lld ua=\"%s\"", s->id.c_str(),
                      printable(s->remote).c_str(), static_cast<long long>(tier),
                      static_cast<long long>(s->tier), printable(s->ua).c_str()));
  answer(res, 200,
         json{{"sessionId", s->id},
              {"token", s->token},
              {"tier", s->tier},
              {"holdSec", kHoldSec},
              {"portBase", opts_.portBase},
              {"portCount", opts_.portCount},
              {"host", announcedDataHost(opts_)}});
}

void Service::report(const httplib::Request& req, httplib::Response& res) {
  if (!bodyWithinLimit(req, res)) return;
  auto parsed = readReportBody(req.body);
  if (!parsed) {
    refuse(res, parsed.error().status, parsed.error().error, parsed.error().message);
    return;
  }
  const std::string& sessionId = parsed->sessionId;
  auto s = table_.authenticate(sessionId, parsed->token);
  if (!s) {
    if (s.error() == SessionTable::AuthError::unknownSession) {
      refuse(res, 404, "unknown_session", "会话不存在或已结束");
    } else {
      refuse(res, 403, "bad_token", "会话凭据不符");
    }
    return;
  }

  ReportCounters c = parsed->counters;
  const bool final = parsed->final;
  const std::string& reason = parsed->reason;
  ordered_json& body = parsed->body;
  const std::string counters = countersText(c);
  table_.noteReport(**s, std::move(c), Clock::now());

  if (reportLog_.isOpen()) {
    body.erase("token");
    ordered_json entry;
    entry["time"] = utcStamp();
    entry["remote"] = req.remote_addr;
    entry["sessionId"] = sessionId;
    entry["final"] = final;
    entry["report"] = std::move(body);
    reportLog_.append(entry.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
  if (final) {
    if (auto ended = table_.remove(sessionId)) {
      endSession(ended, "end reason=\"" + printable(reason) + "\" " + counters,
                 storedClientReason(reason));
    }
  }
  answer(res, 200, json{{"ok", true}});
}

void Service::endSession(const std::shared_ptr<Session>& s, std::string_view how,
                         std::string_view reason) {
  log_.line(strprintf("session %s %.*s", s->id.c_str(), static_cast<int>(how.size()), how.data()));
  data_.endSession(s);
  if (store_) recordResult(s, reason);
}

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
  if (opts_.natLimit > 0 || opts_.sporadicCuts > 0) {
    EmulatorSettings e;
    if (opts_.natLimit > 0) {
      e.natLimit = opts_.natLimit;
      e.natMode = opts_.natMode == NatMode::reject ? "reject" : "evict";
    }
    if (opts_.sporadicCuts > 0) {
      e.sporadicCuts = opts_.sporadicCuts;
      e.cutEveryMs = opts_.cutEvery.count();
    }
    row.emulator = std::move(e);
  }
  if (!s->data) {
    store_->record(std::move(row));
    return;
  }
  // The tally lives on the io thread; the data plane's close was posted just before this, so
  // this handler sees the session's final counts.
  asio::post(io_, [this, ds = s->data, row = std::move(row)]() mutable {
    row.admitted = ds->admitted;
    row.refused = ds->refused;
    row.evicted = ds->evicted;
    row.cut = ds->cut;
    store_->record(std::move(row));
  });
}

void Service::send(httplib::Response& res, WebAnswer a) {
  res.status = a.status;
  for (auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(std::move(a.body), a.contentType);
}

void Service::armExpiry() {
  expiry_.expires_after(std::min<Clock::duration>(kExpirySweep, opts_.sessionTtl));
  expiry_.async_wait([this](std::error_code ec) {
    if (ec || stopped_) return;
    for (const auto& s : table_.expire(Clock::now())) {
      const SessionSnapshot snap = table_.snapshot(*s);
      endSession(s,
                 strprintf("expired: no report for %lld s; last %s",
                           static_cast<long long>(opts_.sessionTtl.count()),
                           countersText(snap.latest).c_str()),
                 "expired");
    }
    armExpiry();
  });
}

}  // namespace morvo::svc
