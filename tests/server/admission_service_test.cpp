// Admission through the running service: the connection budget at /start and in the data
// plane, the limits per source address, the session lifetime and accept failures. Loopback
// connections to an in-process service; every wait is short and bounded.
#include <fcntl.h>
#include <sys/resource.h>

#include <random>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace morvo::svc {
namespace {

using namespace morvo::svc::testing;
using Event = DataConn::Event;
using nlohmann::json;

int64_t refusals(const Metrics& m, StartRefusal r) {
  return Metrics::read(m.startRefusals[static_cast<std::size_t>(r)]);
}
int64_t ended(const Metrics& m, EndReason r) {
  return Metrics::read(m.sessionsEnded[static_cast<std::size_t>(r)]);
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, milliseconds limit = milliseconds(3000)) {
  const auto end = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  json body;
};

// A request from another loopback source address, which no HTTP client library offers.
RawAnswer postFrom(int port, const char* source, const std::string& path, const std::string& body) {
  DataConn c(port, source);
  RawAnswer a;
  if (!c.connected()) return a;
  c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body);
  c.waitEnd(milliseconds(5000));
  const std::string& t = c.text();
  const auto split = t.find("\r\n\r\n");
  if (split == std::string::npos || std::sscanf(t.c_str(), "HTTP/1.1 %d", &a.status) != 1)
    return a;
  a.head = t.substr(0, split);
  a.body = json::parse(t.substr(split + 4), nullptr, false);
  return a;
}

struct StartAnswer {
  int status = 0;
  std::string retryAfter;
  json body;
};

StartAnswer tryStart(int port, int64_t tier) {
  auto c = client(port);
  auto r = c.Post("/api/start", json{{"browserUa", "test/1.0"}, {"tier", tier}}.dump(),
                  "application/json");
  StartAnswer a;
  if (!r) return a;
  a.status = r->status;
  a.retryAfter = r->get_header_value("Retry-After");
  a.body = json::parse(r->body, nullptr, false);
  return a;
}

// Raw data connections of one session, opened with their hello, read through one poll set.
struct Fleet {
  std::vector<int> fds;
  std::vector<int64_t> bytes;
  std::vector<bool> ended;
  Fleet() = default;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  ~Fleet() {
    for (int fd : fds) ::close(fd);
  }
  bool open(const SessionInfo& s, int n) {
    const std::string hello = helloFor(s);
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds.push_back(fd);
      bytes.push_back(0);
      ended.push_back(false);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(s.portBase + i % s.portCount));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(hello.size()))
        return false;
    }
    return true;
  }
  // Reads every connection for `span`.
  void pump(milliseconds span) {
    const auto end = SteadyClock::now() + span;
    std::vector<pollfd> p;
    while (SteadyClock::now() < end) {
      p.clear();
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!p[i].revents || ended[i]) continue;
        char buf[256];
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) bytes[i] += n;
        if (n == 0 || (n < 0 && errno != EAGAIN)) ended[i] = true;
      }
    }
  }
  void resetCounts() { std::fill(bytes.begin(), bytes.end(), 0); }
  // Connections that heard fewer than `least` bytes, or ended.
  std::size_t quiet(int64_t least) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) n += (ended[i] || bytes[i] < least) ? 1 : 0;
    return n;
  }
  std::size_t endedCount() const { return std::count(ended.begin(), ended.end(), true); }
};

