#include "server/data_plane.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>

#include "base/text.h"
#include "server/hello.h"

namespace morvo::svc {
namespace {

constexpr char kHeartbeat = '.';
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Refusals for the pending limits, accept failures and late sweeps are each summed into one
// event line at most this often.
constexpr std::chrono::seconds kRefusalLogEvery{10};
// A sweep this late has left its connections silent for longer than a client's patience with
// a fast heartbeat: worth an operator's attention.
constexpr std::chrono::milliseconds kLateSweep{500};

enum class Beat { sent, skipped, gone };

// One non-blocking write of one byte. A full send buffer (a client that does not read) only
// skips this beat.
Beat beat(Conn& c) {
  const ssize_t n = ::send(c.sock.native_handle(), &kHeartbeat, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == 1) return Beat::sent;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Beat::skipped;
  return Beat::gone;
}

long long ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

DataPlane::DataPlane(net::io_context& io, Config cfg, SessionTable& table, EventLog& log,
                     ConnectionBudget& budget, Metrics& metrics)
    : io_(io),
      cfg_(std::move(cfg)),
      table_(table),
      log_(log),
      budget_(budget),
      metrics_(metrics),
      pendingSweep_(io),
      pendingQuota_(cfg_.maxPendingPerAddress, cfg_.maxPending),
      acceptErrorLog_(kRefusalLogEvery),
      lateSweepLog_(kRefusalLogEvery) {}

std::expected<void, std::string> DataPlane::listen() {
  boost::system::error_code ec;
  const auto addr = net::ip::make_address_v4(cfg_.address, ec);
  if (ec) return std::unexpected("data address " + cfg_.address + ": " + ec.message());
  for (int i = 0; i < cfg_.portCount; ++i) {
    const auto port = static_cast<uint16_t>(cfg_.portBase + i);
    net::ip::tcp::acceptor a(io_);
    const net::ip::tcp::endpoint ep(addr, port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptors_.clear();
      return std::unexpected(strprintf("data port %s:%u: %s", cfg_.address.c_str(),
                                       static_cast<unsigned>(port), ec.message().c_str()));
    }
    acceptors_.push_back(std::move(a));
    retry_.push_back(std::make_unique<net::steady_timer>(io_));
  }
  for (std::size_t i = 0; i < acceptors_.size(); ++i) accept(i);
  sweepPending();
  return {};
}

void DataPlane::attach(Session& s) {
  std::random_device rd;
  const uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  s.data = std::make_shared<DataSession>(io_, s.id, s.connLimit, s.reservation,
                                         CutSchedule(cfg_.sporadicCuts, cfg_.cutEvery), seed);
  s.data->owner = this;
}

void DataPlane::endSession(const std::shared_ptr<Session>& s) {
  if (!s || !s->data) return;
  net::post(io_, [this, ds = s->data] { closeSession(*ds); });
}

void DataPlane::stop() {
  net::post(io_, [this] {
    stopped_ = true;
    boost::system::error_code ec;
    for (auto& a : acceptors_) a.close(ec);
    for (auto& t : retry_) t->cancel();
    pendingSweep_.cancel();
    while (!pending_.empty()) drop(pending_.front());
  });
}

std::optional<DataPlane::Stats> DataPlane::stats() {
  auto done = std::make_shared<std::promise<Stats>>();
  auto result = done->get_future();
  net::post(io_, [this, done] {
    done->set_value(Stats{pending_.size(), pendingQuota_.addresses(), refusedPending_});
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

void DataPlane::accept(std::size_t i) {
  acceptors_[i].async_accept([this, i](boost::system::error_code ec, net::ip::tcp::socket sock) {
    if (stopped_ || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning on the error, and keep
      // accepting afterwards.
      noteAcceptError(ec);
      retry_[i]->expires_after(kAcceptRetry);
      retry_[i]->async_wait([this, i](boost::system::error_code werr) {
        if (!werr && !stopped_) accept(i);
      });
      return;
    }
    onAccepted(std::move(sock));
    accept(i);
  });
}

void DataPlane::sharePendingLimit(std::atomic<std::size_t>& all) {
  pendingAll_ = &all;
  // The per-address cap stays with this shard; the overall one is checked on `all`.
  pendingQuota_ = AddressQuota(cfg_.maxPendingPerAddress, SIZE_MAX);
}

bool DataPlane::takePending(const std::string& peer) {
  if (!pendingQuota_.tryTake(peer)) return false;
  if (!pendingAll_) return true;
  // The limit in all is shared by the shards: one atomic count, no lock.
  if (pendingAll_->fetch_add(1, std::memory_order_relaxed) >= cfg_.maxPending) {
    pendingAll_->fetch_sub(1, std::memory_order_relaxed);
    pendingQuota_.release(peer);
    return false;
  }
  return true;
}

void DataPlane::releasePending(const std::string& peer) {
  pendingQuota_.release(peer);
  if (pendingAll_) pendingAll_->fetch_sub(1, std::memory_order_relaxed);
}

void DataPlane::onAccepted(net::ip::tcp::socket sock) {
  boost::system::error_code ec;
  const auto remote = sock.remote_endpoint(ec);
  if (ec) {  // already gone
    sock.close(ec);
    return;
  }
  std::string peer = remote.address().to_string();
  if (!takePending(peer)) {
    // A flood of connections that owe their hello: close at once, keep nothing.
    ++refusedPending_;
    ++refusedUnlogged_;
    sock.close(ec);
    return;
  }
  sock.non_blocking(true, ec);
  sock.set_option(net::ip::tcp::no_delay(true), ec);
  auto c = std::make_shared<Conn>(std::move(sock));
  c->hello = std::make_unique<char[]>(kHelloMaxBytes);
  c->since = Clock::now();
  c->peer = std::move(peer);
  c->pos = pending_.insert(pending_.end(), c);
  Metrics::add(metrics_.connectionsPending);
  readHello(c);
}

void DataPlane::readHello(const std::shared_ptr<Conn>& c) {
  auto room = net::buffer(c->hello.get() + c->helloLen, kHelloMaxBytes - c->helloLen);
  c->sock.async_read_some(room, [this, c](boost::system::error_code ec, std::size_t n) {
    if (c->where != Conn::Where::pending) return;
    if (ec) {
      drop(c);
      return;
    }
    c->helloLen = static_cast<uint16_t>(c->helloLen + n);
    onHelloBytes(c);
  });
}

void DataPlane::onHelloBytes(const std::shared_ptr<Conn>& c) {
  const HelloParse h = parseHello(std::string_view(c->hello.get(), c->helloLen));
  if (h.status == HelloStatus::incomplete) {
    readHello(c);
    return;
  }
  if (h.status != HelloStatus::ok) {
    drop(c);
    return;
  }
  auto s = table_.authenticate(h.sessionId, h.token);
  std::shared_ptr<Session> found = s ? *s : nullptr;
  if (!s && s.error() == SessionTable::AuthError::unknownSession && unknownHello_)
    found = unknownHello_(h.sessionId, h.token);
  // A session lives on one shard: a hello on another shard's port is refused, never handed
  // across threads.
  if (!found || !found->data || found->data->owner != this) {
    drop(c);
    return;
  }
  c->hello.reset();
  admit(c, found->data);
}

void DataPlane::admit(const std::shared_ptr<Conn>& c, const std::shared_ptr<DataSession>& ds) {
  const auto now = Clock::now();
  const bool emulating = cfg_.natLimit > 0;
  const auto activeCount = static_cast<int64_t>(ds->active.size());
  const auto held = activeCount + static_cast<int64_t>(ds->silent.size());
  if (ds->closed || held >= ds->connLimit) {
    ++ds->refused;
    drop(c);
    return;
  }
  if (emulating && cfg_.natMode == NatMode::reject && activeCount >= cfg_.natLimit) {
    ++ds->refused;
    drop(c);
    return;
  }
  if (held >= ds->reservation && !budget_.takeExtra()) {
    // Beyond what the session reserved and nothing unreserved is left: holding it would
    // take a descriptor another session was promised.
    ++ds->refused;
    ++ds->overBudget;
    drop(c);
    return;
  }
  if (now - ds->lastArrivalAt >= kBurstGap) {  // a new burst begins
    const auto since = now - ds->burstAt;
    ds->burstPeriod = ds->burstAt != Clock::time_point{} && since <= std::chrono::seconds(1)
                          ? since
                          : Clock::duration{};
    ds->burstAt = now;
  }
  ds->lastArrivalAt = now;
  // Before the newcomer can push out the oldest: see sweepOnArrival.
  if (ds->sweeping && !ds->active.empty() &&
      sweepOnArrival(now - ds->lastSweepAt, ds->lastSweepCost, activeCount,
                     Pacing{cfg_.heartbeat, cfg_.heartbeatBudget})) {
    ds->nextSweepAt = now;
    sweepSession(ds);
  }
  pending_.erase(c->pos);
  releasePending(c->peer);
  Metrics::add(metrics_.connectionsPending, -1);
  Metrics::add(metrics_.connectionsHeld);
  c->where = Conn::Where::active;
  c->since = now;
  c->session = ds;
  c->pos = ds->active.insert(ds->active.end(), c);
  ++ds->admitted;
  const Beat first = beat(*c);
  if (first == Beat::gone) {
    drop(c);
    return;
  }
  if (first == Beat::sent) Metrics::add(metrics_.heartbeatBytesSent);
  if (emulating && cfg_.natMode == NatMode::evict) {
    // As a NAT that reclaims its oldest mappings: nothing is sent on them any more, not even
    // a FIN or a reset, until the session ends.
    while (static_cast<int64_t>(ds->active.size()) > cfg_.natLimit) {
      auto old = ds->active.front();
      ds->active.pop_front();
      old->where = Conn::Where::silent;
      old->pos = ds->silent.insert(ds->silent.end(), old);
      ++ds->evicted;
    }
  }
  ds->cuts.start(now);
  startSweep(ds, now);
  watch(c);
}

void DataPlane::watch(const std::shared_ptr<Conn>& c) {
  c->sock.async_read_some(net::buffer(scratch_), [this, c](boost::system::error_code ec, std::size_t) {
    if (c->where == Conn::Where::gone) return;
    if (ec) {
      drop(c);
      return;
    }
    watch(c);
  });
}

void DataPlane::startSweep(const std::shared_ptr<DataSession>& ds, Clock::time_point now) {
  if (ds->sweeping) return;
  ds->sweeping = true;
  ds->lastSweepAt = now;  // the first connection had its first heartbeat just now
  ds->lastSweepCost = {};
  ds->nextSweepAt = now + interval(*ds);
  armSweep(ds);
}

Clock::duration DataPlane::interval(const DataSession& ds) const {
  return heartbeatInterval(static_cast<int64_t>(ds.active.size()),
                           Pacing{cfg_.heartbeat, cfg_.heartbeatBudget});
}

void DataPlane::armSweep(const std::shared_ptr<DataSession>& ds) {
  const uint64_t arm = ++ds->sweepArm;
  ds->sweep.expires_at(ds->nextSweepAt);
  ds->sweep.async_wait([this, ds, arm](boost::system::error_code ec) {
    if (arm != ds->sweepArm) return;  // replaced by an arrival sweep's new wait
    if (ec || ds->closed) {
      ds->sweeping = false;
      return;
    }
    sweepSession(ds);
  });
}

void DataPlane::sweepSession(const std::shared_ptr<DataSession>& ds) {
  const auto now = Clock::now();
  if (now - ds->nextSweepAt > kLateSweep) noteLateSweep(*ds, now - ds->nextSweepAt);
  std::vector<std::shared_ptr<Conn>> gone;
  int64_t sent = 0;
  for (const auto& c : ds->active) {
    const Beat b = beat(*c);
    if (b == Beat::sent) ++sent;
    if (b == Beat::gone) gone.push_back(c);
  }
  Metrics::add(metrics_.heartbeatBytesSent, sent);
  ds->lastSweepAt = now;
  ds->lastSweepCost = Clock::now() - now;
  for (const auto& c : gone) drop(c);
  if (ds->cuts.due(now)) cutOne(*ds, now);
  if (ds->active.empty() && ds->silent.empty()) {
    ds->sweeping = false;  // the next admission starts it again
    return;
  }
  // Recomputed at every sweep, so the pace follows the session as it grows.
  ds->nextSweepAt = nextSweep(ds->nextSweepAt, interval(*ds), Clock::now());
  // Paced and still ramping (a burst within the last two periods): sweep with the next burst,
  // not just before it.
  if (cfg_.heartbeat.count() == 0 && ds->burstPeriod.count() > 0 &&
      now - ds->lastArrivalAt < 2 * ds->burstPeriod) {
    ds->nextSweepAt = Clock::time_point(alignToBurst(ds->nextSweepAt.time_since_epoch(),
                                                     ds->burstAt.time_since_epoch(), ds->burstPeriod));
  }
  armSweep(ds);
}

void DataPlane::cutOne(DataSession& ds, Clock::time_point now) {
  // The active list is in admission order, so the eligible ones are a prefix of it.
  std::size_t eligible = 0;
  for (const auto& c : ds.active) {
    if (!cutEligible(c->since, now)) break;
    ++eligible;
  }
  if (eligible == 0) return;
  std::uniform_int_distribution<std::size_t> pick(0, eligible - 1);
  auto victim = *std::next(ds.active.begin(), static_cast<std::ptrdiff_t>(pick(ds.rng)));
  drop(victim, /*reset=*/true);
  ++ds.cut;
  ds.cuts.cutDone(now);
}

void DataPlane::closeSession(DataSession& ds) {
  if (ds.closed) return;
  ds.closed = true;
  ds.sweep.cancel();
  const auto held = ds.active.size();
  const auto silent = ds.silent.size();
  while (!ds.active.empty()) drop(ds.active.front());
  while (!ds.silent.empty()) drop(ds.silent.front());
  // Only now that its descriptors are closed may another session have them.
  budget_.unreserve(ds.reservation);
  std::string overBudget;
  if (ds.overBudget > 0)
    overBudget = strprintf(" (%lld beyond its reservation of %lld, budget full)",
                           static_cast<long long>(ds.overBudget),
                           static_cast<long long>(ds.reservation));
  log_.line(strprintf("session %s data closed: heartbeating=%zu silent=%zu admitted=%lld "
                      "evicted=%lld refused=%lld%s cut=%lld",
                      ds.id.c_str(), held, silent, static_cast<long long>(ds.admitted),
                      static_cast<long long>(ds.evicted), static_cast<long long>(ds.refused),
                      overBudget.c_str(), static_cast<long long>(ds.cut)));
}

void DataPlane::sweepPending() {
  const auto now = Clock::now();
  while (!pending_.empty() && now - pending_.front()->since >= cfg_.helloTimeout) {
    drop(pending_.front());
  }
  if (refusedUnlogged_ > 0 && now - refusalLoggedAt_ >= kRefusalLogEvery) {
    log_.line(strprintf("data plane: %lld connections closed at accept: over the pending limit "
                        "(%zu per address, %zu in all)",
                        static_cast<long long>(refusedUnlogged_), cfg_.maxPendingPerAddress,
                        cfg_.maxPending));
    refusedUnlogged_ = 0;
    refusalLoggedAt_ = now;
  }
  // The tail of a burst of accept failures or late sweeps, once its interval has passed.
  if (auto n = acceptErrorLog_.flush(now)) {
    log_.line(strprintf("data plane: %lld more accept failures, the last: %s; accepting again "
                        "after a pause each time",
                        static_cast<long long>(*n), lastAcceptError_.c_str()));
  }
  if (auto n = lateSweepLog_.flush(now)) {
    log_.line(strprintf("data plane: %lld more heartbeat sweeps ran over %lld ms late, the "
                        "worst %lld ms",
                        static_cast<long long>(*n), ms(kLateSweep), ms(worstLateness_)));
    worstLateness_ = {};
  }
  const auto tick = std::min<std::chrono::milliseconds>(cfg_.helloTimeout / 10,
                                                        std::chrono::milliseconds(250));
  pendingSweep_.expires_after(tick);
  pendingSweep_.async_wait([this](boost::system::error_code ec) {
    if (!ec && !stopped_) sweepPending();
  });
}

void DataPlane::noteAcceptError(const boost::system::error_code& ec) {
  Metrics::add(metrics_.acceptErrors);
  lastAcceptError_ = ec.message();
  if (auto n = acceptErrorLog_.note(Clock::now())) {
    log_.line(strprintf("data plane: %lld accept failures, the last: %s; accepting again after "
                        "%lld ms",
                        static_cast<long long>(*n), lastAcceptError_.c_str(), ms(kAcceptRetry)));
  }
}

void DataPlane::noteLateSweep(const DataSession& ds, Clock::duration late) {
  Metrics::add(metrics_.lateSweeps);
  worstLateness_ = std::max(worstLateness_, late);
  if (auto n = lateSweepLog_.note(Clock::now())) {
    log_.line(strprintf("data plane: %lld heartbeat sweeps ran over %lld ms late, the worst "
                        "%lld ms (session %s): its connections went without heartbeats",
                        static_cast<long long>(*n), ms(kLateSweep), ms(worstLateness_),
                        ds.id.c_str()));
    worstLateness_ = {};
  }
}

void DataPlane::drop(const std::shared_ptr<Conn>& conn, bool reset) {
  const std::shared_ptr<Conn> c = conn;  // the list entry may hold the last reference
  const auto letGo = [&](DataSession& ds) {
    // The connection held last beyond the reservation returns its extra.
    if (ds.held() > ds.reservation) budget_.returnExtra();
    Metrics::add(metrics_.connectionsHeld, -1);
  };
  switch (c->where) {
    case Conn::Where::pending:
      pending_.erase(c->pos);
      releasePending(c->peer);
      Metrics::add(metrics_.connectionsPending, -1);
      break;
    case Conn::Where::active:
      letGo(*c->session);
      c->session->active.erase(c->pos);
      break;
    case Conn::Where::silent:
      letGo(*c->session);
      c->session->silent.erase(c->pos);
      break;
    case Conn::Where::gone:
      return;
  }
  c->where = Conn::Where::gone;
  c->session.reset();
  c->hello.reset();
  boost::system::error_code ec;
  if (reset) {
    c->sock.set_option(net::socket_base::linger(true, 0), ec);
  } else {
    c->sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  }
  c->sock.close(ec);
}

}  // namespace morvo::svc
