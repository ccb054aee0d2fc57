// A database of its own for each PostgreSQL test: created on the cluster that MORVO_TEST_PG
// names (tests/e2e/fleet_fixture.py with-postgres starts one; CTest runs the "Postgres" cases
// that way) and dropped after. Without MORVO_TEST_PG the test is skipped.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server/pg/pg.h"

namespace morvo::svc::testing {

class TestDatabase {
 public:
  // False (and a reason) when there is no cluster to use.
  bool create() {
    const char* base = std::getenv("MORVO_TEST_PG");
    if (!base || !*base) return false;
    base_ = base;
    static std::atomic<int> counter{0};
    name_ = "morvo_t_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
            std::to_string(std::random_device{}() % 100000);
    auto admin = pg::Connection::open(base_);
    if (!admin) {
      ADD_FAILURE() << admin.error();
      return false;
    }
    auto r = admin->exec("CREATE DATABASE " + name_);
    if (!r) {
      ADD_FAILURE() << r.error();
      return false;
    }
    created_ = true;
    return true;
  }
  ~TestDatabase() {
    if (!created_) return;
    auto admin = pg::Connection::open(base_);
    if (admin) (void)admin->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  // Key=value connection string for the test's database (a later keyword wins in libpq).
  std::string conninfo() const { return base_ + " dbname=" + name_; }
  const std::string& name() const { return name_; }
  pg::Connection connect() const {
    auto c = pg::Connection::open(conninfo());
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : pg::Connection();
  }
  // The first column of the first row of one statement on a connection of its own; "" for
  // none or NULL.
  std::string query(const std::string& sql) const {
    auto c = connect();
    auto r = c.exec(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
    return r && r->rows() > 0 ? std::string(r->text(0, 0)) : std::string();
  }

 private:
  std::string base_, name_;
  bool created_ = false;
};

// Skips the calling test when there is no cluster.
#define MORVO_NEED_POSTGRES(db)                                                       \
  do {                                                                                \
    if (!(db).create()) {                                                             \
      if (!::testing::Test::HasFailure())                                             \
        GTEST_SKIP() << "MORVO_TEST_PG unset (CTest runs this beside a cluster)";     \
      return;                                                                         \
    }                                                                                 \
  } while (0)

}  // namespace morvo::svc::testing
