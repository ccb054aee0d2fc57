// ResultStore on an SQLite file: WAL mode, one writer thread fed by a queue (no request, sweep
// or hello waits on the disk), a versioned schema whose migrations are applied once at open,
// and retention: rows that ended more than keepDays ago are deleted at open and once an hour.
// Reads (the page, the JSON rows) use a second connection of their own, so they never wait
// for the writer beyond SQLite's own locking.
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
#include "server/store/result_writer.h"
#include "server/store/store.h"

struct sqlite3;

namespace morvo::svc {

class SqliteStore final : public ResultStore {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  struct Config {
    std::string path;
    int keepDays = 90;
    // Rows waiting for the writer at most; beyond, new rows are dropped and counted.
    std::size_t maxQueued = 10000;
    std::chrono::steady_clock::duration pruneEvery = std::chrono::hours(1);
    WallClock now = [] { return std::chrono::system_clock::now(); };
  };

  // The schema version this build writes; a file from a newer service is refused.
  static int schemaVersion();

  // Opens (creating when missing) and migrates the file, prunes old rows, starts the writer.
  // The error is one line naming the file and what went wrong.
  static std::expected<std::unique_ptr<SqliteStore>, std::string> open(Config cfg,
                                                                      EventLog* log);
  ~SqliteStore() override;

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
  // Migrations this open applied (0 when the file was already current).
  int migrationsApplied() const { return migrationsApplied_; }

 private:
  SqliteStore(Config cfg, EventLog* log);
  bool writeBatch(std::deque<ResultRow>& batch, std::string& error);
  int64_t prune(std::string& error);
  void complain(const std::string& what);

  Config cfg_;
  EventLog* log_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  std::mutex readMu_;  // the reader connection is used by one request at a time
  int migrationsApplied_ = 0;

  ResultWriter rows_;  // last: its thread uses the connections above
};

}  // namespace morvo::svc