// With a small budget: the session that does not fit is refused at /start, every connection
// of the admitted ones is accepted and heartbeats, a connection beyond a reservation finds no
// room, and an ended session's reservation serves the next one.
TEST(AdmissionService, SmallBudgetRefusesWhatDoesNotFitAndServesEveryAdmittedConnection) {
  ServiceOptions o;
  o.heartbeat = milliseconds(100);
  o.portCount = 3;
  o.maxConnections = 300;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const Metrics& m = t.svc->metrics();
  EXPECT_EQ(Metrics::read(m.budgetTotal), 300);

  const SessionInfo a = startSession(t.port, 120);
  const SessionInfo b = startSession(t.port, 180);
  ASSERT_FALSE(b.id.empty());
  EXPECT_EQ(Metrics::read(m.budgetReserved), 300);
  const StartAnswer busy = tryStart(t.port, 1);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body["error"], "busy");
  EXPECT_TRUE(busy.body["message"].is_string());
  EXPECT_FALSE(busy.retryAfter.empty());
  EXPECT_GT(std::atoi(busy.retryAfter.c_str()), 0);
  EXPECT_EQ(refusals(m, StartRefusal::busy), 1);

  Fleet fa, fb;
  ASSERT_TRUE(fa.open(a, 120));
  ASSERT_TRUE(fb.open(b, 180));
  // Every connection hears its first heartbeat, then keeps hearing them.
  for (int i = 0; i < 100 && (fa.quiet(1) > 0 || fb.quiet(1) > 0); ++i) {
    fa.pump(milliseconds(30));
    fb.pump(milliseconds(30));
  }
  EXPECT_EQ(fa.quiet(1), 0u);
  EXPECT_EQ(fb.quiet(1), 0u);
  fa.resetCounts();
  fb.resetCounts();
  for (int i = 0; i < 10; ++i) {
    fa.pump(milliseconds(40));
    fb.pump(milliseconds(40));
  }
  EXPECT_EQ(fa.quiet(2), 0u) << "connections of the first session left silent";
  EXPECT_EQ(fb.quiet(2), 0u) << "connections of the second session left silent";
  EXPECT_EQ(Metrics::read(m.connectionsHeld), 300);
  EXPECT_GE(Metrics::read(m.heartbeatBytesSent), 2 * 300);

  // The session's own limit would allow more, but the budget has nothing left: refused.
  DataConn beyond(a.portBase);
  beyond.send(helloFor(a));
  EXPECT_EQ(beyond.waitEnd(milliseconds(1000)), Event::closed);
  EXPECT_EQ(beyond.bytes(), 0);

  // The first session ends: its connections close, then its reservation serves another.
  ASSERT_EQ(sendReport(t.port, a, {{"reason", "done"}}).status, 200);
  EXPECT_TRUE(eventually([&] { return Metrics::read(m.budgetReserved) == 180; }));
  for (int i = 0; i < 50 && fa.endedCount() < fa.fds.size(); ++i) fa.pump(milliseconds(20));
  EXPECT_EQ(fa.endedCount(), fa.fds.size());
  EXPECT_EQ(Metrics::read(m.connectionsHeld), 180);
  EXPECT_EQ(tryStart(t.port, 120).status, 200);
  EXPECT_EQ(tryStart(t.port, 1).status, 503);
  const std::string events = t.eventText();
  EXPECT_NE(events.find("connection budget 300 "), std::string::npos) << events;
  EXPECT_NE(events.find("session " + a.id + " data closed: heartbeating=120 silent=0 "
                        "admitted=120 evicted=0 refused=1 (1 beyond its reservation of 120, "
                        "budget full)"),
            std::string::npos)
      << events;
}

// A descriptor limit that leaves nothing for data connections after the reserve is a start-up
// error naming the limit, not a service that refuses every session.
TEST(AdmissionService, NoBudgetLeftIsAStartError) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > 900000)
    GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  ServiceOptions o;
  o.listenPort = 0;
  o.portBase = 31000;
  o.maxPending = 1000000;  // more than the limit
  std::FILE* events = std::tmpfile();
  ASSERT_NE(events, nullptr);
  {
    Service svc(o, events);
    const auto r = svc.start();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("descriptor limit "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("--max-pending"), std::string::npos) << r.error();
  }
  std::fclose(events);
}

