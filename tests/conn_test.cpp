/*
 * Tests the connection engine over loopback. dialOne and dialOneAsync pick port portBase + index
 * wrapped over portCount, send the hello line and register a connState in rs.conns. A connection's
 * reader refreshes lastSeen on each byte and classes a peer's end as rejected or broken by age.
 * The monitor and sweepConns kill silent connections. Release, awaitReaders, ramp and the pure
 * helpers are also covered. TestServer and Peers provide the far ends, and PlaneHold stalls the
 * data-plane thread so that data and a close reach a reader together. EngineTest closes every
 * connection and waits for all readers before a RunState goes away.
 */
#include "engine/conn.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/release.h"
#include "engine/death.h"
#include "engine/ramp.h"
#include "support/fake_clock.h"

namespace morvo {
namespace {

// The data-plane thread may still feed the window while a test reads it.
size_t markCount(winCounter& w) {
  // The window's marks are only read under w.mu, the same lock the data-plane thread takes while
  // adding to them.
  std::lock_guard lock(w.mu);
  return w.marks.size();
}

using namespace std::chrono_literals;
// Engine times in these tests are int64 nanoseconds, so one second is 1e9.
constexpr int64_t kSec = 1'000'000'000;

// A data-plane stand-in on loopback: it reads the hello line of each connection, then either
// closes it after a delay, or sends one heartbeat byte per period, or stays silent.
class TestServer {
 public:
  // When both options are set, closeAfter wins, because accept checks it first. When neither is
  // set, the port stays silent after reading the hello.
  struct Behaviour {
    std::optional<std::chrono::milliseconds> closeAfter;
    std::optional<std::chrono::milliseconds> heartbeat;
  };
  static Behaviour beats(std::chrono::milliseconds p) { return Behaviour{std::nullopt, p}; }
  static Behaviour closes(std::chrono::milliseconds after) {
    return Behaviour{after, std::nullopt};
  }
  static Behaviour silent() { return Behaviour{std::nullopt, std::nullopt}; }

  // Listens on `count` consecutive ports of `address` (found by trial), each with its behaviour.
  TestServer(std::vector<Behaviour> perPort, const char* address = "127.0.0.1")
      : behaviours_(std::move(perPort)) {
    const auto addr = asio::ip::make_address(address);
    // A base is found by binding port 0 to learn a free port, closing that probe, then binding
    // base, base+1, and so on, one port per behaviour. Any failure, such as a port taken
    // meanwhile, discards the partial list and tries a fresh base, up to 50 times. If every
    // attempt fails, acceptors_ stays empty, ok() is false and base() stays 0.
    for (int attempt = 0; attempt < 50 && acceptors_.empty(); ++attempt) {
      asio::ip::tcp::acceptor probe(ioc_, asio::ip::tcp::endpoint(addr, 0));
      const unsigned short base = probe.local_endpoint().port();
      probe.close();
      std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> list;
      for (size_t i = 0; i < behaviours_.size(); ++i) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(ioc_);
        std::error_code ec;
        a->open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (!ec) a->bind(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(base + i)), ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) break;
        list.push_back(std::move(a));
      }
      if (list.size() == behaviours_.size()) {
        acceptors_ = std::move(list);
        base_ = base;
      }
    }
    // The accepts are queued before the thread starts, so ioc_.run() has work waiting and does not
    // return at once.
    for (size_t i = 0; i < acceptors_.size(); ++i) accept(i);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even with reads and timers pending, so the join cannot hang.
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }

  bool ok() const { return !acceptors_.empty(); }
  int64_t base() const { return base_; }

  std::vector<std::string> hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  std::map<size_t, int> acceptedPerPort() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int peerCloses() {
    std::lock_guard lock(mu_);
    return peerCloses_;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : sock(ioc), timer(ioc) {}
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    asio::streambuf in;
  };

