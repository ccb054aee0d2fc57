// Data plane and CGNAT emulator, over real loopback connections to an in-process service.
// Waits are short and bounded; heartbeats run fast (tens of ms) to keep the tests quick.
#include "server/data_plane.h"

#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using Event = DataConn::Event;

ServiceOptions fastBeats(int heartbeatMs = 50) {
  ServiceOptions o;
  o.heartbeat = milliseconds(heartbeatMs);
  // Two shards of two ports: sessions land on different threads.
  o.portCount = 4;
  o.threads = 2;
  return o;
}

// Opens a connection, says hello and waits for the first heartbeat, so that connections are
// admitted in the order they are opened.
std::unique_ptr<DataConn> admitted(const SessionInfo& s, int i) {
  auto c = std::make_unique<DataConn>(s.portBase + i % s.portCount);
  EXPECT_TRUE(c->connected());
  c->send(helloFor(s));
  EXPECT_EQ(c->wait(milliseconds(1000)), Event::data) << "connection " << i;
  return c;
}

TEST(DataPlane, HelloGetsAHeartbeatAtOnceOnEveryPort) {
  TestService t(fastBeats(1000));  // the next sweep is far away: the byte is the immediate one
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  for (int i = 0; i < s.portCount; ++i) {
    DataConn c(s.portBase + i);
    ASSERT_TRUE(c.connected());
    // The hello may arrive in pieces.
    const std::string hello = helloFor(s);
    c.send(hello.substr(0, 5));
    std::this_thread::sleep_for(milliseconds(20));
    c.send(hello.substr(5));
    EXPECT_EQ(c.wait(milliseconds(500)), Event::data);
    EXPECT_EQ(c.bytes(), 1);
  }
}

TEST(DataPlane, BadHellosAreClosedWithoutAHeartbeat) {
  ServiceOptions o = fastBeats();
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  const SessionInfo ended = startSession(t.port);
  ASSERT_EQ(sendReport(t.port, ended, {{"reason", "done"}}).status, 200);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad magic", "RYMORVO2 " + s.id + " " + s.token + "\n"},
      {"unknown session", "RYMORVO1 " + std::string(32, 'f') + " " + s.token + "\n"},
      {"bad token", "RYMORVO1 " + s.id + " " + std::string(s.token.size(), '0') + "\n"},
      {"another session's token", "RYMORVO1 " + s.id + " " + ended.token + "\n"},
      {"ended session", helloFor(ended)},
      {"too long", "RYMORVO1 " + s.id + " " + s.token + std::string(300, 'x') + "\n"},
      {"no line end within 256 bytes", std::string(256, 'R')},
      {"missing token", "RYMORVO1 " + s.id + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataConn d(s.portBase);
    ASSERT_TRUE(d.connected());
    d.send(c.bytes);
    const Event e = d.waitEnd(milliseconds(1000));
    EXPECT_TRUE(e == Event::closed || e == Event::reset);
    EXPECT_EQ(d.bytes(), 0);
  }
}

TEST(DataPlane, SlowHelloIsClosedAfterTheTimeout) {
  ServiceOptions o = fastBeats();
  o.helloTimeout = milliseconds(400);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  DataConn silent(s.portBase);
  DataConn partial(s.portBase + 1);
  partial.send(helloFor(s).substr(0, 20));
  const auto begin = SteadyClock::now();
  // Still open well before the timeout...
  EXPECT_EQ(silent.wait(milliseconds(250)), Event::timeout);
  EXPECT_EQ(partial.wait(milliseconds(1)), Event::timeout);
  // ...and closed soon after it.
  EXPECT_EQ(silent.waitEnd(milliseconds(2000)), Event::closed);
  EXPECT_EQ(partial.waitEnd(milliseconds(2000)), Event::closed);
  EXPECT_GE(SteadyClock::now() - begin, milliseconds(350));
}

TEST(DataPlane, HeartbeatsArriveAtTheConfiguredPace) {
  TestService t(fastBeats(100));
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  auto a = admitted(s, 0);
  auto b = admitted(s, 1);
  a->resetCount();
  b->resetCount();
  const auto begin = SteadyClock::now();
  std::vector<SteadyClock::time_point> arrivals;
  while (SteadyClock::now() - begin < milliseconds(1000)) {
    if (a->wait(milliseconds(300)) == Event::data) arrivals.push_back(SteadyClock::now());
  }
  b->wait(milliseconds(100));  // everything b received meanwhile, in one read
  // About ten beats in one second at 100 ms, one byte each.
  EXPECT_GE(a->bytes(), 7);
  EXPECT_LE(a->bytes(), 13);
  EXPECT_GE(b->bytes(), 7);
  for (size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_LT(arrivals[i] - arrivals[i - 1], milliseconds(350)) << "gap before beat " << i;
  }
}

