// The service as one node of a fleet (see service.h and fleet/registry.h).
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "server/fleet/token.h"
#include "server/secure_random.h"
#include "server/service.h"
#include "server/store/network.h"

namespace morvo::svc {
namespace {

// Bytes of randomness asked of randomHex for each session id that fleetStart hands out.
constexpr std::size_t kIdBytes = 16;
// Shorter secrets are refused: the tokens' strength is the secret's.
constexpr std::size_t kMinSecretBytes = 16;
// How long a failed database connection waits before the next attempt.
constexpr std::chrono::seconds kReconnectEvery{2};
// Least time between two sweeps on a control node: fleetRound calls fleet::sweep and takes result
// rows at most this often.
constexpr std::chrono::seconds kSweepEvery{1};
// The longest the fleet thread blocks in one wait, on notifications or on the condition variable;
// it bounds how late a stop request, a due heartbeat or a due sweep is noticed.
constexpr std::chrono::milliseconds kListenSlice{250};
// Reports kept for one session while another control node writes its counters: a few
// seconds' worth; beyond, the oldest go (the series loses detail, never the final counters).
constexpr std::size_t kMaxUnwritten = 32;
// Result rows moved from the fleet database into the results store in one round; a larger backlog
// is taken over later rounds.
constexpr int kResultsPerRound = 100;

// Wall-clock seconds since the Unix epoch: the time base of token expiry, which every node must
// share, unlike Clock, which only paces local work.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the file whole as bytes and strips trailing newlines, carriage returns, spaces and tabs,
// so a file ending in a newline gives the same secret. Leading whitespace stays part of it. An
// unreadable file or a result shorter than kMinSecretBytes is an error.
std::expected<std::string, std::string> readSecret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read --fleet-secret-file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' ||
                        s.back() == '\t'))
    s.pop_back();
  if (s.size() < kMinSecretBytes)
    return std::unexpected(strprintf("--fleet-secret-file %s: the secret must have at least %zu "
                                     "bytes",
                                     path.c_str(), kMinSecretBytes));
  return s;
}

// Fills status and body and also returns the JSON. Compact output (indent -1); invalid UTF-8 in a
// string is replaced instead of making dump throw.
nlohmann::json answerJson(int status, const nlohmann::json& body, HttpReply& r) {
  r.status = status;
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return body;
}

}  // namespace

// Any failing step returns its error and skips the rest, so start() fails: the secret is read and
// kept first, then the fleet thread's connection is opened and the schema migrated on it.
std::expected<void, std::string> Service::startFleet() {
  // Tokens are signed with the shared secret: a fleet node without one would be no fleet's.
  if (opts_.fleetSecretFile.empty())
    return std::unexpected("--fleet needs --fleet-secret-file (the shared token secret)");
  auto secret = readSecret(opts_.fleetSecretFile);
  if (!secret) return std::unexpected(secret.error());
  secret_ = std::move(*secret);
  auto db = pg::Connection::open(opts_.fleet);
  if (!db)
    return std::unexpected("fleet: " + db.error());
  fleetDb_.emplace(std::move(*db));
  if (auto m = fleet::migrateSchema(*fleetDb_); !m)
    return std::unexpected("fleet: schema: " + m.error());
  log_.line("fleet: database " + pg::describe(opts_.fleet) + ", role " +
            (opts_.role == Role::all ? "all" : opts_.role == Role::control ? "control" : "data"));
  return {};
}

// The flag is set under fleetMu_ before notifying, so a fleetLoop wait that checks its predicate
// cannot miss it; the join lets the loop write its last tallies and leave the fleet first.
void Service::stopFleet() {
  {
    std::lock_guard lock(fleetMu_);
    fleetStop_ = true;
  }
  fleetCv_.notify_all();
  if (fleetThread_.joinable()) fleetThread_.join();
}

// The control thread's connection, opened when needed. After a failed open, calls return null
// without trying until kReconnectEvery has passed, so a database that is down costs one attempt
// per two seconds, not one per request.
pg::Connection* Service::controlDb() {
  if (ctlDb_ && ctlDb_->ok()) return &*ctlDb_;
  const auto now = Clock::now();
  if (now < ctlDbRetry_) return nullptr;
  auto db = pg::Connection::open(opts_.fleet);
  if (!db) {
    ctlDbRetry_ = now + kReconnectEvery;
    log_.line("fleet: control plane: " + db.error());
    ctlDb_.reset();
    return nullptr;
  }
  ctlDb_.emplace(std::move(*db));
  return &*ctlDb_;
}