  // Each accepted socket is counted per port, has its hello read started and gets its port's
  // behaviour. The handler then re-arms accept so the port keeps taking connections. An accept
  // error, such as the acceptor closing at shutdown, ends that port's chain.
  void accept(size_t port) {
    acceptors_[port]->async_accept([this, port](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(ioc_);
      c->sock = std::move(s);
      {
        std::lock_guard lock(mu_);
        ++accepted_[port];
      }
      // Only the bytes up to and including the first '\n' are recorded, and they are consumed from
      // c->in. The handler moves on to watchPeer whether or not a hello arrived, so a client close
      // before its hello is still counted.
      asio::async_read_until(c->sock, c->in, '\n', [this, c, port](std::error_code rec, size_t n) {
        if (!rec) {
          std::string line(asio::buffers_begin(c->in.data()),
                           asio::buffers_begin(c->in.data()) + static_cast<std::ptrdiff_t>(n));
          c->in.consume(n);
          std::lock_guard lock(mu_);
          hellos_.push_back(line);
        }
        watchPeer(c);
      });
      const Behaviour& b = behaviours_[port];
      if (b.closeAfter) {
        c->timer.expires_after(*b.closeAfter);
        // A close by the server's own timer aborts the pending read with operation_aborted or
        // bad_descriptor, which watchPeer does not count as a peer close.
        c->timer.async_wait([c](std::error_code) {
          std::error_code ignored;
          c->sock.close(ignored);
        });
      } else if (b.heartbeat) {
        beat(c, *b.heartbeat);
      }
      accept(port);
    });
  }

  // One byte is written synchronously on the io thread each period. The timer is re-armed only
  // while writes succeed, so the chain stops once the socket is closed or the client has gone.
  void beat(std::shared_ptr<Conn> c, std::chrono::milliseconds period) {
    c->timer.expires_after(period);
    c->timer.async_wait([this, c, period](std::error_code ec) {
      if (ec || !c->sock.is_open()) return;
      static const char kByte = 'h';
      std::error_code wec;
      c->sock.write_some(asio::buffer(&kByte, 1), wec);
      if (!wec) beat(c, period);
    });
  }

  // After the hello line the client never writes: the next read ends when it closes.
  void watchPeer(std::shared_ptr<Conn> c) {
    // The bytes are read into prepare(64) and never committed, so the buffer does not grow; only
    // the error that ends the chain matters.
    c->sock.async_read_some(c->in.prepare(64), [this, c](std::error_code ec, size_t) {
      if (!ec) {
        watchPeer(c);
        return;
      }
      // Those two errors come from the server closing its own socket or stopping, so peerCloses_
      // counts only ends caused by the client, such as end of stream or a reset.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        std::lock_guard lock(mu_);
        ++peerCloses_;
      }
    });
  }

  asio::io_context ioc_;
  std::vector<Behaviour> behaviours_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  int64_t base_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> hellos_;
  std::map<size_t, int> accepted_;
  int peerCloses_ = 0;
};

// Polls every 5 ms until the limit, then checks once more after the deadline, so a condition met
// at the very end still counts.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A run state wired to a test server, torn down in order: release, close everything, wait for
// every reader to end, so that no completion outlives the state.
class EngineTest : public ::testing::Test {
 protected:
  // The broken and failure windows span 60 s. sessionId and token are the values expected in the
  // hello line.
  void SetUp() override {
    rs.settings.dropn = 25;
    rs.brokenWin = std::make_unique<winCounter>(60 * kSec);
    rs.failWin = std::make_unique<winCounter>(60 * kSec);
    rs.session.sessionId = "s-42";
    rs.session.token = "tok_9";
  }
  // stopping is set first, so the monitor loop ends and no further dial registers;
  // NoDialAfterStopping shows dialOne does nothing once it is set. The records are copied under
  // connsMu so that closeConn runs without holding the lock. Then every reader has to end and the
  // live count must reach 0.
  void TearDown() override {
    rs.stopping = true;
    if (monitorThread.joinable()) monitorThread.join();
    std::vector<std::shared_ptr<connState>> all;
    {
      std::lock_guard lock(rs.connsMu);
      all = rs.conns;
    }
    for (auto& c : all) closeConn(*c);
    EXPECT_TRUE(eventually([&] { return rs.readers == 0; }))
        << "every reader ends once its connection is closed";
    EXPECT_EQ(rs.live, 0);
  }
  // An ASSERT inside a void helper returns only from the helper; the calling test keeps running.
  void useServer(const TestServer& s, int64_t portCount) {
    ASSERT_TRUE(s.ok());
    rs.dataIP = "127.0.0.1";
    rs.session.portBase = s.base();
    rs.session.portCount = portCount;
  }
  // Returns null for an index past the registered connections.
  std::shared_ptr<connState> conn(size_t i) {
    std::lock_guard lock(rs.connsMu);
    return i < rs.conns.size() ? rs.conns[i] : nullptr;
  }

