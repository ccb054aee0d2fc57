// Data plane and CGNAT emulator, over real loopback connections to an in-process service.
// Waits are short and bounded; heartbeats run fast (tens of ms) to keep the tests quick.
#include "server/data_plane.h"

#include <thread>
#include <vector>

#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using Event = DataConn::Event;

ServiceOptions fastBeats(int heartbeatMs = 50) {
  ServiceOptions o;
  o.heartbeat = milliseconds(heartbeatMs);
  o.portCount = 3;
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
  auto c = admitted(s, 0);
  EXPECT_EQ(c->waitEnd(milliseconds(4000)), Event::closed);
  EXPECT_EQ(sendReport(t.port, s).status, 404);
  EXPECT_NE(t.eventText().find("session " + s.id + " expired"), std::string::npos);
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

}  // namespace
}  // namespace morvo::svc