// Builds a session request from the asked tier and the caller's address; fleet::reserve in the
// database picks a node and its port slice. Nothing is kept on this node: the answer's token,
// signed with the shared secret, is what the data node checks in adoptSession.
HttpReply Service::fleetStart(const HttpRequest& req, const StartRequest& body) {
  auto id = randomHex(kIdBytes);
  if (!id) return standardRefusal(500);
  // Asked tier capped by maxTier: asked 10 with maxTier 4 grants 4, and the connection limit
  // follows the granted tier.
  const int64_t granted = std::min(body.tier, opts_.maxTier);
  const int64_t connLimit = connectionLimitFor(granted);
  fleet::SessionRequest r;
  r.id = *id;
  r.tierAsked = body.tier;
  r.tierGranted = granted;
  // The reservation follows the asked tier but never exceeds the granted tier's connection limit.
  r.reservation = std::min(reservationFor(body.tier), connLimit);
  r.addressKey = addressKey(req.remoteAddr);
  r.network = networkOf(req.remoteAddr);
  r.userAgent = clipUtf8(body.ua, kMaxStoredUserAgent);
  // An absolute wall-clock expiry, carried in the token so a data node can check it without asking
  // the control node.
  r.expiresUnix = unixNow() + opts_.maxSessionTime.count();
  r.maxPerAddress = opts_.maxSessionsPerAddress;
  r.startsPerHour = opts_.startsPerAddressPerHour;
  pg::Connection* db = controlDb();
  // No connection, or still inside the retry wait: 503 at once.
  if (!db) return standardRefusal(503);
  auto placed = fleet::reserve(*db, r);
  if (!placed) {
    log_.line("fleet: /start: database: " + placed.error());
    return standardRefusal(503);
  }
  // placed fails for a database error; its value holds either a placement or a refusal. Each
  // refusal counts its own metric and carries the database's Retry-After.
  if (!*placed) {
    auto withRetry = [](HttpReply rep, int64_t after) {
      rep.headers.emplace_back("Retry-After", std::to_string(after));
      return rep;
    };
    const fleet::Refused& no = placed->error();
    switch (no.why) {
      case fleet::Refusal::tooMany:
        metrics_.refused(StartRefusal::tooManySessions);
        return withRetry(jsonRefusal(503, "too_many_sessions", "测试会话已满，请稍后再试"),
                         no.retryAfterSec);
      case fleet::Refusal::busy:
        metrics_.refused(StartRefusal::busy);
        return withRetry(jsonRefusal(503, "busy", "测试服务繁忙，连接数已满，请稍后再试"),
                         no.retryAfterSec);
      case fleet::Refusal::perAddress:
        metrics_.refused(StartRefusal::perAddress);
        return withRetry(jsonRefusal(429, "too_many_requests",
                                     "来自同一地址的测试过多，请等其他测试结束后再试"),
                         no.retryAfterSec);
      case fleet::Refusal::rate:
        metrics_.refused(StartRefusal::rate);
        return withRetry(
            jsonRefusal(429, "too_many_requests", "来自同一地址的测试过于频繁，请稍后再试"),
            no.retryAfterSec);
    }
  }
  // The token binds the id to the chosen node, the expiry, the connection limit and the
  // reservation.
  const fleet::Placement& p = **placed;
  const std::string token = fleet::makeToken(
      secret_, r.id, fleet::TokenClaims{p.nodeId, r.expiresUnix, connLimit, r.reservation});
  Metrics::add(metrics_.sessionsStarted);
  log_.line(strprintf("session %s start remote=%s tier=%lld granted=%lld node=%s ua=\"%s\"",
                      r.id.c_str(), printable(req.remoteAddr).c_str(),
                      static_cast<long long>(body.tier), static_cast<long long>(granted),
                      p.nodeId.c_str(), printable(body.ua).c_str()));
  // The same members in the same order as a single node's answer.
  HttpReply rep;
  // Only rep is used; the returned JSON is dropped.
  answerJson(200,
             nlohmann::json{{"sessionId", r.id},
                            {"token", token},
                            {"tier", granted},
                            {"holdSec", kHoldSec},
                            {"portBase", p.slice.base},
                            {"portCount", p.slice.count},
                            {"host", p.host}},
             rep);
  return rep;
}