// Concurrent sessions and starts per hour from one address: 429 with Retry-After, while
// another address is served.
TEST(AdmissionService, PerAddressAndHourlyLimitsAnswer429WithRetryAfter) {
  ServiceOptions o;
  o.maxSessionsPerAddress = 2;
  o.startsPerAddressPerHour = 3;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const Metrics& m = t.svc->metrics();
  const SessionInfo s1 = startSession(t.port, 100);
  const SessionInfo s2 = startSession(t.port, 100);
  const StartAnswer third = tryStart(t.port, 100);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body["error"], "too_many_requests");
  EXPECT_TRUE(third.body["message"].is_string());
  EXPECT_EQ(third.retryAfter, "30");
  const std::string start = json{{"browserUa", "u"}, {"tier", 100}}.dump();
  const RawAnswer other = postFrom(t.port, "127.0.0.2", "/api/start", start);
  EXPECT_EQ(other.status, 200) << other.head;

  // An ended session frees its place: the third start of the hour.
  ASSERT_EQ(sendReport(t.port, s1, {{"reason", "done"}}).status, 200);
  const SessionInfo s3 = startSession(t.port, 100);
  ASSERT_FALSE(s3.id.empty());
  ASSERT_EQ(sendReport(t.port, s2, {{"reason", "done"}}).status, 200);
  ASSERT_EQ(sendReport(t.port, s3, {{"reason", "done"}}).status, 200);
  // No session runs from the address now, but it has started three this hour.
  const StartAnswer fourth = tryStart(t.port, 100);
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.body["error"], "too_many_requests");
  const int wait = std::atoi(fourth.retryAfter.c_str());
  EXPECT_GT(wait, 3500);
  EXPECT_LE(wait, 3600);
  const RawAnswer raw = postFrom(t.port, "127.0.0.1", "/api/start", start);
  EXPECT_EQ(raw.status, 429);
  EXPECT_NE(raw.head.find("\r\nRetry-After: "), std::string::npos) << raw.head;
  EXPECT_EQ(postFrom(t.port, "127.0.0.2", "/api/start", start).status, 200);
  EXPECT_EQ(refusals(m, StartRefusal::perAddress), 1);
  EXPECT_EQ(refusals(m, StartRefusal::rate), 2);
}

// The lifetime ends a session that keeps reporting, closing its connections; a session that
// stops reporting still expires first.
TEST(AdmissionService, LifetimeEndsASessionThatKeepsReporting) {
  ServiceOptions o;
  o.heartbeat = milliseconds(100);
  o.portCount = 2;
  o.maxSessionTime = std::chrono::seconds(2);
  o.sessionTtl = std::chrono::seconds(1);
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const Metrics& m = t.svc->metrics();
  const SessionInfo s = startSession(t.port, 100);
  const SessionInfo quiet = startSession(t.port, 100);
  Fleet f;
  ASSERT_TRUE(f.open(s, 4));
  int reportsOk = 0;
  const auto giveUp = SteadyClock::now() + milliseconds(6000);
  while (f.endedCount() < f.fds.size() && SteadyClock::now() < giveUp) {
    if (sendReport(t.port, s).status == 200) ++reportsOk;
    f.pump(milliseconds(150));
  }
  EXPECT_EQ(f.endedCount(), f.fds.size()) << "the session's connections were not closed";
  EXPECT_GE(reportsOk, 3);  // it reported all along, past the one-second ttl
  EXPECT_EQ(sendReport(t.port, s).status, 404);
  EXPECT_EQ(sendReport(t.port, quiet).status, 404);
  EXPECT_EQ(ended(m, EndReason::lifetime), 1);
  EXPECT_EQ(ended(m, EndReason::expired), 1);
  const std::string events = t.eventText();
  EXPECT_NE(events.find("session " + s.id + " lifetime over"), std::string::npos) << events;
  EXPECT_NE(events.find("session " + quiet.id + " expired"), std::string::npos) << events;
  EXPECT_TRUE(eventually([&] { return Metrics::read(m.budgetReserved) == 0; }));
}