  DataPlane plane;  // declared first: the records in rs hold sockets of its context
  RunState rs;
  std::thread monitorThread;
};

// dialOne is synchronous: on return the connection is counted and registered, with lastSeen at or
// after openedAt. The hello line is "RYMORVO1 <sessionId> <token>\n". The test server's heartbeat
// bytes move lastSeen forward.
TEST_F(EngineTest, DialSendsTheHelloLineAndRegistersTheConnection) {
  TestServer server({TestServer::beats(100ms)});
  useServer(server, 1);
  const int64_t before = wallNowNs();
  dialOne(plane, rs, 0);
  ASSERT_EQ(rs.opened, 1);
  EXPECT_EQ(rs.live, 1);
  EXPECT_EQ(rs.peak, 1);
  EXPECT_EQ(rs.failed, 0);
  auto c = conn(0);
  ASSERT_TRUE(c);
  EXPECT_GE(c->openedAt.wallNs, before);
  EXPECT_GE(c->lastSeen, c->openedAt.wallNs) << "a fresh reading taken after openedAt";
  ASSERT_TRUE(eventually([&] { return server.hellos().size() == 1; }));
  EXPECT_EQ(server.hellos()[0], "RYMORVO1 s-42 tok_9\n");
  const int64_t created = c->lastSeen;
  EXPECT_TRUE(eventually([&] { return c->lastSeen > created; })) << "a heartbeat refreshes it";
  EXPECT_FALSE(c->dead);
}

// Empty fields keep both separating spaces. The IPv4-mapped IPv6 address reaches the IPv4-only
// listener on 127.0.0.1.
TEST_F(EngineTest, EmptySessionFieldsStillGiveTheWholeLineAndAMappedAddressDialsIPv4) {
  TestServer server({TestServer::beats(100ms)});
  useServer(server, 1);
  rs.session.sessionId.clear();
  rs.session.token.clear();
  rs.dataIP = "::ffff:127.0.0.1";
  dialOne(plane, rs, 0);
  ASSERT_EQ(rs.opened, 1);
  ASSERT_TRUE(eventually([&] { return server.hellos().size() == 1; }));
  EXPECT_EQ(server.hellos()[0], "RYMORVO1  \n");
}

// deathReasonForAge splits at 0.9 s, so the end at 0.5 s is rejected and the one at 1.0 s is
// broken. At the first end both were live (firstRejectLive 2). At the second only one was
// (firstBrokenLive 1). Only the rejection marks failWin, and the broken mark keeps the
// connection's final lastSeen.
TEST_F(EngineTest, EndOfAConnectionIsClassifiedByItsAge) {
  // Port 0 closes at 0.5 s, port 1 at 1.0 s.
  TestServer server({TestServer::closes(500ms), TestServer::closes(1000ms)});
  useServer(server, 2);
  dialOne(plane, rs, 0);
  dialOne(plane, rs, 1);
  ASSERT_EQ(rs.opened, 2);
  // A death leaves the live count first and is counted after: wait for both readers to end.
  ASSERT_TRUE(eventually([&] { return rs.readers == 0; }));
  EXPECT_EQ(rs.live, 0);
  EXPECT_EQ(rs.rejected, 1);
  EXPECT_EQ(rs.broken, 1);
  EXPECT_EQ(rs.firstRejectLive, 2) << "both were live when the first one ended";
  EXPECT_EQ(rs.firstBrokenLive, 1);
  EXPECT_EQ(markCount(*rs.failWin), 1u) << "a rejection is a failure event";
  ASSERT_EQ(rs.brokenMarks.size(), 1u);
  EXPECT_EQ(rs.brokenMarks[0].lastSeen, conn(1)->lastSeen);
  EXPECT_TRUE(conn(0)->dead);
  EXPECT_TRUE(conn(1)->dead);
}

