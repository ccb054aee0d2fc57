#include "server/session_table.h"

#include <gtest/gtest.h>

namespace morvo::svc {
namespace {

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
  SessionTable t({16, 20000, seconds(30)});
  const struct {
    int64_t asked, granted;
  } cases[] = {{1, 1}, {4000, 4000}, {20000, 20000}, {20001, 20000}, {1 << 30, 20000}};
  for (const auto& c : cases) {
    auto s = make(t, c.asked);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tier, c.granted) << c.asked;
    EXPECT_GT(s->connLimit, s->tier);
  }
}

TEST(SessionTable, LimitsConcurrentSessionsCountingUnpublishedOnes) {
  SessionTable t({2, 20000, seconds(30)});
  auto a = make(t);
  auto pending = t.create(100, "", "", t0);  // created, not yet published
  ASSERT_TRUE(pending);
  auto refused = t.create(100, "", "", t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SessionTable::Refusal::tooMany);
  ASSERT_TRUE(t.publish(*pending));
  EXPECT_EQ(t.size(), 2u);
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
  t.noteReport(*talking, c, t0 + seconds(20));
  EXPECT_TRUE(t.expire(t0 + seconds(30) - milliseconds(1)).empty());
  auto gone = t.expire(t0 + seconds(30));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]->id, quiet->id);
  EXPECT_FALSE(t.authenticate(quiet->id, quiet->token));
  // The report moved the other one's deadline.
  EXPECT_TRUE(t.expire(t0 + seconds(50) - milliseconds(1)).empty());
  const auto snap = t.snapshot(*talking);
  EXPECT_EQ(snap.latest.opened, 5);
  EXPECT_EQ(snap.reports, 1);
  EXPECT_EQ(t.expire(t0 + seconds(50)).size(), 1u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(SessionTable, RemoveHandsTheSessionToOneCallerOnly) {
  SessionTable t({16, 20000, seconds(30)});
  auto a = make(t);
  EXPECT_EQ(t.remove(a->id), a);
  EXPECT_EQ(t.remove(a->id), nullptr);
  auto b = make(t);
  EXPECT_TRUE(t.expire(t0 + seconds(31)).size() == 1u);
  EXPECT_EQ(t.remove(b->id), nullptr);
}

TEST(SessionTable, ShutDownRemovesAllAndRefusesNewOnes) {
  SessionTable t({16, 20000, seconds(30)});
  make(t);
  make(t);
  auto creating = t.create(100, "", "", t0);
  ASSERT_TRUE(creating);
  EXPECT_EQ(t.shutDown().size(), 2u);
  EXPECT_FALSE(t.publish(*creating));
  auto refused = t.create(100, "", "", t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SessionTable::Refusal::shuttingDown);
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace morvo::svc