// Out of descriptors, accepting fails: the failure is counted and logged, and once descriptors
// are free again the waiting connection is accepted and served.
TEST(AdmissionService, AcceptFailuresAreCountedAndTheListenerResumes) {
  ServiceOptions o;
  o.heartbeat = milliseconds(100);
  o.portCount = 1;
  TestService t(o);
  ASSERT_TRUE(t.svc);
  const Metrics& m = t.svc->metrics();
  const SessionInfo s = startSession(t.port, 10);
  // The control plane must be idle before descriptors run out: only the data plane's accept is
  // meant to fail. (The sanitizers' own memory probes also need descriptors; a control
  // connection closing inside the window trips them.)
  ASSERT_EQ(t.waitControlConnections(0), 0u);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor can be created from here on: the lowest free one is at the limit.
  const int lowestFree = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.portBase));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const bool failed = eventually([&] { return Metrics::read(m.acceptErrors) >= 2; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(failed) << "accept failures counted: " << Metrics::read(m.acceptErrors);
  const std::string hello = helloFor(s);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the listener did not resume";
  char b = 0;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 1);
  EXPECT_EQ(b, '.');
  ::close(fd);
  const std::string events = t.eventText();
  // One line for the burst (the rest are summed into the next line, ten seconds on).
  const auto first = events.find("data plane: 1 accept failures, the last: ");
  EXPECT_NE(first, std::string::npos) << events;
  EXPECT_EQ(events.find("accept failures", first + 20), std::string::npos) << events;
}

// A heartbeat sweep held up past 500 ms (here by a task that blocks the io thread) is counted
// and logged: its connections went quiet long enough to look cut.
TEST(AdmissionService, LateHeartbeatSweepsAreCountedAndLogged) {
  net::io_context io(1);
  auto work = net::make_work_guard(io);
  std::FILE* events = std::tmpfile();
  ASSERT_NE(events, nullptr);
  EventLog log(events);
  Metrics metrics;
  ConnectionBudget budget(1000, &metrics);
  SessionTable table(SessionTable::Limits{}, &budget);
  DataPlane::Config cfg;
  cfg.portCount = 1;
  cfg.heartbeat = milliseconds(50);
  std::unique_ptr<DataPlane> dp;
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 30 && !dp; ++attempt) {
    cfg.portBase = std::uniform_int_distribution<int>(20000, 31999)(rng);
    auto d = std::make_unique<DataPlane>(io, cfg, table, log, budget, metrics);
    if (d->listen()) dp = std::move(d);
  }
  ASSERT_TRUE(dp);
  std::thread ioThread([&] { io.run(); });
  auto s = table.create(10, "ua", "127.0.0.1", Clock::now());
  ASSERT_TRUE(s);
  dp->attach(**s);
  ASSERT_TRUE(table.publish(*s));
  DataConn c(cfg.portBase);
  c.send("RYMORVO1 " + (*s)->id + " " + (*s)->token + "\n");
  EXPECT_EQ(c.wait(milliseconds(1000)), Event::data);
  EXPECT_EQ(c.drainFor(milliseconds(200)), Event::timeout);
  EXPECT_EQ(Metrics::read(metrics.lateSweeps), 0);

  net::post(io, [] { std::this_thread::sleep_for(milliseconds(700)); });
  EXPECT_TRUE(eventually([&] { return Metrics::read(metrics.lateSweeps) >= 1; }));
  // The sweeps after it keep their pace again.
  const int64_t late = Metrics::read(metrics.lateSweeps);
  c.resetCount();
  EXPECT_EQ(c.drainFor(milliseconds(300)), Event::timeout);
  EXPECT_GE(c.bytes(), 2);
  EXPECT_EQ(Metrics::read(metrics.lateSweeps), late);

  dp->endSession(table.remove((*s)->id));
  dp->stop();
  work.reset();
  ioThread.join();
  EXPECT_EQ(budget.reserved(), 0);
  std::fflush(events);
  std::rewind(events);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), events));
  std::fclose(events);
  EXPECT_NE(text.find("heartbeat sweeps ran over 500 ms late"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvo::svc