TEST(DataPlane, FinalReportClosesAllOfTheSessionsConnections) {
  TestService t(fastBeats());
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  const SessionInfo other = startSession(t.port);
  std::vector<std::unique_ptr<DataConn>> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(admitted(s, i));
  auto bystander = admitted(other, 0);
  ASSERT_EQ(sendReport(t.port, s, {{"reason", "limit_detected"}, {"live", 0}}).status, 200);
  for (auto& c : mine) EXPECT_EQ(c->waitEnd(milliseconds(1000)), Event::closed);
  // Another session is untouched.
  bystander->resetCount();
  EXPECT_EQ(bystander->drainFor(milliseconds(300)), Event::timeout);
  EXPECT_GE(bystander->bytes(), 2);
}

TEST(DataPlane, SessionWithoutReportsExpiresAndClosesItsConnections) {
  ServiceOptions o = fastBeats();
  o.sessionTtl = std::chrono::seconds(1);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  const SessionInfo reporting = startSession(t.port);
  std::vector<std::unique_ptr<DataConn>> conns;
  for (int i = 0; i < 2 * s.portCount; ++i) conns.push_back(admitted(s, i));
  auto kept = admitted(reporting, 0);
  // The other session reports and so stays.
  const auto until = SteadyClock::now() + milliseconds(4000);
  std::vector<bool> ended(conns.size(), false);
  std::size_t closed = 0;
  while (closed < conns.size() && SteadyClock::now() < until) {
    ASSERT_EQ(sendReport(t.port, reporting).status, 200);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (ended[i] || conns[i]->waitEnd(milliseconds(20)) != Event::closed) continue;
      ended[i] = true;
      ++closed;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(closed, conns.size()) << "every connection of the expired session is closed";
  // The session is gone: no report, no new connection.
  EXPECT_EQ(sendReport(t.port, s).status, 404);
  DataConn late(s.portBase);
  late.send(helloFor(s));
  EXPECT_EQ(late.waitEnd(milliseconds(1000)), Event::closed);
  EXPECT_EQ(late.bytes(), 0);
  const std::string events = t.eventText();
  EXPECT_NE(events.find("session " + s.id + " expired"), std::string::npos);
  EXPECT_NE(events.find("session " + s.id + " data closed: heartbeating=" +
                        std::to_string(2 * s.portCount)),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("session " + reporting.id + " expired"), std::string::npos);
  kept->resetCount();
  EXPECT_EQ(kept->drainFor(milliseconds(200)), Event::timeout);
  EXPECT_GE(kept->bytes(), 2);
}

TEST(DataPlane, ConnectionsBeyondTheSessionLimitAreRefused) {
  TestService t(fastBeats(1000));
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port, 1);  // granted 1, held at most 1 + margin
  const int64_t limit = connectionLimitFor(1);
  std::vector<std::unique_ptr<DataConn>> held;
  for (int64_t i = 0; i < limit; ++i) held.push_back(admitted(s, static_cast<int>(i)));
  DataConn extra(s.portBase);
  extra.send(helloFor(s));
  EXPECT_EQ(extra.waitEnd(milliseconds(1000)), Event::closed);
  EXPECT_EQ(extra.bytes(), 0);
  // A slot freed by the client is given again.
  held.front().reset();
  std::unique_ptr<DataConn> again;
  for (int tries = 0; tries < 50 && !again; ++tries) {
    auto c = std::make_unique<DataConn>(s.portBase);
    c->send(helloFor(s));
    if (c->wait(milliseconds(200)) == Event::data) again = std::move(c);
  }
  EXPECT_TRUE(again);
}

