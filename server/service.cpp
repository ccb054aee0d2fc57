#include "server/service.h"

#include <sys/resource.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "control/text.h"
#include "platform/process.h"
#include "server/request_body.h"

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

// The open-descriptor limit after raising it to the hard limit.
int64_t descriptorLimit() {
  morvo::platform::raiseDescriptorLimit();
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(lim.rlim_cur);
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Service::Service(ServiceOptions options, std::FILE* events)
    : opts_(std::move(options)),
      log_(events),
      budget_(0, &metrics_),
      io_(1),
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
      http_(httpLimits(opts_)) {}

Service::~Service() { stop(); }

std::expected<void, std::string> Service::start() {
  if (!opts_.reportLog.empty()) {
    if (auto r = reportLog_.open(opts_.reportLog); !r) return std::unexpected("report log " + r.error());
  }
  // Every data connection is a descriptor: budget what is left after the rest's reserve
  // (the control and admin listeners included).
  const int64_t limit = descriptorLimit();
  const int64_t reserve = descriptorReserve(opts_.maxPending, opts_.httpMaxConnections,
                                            opts_.portCount + 2);
  const int64_t budget = connectionBudget(limit, reserve, opts_.maxConnections);
  if (budget < 1)
    return std::unexpected(strprintf(
        "descriptor limit %lld leaves no data connections after %lld kept for pending hellos, "
        "control connections and listeners: raise the limit or lower --max-pending",
        static_cast<long long>(limit), static_cast<long long>(reserve)));
  budget_.setTotal(budget);
  if (auto r = data_.listen(); !r) return std::unexpected(r.error());
  log_.line(strprintf("connection budget %lld (descriptor limit %lld, %lld kept for pending "
                      "hellos, control connections and listeners%s)",
                      static_cast<long long>(budget), static_cast<long long>(limit),
                      static_cast<long long>(reserve),
                      opts_.maxConnections > 0 ? "; --max-connections" : ""));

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
  data_.run();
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
      endSession(s, "end reason=service_shutdown " + countersText(table_.snapshot(*s).latest));
  };
  endAll();  // from here on /start refuses
  http_.beginStop();
  http_.stop();
  if (httpThread_.joinable()) httpThread_.join();
  endAll();  // a handler may have been between create and publish
  data_.stop();
  data_.join();
  net::post(io_, [this] { expiry_.cancel(); });
  work_.reset();
  if (ioThread_.joinable()) ioThread_.join();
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
    const auto retryAfter = std::to_string(created.error().retryAfter.count());
    switch (created.error().why) {
      case SessionTable::Refusal::tooMany:
        metrics_.refused(StartRefusal::tooManySessions);
        res.set_header("Retry-After", "30");
        refuse(res, 503, "too_many_sessions", "测试会话已满，请稍后再试");
        return;
      case SessionTable::Refusal::busy:
        // The test would not get the connections it needs: saying so beats a false result.
        metrics_.refused(StartRefusal::busy);
        res.set_header("Retry-After", retryAfter);
        refuse(res, 503, "busy", "测试服务繁忙，连接数已满，请稍后再试");
        return;
      case SessionTable::Refusal::perAddress:
        metrics_.refused(StartRefusal::perAddress);
        res.set_header("Retry-After", retryAfter);
        refuse(res, 429, "too_many_requests", "来自同一地址的测试过多，请等其他测试结束后再试");
        return;
      case SessionTable::Refusal::rate:
        metrics_.refused(StartRefusal::rate);
        res.set_header("Retry-After", retryAfter);
        refuse(res, 429, "too_many_requests", "来自同一地址的测试过于频繁，请稍后再试");
        return;
      case SessionTable::Refusal::shuttingDown:
        metrics_.refused(StartRefusal::shuttingDown);
        refuse(res, 503, "shutting_down", "测试服务正在关闭，请稍后再试");
        return;
      case SessionTable::Refusal::noRandom:
        refuse(res, 500, "internal_error", "服务内部错误");
        return;
    }
  }
  const std::shared_ptr<Session>& s = *created;
  data_.attach(*s);
  if (!table_.publish(s)) {
    data_.endSession(s);  // returns the reservation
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
              {"portBase", s->portBase},
              {"portCount", s->portCount},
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
      endSession(ended, "end reason=\"" + printable(reason) + "\" " + counters);
    }
  }
  answer(res, 200, json{{"ok", true}});
}

void Service::endSession(const std::shared_ptr<Session>& s, std::string_view how) {
  log_.line(strprintf("session %s %.*s", s->id.c_str(), static_cast<int>(how.size()), how.data()));
  data_.endSession(s);
}

void Service::armExpiry() {
  expiry_.expires_after(std::min<Clock::duration>(kExpirySweep, opts_.sessionTtl));
  expiry_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    const auto now = Clock::now();
    for (const auto& s : table_.endLifetimes(now)) {
      metrics_.ended(EndReason::lifetime);
      endSession(s, strprintf("lifetime over: ended %lld s after its start; last %s",
                              static_cast<long long>(opts_.maxSessionTime.count()),
                              countersText(table_.snapshot(*s).latest).c_str()));
    }
    for (const auto& s : table_.expire(now)) {
      metrics_.ended(EndReason::expired);
      const SessionSnapshot snap = table_.snapshot(*s);
      endSession(s, strprintf("expired: no report for %lld s; last %s",
                              static_cast<long long>(opts_.sessionTtl.count()),
                              countersText(snap.latest).c_str()));
    }
    armExpiry();
  });
}

}  // namespace morvo::svc
