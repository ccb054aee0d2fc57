// The fleet's shared state against a real PostgreSQL (MORVO_TEST_PG; skipped without it).
#include "server/fleet/registry.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <map>
#include <thread>

namespace morvo::svc::fleet {
namespace {

class FleetRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* info = std::getenv("MORVO_TEST_PG");
    if (!info || !*info) GTEST_SKIP() << "MORVO_TEST_PG not set";
    conninfo_ = info;
    a_ = open();
    b_ = open();
    ASSERT_TRUE(migrateSchema(*a_));
    ASSERT_TRUE(a_->exec("TRUNCATE fleet_sessions, fleet_nodes"));
  }

  std::optional<pg::Connection> open() {
    auto c = pg::Connection::open(conninfo_);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return std::nullopt;
    return std::move(*c);
  }

  NodeInfo node(const std::string& id, int64_t budget, int maxSessions = 16) {
    NodeInfo n;
    n.id = id;
    n.host = "127.0.0.2";
    n.slices = {{20000, 5}, {20005, 5}};
    n.budget = budget;
    n.maxSessions = maxSessions;
    return n;
  }

  SessionRequest request(const std::string& id, int64_t reservation,
                         const std::string& address = "192.0.2.1") {
    SessionRequest r;
    r.id = id;
    r.tierAsked = reservation;
    r.tierGranted = reservation;
    r.reservation = reservation;
    r.addressKey = address;
    r.network = "192.0.2.0/24";
    r.userAgent = "test";
    r.expiresUnix = 4'000'000'000;
    r.maxPerAddress = 1000;
    r.startsPerHour = 1000;
    return r;
  }

  using Reserved = std::expected<std::expected<Placement, Refused>, std::string>;
  // The two requests through the two control connections at the same moment.
  std::pair<Reserved, Reserved> race(const SessionRequest& forA, const SessionRequest& forB) {
    std::barrier go(2);
    Reserved ra, rb;
    std::thread ta([&] {
      go.arrive_and_wait();
      ra = reserve(*a_, forA);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = reserve(*b_, forB);
    });
    ta.join();
    tb.join();
    return {std::move(ra), std::move(rb)};
  }

  int64_t scalar(const std::string& sql) {
    auto r = a_->exec(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r || r->rows() == 0) return -1;
    return r->int64(0, 0).value_or(-1);
  }

  std::string conninfo_;
  std::optional<pg::Connection> a_, b_;
};

TEST_F(FleetRegistry, TwoControlNodesRacingForTheLastRoomNeverOverbook) {
  // Each round a fresh node has room for one of the two reservations; two connections ask at
  // the same moment. Exactly one wins, and the node's books match its one session.
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race-" + std::to_string(round);
    ASSERT_TRUE(registerNode(*a_, node(id, 1000)));
    const auto [ra, rb] = race(request(id + "-a", 600), request(id + "-b", 600));
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(int(ra->has_value()) + int(rb->has_value()), 1) << "round " << round;
    const auto& lost = ra->has_value() ? *rb : *ra;
    if (!lost) {
      EXPECT_EQ(lost.error().why, Refusal::busy);
    }
    EXPECT_EQ(scalar("SELECT reserved FROM fleet_nodes WHERE id = '" + id + "'"), 600);
    EXPECT_EQ(scalar("SELECT count(*) FROM fleet_sessions WHERE node = '" + id + "'"), 1);
    ASSERT_TRUE(leave(*a_, id));  // out of the next rounds' way
  }
}

TEST_F(FleetRegistry, PlacesOnTheLiveNodeWithTheMostFreeBudgetAndItsLeastLoadedSlice) {
  ASSERT_TRUE(registerNode(*a_, node("small", 1000)));
  ASSERT_TRUE(registerNode(*a_, node("large", 5000)));
  auto p1 = reserve(*a_, request("s1", 3000));
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((*p1)->nodeId, "large");
  EXPECT_EQ((*p1)->host, "127.0.0.2");
  EXPECT_EQ((*p1)->slice, (PortSlice{20000, 5}));
  // large has 2000 left, small 1000: large again, on its other slice.
  auto p2 = reserve(*a_, request("s2", 500));
  ASSERT_TRUE(p2 && *p2);
  EXPECT_EQ((*p2)->nodeId, "large");
  EXPECT_EQ((*p2)->slice, (PortSlice{20005, 5}));
  // Too big for either.
  auto p3 = reserve(*a_, request("s3", 2000));
  ASSERT_TRUE(p3);
  ASSERT_FALSE(*p3);
  EXPECT_EQ(p3->error().why, Refusal::busy);
  // A node silent for longer than kNodeSilent is no candidate, however much room it has.
  ASSERT_TRUE(a_->exec("UPDATE fleet_nodes SET seen = now() - interval '11 seconds' "
                       "WHERE id = 'large'"));
  auto p4 = reserve(*a_, request("s4", 100));
  ASSERT_TRUE(p4 && *p4);
  EXPECT_EQ((*p4)->nodeId, "small");
}