TEST(NatEmulator, EvictLeavesTheOldestSilentAndTheNewestHeartbeating) {
  ServiceOptions o = fastBeats();
  o.natLimit = 3;
  o.natMode = NatMode::evict;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  std::vector<std::unique_ptr<DataConn>> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(admitted(s, i));
  // Let whatever was already in flight arrive, then watch.
  for (auto& c : conns) c->drainFor(milliseconds(20));
  for (auto& c : conns) c->resetCount();
  for (auto& c : conns) EXPECT_EQ(c->drainFor(milliseconds(250)), Event::timeout);
  EXPECT_EQ(conns[0]->bytes(), 0);  // silent: no beat, no FIN, no reset
  EXPECT_EQ(conns[1]->bytes(), 0);
  for (int i = 2; i < 5; ++i) EXPECT_GE(conns[i]->bytes(), 2) << "connection " << i;

  // A sixth pushes the third out as well.
  conns.push_back(admitted(s, 5));
  for (auto& c : conns) c->drainFor(milliseconds(20));
  for (auto& c : conns) c->resetCount();
  for (auto& c : conns) EXPECT_EQ(c->drainFor(milliseconds(200)), Event::timeout);
  EXPECT_EQ(conns[0]->bytes(), 0);
  EXPECT_EQ(conns[2]->bytes(), 0);
  for (int i = 3; i < 6; ++i) EXPECT_GE(conns[i]->bytes(), 2) << "connection " << i;

  // The end of the session closes the silent ones too.
  ASSERT_EQ(sendReport(t.port, s, {{"reason", "done"}}).status, 200);
  for (auto& c : conns) EXPECT_EQ(c->waitEnd(milliseconds(1000)), Event::closed);
}

TEST(NatEmulator, RejectClosesConnectionsBeyondTheLimitRightAfterHello) {
  ServiceOptions o = fastBeats();
  o.natLimit = 3;
  o.natMode = NatMode::reject;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  std::vector<std::unique_ptr<DataConn>> live;
  for (int i = 0; i < 3; ++i) live.push_back(admitted(s, i));
  for (int i = 3; i < 5; ++i) {
    DataConn beyond(s.portBase + i % s.portCount);
    beyond.send(helloFor(s));
    const auto sent = SteadyClock::now();
    EXPECT_EQ(beyond.waitEnd(milliseconds(900)), Event::closed);
    EXPECT_LT(SteadyClock::now() - sent, milliseconds(900));
    EXPECT_EQ(beyond.bytes(), 0);
  }
  // The admitted ones keep their heartbeats.
  for (auto& c : live) {
    c->resetCount();
    EXPECT_EQ(c->drainFor(milliseconds(200)), Event::timeout);
    EXPECT_GE(c->bytes(), 2);
  }
  // Live means live: once the client closes one, a new one fits again.
  live.front().reset();
  std::unique_ptr<DataConn> again;
  for (int tries = 0; tries < 50 && !again; ++tries) {
    auto c = std::make_unique<DataConn>(s.portBase);
    c->send(helloFor(s));
    if (c->wait(milliseconds(200)) == Event::data) again = std::move(c);
  }
  EXPECT_TRUE(again);
}

TEST(NatEmulator, SporadicCutsResetExactlyKEstablishedConnections) {
  ServiceOptions o = fastBeats();
  o.sporadicCuts = 2;
  o.cutEvery = milliseconds(100);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  std::vector<std::unique_ptr<DataConn>> conns;
  const auto opened = SteadyClock::now();
  for (int i = 0; i < 6; ++i) conns.push_back(admitted(s, i));
  // Nothing is cut before it has been established for a second.
  for (auto& c : conns) EXPECT_EQ(c->drainFor(milliseconds(100)), Event::timeout);
  while (SteadyClock::now() - opened < milliseconds(800)) {
    for (auto& c : conns) EXPECT_EQ(c->drainFor(milliseconds(20)), Event::timeout);
  }
  // Two cuts at least 100 ms apart; then the rest keep their heartbeats.
  int cut = 0;
  std::vector<SteadyClock::time_point> when;
  const auto until = SteadyClock::now() + milliseconds(1500);
  std::vector<bool> dead(conns.size(), false);
  while (SteadyClock::now() < until) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (dead[i]) continue;
      const Event e = conns[i]->drainFor(milliseconds(10));
      if (e == Event::reset || e == Event::closed) {
        EXPECT_EQ(e, Event::reset) << "a cut is a reset";
        EXPECT_GE(SteadyClock::now() - opened, milliseconds(1000));
        dead[i] = true;
        when.push_back(SteadyClock::now());
        ++cut;
      }
    }
  }
  EXPECT_EQ(cut, 2);
  if (when.size() == 2) {
    EXPECT_GE(when[1] - when[0], milliseconds(60));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    if (dead[i]) continue;
    conns[i]->resetCount();
    EXPECT_EQ(conns[i]->drainFor(milliseconds(200)), Event::timeout);
    EXPECT_GE(conns[i]->bytes(), 2);
  }
}

