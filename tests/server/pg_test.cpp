// The PostgreSQL access layer against a real server: values travel as parameters whatever they
// hold, transactions roll back on error and retry serialization failures, migrations run once
// even when two nodes start together, LISTEN/NOTIFY delivers at commit, and no error or
// description shows a password.
#include "server/pg/pg.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "pg_fixture.h"

namespace morvo::pg {
namespace {

using morvo::svc::testing::TestDatabase;
using std::chrono::milliseconds;

TEST(PostgresDescribe, ShowsWhereNeverThePassword) {
  const struct {
    const char* conninfo;
    const char* shown;
  } cases[] = {
      {"host=db1 port=5433 dbname=morvo user=fleet password=s3cret-pw", "host=db1 port=5433 dbname=morvo"},
      {"postgresql://fleet:s3cret-pw@db2:6000/results?sslmode=require", "host=db2 port=6000 dbname=results"},
      {"hostaddr=192.0.2.4 password='s3cret-pw'", "host=192.0.2.4"},
      {"dbname=x password=s3cret-pw", "host=(default) dbname=x"},
      // Malformed: libpq's own complaint would quote the text around the fault.
      {"host=db1 password='s3cret-pw", "(malformed connection string)"},
      {"s3cret-pw", "(malformed connection string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(describe(c.conninfo), c.shown);
  }
  // Nor does a failed connection say it.
  for (const char* bad : {"host=127.0.0.1 port=1 dbname=x password=s3cret-pw connect_timeout=2",
                          "host=127.0.0.1 port='1 password=s3cret-pw"}) {
    auto c = Connection::open(bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().find("s3cret"), std::string::npos) << c.error();
    EXPECT_EQ(c.error().find('\n'), std::string::npos) << c.error();
  }
}

class PostgresAccess : public ::testing::Test {
 protected:
  void SetUp() override { MORVO_NEED_POSTGRES(db_); }
  TestDatabase db_;
};

TEST_F(PostgresAccess, HostileStringsTravelAsParametersAndComeBackUnchanged) {
  Connection c = db_.connect();
  ASSERT_TRUE(c.exec("CREATE TABLE t (id int PRIMARY KEY, s text)"));
  const std::vector<std::optional<std::string>> values = {
      "'; DROP TABLE t; --",
      "Robert'); DELETE FROM t WHERE ('1' = '1",
      "$1 $2 ? %s \\x00 \\\\ \"q\" E'\\n'",
      "line\nbreak\ttab",
      "测试 ünïcödé 🙂",
      "",
      std::nullopt,
      std::string(100000, 'x'),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto r = c.exec("INSERT INTO t (id, s) VALUES ($1, $2)", {std::to_string(i), values[i]});
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->affected(), 1);
    EXPECT_EQ(r->command(), "INSERT 0 1");
  }
  auto all = c.exec("SELECT id, s FROM t ORDER BY id");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->rows(), static_cast<int>(values.size()));
  ASSERT_EQ(all->cols(), 2);
  for (int i = 0; i < all->rows(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all->int64(i, 0), i);
    const auto& want = values[static_cast<std::size_t>(i)];
    EXPECT_EQ(all->isNull(i, 1), !want.has_value());
    if (want) {
      EXPECT_EQ(all->text(i, 1), *want);
    }
  }
  // A parameter is a value, never SQL: looking one up by the hostile text finds exactly it.
  auto one = c.exec("SELECT count(*) FROM t WHERE s = $1", {values[0]});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->int64(0, 0), 1);
  // Out of range and non-numbers read as nothing, not as garbage.
  EXPECT_EQ(all->text(99, 0), "");
  EXPECT_TRUE(all->isNull(0, 7));
  EXPECT_EQ(all->int64(0, 1), std::nullopt);
  auto upd = c.exec("UPDATE t SET s = upper(s) WHERE id < $1", {"3"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->affected(), 3);
}

TEST_F(PostgresAccess, ErrorsCarryTheServersWordsAndSqlState) {
  Connection c = db_.connect();
  ASSERT_TRUE(c.exec("CREATE TABLE u (k text PRIMARY KEY)"));
  ASSERT_TRUE(c.exec("INSERT INTO u VALUES ($1)", {"a"}));
  const struct {
    const char* sql;
    const char* state;
  } cases[] = {
      {"INSERT INTO u VALUES ('a')", "23505"},
      {"SELEC 1", "42601"},
      {"SELECT * FROM no_such_table", "42P01"},
      {"SELECT 1/0", "22012"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto r = c.exec(k.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.lastSqlState(), k.state);
    EXPECT_NE(r.error().find(std::string("(SQLSTATE ") + k.state + ")"), std::string::npos)
        << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    EXPECT_FALSE(r.error().starts_with("ERROR:")) << r.error();
  }
  ASSERT_TRUE(c.exec("SELECT 1"));
  EXPECT_EQ(c.lastSqlState(), "");
  EXPECT_TRUE(c.ok());
}

TEST_F(PostgresAccess, TransactionCommitsOrRollsBackAsAWhole) {
  Connection c = db_.connect();
  ASSERT_TRUE(c.exec("CREATE TABLE t (k text PRIMARY KEY)"));
  auto count = [&] {
    auto r = db_.connect().exec("SELECT count(*) FROM t");
    return r ? r->int64(0, 0).value_or(-1) : -1;
  };
  const struct {
    const char* name;
    std::function<std::expected<void, std::string>(Connection&)> fn;
    bool ok;
    int64_t rows;
  } cases[] = {
      {"fn fails after a write",
       [](Connection& x) -> std::expected<void, std::string> {
         if (auto r = x.exec("INSERT INTO t VALUES ('a')"); !r) return std::unexpected(r.error());
         return std::unexpected("changed my mind");
       },
       false, 0},
      {"a statement fails after a write",
       [](Connection& x) -> std::expected<void, std::string> {
         if (auto r = x.exec("INSERT INTO t VALUES ('a')"); !r) return std::unexpected(r.error());
         if (auto r = x.exec("INSERT INTO t VALUES ('a')"); !r) return std::unexpected(r.error());
         return {};
       },
       false, 0},
      // A failure swallowed by fn still leaves nothing, and transaction() says so.
      {"fn ignores a failed statement",
       [](Connection& x) -> std::expected<void, std::string> {
         (void)x.exec("INSERT INTO t VALUES ('a')");
         (void)x.exec("SELEC 1");
         return {};
       },
       false, 0},
      {"both writes kept",
       [](Connection& x) -> std::expected<void, std::string> {
         if (auto r = x.exec("INSERT INTO t VALUES ('a')"); !r) return std::unexpected(r.error());
         if (auto r = x.exec("INSERT INTO t VALUES ('b')"); !r) return std::unexpected(r.error());
         return {};
       },
       true, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool serializable : {false, true}) {
      ASSERT_TRUE(c.exec("DELETE FROM t"));
      auto r = c.transaction(k.fn, serializable);
      EXPECT_EQ(r.has_value(), k.ok) << (r ? "" : r.error());
      EXPECT_EQ(count(), k.rows);
      // The connection is usable afterwards, outside any transaction.
      auto s = c.exec("SELECT count(*) FROM t");
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->int64(0, 0), k.rows);
    }
  }
  EXPECT_EQ(c.transaction([](Connection&) -> std::expected<void, std::string> {
              return std::unexpected("first");
            }).error(),
            "first");
}

TEST_F(PostgresAccess, SerializationFailuresAreRetriedUpToTheAttempts) {
  Connection a = db_.connect();
  Connection b = db_.connect();
  ASSERT_TRUE(a.exec("CREATE TABLE c (id int PRIMARY KEY, v int NOT NULL)"));
  ASSERT_TRUE(a.exec("INSERT INTO c VALUES (1, 0)"));
  // Read, then another connection commits a change to the row, then write it: under
  // SERIALIZABLE the write fails with 40001 as long as the other connection interferes.
  auto readModifyWrite = [&](int interfereTimes, int& calls) {
    return [&, interfereTimes](Connection& x) -> std::expected<void, std::string> {
      ++calls;
      auto r = x.exec("SELECT v FROM c WHERE id = 1");
      if (!r) return std::unexpected(r.error());
      if (calls <= interfereTimes) {
        auto o = b.exec("UPDATE c SET v = v + 100 WHERE id = 1");
        if (!o) return std::unexpected("interference: " + o.error());
      }
      auto w = x.exec("UPDATE c SET v = $1 WHERE id = 1",
                      {std::to_string(r->int64(0, 0).value_or(0) + 1)});
      if (!w) return std::unexpected(w.error());
      return {};
    };
  };
  int calls = 0;
  auto ok = a.transaction(readModifyWrite(2, calls), true, 5);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(calls, 3);
  // Two interfering updates and then ours, on a fresh read: none lost.
  EXPECT_EQ(db_.query("SELECT v FROM c"), "201");

  calls = 0;
  auto gaveUp = a.transaction(readModifyWrite(100, calls), true, 3);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(a.lastSqlState(), kSerializationFailure);
  EXPECT_NE(gaveUp.error().find("40001"), std::string::npos) << gaveUp.error();
  EXPECT_EQ(db_.query("SELECT v FROM c"), "501");  // only the interference was kept

  // Other failures are not retried.
  calls = 0;
  auto once = a.transaction(
      [&](Connection& x) -> std::expected<void, std::string> {
        ++calls;
        auto r = x.exec("INSERT INTO c VALUES (1, 1)");
        if (!r) return std::unexpected(r.error());
        return {};
      },
      true, 5);
  ASSERT_FALSE(once);
  EXPECT_EQ(calls, 1);
}

TEST_F(PostgresAccess, MigrationsRunOnceInOrderAndRefuseANewerSchema) {
  Connection c = db_.connect();
  std::vector<std::string> steps = {
      "CREATE TABLE m (x int)",
      "ALTER TABLE m ADD COLUMN y text; CREATE INDEX m_y ON m (y)",
  };
  int applied = -1;
  ASSERT_TRUE(migrate(c, "demo", steps, &applied));
  EXPECT_EQ(applied, 2);
  ASSERT_TRUE(migrate(c, "demo", steps, &applied));
  EXPECT_EQ(applied, 0);
  // Another component keeps its own versions in the same table.
  ASSERT_TRUE(migrate(c, "other", {"CREATE TABLE o (z int)"}, &applied));
  EXPECT_EQ(applied, 1);

  steps.push_back("INSERT INTO m (x, y) VALUES (1, 'step 3')");
  ASSERT_TRUE(migrate(c, "demo", steps, &applied));
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(db_.query("SELECT count(*) FROM m"), "1");
  EXPECT_EQ(db_.query("SELECT string_agg(version::text, ',' ORDER BY version) FROM morvo_schema"
                      " WHERE component = 'demo'"),
            "1,2,3");

  // A failing step leaves nothing of the call behind: neither the steps before it nor marks.
  auto broken = steps;
  broken.push_back("INSERT INTO m (x) VALUES (4)");
  broken.push_back("CREATE TABLE (");
  auto b = migrate(c, "demo", broken, &applied);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("version 5"), std::string::npos) << b.error();
  EXPECT_EQ(db_.query("SELECT max(version) FROM morvo_schema WHERE component = 'demo'"), "3");
  EXPECT_EQ(db_.query("SELECT count(*) FROM m"), "1");