TEST_F(FleetRegistry, PerAddressLimitsHoldAcrossTheFleet) {
  ASSERT_TRUE(registerNode(*a_, node("n", 100000)));
  auto r = request("x1", 10, "198.51.100.7");
  r.maxPerAddress = 2;
  ASSERT_TRUE(*reserve(*a_, r));
  r.id = "x2";
  ASSERT_TRUE(*reserve(*b_, r));  // through another control node: counted all the same
  r.id = "x3";
  auto third = reserve(*a_, r);
  ASSERT_TRUE(third);
  ASSERT_FALSE(*third);
  EXPECT_EQ(third->error().why, Refusal::perAddress);
  auto other = request("y1", 10, "198.51.100.8");
  other.maxPerAddress = 2;
  EXPECT_TRUE(*reserve(*a_, other));
}

TEST_F(FleetRegistry, TwoControlNodesRacingForOneAddresssLastSessionAdmitOnlyOne) {
  // Plenty of room on the node; the address may hold one session. Each round the same
  // address asks through two control nodes at once: exactly one is admitted.
  ASSERT_TRUE(registerNode(*a_, node("n", 1000000, 100)));
  for (int round = 0; round < 20; ++round) {
    const std::string address = "198.51.100." + std::to_string(round + 1);
    auto r = [&](const std::string& id) {
      auto q = request(id, 10, address);
      q.maxPerAddress = 1;
      return q;
    };
    const auto [ra, rb] = race(r("addr-" + std::to_string(round) + "-a"),
                               r("addr-" + std::to_string(round) + "-b"));
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(int(ra->has_value()) + int(rb->has_value()), 1) << "round " << round;
    const auto& lost = ra->has_value() ? *rb : *ra;
    if (!lost) {
      EXPECT_EQ(lost.error().why, Refusal::perAddress);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM fleet_sessions WHERE address_key = '" + address + "'"),
              1);
  }
}

TEST_F(FleetRegistry, SessionsEndExactlyOnceAndReturnTheirReservation) {
  ASSERT_TRUE(registerNode(*a_, node("n", 1000)));
  ASSERT_TRUE(*reserve(*a_, request("e1", 400)));
  ASSERT_TRUE(*reserve(*a_, request("e2", 400)));
  ASSERT_TRUE(*reserve(*a_, request("e3", 100)));
  ASSERT_TRUE(a_->exec("LISTEN morvo_fleet_end"));
  auto first = endSession(*a_, "e1", "done");
  auto again = endSession(*b_, "e1", "expired");
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*again);
  EXPECT_EQ(scalar("SELECT reserved FROM fleet_nodes WHERE id = 'n'"), 500);
  auto heard = a_->waitNotifications(std::chrono::milliseconds(2000));
  ASSERT_TRUE(heard);
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ((*heard)[0].second, "n e1");

  // e2 is past its lifetime, e3 has not reported for the ttl: two sweeps at once, from two
  // control nodes, end each exactly once.
  ASSERT_TRUE(a_->exec("UPDATE fleet_sessions SET expires = now() - interval '1 second' "
                       "WHERE id = 'e2'"));
  ASSERT_TRUE(a_->exec("UPDATE fleet_sessions SET last_report = now() - interval '31 seconds' "
                       "WHERE id = 'e3'"));
  std::expected<std::vector<Ended>, std::string> sa, sb;
  std::barrier go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    sa = sweep(*a_, std::chrono::seconds(30));
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    sb = sweep(*b_, std::chrono::seconds(30));
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa && sb);
  std::map<std::string, std::string> ended;
  for (const auto* list : {&*sa, &*sb})
    for (const auto& e : *list) EXPECT_TRUE(ended.emplace(e.id, e.reason).second) << e.id;
  EXPECT_EQ(ended, (std::map<std::string, std::string>{{"e2", "lifetime"}, {"e3", "expired"}}));
  EXPECT_EQ(scalar("SELECT reserved FROM fleet_nodes WHERE id = 'n'"), 0);
  EXPECT_EQ(scalar("SELECT sessions FROM fleet_nodes WHERE id = 'n'"), 0);
}