// Raw client sockets for floods; closed when the set goes.
struct SocketSet {
  std::vector<int> fds;
  SocketSet() = default;
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;
  ~SocketSet() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // Opens n connections over the ports and sends `payload` on each (nothing when empty).
  bool open(int portBase, int portCount, int n, const std::string& payload) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(portBase + i % portCount));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      if (!payload.empty()) (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    }
    return true;
  }
  // Reads every socket until all have ended or `limit` passes; returns how many ended, and
  // adds the bytes received to `bytes`.
  std::size_t waitAllEnded(milliseconds limit, int64_t& bytes) {
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    std::size_t ended = 0;
    const auto end = SteadyClock::now() + limit;
    while (!open.empty() && SteadyClock::now() < end) {
      if (::poll(open.data(), open.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < open.size();) {
        char buf[512];
        const ssize_t n =
            open[i].revents ? ::recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT) : -2;
        if (n > 0) bytes += n;
        if (n == 0 || (n == -1 && errno != EAGAIN)) {
          ++ended;
          open[i] = open.back();
          open.pop_back();
          continue;
        }
        open[i].revents = 0;
        ++i;
      }
    }
    return ended;
  }
};

std::optional<DataPlane::Stats> statsWhen(TestService& t, std::size_t pending, milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  auto st = t.svc->dataStats();
  while (st && st->pending != pending && SteadyClock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
    st = t.svc->dataStats();
  }
  return st;
}

// Thousands of connections that send garbage, too much or nothing: each is closed (at once,
// or after the hello timeout), a good session keeps its heartbeats and the control plane its
// answers meanwhile, and afterwards nothing of them is left.
TEST(DataFlood, BadHellosLeaveNoStateWhileAGoodSessionKeepsItsHeartbeats) {
  morvo::platform::raiseDescriptorLimit();
  ServiceOptions o = fastBeats(100);
  o.portCount = 4;
  o.helloTimeout = milliseconds(1000);
  o.maxPendingPerAddress = 10000;  // this flood is about the hello rules, not the limits
  o.maxPending = 10000;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  std::vector<std::unique_ptr<DataConn>> good;
  for (int i = 0; i < 4; ++i) good.push_back(admitted(s, i));
  const int descriptorsBefore = openDescriptors();

  constexpr int kEach = 700;
  const std::string kinds[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string(400, 'R'),
      "RYMORVO1 " + s.id + " " + std::string(s.token.size(), '0') + "\n",
      "",  // nothing at all: closed by the hello timeout
  };
  SocketSet flood;
  std::atomic<bool> opened{false}, openedOk{false};
  std::thread flooder([&] {
    bool ok = true;
    for (const auto& k : kinds) ok = flood.open(s.portBase, s.portCount, kEach, k) && ok;
    openedOk = ok;
    opened = true;
  });
  // While the flood runs: every good connection hears a heartbeat at least every few beats,
  // and the control plane answers.
  std::vector<SteadyClock::time_point> lastBeat(good.size(), SteadyClock::now());
  milliseconds worstGap{0};
  int whoamiOk = 0;
  const auto giveUp = SteadyClock::now() + milliseconds(20000);
  while (!opened && SteadyClock::now() < giveUp) {
    for (std::size_t i = 0; i < good.size(); ++i) {
      const auto before = good[i]->bytes();
      EXPECT_EQ(good[i]->drainFor(milliseconds(10)), Event::timeout);
      const auto now = SteadyClock::now();
      if (good[i]->bytes() > before) {
        worstGap = std::max(worstGap,
                            std::chrono::duration_cast<milliseconds>(now - lastBeat[i]));
        lastBeat[i] = now;
      }
    }
    if (whoamiOk == 0 && get(t.port, "/api/whoami").status == 200) ++whoamiOk;
  }
  flooder.join();
  ASSERT_TRUE(openedOk) << "the flood could not be opened";
  EXPECT_EQ(whoamiOk, 1);
  EXPECT_LT(worstGap, milliseconds(1500)) << "heartbeats stalled during the flood";

  int64_t floodBytes = 0;
  EXPECT_EQ(flood.waitAllEnded(milliseconds(6000), floodBytes), flood.fds.size());
  EXPECT_EQ(floodBytes, 0) << "a bad hello got a heartbeat";

  const auto st = statsWhen(t, 0, milliseconds(2000));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pending, 0u);
  EXPECT_EQ(st->pendingAddresses, 0u);
  EXPECT_EQ(st->refusedPending, 0);
  flood.closeAll();
  // The service holds no descriptor for any of them.
  int descriptorsAfter = openDescriptors();
  for (int i = 0; i < 100 && descriptorsAfter > descriptorsBefore; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    descriptorsAfter = openDescriptors();
  }
  EXPECT_LE(descriptorsAfter, descriptorsBefore);

  for (auto& c : good) {
    c->resetCount();
    EXPECT_EQ(c->drainFor(milliseconds(300)), Event::timeout);
    EXPECT_GE(c->bytes(), 2);
  }
  EXPECT_EQ(sendReport(t.port, s).status, 200);
}

