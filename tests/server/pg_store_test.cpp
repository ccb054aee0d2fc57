// What only the PostgreSQL results store has to show beyond the cases both stores share
// (store_test.cpp): several nodes writing to and reading one database, a connection that the
// server drops, client text PostgreSQL would refuse, and a connection string kept out of
// errors and logs.
#include "server/store/pg_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "pg_fixture.h"

namespace morvo::svc {
namespace {

using morvo::svc::testing::TestDatabase;
using std::chrono::milliseconds;

ResultRow sample(std::string reason, int64_t endedMs, std::string network) {
  ResultRow r;
  r.startedMs = endedMs - 1000;
  r.endedMs = endedMs;
  r.reason = std::move(reason);
  r.network = std::move(network);
  r.userAgent = "test/1.0";
  r.tierAsked = 100;
  r.tierGranted = 100;
  return r;
}

std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  return text;
}

TEST(PostgresStoreOpen, AnUnreachableDatabaseStopsTheOpenWithoutShowingThePassword) {
  PgStore::Config c;
  c.conninfo = "host=127.0.0.1 port=1 dbname=results user=fleet password=pw-Xy7-secret "
               "connect_timeout=2";
  auto s = PgStore::open(c, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("results store PostgreSQL host=127.0.0.1 port=1 "
                                    "dbname=results: "))
      << s.error();
  EXPECT_EQ(s.error().find("pw-Xy7"), std::string::npos) << s.error();
  EXPECT_EQ(s.error().find('\n'), std::string::npos) << s.error();
}

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override { MORVO_NEED_POSTGRES(db_); }
  std::unique_ptr<PgStore> open(EventLog* log = nullptr) {
    PgStore::Config c;
    c.conninfo = db_.conninfo();
    auto s = PgStore::open(c, log);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
  }
  int64_t nowMs() const {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  TestDatabase db_;
};

TEST_F(PostgresStore, EveryNodeShowsTheRowsOfTheWholeFleet) {
  auto a = open();
  auto b = open();  // the second node finds the schema in place
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->migrationsApplied(), PgStore::schemaVersion());
  EXPECT_EQ(b->migrationsApplied(), 0);
  const int64_t t = nowMs();
  a->record(sample("done", t, "192.0.2.0/24"));
  b->record(sample("limit_detected", t + 1, "192.0.2.0/24"));
  b->record(sample("expired", t + 2, "198.51.100.0/24"));
  a->flush();
  b->flush();
  for (PgStore* s : {a.get(), b.get()}) {
    auto p = s->page("192.0.2.0/24", 10);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->total, 3);
    EXPECT_EQ(p->callerNetworkTests, 2);
    ASSERT_EQ(p->latest.size(), 3u);
    EXPECT_EQ(p->latest[0].reason, "expired");
    EXPECT_EQ(p->latest[2].reason, "done");
  }
}

TEST_F(PostgresStore, AConnectionTheServerDropsIsOpenedAgainAndNoRowIsLost) {
  std::FILE* events = std::tmpfile();
  ASSERT_TRUE(events);
  EventLog log(events);
  auto s = open(&log);
  ASSERT_TRUE(s);
  const int64_t t = nowMs();
  s->record(sample("done", t, "192.0.2.0/24"));
  s->flush();
  ASSERT_TRUE(s->latest(1));
  // As a database restart or a failover does to every node's connections.
  const std::string killed = db_.query(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  EXPECT_EQ(killed, "2");  // the store's writer and reader
  s->record(sample("limit_detected", t + 1, "192.0.2.0/24"));
  s->flush();
  EXPECT_EQ(s->writeErrors(), 0);
  auto rows = s->latest(10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].reason, "limit_detected");
  auto p = s->page("", 10);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->total, 2);
  s->close();
  const std::string text = readAll(events);
  std::fclose(events);
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

TEST_F(PostgresStore, TextPostgresWouldRefuseIsKeptWithReplacementCharacters) {
  auto s = open();
  ASSERT_TRUE(s);
  const struct {
    std::string in, stored;
  } cases[] = {
      {std::string("nul\0byte", 8), "nul\xEF\xBF\xBD" "byte"},
      {"bad \xFF\xFE end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE6\xB5", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},        // a sequence that stops short
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"fine 测试 🙂", "fine 测试 🙂"},
  };
  const int64_t t = nowMs();
  int i = 0;
  for (const auto& c : cases) {
    ResultRow r = sample("done", t + i++, "192.0.2.0/24");
    r.userAgent = c.in;
    s->record(r);
  }
  s->flush();
  EXPECT_EQ(s->writeErrors(), 0);
  auto rows = s->latest(100);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((*rows)[std::size(cases) - 1 - k].userAgent, cases[k].stored);
  }
}

TEST_F(PostgresStore, LogLinesNameTheDatabaseNeverTheConnectionString) {
  std::FILE* events = std::tmpfile();
  ASSERT_TRUE(events);
  EventLog log(events);
  PgStore::Config c;
  // A password the trust-configured test cluster ignores, so it can only leak, not matter.
  c.conninfo = db_.conninfo() + " password=pw-Qz9-secret application_name=morvo-node-7";
  auto st = PgStore::open(c, &log);
  ASSERT_TRUE(st) << st.error();
  auto& s = *st;
  s->close();
  s->record(sample("done", nowMs(), "192.0.2.0/24"));  // logged: dropped after close
  const std::string text = readAll(events);
  std::fclose(events);
  EXPECT_NE(text.find("results store PostgreSQL host=127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("dbname=" + db_.name()), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-Qz9"), std::string::npos) << text;
  EXPECT_EQ(text.find("morvo-node-7"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvo::svc