// With monitor(rs, 1) the silent connection must be found after more than 1 s of silence. The
// upper bound of 1.7 s leaves room for one more sweep. It must then be counted broken and closed
// from this end. The beating connection stays live.
TEST_F(EngineTest, MonitorMarksASilentConnectionBrokenAndClosesItHeartbeatsKeepOthers) {
  // Port 0 stays silent, port 1 beats.
  TestServer server({TestServer::silent(), TestServer::beats(150ms)});
  useServer(server, 2);
  monitorThread = std::thread([this] { monitor(rs, 1); });
  dialOne(plane, rs, 0);
  dialOne(plane, rs, 1);
  auto silent = conn(0);
  auto beating = conn(1);
  ASSERT_TRUE(silent && beating);
  ASSERT_TRUE(eventually([&] { return silent->dead.load(); }, 3000ms));
  const int64_t detectedAfter = wallNowNs() - silent->openedAt.wallNs;
  EXPECT_GT(detectedAfter, 1 * kSec) << "not before miss";
  EXPECT_LT(detectedAfter, 1 * kSec + 400'000'000 + 300'000'000) << "one sweep later at most";
  EXPECT_EQ(rs.broken, 1);
  EXPECT_TRUE(eventually([&] { return server.peerCloses() == 1; })) << "the monitor closed it";
  EXPECT_FALSE(beating->dead);
  EXPECT_EQ(rs.live, 1);
}

// Seven indices over three ports wrap as 0,1,2,0,1,2,0, so the first port accepts 3 connections
// and the others 2 each.
TEST_F(EngineTest, AttemptIndicesWrapOverThePortRange) {
  TestServer server({TestServer::beats(200ms), TestServer::beats(200ms), TestServer::beats(200ms)});
  useServer(server, 3);
  for (int64_t i = 0; i < 7; ++i) dialOne(plane, rs, i);
  EXPECT_EQ(rs.opened, 7);
  ASSERT_TRUE(eventually([&] { return server.hellos().size() == 7; }));
  EXPECT_EQ(server.acceptedPerPort(), (std::map<size_t, int>{{0, 3}, {1, 2}, {2, 2}}));
}

// The probe acceptor is destroyed at the end of the block, so nothing listens on freePort and the
// dial is refused. With dropn 2, the first failure leaves rejectLimit false and the second sets
// it. A portCount of 0 still counts as a failure.
TEST_F(EngineTest, RefusedDialCountsAsOneFailure) {
  unsigned short freePort = 0;
  {
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = probe.local_endpoint().port();
  }
  rs.dataIP = "127.0.0.1";
  rs.session.portBase = freePort;
  rs.session.portCount = 1;
  rs.settings.dropn = 2;
  dialOne(plane, rs, 0);
  EXPECT_EQ(rs.failed, 1);
  EXPECT_EQ(rs.opened, 0);
  EXPECT_EQ(markCount(*rs.failWin), 1u);
  EXPECT_FALSE(rs.rejectLimit);
  rs.session.portCount = 0;  // no port to choose from: a failure, not a crash
  dialOne(plane, rs, 5);
  EXPECT_EQ(rs.failed, 2);
  EXPECT_TRUE(rs.rejectLimit);
}

// The listener has a backlog of 1 and never accepts. Early dials complete in the kernel and are
// registered. Once the queue is full a handshake goes unanswered, and dialOneAsync's 300 ms limit
// (given in ns) fails it. The loop dials one at a time, up to 8 attempts, until the first failure,
// then waits 300 ms more to confirm the timed-out dial is not registered late.
TEST_F(EngineTest, ADialThatTimesOutCountsOnceAndNeverRegistersLater) {
  // A listener that never accepts: once its queue is full, further handshakes go unanswered.
  asio::io_context ioc;
  asio::ip::tcp::acceptor deaf(ioc);
  deaf.open(asio::ip::tcp::v4());
  deaf.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  deaf.listen(1);
  rs.dataIP = "127.0.0.1";
  rs.session.portBase = deaf.local_endpoint().port();
  rs.session.portCount = 1;
  rs.settings.dropn = 100;
  int attempts = 0;
  std::chrono::steady_clock::duration failedAfter{};
  while (rs.failed == 0 && attempts < 8) {
    // A fresh promise per attempt, completed by dialOneAsync's callback, lets the loop wait for
    // each dial to finish before the next one.
    auto finished = std::make_shared<std::promise<void>>();
    auto waited = finished->get_future();
    const auto t0 = std::chrono::steady_clock::now();
    dialOneAsync(
        plane, rs, attempts++, [finished] { finished->set_value(); }, 300'000'000);
    ASSERT_EQ(waited.wait_for(3s), std::future_status::ready);
    failedAfter = std::chrono::steady_clock::now() - t0;
  }
  ASSERT_EQ(rs.failed, 1) << "the queue filled and a handshake went unanswered";
  EXPECT_GE(failedAfter, 300ms) << "it failed by the time-out";
  EXPECT_LT(failedAfter, 2s);
  EXPECT_EQ(rs.opened, attempts - 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rs.failed, 1);
  EXPECT_EQ(rs.opened, attempts - 1) << "a timed-out dial is never registered";
  EXPECT_EQ(markCount(*rs.failWin), 1u);
}

