#include "engine/conn.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/checked.h"
#include "engine/death.h"
#include "platform/ip_literal.h"
#include "platform/process.h"
#include "platform/socket_tuning.h"

namespace morvo {

namespace {

// One attempt in flight: the record to be, its connect timer and the caller's completion.
struct Dial {
  Dial(RunState& state, asio::io_context& ioc, std::function<void()> fn)
      : rs(state), rec(std::make_shared<connState>(state, ioc)), timer(ioc), done(std::move(fn)) {}
  RunState& rs;
  std::shared_ptr<connState> rec;
  asio::steady_timer timer;
  std::function<void()> done;
  bool settled = false;   // the connect has completed and been handled
  bool timedOut = false;  // the timer won: whatever the connect says, it failed
};

void failDial(RunState& rs, const std::function<void()>& done) {
  rs.failed.fetch_add(1);
  noteFail(rs);
  done();
}

std::optional<asio::ip::tcp::endpoint> parseEndpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, perr] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  // The same strict reading as the data-plane address: the system parser would also take
  // forms such as "127.1" on some platforms.
  const std::optional<asio::ip::address> literal = platform::parseIPLiteral(host);
  if (!literal) return std::nullopt;
  asio::ip::address addr = *literal;
  // The data plane is IPv4: a mapped literal is dialled as the IPv4 address it carries, which
  // also works where IPv6 sockets are not dual-stack by default (Windows).
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
}

void registerOpened(RunState& rs, const std::shared_ptr<connState>& rec) {
  {
    std::lock_guard lock(rs.connsMu);
    rs.conns.push_back(rec);
    // A dial that ends after the release has taken the list: nobody else would close this one,
    // and it would stay open under the result screen. The release sets `stopping` before it
    // takes the list, so one of the two always closes it.
    if (rs.stopping.load()) closeConn(*rec);
  }
  rs.opened.fetch_add(1);
  const int64_t now = rs.live.fetch_add(1) + 1;
  int64_t seen = rs.peak.load();
  while (seen < now && !rs.peak.compare_exchange_weak(seen, now)) {
  }
}

void onConnected(const std::shared_ptr<Dial>& d, std::error_code ec) {
  d->settled = true;
  d->timer.cancel();
  RunState& rs = d->rs;
  if (ec || d->timedOut) {
    failDial(rs, d->done);
    return;
  }
  connState& rec = *d->rec;
  (void)platform::tuneTestSocket(rec.c);
  // Nothing to clear: this socket never had a read or write deadline.
  const std::string hello = helloLine(rs.session.sessionId, rs.session.token);
  std::error_code wec;
  (void)rec.c.write_some(asio::buffer(hello), wec);  // one write; its outcome is not a failure
  rec.openedAt = timeNow();
  rec.lastSeen.store(wallNowNs());
  registerOpened(rs, d->rec);
  readLoop(d->rec);
  d->done();
}

void startDial(DataPlane& plane, RunState& rs, int64_t index, std::function<void()> done,
               int64_t timeoutNs) {
  const startResp& s = rs.session;
  if (s.portCount < 1) {
    // No port to choose from; the session start is expected to refuse such a session.
    failDial(rs, done);
    return;
  }
  const std::string address = dialAddress(rs.dataIP, dialPort(s.portBase, s.portCount, index));
  const std::optional<asio::ip::tcp::endpoint> ep = parseEndpoint(address);
  if (!ep) {
    failDial(rs, done);
    return;
  }
  auto d = std::make_shared<Dial>(rs, plane.context(), std::move(done));
  std::error_code ec;
  d->rec->c.open(ep->protocol(), ec);
  if (ec) {
    failDial(rs, d->done);
    return;
  }
  (void)platform::prepareTestSocket(d->rec->c);
  d->timer.expires_after(std::chrono::nanoseconds(timeoutNs));
  d->timer.async_wait([d](std::error_code tec) {
    if (tec || d->settled) return;
    d->timedOut = true;
    std::error_code cec;
    d->rec->c.close(cec);  // fails the pending connect with "aborted"
  });
  d->rec->c.async_connect(*ep, [d](std::error_code cec) { onConnected(d, cec); });
}

