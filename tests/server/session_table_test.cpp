/*
 * Tests SessionTable on its own with a fixed base time. It covers tier grants, session limits,
 * authentication by id and token, idle expiry, lifetime ends, and admission refusals tied to a
 * ConnectionBudget and per-address limits. A session is made in two steps, create and then
 * publish. A created but unpublished session already counts toward the limits, and after shutDown
 * it can no longer be published. remove, expire, endLifetimes and shutDown each hand a given
 * session out at most once.
 */
#include "server/session_table.h"

#include <gtest/gtest.h>

#include <functional>

namespace morvo::svc {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

std::shared_ptr<Session> make(SessionTable& t, int64_t tier = 4000, Clock::time_point at = t0) {
  auto s = t.create(tier, "ua", "127.0.0.1", at);
  EXPECT_TRUE(s);
  if (!s) return nullptr;
  EXPECT_TRUE(t.publish(*s));
  return *s;
}

TEST(SessionTable, GrantsTheAskedTierUpToTheMaximum) {
  // Going by the tests below, the limits are sixteen sessions, a maximum tier of 20000 and an idle
  // time of 30 s.
  SessionTable t({16, 20000, seconds(30)});
  const struct {
    int64_t asked, granted;
  } cases[] = {{1, 1}, {4000, 4000}, {20000, 20000}, {20001, 20000}, {1 << 30, 20000}};
  for (const auto& c : cases) {
    auto s = make(t, c.asked);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tier, c.granted) << c.asked;
    // connLimit is above the granted tier in every case.
    EXPECT_GT(s->connLimit, s->tier);
  }
}

TEST(SessionTable, LimitsConcurrentSessionsCountingUnpublishedOnes) {
  SessionTable t({2, 20000, seconds(30)});
  auto a = make(t);
  auto pending = t.create(100, "", "", t0);  // created, not yet published
  ASSERT_TRUE(pending);
  auto refused = t.create(100, "", "", t0);
  // The unpublished session already takes the second of two places, so a third create is refused
  // as tooMany.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SessionTable::Refusal::tooMany);
  ASSERT_TRUE(t.publish(*pending));
  EXPECT_EQ(t.size(), 2u);
  // Removing one frees a place again.
  ASSERT_TRUE(t.remove(a->id));
  EXPECT_TRUE(t.create(100, "", "", t0));
}

TEST(SessionTable, AuthenticatesByIdAndToken) {
  SessionTable t({16, 20000, seconds(30)});
  auto a = make(t);
  auto b = make(t);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->token, b->token);
  auto ok = t.authenticate(a->id, a->token);
  ASSERT_TRUE(ok);
  // Authentication returns the same shared session, compared by pointer.
  EXPECT_EQ(ok->get(), a.get());
  auto bad = t.authenticate(a->id, b->token);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SessionTable::AuthError::badToken);
  auto unknown = t.authenticate("nope", a->token);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), SessionTable::AuthError::unknownSession);
}

TEST(SessionTable, ExpiresSessionsIdleForTheTtl) {
  SessionTable t({16, 20000, seconds(30)});
  auto quiet = make(t, 100, t0);
  auto talking = make(t, 100, t0);
  ReportCounters c;
  c.opened = 5;
  // A report at 20 s moves this session's deadline to 50 s, while the quiet one stays at 30 s.
  t.noteReport(*talking, c, t0 + seconds(20));
  EXPECT_TRUE(t.expire(t0 + seconds(30) - milliseconds(1)).empty());
  auto gone = t.expire(t0 + seconds(30));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]->id, quiet->id);
  // An expired session no longer authenticates.
  EXPECT_FALSE(t.authenticate(quiet->id, quiet->token));
  // The report moved the other one's deadline.
  EXPECT_TRUE(t.expire(t0 + seconds(50) - milliseconds(1)).empty());
  const auto snap = t.snapshot(*talking);
  EXPECT_EQ(snap.latest.opened, 5);
  // The snapshot holds the latest counters and the number of reports noted.
  EXPECT_EQ(snap.reports, 1);
  EXPECT_EQ(t.expire(t0 + seconds(50)).size(), 1u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(SessionTable, RemoveHandsTheSessionToOneCallerOnly) {
  SessionTable t({16, 20000, seconds(30)});
  auto a = make(t);
  EXPECT_EQ(t.remove(a->id), a);
  // A second remove of the same id gets nullptr.
  EXPECT_EQ(t.remove(a->id), nullptr);
  auto b = make(t);
  EXPECT_TRUE(t.expire(t0 + seconds(31)).size() == 1u);
  // Once expire has handed the session out, remove finds nothing.
  EXPECT_EQ(t.remove(b->id), nullptr);
}

TEST(SessionTable, ShutDownRemovesAllAndRefusesNewOnes) {
  SessionTable t({16, 20000, seconds(30)});
  make(t);
  make(t);
  auto creating = t.create(100, "", "", t0);
  ASSERT_TRUE(creating);
  EXPECT_EQ(t.shutDown().size(), 2u);
  // shutDown returned only the two published sessions, and the one created before it can no longer
  // be published.
  EXPECT_FALSE(t.publish(*creating));
  auto refused = t.create(100, "", "", t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SessionTable::Refusal::shuttingDown);
  EXPECT_EQ(t.size(), 0u);
}

// Each refusal of /start in its order, with the budget reserved and returned around them.
TEST(SessionTable, AdmissionRefusalsAndReservations) {
  ConnectionBudget budget(10000);
  // A budget of 10000 connections and a tier cap of 5000.
  SessionTable::Limits limits{16, 5000, seconds(30)};
  // Going by the checks below, two sessions at once per address, three starts per hour, and 30 s
  // of retry advice.
  limits.perAddress = {2, 3, seconds(30)};
  SessionTable t(limits, &budget);
  using R = SessionTable::Refusal;

  // The reservation is the asked tier, up to the granted tier's connection limit.
  auto a = t.create(4000, "", "10.0.0.1", t0);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->reservation, 4000);
  auto capped = t.create(20000, "", "10.0.0.2", t0);
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)->tier, 5000);
  // Asking for 20000 is granted 5000 and reserves connectionLimitFor(5000), not 20000.
  EXPECT_EQ((*capped)->reservation, connectionLimitFor(5000));
  EXPECT_EQ(budget.reserved(), 4000 + connectionLimitFor(5000));

  // Beyond the budget: busy, with advice, and nothing taken.
  auto busy = t.create(1000, "", "10.0.0.3", t0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), R::busy);
  EXPECT_GT(busy.error().retryAfter, seconds(0));
  EXPECT_EQ(budget.reserved(), 4000 + connectionLimitFor(5000));
  // Asking for exactly what is left in the budget fits.
  auto fits = t.create(10000 - budget.reserved(), "", "10.0.0.3", t0);
  ASSERT_TRUE(fits);
  ASSERT_TRUE(t.publish(*a));
  ASSERT_TRUE(t.publish(*capped));
  ASSERT_TRUE(t.publish(*fits));

  // Per address: two at once; the third waits for one to end.
  budget.unreserve(budget.reserved());  // the data plane would return them; keep room here
  auto second = t.create(10, "", "10.0.0.1", t0);
  ASSERT_TRUE(second);
  ASSERT_TRUE(t.publish(*second));
  auto third = t.create(10, "", "10.0.0.1", t0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), R::perAddress);
  // The retry advice is the configured 30 s.
  EXPECT_EQ(third.error().retryAfter, seconds(30));
  ASSERT_TRUE(t.remove((*second)->id));
  auto again = t.create(10, "", "10.0.0.1", t0 + seconds(1));
  ASSERT_TRUE(again);
  ASSERT_TRUE(t.publish(*again));
  // Three starts from the address within the hour: the fourth is refused until the first
  // leaves the hour, even with no session running.
  ASSERT_TRUE(t.remove((*again)->id));
  ASSERT_TRUE(t.remove((*a)->id));
  auto rate = t.create(10, "", "10.0.0.1", t0 + seconds(10));
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(), R::rate);
  EXPECT_EQ(rate.error().retryAfter, seconds(3600 - 10));
  // At t0 + 1 h the first start has left the hour and a place opens.
  EXPECT_TRUE(t.create(10, "", "10.0.0.1", t0 + std::chrono::hours(1)));
}

