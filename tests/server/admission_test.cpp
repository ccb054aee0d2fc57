#include "server/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvo::svc {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point() + hours(2);

TEST(Admission, ReservationAndBudgetArithmetic) {
  const struct {
    int64_t asked, reserved;
  } reservations[] = {{1, 1}, {4000, 4000}, {20000, 20000}, {20001, 20000}, {1LL << 40, 20000}};
  for (const auto& c : reservations) EXPECT_EQ(reservationFor(c.asked), c.reserved) << c.asked;

  EXPECT_EQ(descriptorReserve(4000, 32, 12), 4000 + 32 + 12 + kFixedDescriptors);
  const struct {
    int64_t limit, reserve, cap, budget;
  } budgets[] = {
      {20000, 4108, 0, 15892},    // the limit less the reserve
      {20000, 4108, 5000, 5000},  // a lower cap wins
      {20000, 4108, 50000, 15892},  // a higher one cannot raise it
      {1024, 4108, 0, 0},         // never negative
      {4108, 4108, 10, 0},
  };
  for (const auto& c : budgets)
    EXPECT_EQ(connectionBudget(c.limit, c.reserve, c.cap), c.budget) << c.limit << " " << c.cap;
}

TEST(Admission, BudgetKeepsReservationsAndExtrasWithinTheTotal) {
  Metrics m;
  ConnectionBudget b(1000, &m);
  EXPECT_EQ(Metrics::read(m.budgetTotal), 1000);
  EXPECT_TRUE(b.reserve(600));
  EXPECT_FALSE(b.reserve(401));  // does not fit: nothing taken
  EXPECT_EQ(b.reserved(), 600);
  EXPECT_TRUE(b.reserve(390));
  EXPECT_EQ(Metrics::read(m.budgetReserved), 990);
  // Connections beyond a reservation take only what no one reserved.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.takeExtra()) << i;
  EXPECT_FALSE(b.takeExtra());
  EXPECT_EQ(b.extra(), 10);
  // ...and a reservation cannot take what the extras hold.
  b.unreserve(390);
  EXPECT_FALSE(b.reserve(391));
  EXPECT_TRUE(b.reserve(390));
  b.returnExtra();
  EXPECT_TRUE(b.reserve(1));
  EXPECT_EQ(b.reserved() + b.extra(), b.total());
  // Returns never go below zero.
  b.unreserve(5000);
  for (int i = 0; i < 20; ++i) b.returnExtra();
  EXPECT_EQ(b.reserved(), 0);
  EXPECT_EQ(b.extra(), 0);
  EXPECT_EQ(Metrics::read(m.budgetReserved), 0);
  b.setTotal(10);
  EXPECT_EQ(Metrics::read(m.budgetTotal), 10);
  EXPECT_FALSE(b.reserve(11));
}