// The read buffer of this thread: every connection it serves reads into it, since what arrives
// is only counted as a sign of life and never looked at. Pending reads write into it only from
// this thread, which alone runs the reactor.
std::span<char> threadReadBuffer() {
  thread_local std::array<char, kReadBufferSize> buf;
  return buf;
}

// Reads per wake-up before the other connections get their turn: a peer that floods its
// connection must not hold the data-plane thread.
constexpr int kReadsPerTurn = 16;

void readerEnded(connState& rec) {
  const int64_t age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow() - rec.openedAt.mono).count();
  rec.markDead(deathReasonForAge(age));
  rec.rs->readers.fetch_sub(1);
}

// Where the reactor performs reads itself: one read pending per connection, all into this
// thread's buffer. Bytes with an error still count as a heartbeat; the next read reports the end.
void receive(std::shared_ptr<connState> rec) {
  const std::span<char> buf = threadReadBuffer();
  connState* raw = rec.get();
  raw->c.async_read_some(asio::buffer(buf.data(), buf.size()),
                         [rec = std::move(rec)](std::error_code ec, size_t n) mutable {
                           if (n > 0) rec->lastSeen.store(wallNowNs());
                           if (ec && n == 0) {  // closed here, reset, or the peer's close
                             readerEnded(*rec);
                             return;
                           }
                           receive(std::move(rec));
                         });
}

void awaitReadable(std::shared_ptr<connState> rec);

// Where the reader waits for readability instead: reads what has arrived, then waits again. The
// wait completes again at once while anything is unread, so a short read ends the turn.
void drain(std::shared_ptr<connState> rec) {
  const std::span<char> buf = threadReadBuffer();
  for (int i = 0; i < kReadsPerTurn; ++i) {
    std::error_code ec;
    const size_t n = rec->c.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (n > 0) {
      rec->lastSeen.store(wallNowNs());
      if (n < buf.size()) {
        awaitReadable(std::move(rec));
        return;
      }
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      awaitReadable(std::move(rec));
      return;
    }
    if (ec) {
      readerEnded(*rec);
      return;
    }
    // No bytes and no error: read again, as a blocking reader would.
  }
  // A turn's worth read and more waiting: go on behind the completions queued meanwhile.
  const auto ex = rec->c.get_executor();
  asio::post(ex, [rec = std::move(rec)]() mutable { drain(std::move(rec)); });
}

void awaitReadable(std::shared_ptr<connState> rec) {
  connState* raw = rec.get();
  raw->c.async_wait(asio::socket_base::wait_read,
                    [rec = std::move(rec)](std::error_code ec) mutable {
                      if (ec) {  // closed here, reset, or the wait itself failed
                        readerEnded(*rec);
                        return;
                      }
                      drain(std::move(rec));
                    });
}

}  // namespace

DataPlane::DataPlane() {
  platform::raiseDescriptorLimit();
  thread_ = std::thread([this] {
    // Our handlers do not throw; anything that escapes the reactor ends the data plane only.
    try {
      ioc_.run();
    } catch (...) {
    }
  });
}

DataPlane::~DataPlane() {
  ioc_.stop();
  thread_.join();
}

bool DataPlane::sync(std::chrono::milliseconds limit) {
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> waited = reached->get_future();
  asio::post(ioc_, [reached] { reached->set_value(); });
  return waited.wait_for(limit) == std::future_status::ready;
}

void dialOneAsync(DataPlane& plane, RunState& rs, int64_t index, std::function<void()> done,
                  int64_t connectTimeoutNs) {
  // The only test of `stopping`: a dial under way runs to its end.
  if (rs.stopping.load()) {
    done();
    return;
  }
  asio::post(plane.context(),
             [&plane, &rs, index, done = std::move(done), connectTimeoutNs]() mutable {
               startDial(plane, rs, index, std::move(done), connectTimeoutNs);
             });
}