TEST(DataFlood, PendingConnectionsAreBoundedPerAddressAndInAll) {
  ServiceOptions o = fastBeats();
  o.helloTimeout = milliseconds(3000);
  o.maxPendingPerAddress = 20;
  o.maxPending = 30;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  auto open = [&](const char* source) {
    auto c = std::make_unique<DataConn>(s.portBase, source);
    EXPECT_TRUE(c->connected()) << source;
    return c;
  };
  // Beyond a limit a connection is closed at once, long before its hello would be due.
  auto refusedAtOnce = [&](const char* source) {
    auto c = open(source);
    const auto begin = SteadyClock::now();
    const Event e = c->waitEnd(milliseconds(2500));
    EXPECT_EQ(e, Event::closed) << source;
    EXPECT_LT(SteadyClock::now() - begin, milliseconds(2500));
    EXPECT_EQ(c->bytes(), 0);
  };
  std::vector<std::unique_ptr<DataConn>> first, second;
  for (int i = 0; i < 20; ++i) first.push_back(open("127.0.0.1"));
  ASSERT_EQ(statsWhen(t, 20, milliseconds(2000))->pending, 20u);
  refusedAtOnce("127.0.0.1");

  for (int i = 0; i < 10; ++i) second.push_back(open("127.0.0.2"));
  const auto full = statsWhen(t, 30, milliseconds(2000));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pending, 30u);
  EXPECT_EQ(full->pendingAddresses, 2u);
  refusedAtOnce("127.0.0.3");  // the overall limit
  // The pending ones were untouched and can still say hello.
  for (int i = 0; i < 5; ++i) {
    first[static_cast<size_t>(i)]->send(helloFor(s));
    EXPECT_EQ(first[static_cast<size_t>(i)]->wait(milliseconds(1000)), Event::data);
  }
  // Their slots are free again.
  auto late = open("127.0.0.3");
  late->send(helloFor(s));
  EXPECT_EQ(late->wait(milliseconds(1000)), Event::data);

  const auto st = t.svc->dataStats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->refusedPending, 2);
  EXPECT_EQ(st->pending, 25u);
  std::string events;
  for (int i = 0; i < 50 && events.find("over the pending limit") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    events = t.eventText();
  }
  EXPECT_NE(events.find("data plane: 2 connections closed at accept: over the pending limit "
                        "(20 per address, 30 in all)"),
            std::string::npos)
      << events;
}

// The defaults let a client ramp with hundreds of dials in flight from one address.
TEST(DataFlood, DefaultLimitsAdmitAClientWithHundredsOfDialsInFlight) {
  ServiceOptions o = fastBeats(1000);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  constexpr int kInFlight = 600;  // three times the client's window of 200 dials
  SocketSet dials;
  ASSERT_TRUE(dials.open(s.portBase, s.portCount, kInFlight, ""));
  ASSERT_EQ(statsWhen(t, kInFlight, milliseconds(3000))->pending,
            static_cast<std::size_t>(kInFlight));
  const std::string hello = helloFor(s);
  for (int fd : dials.fds)
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
  // Every one is admitted: one heartbeat byte each.
  int heard = 0;
  const auto end = SteadyClock::now() + milliseconds(5000);
  std::vector<bool> got(dials.fds.size(), false);
  while (heard < kInFlight && SteadyClock::now() < end) {
    for (std::size_t i = 0; i < dials.fds.size(); ++i) {
      if (got[i]) continue;
      char b;
      if (::recv(dials.fds[i], &b, 1, MSG_DONTWAIT) == 1) {
        got[i] = true;
        ++heard;
      }
    }
  }
  EXPECT_EQ(heard, kInFlight);
  const auto st = t.svc->dataStats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->refusedPending, 0);
  EXPECT_EQ(st->pending, 0u);
}

}  // namespace
}  // namespace morvo::svc

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using Event = DataConn::Event;