TEST(Admission, BudgetNeverOverbooksUnderConcurrentUse) {
  ConnectionBudget b(500);
  std::vector<std::thread> threads;
  std::atomic<int64_t> held{0}, worst{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool reserve = (i + t) % 2 == 0;
        const int64_t n = reserve ? 37 : 1;
        if (!(reserve ? b.reserve(n) : b.takeExtra())) continue;
        const int64_t now = held.fetch_add(n) + n;
        int64_t w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        held.fetch_sub(n);
        reserve ? b.unreserve(n) : b.returnExtra();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(worst.load(), 500);
  EXPECT_EQ(b.reserved(), 0);
  EXPECT_EQ(b.extra(), 0);
}

TEST(Admission, ConcurrentSessionsPerAddress) {
  AddressLimits l({2, 1000, seconds(30)});
  EXPECT_EQ(l.check("10.0.0.1", t0).verdict, AddressLimits::Verdict::ok);
  l.started("10.0.0.1", t0);
  l.started("10.0.0.1", t0);
  const auto refused = l.check("10.0.0.1", t0);
  EXPECT_EQ(refused.verdict, AddressLimits::Verdict::tooManySessions);
  EXPECT_EQ(refused.retryAfter, seconds(30));
  // Another address is not affected; an ended session frees a place.
  EXPECT_EQ(l.check("10.0.0.2", t0).verdict, AddressLimits::Verdict::ok);
  l.ended("10.0.0.1");
  EXPECT_EQ(l.sessions("10.0.0.1"), 1);
  EXPECT_EQ(l.check("10.0.0.1", t0).verdict, AddressLimits::Verdict::ok);
  // An end without a start changes nothing.
  l.ended("10.0.0.9");
  l.ended("10.0.0.1");
  l.ended("10.0.0.1");
  EXPECT_EQ(l.sessions("10.0.0.1"), 0);
}

TEST(Admission, StartsPerAddressInAnyHour) {
  AddressLimits l({1000, 3, seconds(30)});
  // Three starts at 0, 10 and 20 minutes, each ended at once.
  for (int i = 0; i < 3; ++i) {
    const auto at = t0 + minutes(10 * i);
    ASSERT_EQ(l.check("a", at).verdict, AddressLimits::Verdict::ok) << i;
    l.started("a", at);
    l.ended("a");
  }
  const struct {
    Clock::duration at;
    AddressLimits::Verdict verdict;
    seconds retryAfter;
  } cases[] = {
      {minutes(30), AddressLimits::Verdict::tooManyStarts, seconds(30 * 60)},
      {minutes(59), AddressLimits::Verdict::tooManyStarts, seconds(60)},
      {minutes(60) - milliseconds(1500), AddressLimits::Verdict::tooManyStarts, seconds(2)},
      {minutes(60) - milliseconds(1), AddressLimits::Verdict::tooManyStarts, seconds(1)},
      {minutes(60), AddressLimits::Verdict::ok, seconds(0)},  // the first start left the hour
  };
  for (const auto& c : cases) {
    const auto d = l.check("a", t0 + c.at);
    EXPECT_EQ(d.verdict, c.verdict) << c.at.count();
    EXPECT_EQ(d.retryAfter, c.retryAfter) << c.at.count();
  }
  EXPECT_EQ(l.check("b", t0 + minutes(30)).verdict, AddressLimits::Verdict::ok);
  // A fourth start an hour after the first; the second then bounds the next.
  l.started("a", t0 + minutes(60));
  l.ended("a");
  const auto d = l.check("a", t0 + minutes(65));
  EXPECT_EQ(d.verdict, AddressLimits::Verdict::tooManyStarts);
  EXPECT_EQ(d.retryAfter, seconds(5 * 60));
}

TEST(Admission, AddressKeysGroupAnIpv6SubscribersPrefix) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressKey(c.address), c.key) << c.address;
  // Two addresses of one /64 share its limit.
  AddressLimits l({1, 60, seconds(30)});
  l.started("2001:db8:1:2::1", t0);
  EXPECT_EQ(l.check("2001:db8:1:2::2", t0).verdict, AddressLimits::Verdict::tooManySessions);
  EXPECT_EQ(l.check("2001:db8:1:3::1", t0).verdict, AddressLimits::Verdict::ok);
  l.ended("2001:db8:1:2::ffff");
  EXPECT_EQ(l.check("2001:db8:1:2::2", t0).verdict, AddressLimits::Verdict::ok);
}

TEST(Admission, PruneForgetsIdleAddressesOnly) {
  AddressLimits l({4, 60, seconds(30)});
  l.started("done", t0);
  l.ended("done");
  l.started("running", t0);
  l.started("recent", t0 + minutes(30));
  l.ended("recent");
  l.prune(t0 + minutes(59));
  EXPECT_EQ(l.addresses(), 3u);
  l.prune(t0 + minutes(60));
  EXPECT_EQ(l.addresses(), 2u);  // "done" had nothing left
  EXPECT_EQ(l.sessions("running"), 1);
  l.prune(t0 + minutes(200));
  EXPECT_EQ(l.addresses(), 1u);  // a running session keeps its address
}

TEST(Admission, LogThrottleSumsEventsIntoOneLinePerInterval) {
  LogThrottle t(seconds(10));
  EXPECT_EQ(t.flush(t0), std::nullopt);  // nothing to log
  EXPECT_EQ(t.note(t0), 1);              // the first is logged at once
  EXPECT_EQ(t.note(t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(t.note(t0 + seconds(2), 5), std::nullopt);
  EXPECT_EQ(t.flush(t0 + seconds(9)), std::nullopt);
  EXPECT_EQ(t.flush(t0 + seconds(10)), 6);  // the interval's events, in one line
  EXPECT_EQ(t.flush(t0 + seconds(30)), std::nullopt);
  EXPECT_EQ(t.note(t0 + seconds(30)), 1);  // quiet for an interval: logged at once again
  EXPECT_EQ(t.note(t0 + seconds(35)), std::nullopt);
  EXPECT_EQ(t.note(t0 + seconds(40)), 2);
}

}  // namespace
}  // namespace morvo::svc