// Any control node may receive a session's reports, so reports are buffered per session and
// written at most every kReportWriteEvery, final ones at once.
HttpReply Service::fleetReport(const HttpRequest& req, const ReportRequest& r) {
  // No node is required here: a token for any node passes. An expired token reads as an ended
  // session (404); any other token error is 403.
  auto claims = fleet::checkToken(secret_, r.sessionId, r.token, std::nullopt, unixNow());
  if (!claims) {
    if (claims.error() == fleet::TokenError::expired)
      return jsonRefusal(404, "unknown_session", "会话不存在或已结束");
    return jsonRefusal(403, "bad_token", "会话凭据不符");
  }
  logReport(req, r);
  const auto now = Clock::now();
  // Pruning runs at most once per sessionTtl and drops entries whose last write attempt is at
  // least that old.
  if (now - unwrittenPruned_ >= opts_.sessionTtl) {
    // Sessions this node stopped hearing about: another node has their reports now.
    for (auto it = unwritten_.begin(); it != unwritten_.end();)
      it = now - it->second.lastTry >= opts_.sessionTtl ? unwritten_.erase(it) : std::next(it);
    unwrittenPruned_ = now;
  }
  auto [it, fresh] = unwritten_.try_emplace(r.sessionId);
  Unwritten& u = it->second;
  u.reports.push_back(r.counters);
  // Keeps the newest kMaxUnwritten: the 33rd report drops the oldest.
  if (u.reports.size() > kMaxUnwritten) u.reports.erase(u.reports.begin());
  const auto ok = [] {
    HttpReply rep;
    answerJson(200, nlohmann::json{{"ok", true}}, rep);
    return rep;
  };
  // A non-final report for a session already seen, within kReportWriteEvery of the last try, only
  // waits in the buffer; a session's first report and every final one go to the database now.
  if (!r.final && !fresh && now - u.lastTry < fleet::kReportWriteEvery) return ok();
  // Moved even when the write then fails, so a failing database is retried at the same pace.
  u.lastTry = now;
  pg::Connection* db = controlDb();
  // Without a database a non-final report is still answered ok, its counters waiting in the
  // buffer; a final one gets 503 so the client can send it again.
  if (!db) return r.final ? standardRefusal(503) : ok();
  fleet::Batch b;
  b.reports = u.reports;
  b.final = r.final;
  if (r.final) b.reason = storedClientReason(r.reason);
  auto w = fleet::writeReports(*db, r.sessionId, b);
  if (!w) {
    log_.line("fleet: /report: database: " + w.error());
    return r.final ? standardRefusal(503) : ok();
  }
  // deferred keeps the buffer for a later try; gone drops it and tells the client the session has
  // ended.
  switch (*w) {
    case fleet::Written::deferred:
      return ok();
    case fleet::Written::gone:
      unwritten_.erase(it);
      return jsonRefusal(404, "unknown_session", "会话不存在或已结束");
    case fleet::Written::written:
      break;
  }
  if (!r.final) {
    u.reports.clear();  // the entry stays: its lastTry paces this node's next write
    return ok();
  }
  // Only a final report that was written counts the session's end and logs it.
  unwritten_.erase(it);
  metrics_.ended(endReasonOf(r.reason));
  log_.line(strprintf("session %s end reason=\"%s\" node=%s", r.sessionId.c_str(),
                      printable(r.reason).c_str(), claims->nodeId.c_str()));
  return ok();
}