// Nothing is opened or counted as failed once stopping is set.
TEST_F(EngineTest, NoDialAfterStopping) {
  TestServer server({TestServer::beats(200ms)});
  useServer(server, 1);
  rs.stopping = true;
  dialOne(plane, rs, 0);
  EXPECT_EQ(rs.opened + rs.failed, 0);
}

// While stopping is set, closing every connection from another thread, while holding connsMu, ends
// all three readers and leaves the records dead. None of those ends adds to broken, rejected or
// brokenMarks. plane.sync(2000ms) must report true.
TEST_F(EngineTest, ClosingDuringReleaseEndsEveryReaderWithoutCountingTheDeaths) {
  TestServer server({TestServer::beats(100ms)});
  useServer(server, 1);
  for (int64_t i = 0; i < 3; ++i) dialOne(plane, rs, i);
  ASSERT_EQ(rs.live, 3);
  rs.stopping = true;
  std::thread closer([this] {  // release closes from its own thread
    std::lock_guard lock(rs.connsMu);
    for (auto& c : rs.conns) closeConn(*c);
  });
  closer.join();
  EXPECT_TRUE(plane.sync(2000ms));
  ASSERT_TRUE(eventually([&] { return rs.live == 0; }));
  EXPECT_EQ(rs.broken + rs.rejected, 0);
  EXPECT_TRUE(rs.brokenMarks.empty());
  EXPECT_TRUE(eventually([&] { return server.peerCloses() == 3; }));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(conn(i)->dead);
}

// pauseOnExit is turned off so release does not pause. releaseOnce must return true, and the
// screen it prints must show zero connections held after closing all 300.
TEST_F(EngineTest, ReleaseShowsNoConnectionHeldOnceAllWereClosed) {
  // Many connections, so that their aborted reads are still queued behind the closes when the
  // final report (here failing at once: no service address) is done.
  TestServer server({TestServer::beats(200ms), TestServer::beats(200ms)});
  useServer(server, 2);
  rs.pauseOnExit = false;
  rs.settings = Settings{300, 3, 25, 3};
  for (int64_t i = 0; i < 300; ++i) dialOne(plane, rs, i);
  ASSERT_EQ(rs.live, 300);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(releaseOnce(rs, plane, "done"));
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(screen.find(" 结束保持   0 条\n"), std::string::npos) << screen;
  EXPECT_EQ(rs.live, 0);
}