  // A build that knows fewer steps than the database has is an older one.
  auto older = migrate(c, "demo", {steps[0]}, &applied);
  ASSERT_FALSE(older);
  EXPECT_NE(older.error().find("newer service"), std::string::npos) << older.error();
}

TEST_F(PostgresAccess, TwoNodesMigratingAtOnceApplyEachStepOnce) {
  // Steps that fail when run twice (CREATE TABLE without IF NOT EXISTS) and one that counts;
  // the first takes a while, so that the other node arrives while it runs. Each round starts
  // from nothing: in the first, morvo_schema itself does not exist yet.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const std::string component = "race" + n;
    const std::vector<std::string> mine = {
        "CREATE TABLE runs" + n + " (n int); SELECT pg_sleep(0.2)",
        "INSERT INTO runs" + n + " VALUES (1)",
        "CREATE TABLE later" + n + " (x int)",
    };
    Connection a = db_.connect();
    Connection b = db_.connect();
    std::latch go(2);
    std::expected<void, std::string> ra, rb;
    int na = -1, nb = -1;
    std::thread ta([&] {
      go.arrive_and_wait();
      ra = migrate(a, component, mine, &na);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = migrate(b, component, mine, &nb);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(na + nb, 3);
    EXPECT_TRUE(na == 0 || nb == 0) << na << " " << nb;
    EXPECT_EQ(db_.query("SELECT count(*) FROM runs" + std::to_string(round)), "1");
    EXPECT_EQ(db_.query("SELECT count(*) FROM morvo_schema WHERE component = '" + component + "'"),
              "3");
  }
}

TEST_F(PostgresAccess, NotificationsArriveAtCommitAndOnlyOnListenedChannels) {
  Connection listener = db_.connect();
  Connection sender = db_.connect();
  // A channel name that needs quoting, and a payload that would break pasted SQL.
  const std::string channel = "fleet \"events\"; DROP";
  const std::string payload = "end 'session' \"x\"; --";
  ASSERT_TRUE(listener.listen(channel));
  ASSERT_TRUE(listener.listen("other"));

  auto none = listener.waitNotifications(milliseconds(50));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(sender.notify(channel, payload));
  ASSERT_TRUE(sender.notify("unheard", "x"));
  auto got = listener.waitNotifications(milliseconds(5000));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], std::make_pair(channel, payload));

  // Inside a transaction: nothing until COMMIT, nothing at all after a rollback.
  auto inTx = [&](bool commit) {
    return sender.transaction([&](Connection& x) -> std::expected<void, std::string> {
      if (auto n = x.notify("other", commit ? "kept" : "dropped"); !n) return n;
      auto early = listener.waitNotifications(milliseconds(100));
      if (!early || !early->empty()) return std::unexpected("delivered before commit");
      if (!commit) return std::unexpected("roll back");
      return {};
    });
  };
  EXPECT_FALSE(inTx(false));
  auto rolledBack = listener.waitNotifications(milliseconds(200));
  ASSERT_TRUE(rolledBack);
  EXPECT_TRUE(rolledBack->empty());
  auto committed = inTx(true);
  ASSERT_TRUE(committed) << committed.error();
  auto late = listener.waitNotifications(milliseconds(5000));
  ASSERT_TRUE(late) << late.error();
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ((*late)[0], std::make_pair(std::string("other"), std::string("kept")));

  // A lost connection is an error, not an endless quiet; reconnect() brings it back.
  const std::string pid = std::string(listener.exec("SELECT pg_backend_pid()")->text(0, 0));
  ASSERT_TRUE(sender.exec("SELECT pg_terminate_backend($1::int)", {pid}));
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> lost;
  for (int i = 0; i < 50 && lost; ++i) lost = listener.waitNotifications(milliseconds(100));
  EXPECT_FALSE(lost);
  EXPECT_FALSE(listener.ok());
  EXPECT_TRUE(listener.reconnect());
  EXPECT_TRUE(listener.exec("SELECT 1"));
}

}  // namespace
}  // namespace morvo::pg
