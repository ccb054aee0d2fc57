// ResultStore on the fleet's PostgreSQL database, so that every control node writes to and
// shows the same results. Like the SQLite store: one writer thread fed by a bounded queue (no
// request, sweep or hello waits on the database), the schema migrated once at open (component
// "results" of pg::migrate), retention (rows that ended more than keepDays ago are deleted at
// open and once an hour; with several nodes each does it, which deletes nothing twice), and
// reads on a connection of their own. A lost connection is opened again on the next use; a
// batch that failed on a lost connection is tried once more on the new one.
// The connection string is never logged: lines name pg::describe() of it.
// Thread-safe: record/flush/latest/page from any thread; close() once, from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/event_log.h"
#include "server/pg/pg.h"
#include "server/store/result_writer.h"
#include "server/store/store.h"

namespace morvo::svc {

class PgStore final : public ResultStore {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  struct Config {
    std::string conninfo;  // a libpq connection string; may hold a password
    int keepDays = 90;
    // Rows waiting for the writer at most; beyond, new rows are dropped and counted.
    std::size_t maxQueued = 10000;
    std::chrono::steady_clock::duration pruneEvery = std::chrono::hours(1);
    WallClock now = [] { return std::chrono::system_clock::now(); };
  };

  // The schema version this build writes; a database from a newer service is refused.
  static int schemaVersion();
  // The migration steps of the "results" component, for tests that build a database by hand.
  static const std::vector<std::string>& migrations();

  // Connects, migrates, prunes old rows, starts the writer. The error is one line naming the
  // database (host, port, name; never the password) and what went wrong.
  static std::expected<std::unique_ptr<PgStore>, std::string> open(Config cfg, EventLog* log);
  ~PgStore() override;

  void record(ResultRow row) override;
  void flush() override;
  void close() override;
  int64_t writeErrors() const override;
  std::expected<std::vector<ResultRow>, std::string> latest(int limit) override;
  std::expected<PageData, std::string> page(std::string_view callerNetwork,
                                            int latestRows) override;

  // Deletes the rows that ended before now - keepDays, on the writer thread; waits for it.
  // The number deleted, or -1 when the delete failed or the store is closed.
  int64_t pruneNow();
  // Migrations this open applied (0 when the database was already current).
  int migrationsApplied() const { return migrationsApplied_; }

 private:
  PgStore(Config cfg, EventLog* log);
  bool writeBatch(const std::deque<ResultRow>& batch, std::string& error);
  int64_t prune(std::string& error);
  void complain(const std::string& what);
  // The reader connection, connected again when it was lost; null when that fails.
  pg::Connection* reader(std::string& error);

  Config cfg_;
  EventLog* log_;
  std::string where_;  // pg::describe(cfg_.conninfo)
  pg::Connection writer_;   // used by open() and then by the writer thread only
  pg::Connection reader_;
  std::mutex readMu_;       // the reader connection is used by one request at a time
  bool readerClosed_ = false;  // guarded by readMu_
  int migrationsApplied_ = 0;

  ResultWriter rows_;  // last: its thread uses the connections above
};

}  // namespace morvo::svc