// Returns null when the token is not for this node or has expired, when the fleet ended the id
// here, when the reservation does not fit the budget, or when the table does not take the session.
std::shared_ptr<Session> Service::adoptSession(std::string_view id, std::string_view token,
                                               std::size_t shard) {
  auto claims = fleet::checkToken(secret_, id, token, node_.id, unixNow());
  if (!claims) return nullptr;
  {
    std::lock_guard lock(fleetMu_);
    // An id ended here is refused even with a valid token, until fleetRound forgets it.
    if (endedHere_.contains(id)) return nullptr;
  }
  // fleetMu_ is released before this lock, so the two are not held together here.
  std::lock_guard adopting(adoptMu_);
  // Another shard's hello may have taken it in meanwhile.
  if (auto known = table_.authenticate(id, token)) return *known;
  // Reserved before attaching; on a later failure the data plane's endSession gives it back.
  if (!budget_.reserve(claims->reservation)) {
    log_.line(strprintf("session %.*s refused: its reservation of %lld does not fit the budget",
                        static_cast<int>(id.size()), id.data(),
                        static_cast<long long>(claims->reservation)));
    return nullptr;
  }
  auto s = std::make_shared<Session>();
  s->id = std::string(id);
  s->token = std::string(token);
  s->connLimit = claims->connLimit;
  s->reservation = claims->reservation;
  s->createdAt = Clock::now();
  s->lastReport = s->createdAt;
  s->startedUtc = std::chrono::system_clock::now();
  // Expiry from the token's Unix seconds, as a system-clock time.
  s->expiresUtc = std::chrono::system_clock::time_point(std::chrono::seconds(claims->expiresUnix));
  data_.attachTo(*s, shard);
  // A pointer other than s means the table did not insert it.
  if (table_.adopt(s) != s) {
    data_.endSession(s);  // shutting down: returns the reservation
    return nullptr;
  }
  Metrics::add(metrics_.sessionsStarted);
  Metrics::add(metrics_.sessionsActive);
  log_.line(strprintf("session %s taken in on ports %d-%d", s->id.c_str(), s->portBase,
                      s->portBase + s->portCount - 1));
  return s;
}

// The id is marked first, so a hello arriving while it ends is refused by adoptSession; a session
// held here ends through endSession like any other.
void Service::endHere(const std::string& id, std::string_view how) {
  {
    std::lock_guard lock(fleetMu_);
    endedHere_.emplace(id, Clock::now());
  }
  if (auto s = table_.remove(id)) {
    endSession(s, EndReason::otherClientReason, how, "");
  } else {
    // Never taken in here (no connection came): an empty tally lets its row be written now.
    std::lock_guard lock(fleetMu_);
    tallies_.emplace_back(id, fleet::Tally{});
  }
}

// Sessions without a data-plane part give no tally here. The emulator settings are read now; the
// tally is queued when the data plane has closed the session, and the fleet thread's next round
// writes it.
void Service::queueTally(const std::shared_ptr<Session>& s) {
  if (!s->data) return;
  std::optional<EmulatorSettings> emu = emulatorSettings();
  data_.afterClose(s, [this, id = s->id, emu](const DataSession& ds) {
    std::lock_guard lock(fleetMu_);
    tallies_.emplace_back(id, fleet::Tally{ds.admitted, ds.refused, ds.evicted, ds.cut, emu});
  });
}