void dialOne(DataPlane& plane, RunState& rs, int64_t index) {
  // Shared, so that the promise outlives a set_value that races with this return.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> waited = finished->get_future();
  dialOneAsync(plane, rs, index, [finished] { finished->set_value(); });
  waited.wait();
}

void readLoop(std::shared_ptr<connState> rec) {
  rec->rs->readers.fetch_add(1);
  if (platform::heartbeatRead() == platform::HeartbeatRead::pendingRead) {
    receive(std::move(rec));  // its first attempt reads at once what is already there
    return;
  }
  // A read must return at once when nothing is there: the thread serves every connection.
  std::error_code ec;
  rec->c.non_blocking(true, ec);
  if (ec) {
    readerEnded(*rec);
    return;
  }
  // Read first: bytes (or the close) may have arrived before the wait could see them come.
  drain(std::move(rec));
}

void monitor(RunState& rs, int64_t miss, Clock& clock) {
  const int64_t limit = missLimitNs(miss);
  std::vector<std::shared_ptr<connState>> snapshot;
  while (!rs.stopping.load()) {
    clock.sleepForNs(kMonitorPeriodNs);
    const int64_t now = clock.wallNs();  // one reading for the whole sweep
    {
      std::lock_guard lock(rs.connsMu);
      snapshot = rs.conns;
    }
    sweepConns(snapshot, now, limit);
    snapshot.clear();
  }
}

void sweepConns(const std::vector<std::shared_ptr<connState>>& snapshot, int64_t now,
                int64_t limitNs) {
  for (const std::shared_ptr<connState>& rec : snapshot) {
    if (rec->dead.load()) continue;
    if (!isSilent(now, rec->lastSeen.load(), rec->openedAt.wallNs, limitNs)) continue;
    rec->markDead(kReasonBroken);
    closeConn(*rec);
  }
}

void closeConn(connState& c) {
  std::shared_ptr<connState> self = c.weak_from_this().lock();
  if (!self) return;  // every registered record is shared; a bare one has no reader to end
  asio::post(self->c.get_executor(), [self] {
    std::error_code ec;
    self->c.close(ec);
  });
}

bool awaitReaders(const RunState& rs, int64_t limitNs, Clock& clock) {
  constexpr int64_t kLookNs = 5'000'000;
  const int64_t end = clock.monoNs() + limitNs;
  for (;;) {
    if (rs.readers.load() == 0) return true;
    const int64_t now = clock.monoNs();
    if (now >= end) return false;
    clock.sleepUntilMono(std::min(now + kLookNs, end));
  }
}

int64_t dialPort(int64_t portBase, int64_t portCount, int64_t index) {
  return portBase + index % portCount;
}

std::string dialAddress(std::string_view dataIP, int64_t port) {
  std::string out;
  if (dataIP.find(':') != std::string_view::npos) {
    out.append("[").append(dataIP).append("]");
  } else {
    out.append(dataIP);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

std::string helloLine(std::string_view sessionId, std::string_view token) {
  std::string line = "RYMORVO1 ";
  line.append(sessionId).append(" ").append(token).append("\n");
  return line;
}

std::string_view deathReasonForAge(int64_t ageNs) {
  return ageNs >= kRejectAgeNs ? kReasonBroken : kReasonRejected;
}

bool isSilent(int64_t now, int64_t lastSeen, int64_t openedAtWall, int64_t limitNs) {
  const int64_t since = lastSeen > openedAtWall ? lastSeen : openedAtWall;
  const std::optional<int64_t> silence = checkedSub(now, since);
  if (!silence) return now > since;
  return *silence > limitNs;
}

int64_t missLimitNs(int64_t missSeconds) { return satMul(missSeconds, 1'000'000'000); }

}  // namespace morvo