// Holds the data-plane thread (for at most 2 s) until release(), so that whatever a peer sends
// meanwhile is queued all at once when the reader next looks: the way a busy thread meets it.
class PlaneHold {
 public:
  // Posts a task that signals it has started, then blocks on release_'s shared future for up to 2
  // s. The constructor waits, also up to 2 s, for that signal, so the data-plane thread is stalled
  // when construction returns.
  explicit PlaneHold(DataPlane& plane) {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    asio::post(plane.context(), [started, until = release_.get_future().share()] {
      started->set_value();
      (void)until.wait_for(2s);
    });
    (void)running.wait_for(2s);
  }
  ~PlaneHold() { release(); }
  void release() {
    // A second set_value on the same promise would throw, hence the flag.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The far ends of dialled connections, driven step by step from the test thread.
class Peers {
 public:
  // One listener on a free loopback port. If any step fails, ok() is false.
  Peers() {
    std::error_code ec;
    acceptor_.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  int64_t port() const {
    std::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  // The next connection dialled here, its hello line read. Call only for a registered dial.
  std::optional<asio::ip::tcp::socket> take() {
    // accept and read_until both block, so take() returns only once a dial has reached this port
    // and sent its hello line.
    asio::ip::tcp::socket s(ioc_);
    std::error_code ec;
    acceptor_.accept(s, ec);
    asio::streambuf hello;
    if (!ec) asio::read_until(s, hello, '\n', ec);
    if (ec) return std::nullopt;
    return s;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  bool ok_ = false;
};

// Bytes left in the kernel for the reader, asked on the data-plane thread that owns the socket.
std::optional<size_t> unread(const std::shared_ptr<connState>& c) {
  // The socket belongs to the data-plane thread, so available() runs there through a posted task.
  // An error gives SIZE_MAX, which never equals 0. nullopt means the task did not run within 2 s.
  auto answer = std::make_shared<std::promise<size_t>>();
  std::future<size_t> got = answer->get_future();
  asio::post(c->c.get_executor(), [c, answer] {
    std::error_code ec;
    const size_t n = c->c.available(ec);
    answer->set_value(ec ? SIZE_MAX : n);
  });
  if (got.wait_for(2s) != std::future_status::ready) return std::nullopt;
  return got.get();
}

// Each case dials one connection and takes its far end. After `after`, the far end writes the
// bytes and closes, with a reset when `reset` is set. With `hold`, the data-plane thread is
// stalled so the bytes and the end arrive together. The reader alone must notice the end and class
// it by age: 0 ms is rejected, 950 ms is past 0.9 s and broken. Any bytes sent must move lastSeen
// before the death is counted.
TEST_F(EngineTest, APeerEndingIsSeenByTheReaderAloneWhateverCameBeforeIt) {
  // No monitor runs: only the reader can notice these ends, and it has to notice each at once.
  const struct {
    const char* name;
    std::chrono::milliseconds after;  // of age when the peer acts
    size_t bytes;                     // sent right before the end
    bool reset;                       // abortive close instead of an orderly one
    bool hold;                        // bytes and end reach a busy reader together
    const char* reason;
  } cases[] = {
      {"a byte and the close behind it, young", 0ms, 1, false, true, "rejected"},
      {"a byte and the close behind it, old", 950ms, 1, false, true, "broken"},
      {"many reads' worth of bytes, then the close", 0ms, 40 * kReadBufferSize + 3, false, false,
       "rejected"},
      {"a reset, young", 0ms, 0, true, false, "rejected"},
      {"a reset, old", 950ms, 0, true, true, "broken"},
  };
  Peers peers;
  ASSERT_TRUE(peers.ok());
  rs.dataIP = "127.0.0.1";
  rs.session.portBase = peers.port();
  rs.session.portCount = 1;
  int64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialOne(plane, rs, index);
    // index counts the dials, so conn(index) is the record registered just now; earlier records
    // are already dead.
    auto rec = conn(static_cast<size_t>(index++));
    ASSERT_TRUE(rec);
    std::optional<asio::ip::tcp::socket> peer = peers.take();
    ASSERT_TRUE(peer);
    const int64_t created = rec->lastSeen;
    const int64_t brokenBefore = rs.broken, rejectedBefore = rs.rejected;
    std::this_thread::sleep_for(c.after);
    {
      std::optional<PlaneHold> held;
      if (c.hold) held.emplace(plane);
      std::error_code ec;
      if (c.bytes > 0) {
        const std::string data(c.bytes, 'h');
        asio::write(*peer, asio::buffer(data), ec);
        ASSERT_FALSE(ec) << ec.message();
      }
      // linger on with a zero timeout makes close() abortive, so the peer sends a reset instead of
      // an orderly end.
      if (c.reset) peer->set_option(asio::socket_base::linger(true, 0), ec);
      peer->close(ec);
      std::this_thread::sleep_for(20ms);  // on loopback both are queued by now
    }
    // Each case's connection is the only one open: its reader is the only one running.
    ASSERT_TRUE(eventually([&] { return rs.readers == 0; }, 2000ms))
        << "the end went unnoticed by the reader";
    EXPECT_TRUE(rec->dead);
    const bool broken = std::string_view(c.reason) == kReasonBroken;
    EXPECT_EQ(rs.broken - brokenBefore, broken ? 1 : 0);
    EXPECT_EQ(rs.rejected - rejectedBefore, broken ? 0 : 1);
    if (c.bytes > 0) {
      EXPECT_GT(rec->lastSeen, created) << "the bytes counted as a heartbeat";
    }
    if (broken) {
      ASSERT_FALSE(rs.brokenMarks.empty());
      EXPECT_EQ(rs.brokenMarks.back().lastSeen, rec->lastSeen) << "counted before the death";
    }
  }
  EXPECT_EQ(rs.live, 0);
}

// Twenty connections each get 3 * kReadBufferSize + 1 bytes while the plane is held. Each reader
// must then drain its socket to 0 unread bytes, refresh lastSeen and stay alive. Afterwards,
// closing every far end must still end all twenty, each counted as broken or rejected.
TEST_F(EngineTest, BurstsOnManyConnectionsAreReadToTheEndThroughTheOneBuffer) {
  constexpr int64_t kConns = 20;
  Peers peers;
  ASSERT_TRUE(peers.ok());
  rs.dataIP = "127.0.0.1";
  rs.session.portBase = peers.port();
  rs.session.portCount = 1;
  std::vector<asio::ip::tcp::socket> remote;
  for (int64_t i = 0; i < kConns; ++i) {
    dialOne(plane, rs, i);
    std::optional<asio::ip::tcp::socket> peer = peers.take();
    ASSERT_TRUE(peer);
    remote.push_back(std::move(*peer));
  }
  ASSERT_EQ(rs.live, kConns);
  std::vector<int64_t> created;
  for (int64_t i = 0; i < kConns; ++i) created.push_back(conn(static_cast<size_t>(i))->lastSeen);
  {
    // Several buffers' worth on every connection, all queued before the reader looks: with
    // edge-triggered readiness, whatever one wake-up leaves unread waits for the next byte.
    PlaneHold held(plane);
    const std::string burst(3 * kReadBufferSize + 1, 'h');
    for (auto& s : remote) {
      std::error_code ec;
      asio::write(s, asio::buffer(burst), ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  for (int64_t i = 0; i < kConns; ++i) {
    auto c = conn(static_cast<size_t>(i));
    EXPECT_TRUE(eventually([&] { return unread(c) == size_t{0}; }, 2000ms)) << "connection " << i;
    EXPECT_GT(c->lastSeen, created[static_cast<size_t>(i)]) << "connection " << i;
    EXPECT_FALSE(c->dead) << "connection " << i;
  }
  EXPECT_EQ(rs.live, kConns);
  for (auto& s : remote) {
    std::error_code ec;
    s.close(ec);
  }
  EXPECT_TRUE(eventually([&] { return rs.live == 0; })) << "every close is still seen";
  EXPECT_EQ(rs.broken + rs.rejected, kConns);
}

// awaitReaders is driven by a FakeClock whose afterSleep recomputes rs.readers from the elapsed
// fake time, so each of its sleeps advances the scripted state. It returns true once readers reach
// 0 and false at the 1000 ms limit. It looks every 5 ms, so the time taken may exceed the expected
// end by up to 5 ms.
TEST(AwaitReaders, WaitsForEveryReaderAndGivesUpAtItsLimit) {
  constexpr int64_t kMs = 1'000'000;
  const struct {
    const char* name;
    std::vector<int64_t> endsAfterMs;  // per reader; -1: never ends
    bool all;
    int64_t tookMs;  // on the fake clock
  } cases[] = {
      {"nothing to wait for", {}, true, 0},
      {"ended already", {0, 0}, true, 0},
      {"the last ends at 400 ms", {0, 20, 400}, true, 400},
      {"one never ends", {0, -1}, false, 1000},
  };
  for (const auto& c : cases) {
    RunState rs;
    // The readers under way at `elapsedMs`.
    const auto running = [&](int64_t elapsedMs) {
      int64_t n = 0;
      for (const int64_t at : c.endsAfterMs) n += at < 0 || elapsedMs < at ? 1 : 0;
      return n;
    };
    rs.readers = running(0);
    testing::FakeClock clock;
    const int64_t start = clock.now;
    clock.afterSleep = [&](int64_t) { rs.readers = running((clock.now - start) / kMs); };
    EXPECT_EQ(awaitReaders(rs, 1000 * kMs, clock), c.all) << c.name;
    const int64_t took = clock.now - start;
    EXPECT_GE(took, c.tookMs * kMs) << c.name;
    EXPECT_LE(took, c.tookMs * kMs + 5 * kMs) << c.name;  // looks every 5 ms
    EXPECT_LE(took, 1000 * kMs) << c.name;
  }
}

// After the ramp, all 30 connections are launched, opened, live and registered, the peak is 30,
// and rs.rate is 0.
TEST_F(EngineTest, RampOpensTheCapOfConnections) {
  TestServer server({TestServer::beats(200ms), TestServer::beats(200ms)});
  useServer(server, 2);
  ramp(plane, rs, 30, 100, 40, 4);
  EXPECT_EQ(rs.launched, 30);
  EXPECT_EQ(rs.opened, 30) << rs.failed << " failed, " << rs.rejected << " rejected";
  EXPECT_EQ(rs.live, 30);
  EXPECT_EQ(rs.peak, 30);
  EXPECT_EQ(rs.rate, 0);
  std::lock_guard lock(rs.connsMu);
  EXPECT_EQ(rs.conns.size(), 30u);
}

// dialPort is base + index mod count: 101 mod 100 is 1, giving 40001, and a count of 1 always
// gives the base. dialAddress brackets IPv6 text. helloLine inserts the fields as they are. Ages
// below 900,000,000 ns are rejected, and from there on broken.
TEST(ConnPure, PortAddressHelloAndAge) {
  EXPECT_EQ(dialPort(40000, 100, 0), 40000);
  EXPECT_EQ(dialPort(40000, 100, 100), 40000);
  EXPECT_EQ(dialPort(40000, 100, 200), 40000);
  EXPECT_EQ(dialPort(40000, 100, 101), 40001);
  EXPECT_EQ(dialPort(40000, 1, 12345), 40000);

  EXPECT_EQ(dialAddress("203.0.113.7", 40001), "203.0.113.7:40001");
  EXPECT_EQ(dialAddress("::ffff:203.0.113.7", 40001), "[::ffff:203.0.113.7]:40001");

  EXPECT_EQ(helloLine("abc", "xyz"), "RYMORVO1 abc xyz\n");
  EXPECT_EQ(helloLine("a b", "\"t\""), "RYMORVO1 a b \"t\"\n") << "no quoting or escaping";

  EXPECT_EQ(deathReasonForAge(0), "rejected");
  EXPECT_EQ(deathReasonForAge(899'999'999), "rejected");
  EXPECT_EQ(deathReasonForAge(900'000'000), "broken");
  EXPECT_EQ(deathReasonForAge(60 * kSec), "broken");
}

// Silence is now minus the later of lastSeen and opened, and it must exceed the limit strictly.
// For example, with lastSeen at t - kSec and opened at t, silence is counted from t, and kSec + 1
// > kSec makes it silent. A negative miss acts like 0. A huge one must not wrap to a limit below 1
// s.
TEST(ConnPure, SilenceIsMeasuredFromTheLaterOfLastSeenAndOpening) {
  const int64_t t = 1'700'000'000 * kSec;
  const struct {
    int64_t now, lastSeen, opened, limit;
    bool silent;
  } cases[] = {
      {t + kSec, t, t, kSec, false},  // exactly the limit is not beyond it
      {t + kSec + 1, t, t, kSec, true},
      {t + kSec + 1, t + 5, t, kSec, false},    // a later heartbeat counts
      {t + kSec + 1, t - kSec, t, kSec, true},  // lastSeen older than the opening
      {t + 1, t, t, 0, true},                   // miss 0: any silence
      {t, t, t, 0, false},
      {t + 1, t, t, missLimitNs(-3), true},
      {t + kSec, t, t, missLimitNs(INT64_MAX / 1000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSilent(c.now, c.lastSeen, c.opened, c.limit), c.silent)
        << c.now - t << " " << c.lastSeen - t << " " << c.limit;
  }
  EXPECT_EQ(missLimitNs(2), 2 * kSec);
}

// At t + 3 s with a 2 s limit, record 0 has 3 s of silence and is marked dead, counted broken and
// taken off live (2 to 1). Record 1 has 1 s and stays. Record 2 is already dead and is skipped.
// The close is posted to ioc, so the socket stays open until ioc.run().
TEST(ConnPure, SweepMarksOnlyLiveSilentRecords) {
  RunState rs;
  rs.settings.dropn = 25;
  rs.brokenWin = std::make_unique<winCounter>(60 * kSec);
  rs.failWin = std::make_unique<winCounter>(60 * kSec);
  asio::io_context ioc;
  const int64_t t = 1'700'000'000 * kSec;
  std::vector<std::shared_ptr<connState>> snap;
  for (int64_t seen : {t, t + 2 * kSec, t}) {
    auto c = std::make_shared<connState>(rs, ioc);
    c->openedAt.wallNs = t;
    c->lastSeen = seen;
    snap.push_back(c);
  }
  snap[2]->dead = true;  // already dead: skipped
  rs.live = 2;
  sweepConns(snap, t + 3 * kSec, 2 * kSec);
  EXPECT_TRUE(snap[0]->dead);
  EXPECT_FALSE(snap[1]->dead);
  EXPECT_EQ(rs.broken, 1);
  EXPECT_EQ(rs.live, 1);
  ioc.run();  // the posted close runs here
  EXPECT_FALSE(snap[0]->c.is_open());
}

}  // namespace
}  // namespace morvo