// Each pass: check for stop, keep a connection (reopened at most every kReconnectEvery), LISTEN on
// data nodes, run one round, then wait up to kListenSlice on notifications or on the condition
// variable.
void Service::fleetLoop() {
  std::optional<pg::Connection>& db = fleetDb_;
  bool listening = false;
  auto nextBeat = Clock::now();
  auto nextSweep = Clock::now();
  auto retryAt = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(fleetMu_);
      if (fleetStop_) break;
    }
    // A lost connection also loses its LISTEN, so listening is reset and set again after
    // reconnecting.
    if (!db || !db->ok()) {
      listening = false;
      if (Clock::now() >= retryAt) {
        auto c = pg::Connection::open(opts_.fleet);
        if (c) {
          db.emplace(std::move(*c));
          log_.line("fleet: connected to the database again");
        } else {
          db.reset();
          retryAt = Clock::now() + kReconnectEvery;
        }
      }
      // Still no connection: wait a slice, or until stop, then try again.
      if (!db) {
        std::unique_lock lock(fleetMu_);
        fleetCv_.wait_for(lock, kListenSlice, [this] { return fleetStop_; });
        continue;
      }
    }
    // A failed LISTEN is tried again next pass; the heartbeat's list of ended ids still reaches
    // sessions meanwhile.
    if (servesData(opts_) && !listening) {
      if (auto l = db->listen(fleet::kEndChannel); l) {
        listening = true;
      } else {
        log_.line("fleet: LISTEN: " + l.error());
      }
    }
    fleetRound(*db, nextBeat, nextSweep);
    if (listening) {
      auto got = db->waitNotifications(kListenSlice);
      if (!got) {
        log_.line("fleet: notifications: " + got.error());
        listening = false;
        // With listening false, the next pass issues LISTEN again if the connection is still ok.
        continue;
      }
      for (const auto& [channel, payload] : *got) {
        // The payload is a node id, a space, then a session id: "n1 abc" ends abc only on node n1.
        // Other channels, payloads without a space and other nodes' ids are skipped.
        const auto sp = payload.find(' ');
        if (channel != fleet::kEndChannel || sp == std::string::npos) continue;
        if (payload.substr(0, sp) != node_.id) continue;
        endHere(payload.substr(sp + 1), "ended by the fleet");
      }
    } else {
      std::unique_lock lock(fleetMu_);
      fleetCv_.wait_for(lock, kListenSlice, [this] { return fleetStop_; });
    }
  }
  // The last tallies (the data plane has closed everything by now), then leave the fleet.
  if (db && db->ok() && servesData(opts_)) {
    // With both times at max, this last round writes the queued tallies but sends no heartbeat and
    // runs no sweep.
    auto never = Clock::time_point::max();
    fleetRound(*db, never, never);
    if (auto r = fleet::leave(*db, node_.id); !r) log_.line("fleet: leaving: " + r.error());
  }
}

// nextBeat and nextSweep belong to the caller and are moved forward here when their work runs.
void Service::fleetRound(pg::Connection& db, Clock::time_point& nextBeat,
                         Clock::time_point& nextSweep) {
  const auto now = Clock::now();
  if (servesData(opts_)) {
    std::deque<std::pair<std::string, fleet::Tally>> tallies;
    {
      std::lock_guard lock(fleetMu_);
      // Swapping out the queue holds fleetMu_ only briefly; the writes run without it, and a tally
      // whose write fails is logged and dropped. Ended ids are kept for maxSessionTime plus one
      // minute.
      tallies.swap(tallies_);
      // Forget ended ids once any token for them has expired.
      for (auto it = endedHere_.begin(); it != endedHere_.end();)
        it = now - it->second > opts_.maxSessionTime + std::chrono::minutes(1)
                 ? endedHere_.erase(it)
                 : std::next(it);
    }
    for (const auto& [id, t] : tallies) {
      if (auto r = fleet::writeTally(db, id, t); !r) log_.line("fleet: tally: " + r.error());
    }
    if (now >= nextBeat) {
      nextBeat = now + fleet::kHeartbeatEvery;
      // Sends this node's draining state and the ids it holds; every id returned is ended here.
      auto ended = fleet::heartbeat(db, node_, draining_.load(), table_.ids());
      if (!ended) {
        log_.line("fleet: heartbeat: " + ended.error());
      } else {
        for (const auto& id : *ended) endHere(id, "ended by the fleet (found at the heartbeat)");
      }
    }
  }
  // Only the expired and lifetime reasons are counted in the metrics; every ended session is
  // logged.
  if (servesControl(opts_) && now >= nextSweep) {
    nextSweep = now + kSweepEvery;
    auto ended = fleet::sweep(db, opts_.sessionTtl);
    if (!ended) {
      log_.line("fleet: sweep: " + ended.error());
    } else {
      for (const auto& e : *ended) {
        if (e.reason == "expired") metrics_.ended(EndReason::expired);
        if (e.reason == "lifetime") metrics_.ended(EndReason::lifetime);
        log_.line(strprintf("session %s %s (node %s)", e.id.c_str(), e.reason.c_str(),
                            e.nodeId.c_str()));
      }
    }
    // The results store of the fleet takes the rows; without one they wait in the database.
    if (store_) {
      // At most kResultsPerRound rows per round; each is handed to the store.
      auto rows = fleet::takeResults(db, kResultsPerRound);
      if (!rows) {
        log_.line("fleet: results: " + rows.error());
      } else {
        for (auto& row : *rows) store_->record(std::move(row));
      }
    }
  }
}

}  // namespace morvo::svc