TEST(SessionTable, AddressPlacesReturnOnEveryKindOfEnd) {
  SessionTable::Limits limits{16, 20000, seconds(30)};
  // One session per address, with an hourly allowance too large to matter here.
  limits.perAddress = {1, 1000, seconds(30)};
  SessionTable t(limits);
  const struct {
    const char* name;
    std::function<void(const std::shared_ptr<Session>&)> end;
  } cases[] = {
      {"removed", [&](const auto& s) { EXPECT_TRUE(t.remove(s->id)); }},
      {"expired", [&](const auto&) { EXPECT_EQ(t.expire(t0 + seconds(30)).size(), 1u); }},
      {"lifetime", [&](const auto&) { EXPECT_EQ(t.endLifetimes(t0 + hours(1)).size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make(t, 10, t0);
    ASSERT_TRUE(s);
    auto refused = t.create(10, "", "127.0.0.1", t0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SessionTable::Refusal::perAddress);
    c.end(s);
    // Each kind of end leaves the table empty, and the next round's make succeeds only if the
    // address place came back.
    EXPECT_EQ(t.size(), 0u);
  }
  // An unpublished session holds its place too.
  auto creating = t.create(10, "", "127.0.0.1", t0);
  ASSERT_TRUE(creating);
  // An unpublished session holds its address place too.
  EXPECT_FALSE(t.create(10, "", "127.0.0.1", t0));
}

TEST(SessionTable, LifetimeEndsASessionHoweverOftenItReports) {
  SessionTable::Limits limits{16, 20000, seconds(30)};
  // Each session lasts at most 600 s from its creation.
  limits.lifetime = seconds(600);
  SessionTable t(limits);
  auto old = make(t, 100, t0);
  auto young = make(t, 100, t0 + seconds(101));
  // Both report every second up to 700 s, so neither goes idle.
  for (int i = 1; i <= 700; ++i) {
    t.noteReport(*old, {}, t0 + seconds(i));
    t.noteReport(*young, {}, t0 + seconds(i));
  }
  EXPECT_TRUE(t.endLifetimes(t0 + seconds(600) - milliseconds(1)).empty());
  EXPECT_TRUE(t.expire(t0 + seconds(700)).empty());  // both report: neither expires
  auto gone = t.endLifetimes(t0 + seconds(700));
  ASSERT_EQ(gone.size(), 1u);
  // old began at t0 and is past 600 s; young began at t0 + 101 s and still has time left.
  EXPECT_EQ(gone[0], old);
  EXPECT_FALSE(t.authenticate(old->id, old->token));
  EXPECT_TRUE(t.authenticate(young->id, young->token));
  EXPECT_TRUE(t.endLifetimes(t0 + seconds(701) - milliseconds(1)).empty());
  // young's lifetime ends at 101 + 600 = 701 s, not a millisecond before.
  EXPECT_EQ(t.endLifetimes(t0 + seconds(701)).size(), 1u);
}

}  // namespace
}  // namespace morvo::svc