TEST_F(FleetRegistry, ALostDataNodesSessionsEndAndNewOnesGoElsewhere) {
  ASSERT_TRUE(registerNode(*a_, node("lost", 1000)));
  ASSERT_TRUE(*reserve(*a_, request("l1", 800)));
  // l0's client saw its connections go and sent its final report before anyone noticed the
  // node was gone; its node never sent a tally.
  ASSERT_TRUE(*reserve(*a_, request("l0", 100)));
  ASSERT_TRUE(writeReports(*a_, "l0", Batch{{ReportCounters{}}, true, "limit_detected"}));
  ASSERT_TRUE(registerNode(*a_, node("alive", 500)));
  ASSERT_TRUE(a_->exec("UPDATE fleet_nodes SET seen = now() - interval '11 seconds' "
                       "WHERE id = 'lost'"));
  auto swept = sweep(*b_, std::chrono::seconds(30));
  ASSERT_TRUE(swept);
  std::map<std::string, std::string> ended;
  for (const auto& e : *swept) ended[e.id] = e.reason;
  EXPECT_EQ(ended, (std::map<std::string, std::string>{{"l0", "data_node_lost"},
                                                         {"l1", "data_node_lost"}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM fleet_sessions WHERE end_reason = 'data_node_lost'"), 2);
  EXPECT_EQ(scalar("SELECT reserved FROM fleet_nodes WHERE id = 'lost'"), 0);
  auto again = sweep(*a_, std::chrono::seconds(30));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto p = reserve(*a_, request("l2", 100));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->nodeId, "alive");
  // The lost node comes back: its heartbeat names the session the fleet ended meanwhile.
  auto hb = heartbeat(*a_, node("lost", 1000), false, {"l1"});
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, std::vector<std::string>{"l1"});
}

TEST_F(FleetRegistry, ReportsAreWrittenAtMostOncePerSecondAndAFinalOneEndsTheSession) {
  ASSERT_TRUE(registerNode(*a_, node("n", 1000)));
  ASSERT_TRUE(*reserve(*a_, request("r1", 100)));
  auto rep = [](int64_t live, int64_t broken) {
    ReportCounters c;
    c.opened = live + broken;
    c.live = live;
    c.broken = broken;
    c.rejected = 0;
    return c;
  };
  // Counters are not written more than once a second, whichever control node has them.
  ASSERT_TRUE(a_->exec("UPDATE fleet_sessions SET last_report = now() - interval '2 seconds'"));
  auto w1 = writeReports(*a_, "r1", Batch{{rep(10, 0), rep(20, 0)}, false, ""});
  auto w2 = writeReports(*b_, "r1", Batch{{rep(30, 0)}, false, ""});
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(*w1, Written::written);
  EXPECT_EQ(*w2, Written::deferred);
  // The final one is never deferred: it carries the rest of the series.
  auto w3 = writeReports(*b_, "r1", Batch{{rep(30, 0), rep(25, 5)}, true, "limit_detected"});
  ASSERT_TRUE(w3);
  EXPECT_EQ(*w3, Written::written);
  EXPECT_EQ(scalar("SELECT reports FROM fleet_sessions WHERE id = 'r1'"), 4);
  EXPECT_EQ(scalar("SELECT ser_peak FROM fleet_sessions WHERE id = 'r1'"), 30);
  EXPECT_EQ(scalar("SELECT ser_estimate FROM fleet_sessions WHERE id = 'r1'"), 30);
  EXPECT_EQ(scalar("SELECT reserved FROM fleet_nodes WHERE id = 'n'"), 0);
  auto w4 = writeReports(*a_, "r1", Batch{{rep(1, 0)}, false, ""});
  ASSERT_TRUE(w4);
  EXPECT_EQ(*w4, Written::gone);

  // Its row is due once the data node's tally is in, and taken by one control node only.
  auto early = takeResults(*a_, 10);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  ASSERT_TRUE(writeTally(*a_, "r1", Tally{25, 3, 0, 0, std::nullopt}));
  auto ra = takeResults(*a_, 10);
  auto rb = takeResults(*b_, 10);
  ASSERT_TRUE(ra && rb);
  ASSERT_EQ(ra->size() + rb->size(), 1u);
  const ResultRow& row = ra->empty() ? rb->front() : ra->front();
  EXPECT_EQ(row.reason, "limit_detected");
  EXPECT_EQ(row.reports, 4);
  EXPECT_EQ(row.live, 25);
  EXPECT_EQ(row.broken, 5);
  EXPECT_EQ(row.peakLive, 30);
  EXPECT_EQ(row.estimate, 30);
  EXPECT_EQ(row.admitted, 25);
  EXPECT_EQ(row.refused, 3);
  EXPECT_EQ(row.network, "192.0.2.0/24");
  EXPECT_LE(row.startedMs, row.endedMs);
}

}  // namespace
}  // namespace morvo::svc::fleet