// Counts the heartbeat bytes one connection receives in `span`.
int beatsWithin(DataConn& c, milliseconds span) {
  while (c.wait(milliseconds(0)) == Event::data) {
  }  // what arrived before the span is not counted
  c.resetCount();
  const auto until = SteadyClock::now() + span;
  while (SteadyClock::now() < until) c.wait(milliseconds(50));
  return static_cast<int>(c.bytes());
}

TEST(Shards, SessionsLandOnDifferentShardsEachOnItsOwnPorts) {
  ServiceOptions o = fastBeats();  // two shards of two ports each
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo a = startSession(t.port);
  const SessionInfo b = startSession(t.port);
  EXPECT_EQ(a.portCount, 2);
  EXPECT_EQ(b.portCount, 2);
  EXPECT_NE(a.portBase, b.portBase);
  EXPECT_EQ(std::min(a.portBase, b.portBase), t.opts.portBase);
  EXPECT_EQ(std::max(a.portBase, b.portBase), t.opts.portBase + 2);
  // Each session's own ports serve it; a hello on the other shard's ports is closed unheard.
  auto ok = admitted(a, 0);
  auto ok2 = admitted(b, 1);
  DataConn wrong(b.portBase);
  wrong.send(helloFor(a));
  EXPECT_EQ(wrong.waitEnd(milliseconds(1000)), Event::closed);
  EXPECT_EQ(wrong.bytes(), 0);
  // A third session goes where the least is placed: the first shard again, after a ends.
  ASSERT_EQ(sendReport(t.port, a, {{"reason", "done"}}).status, 200);
  EXPECT_EQ(ok->waitEnd(milliseconds(2000)), Event::closed);
  // The ended session's reservation returns just after its sockets close, so the client may
  // see the close a moment before its room is free again.
  HttpAnswer third;
  const auto until = SteadyClock::now() + milliseconds(2000);
  do {
    third = post(t.port, "/api/start",
                 nlohmann::json{{"browserUa", "test/1.0"}, {"tier", 4000}}.dump());
    if (third.status != 503) break;
    std::this_thread::sleep_for(milliseconds(20));
  } while (SteadyClock::now() < until);
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.body.value("portBase", 0), a.portBase);
  EXPECT_GE(beatsWithin(*ok2, milliseconds(300)), 2) << "the other shard's session beats on";
}

TEST(Pacing, SmallSessionsBeatEvery50MsLargeOnesWithinTheBudget) {
  ServiceOptions o = fastBeats(0);      // paced
  o.heartbeatBudget = 1000;             // 200 connections: one beat each 200 ms
  o.sessionTtl = std::chrono::seconds(30);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo small = startSession(t.port);
  const SessionInfo large = startSession(t.port);
  auto s0 = admitted(small, 0);
  std::vector<std::unique_ptr<DataConn>> many;
  for (int i = 0; i < 200; ++i) many.push_back(admitted(large, i));
  // Let the large session's sweep pick up its size.
  std::this_thread::sleep_for(milliseconds(300));
  const int smallBeats = beatsWithin(*s0, milliseconds(1000));
  const int largeBeats = beatsWithin(*many.front(), milliseconds(1000));
  EXPECT_GE(smallBeats, 14) << "about 20 at 50 ms";
  EXPECT_LE(smallBeats, 24);
  EXPECT_GE(largeBeats, 3) << "about 5 at 200 ms";
  EXPECT_LE(largeBeats, 7);
}

TEST(Pacing, ANewcomerBringsTheOthersAHeartbeatBeforeItPushesOutTheOldest) {
  ServiceOptions o = fastBeats(0);  // paced: 50 ms for a session this small
  o.natLimit = 1;
  o.natMode = NatMode::evict;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const SessionInfo s = startSession(t.port);
  auto oldest = admitted(s, 0);
  // Right after one of its regular heartbeats, 30 ms before the next one is due.
  ASSERT_EQ(oldest->wait(milliseconds(1000)), Event::data);
  while (oldest->wait(milliseconds(0)) == Event::data) {
  }
  oldest->resetCount();
  std::this_thread::sleep_for(milliseconds(30));
  auto newcomer = admitted(s, 1);  // evicts the oldest
  oldest->drainFor(milliseconds(300));
  // The heartbeat made as the newcomer arrived, before the eviction, and nothing after it (a
  // machine slow enough to admit the newcomer only after the regular sweep gives two).
  EXPECT_GE(oldest->bytes(), 1);
  EXPECT_LE(oldest->bytes(), 2);
  EXPECT_GE(beatsWithin(*newcomer, milliseconds(300)), 3);
}

}  // namespace
}  // namespace morvo::svc
