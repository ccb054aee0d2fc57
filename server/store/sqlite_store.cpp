/*
 * Keeps ended sessions in an SQLite file through two connections. open() creates the writer
 * connection, switches it to write-ahead logging, applies the steps of kMigrations the file lacks
 * and prunes old rows; only then does it open the reader and start rows_. The ResultWriter in
 * rows_ calls back into writeBatch(), prune() and complain() on its own thread, and that thread
 * uses writer_ until close() stops it. latest() and page() share reader_ under readMu_. Stmt
 * finalizes its statement on every early return, and rowFrom() turns a row selected with
 * kRowColumns back into a ResultRow.
 */
#include "server/store/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.h"

namespace morvo::svc {
namespace {

// Each step brings the schema from version-1 to version. Never edit a released step: add one.
constexpr const char* kMigrations[] = {
    // 1: one row per ended session.
    "CREATE TABLE results ("
    " id INTEGER PRIMARY KEY,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " network TEXT NOT NULL,"
    " user_agent TEXT NOT NULL,"
    " tier_asked INTEGER NOT NULL,"
    " tier_granted INTEGER NOT NULL,"
    " reports INTEGER NOT NULL,"
    " opened INTEGER, failed INTEGER, live INTEGER, broken INTEGER, rejected INTEGER,"
    " peak_live INTEGER, estimate INTEGER,"
    " admitted INTEGER NOT NULL, refused INTEGER NOT NULL, evicted INTEGER NOT NULL,"
    " cut INTEGER NOT NULL,"
    " emulator INTEGER NOT NULL DEFAULT 0,"
    " nat_limit INTEGER, nat_mode TEXT, sporadic_cuts INTEGER, cut_every_ms INTEGER);",
    // 2: what the results page and retention read.
    "CREATE INDEX results_ended ON results(ended_ms);"
    "CREATE INDEX results_network ON results(network);"
    "CREATE INDEX results_estimate ON results(estimate);"
    "CREATE INDEX results_reason ON results(reason);",
};
// The version is the number of steps. With the two steps above it is 2, so a file whose
// schema_migrations says 1 gets only the index step on open.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// This column order fixes the indexes rowFrom() reads, from 0 for id to 24 for cut_every_ms. A new
// column must go in both places at the same position.
constexpr const char* kRowColumns =
    "id, started_ms, ended_ms, reason, network, user_agent, tier_asked, tier_granted, reports,"
    " opened, failed, live, broken, rejected, peak_live, estimate,"
    " admitted, refused, evicted, cut, emulator, nat_limit, nat_mode, sporadic_cuts,"
    " cut_every_ms";

// Histogram bins on the page at most, and the range of estimates it draws: a client's counters
// are its own word, and absurd ones must not stretch the axis.
constexpr int kMaxBins = 24;
constexpr int kMinBins = 8;
// Estimates above this are left out of the histogram's range, but their rows still count in the
// total and in the reasons.
constexpr int64_t kMaxDrawnEstimate = 1000000000;

// A null connection means sqlite3_open_v2 could not allocate one, so there is no connection to ask
// for a message.
std::string errorOf(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  // On a failed prepare st_ stays null and ok() is false; callers check ok() before binding or
  // stepping.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  // sqlite3_finalize on a null statement does nothing, so a failed prepare needs no special case.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which lets writeBatch() bind the temporary
    // strings that clipUtf8() returns.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, const std::optional<int64_t>& v) {
    if (v) {
      sqlite3_bind_int64(st_, i, *v);
    } else {
      sqlite3_bind_null(st_, i);
    }
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(st_); }
  // Clearing the bindings as well as resetting means any parameter left unbound on the next use is
  // NULL, not the previous row's value. writeBatch() relies on this for the four emulator columns
  // of a row without emulator settings.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  std::optional<int64_t> opt(int c) const {
    // A NULL integer column reads as 0 through sqlite3_column_int64, so the type is checked first
    // to keep "never sent" apart from zero.
    if (sqlite3_column_type(st_, c) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st_, c);
  }
  std::string text(int c) const {
    const auto* p = sqlite3_column_text(st_, c);
    // The length comes from sqlite3_column_bytes, so the string is not cut at an embedded NUL. A
    // NULL column gives an empty string.
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }
  std::string error() const { return errorOf(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// On failure the error is SQLite's own message when there is one, else the connection's; the
// buffer SQLite allocated is freed either way.
bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  error = msg ? msg : errorOf(db);
  sqlite3_free(msg);
  return false;
}

ResultRow rowFrom(const Stmt& s) {
  ResultRow r;
  r.id = s.i64(0);
  r.startedMs = s.i64(1);
  r.endedMs = s.i64(2);
  r.reason = s.text(3);
  r.network = s.text(4);
  r.userAgent = s.text(5);
  r.tierAsked = s.i64(6);
  r.tierGranted = s.i64(7);
  r.reports = s.i64(8);
  r.opened = s.opt(9);
  r.failed = s.opt(10);
  r.live = s.opt(11);
  r.broken = s.opt(12);
  r.rejected = s.opt(13);
  r.peakLive = s.opt(14);
  r.estimate = s.opt(15);
  r.admitted = s.i64(16);
  r.refused = s.i64(17);
  r.evicted = s.i64(18);
  r.cut = s.i64(19);
  // Column 20 is the 0 or 1 flag that writeBatch() stores. On 0 the row gets no emulator settings
  // whatever columns 21 to 24 hold, and a NULL nat_mode reads as an empty string.
  if (s.i64(20) != 0) {
    EmulatorSettings e;
    e.natLimit = s.opt(21);
    e.natMode = s.text(22);
    e.sporadicCuts = s.opt(23);
    e.cutEveryMs = s.opt(24);
    r.emulator = std::move(e);
  }
  return r;
}

// SQLITE_OPEN_NOMUTEX drops SQLite's per-connection lock. Each connection here has one user at a
// time: the writer thread for the writer, and whoever holds readMu_ for the reader.
std::expected<sqlite3*, std::string> openConnection(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A handle can come back even on failure, and it carries the message. It is closed either way,
    // and sqlite3_close on null does nothing.
    std::string e = db ? errorOf(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(e);
  }
  // The writer commits in a moment; a reader or a second opener waits that long, not forever.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

int SqliteStore::schemaVersion() { return kSchemaVersion; }

// The three callbacks give rows_ the batch writer, the retention delete and the complaint line.
// They capture this, and rows_ is started only at the end of open(), once the connections they use
// exist.
SqliteStore::SqliteStore(Config cfg, EventLog* log)
    : cfg_(std::move(cfg)),
      log_(log),
      rows_(cfg_.maxQueued, cfg_.pruneEvery,
            {[this](std::deque<ResultRow>& batch, std::string& error) {
               return writeBatch(batch, error);
             },
             [this](std::string& error) { return prune(error); },
             [this](const std::string& what) { complain(what); }}) {}

std::expected<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(Config cfg,
                                                                           EventLog* log) {
  // The path is copied before cfg is moved into the store, so fail() can still name the file in
  // every message.
  const std::string name = cfg.path;
  auto fail = [&](const std::string& why) {
    return std::unexpected("results store " + name + ": " + why);
  };
  // new is used rather than std::make_unique because the constructor is private. On each failed
  // return below, the unique_ptr destroys the half-built store and any connection it opened.
  std::unique_ptr<SqliteStore> st(new SqliteStore(std::move(cfg), log));

  auto w = openConnection(st->cfg_.path);
  if (!w) return fail(w.error());
  st->writer_ = *w;
  sqlite3* db = st->writer_;
  std::string err;

  {
    Stmt wal(db, "PRAGMA journal_mode=WAL");
    if (!wal.ok()) return fail(wal.error());
    if (wal.step() != SQLITE_ROW) return fail(wal.error());
    if (wal.text(0) != "wal") return fail("cannot use write-ahead logging (" + wal.text(0) + ")");
  }
  // Each finished test is committed for good before the next one is written.
  if (!exec(db, "PRAGMA synchronous=FULL", err)) return fail(err);
  // schema_migrations is created outside the steps, so the version can be read from any file, new
  // or old.
  if (!exec(db,
            "CREATE TABLE IF NOT EXISTS schema_migrations ("
            " version INTEGER PRIMARY KEY, applied_ms INTEGER NOT NULL)",
            err))
    return fail(err);

  int current = 0;
  {
    // coalesce turns the NULL max() of an empty table into 0, so a new file runs every step.
    Stmt v(db, "SELECT coalesce(max(version), 0) FROM schema_migrations");
    if (!v.ok() || v.step() != SQLITE_ROW) return fail(v.error());
    current = static_cast<int>(v.i64(0));
  }
  if (current > kSchemaVersion)
    return fail(strprintf("written by a newer service (schema %d; this one knows up to %d)",
                          current, kSchemaVersion));

  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            st->cfg_.now().time_since_epoch())
                            .count();
  // Each step runs in its own BEGIN IMMEDIATE transaction together with its schema_migrations row
  // and user_version. A failure therefore leaves the file at the last completed version. A fresh
  // file, for example, commits version 1 and then version 2.
  for (int v = current + 1; v <= kSchemaVersion; ++v) {
    if (!exec(db, "BEGIN IMMEDIATE", err)) return fail(err);
    Stmt mark(db, "INSERT INTO schema_migrations (version, applied_ms) VALUES (?, ?)");
    bool ok = exec(db, kMigrations[v - 1], err) && mark.ok();
    if (ok) {
      mark.bind(1, int64_t{v});
      mark.bind(2, nowMs);
      ok = mark.step() == SQLITE_DONE;
      if (!ok) err = mark.error();
    } else if (err.empty()) {
      err = mark.error();
    }
    // user_version is set to the same number, so the file carries its version outside the table as
    // well.
    ok = ok && exec(db, strprintf("PRAGMA user_version=%d", v).c_str(), err);
    ok = ok && exec(db, "COMMIT", err);
    if (!ok) {
      std::string ignored;
      // The rollback's own error is ignored, so that the step's error is the one reported.
      exec(db, "ROLLBACK", ignored);
      return fail(strprintf("migration to schema %d failed: %s", v, err.c_str()));
    }
    ++st->migrationsApplied_;
  }

  // Runs on the writer connection on this thread, before the writer thread exists. A failure
  // refuses the open.
  if (st->prune(err) < 0) return fail("retention: " + err);

  // The reader opens only after the migrations have committed, so its queries find the table and
  // its indexes.
  auto r = openConnection(st->cfg_.path);
  if (!r) return fail(r.error());
  st->reader_ = *r;

  // Started last, so the thread's first callback finds writer_ set and the schema current.
  st->rows_.start();
  return st;
}

// close() stops the writer thread first. When it has nulled the pointers, sqlite3_close(nullptr)
// does nothing.
SqliteStore::~SqliteStore() {
  close();
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

void SqliteStore::complain(const std::string& what) {
  if (log_) log_->line("results store " + cfg_.path + ": " + what);
}

void SqliteStore::record(ResultRow row) { rows_.record(std::move(row)); }

void SqliteStore::flush() { rows_.flush(); }

int64_t SqliteStore::pruneNow() { return rows_.pruneNow(); }

void SqliteStore::close() {
  // The connections are closed only when rows_.stop() returns true; otherwise close() returns at
  // once. Holding readMu_ lets a running latest() or page() finish first, and later calls find
  // reader_ null and answer "closed". The writer connection is closed after stop(), and only then
  // is rows_.closed() called.
  if (!rows_.stop()) return;
  {
    std::lock_guard lock(readMu_);
    sqlite3_close(reader_);
    reader_ = nullptr;
  }
  sqlite3_close(writer_);
  writer_ = nullptr;
  rows_.closed();
}

int64_t SqliteStore::writeErrors() const { return rows_.errors(); }

// The whole batch goes into one BEGIN IMMEDIATE transaction, with one prepared insert reused for
// each row. The first failing row stops the loop, and the rollback discards the rows already
// inserted, so a batch is written whole or not at all; false hands error to rows_.
bool SqliteStore::writeBatch(std::deque<ResultRow>& batch, std::string& error) {
  sqlite3* db = writer_;
  if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
  Stmt ins(db,
           "INSERT INTO results (started_ms, ended_ms, reason, network, user_agent, tier_asked,"
           " tier_granted, reports, opened, failed, live, broken, rejected, peak_live, estimate,"
           " admitted, refused, evicted, cut, emulator, nat_limit, nat_mode, sporadic_cuts,"
           " cut_every_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  bool ok = ins.ok();
  for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
    const ResultRow& r = *it;
    ins.bind(1, r.startedMs);
    ins.bind(2, r.endedMs);
    // Reason and User-Agent are cut to their stored maxima on a UTF-8 boundary; network is stored
    // as given.
    ins.bind(3, clipUtf8(r.reason, kMaxStoredReason));
    ins.bind(4, r.network);
    ins.bind(5, clipUtf8(r.userAgent, kMaxStoredUserAgent));
    ins.bind(6, r.tierAsked);
    ins.bind(7, r.tierGranted);
    ins.bind(8, r.reports);
    ins.bind(9, r.opened);
    ins.bind(10, r.failed);
    ins.bind(11, r.live);
    ins.bind(12, r.broken);
    ins.bind(13, r.rejected);
    ins.bind(14, r.peakLive);
    ins.bind(15, r.estimate);
    ins.bind(16, r.admitted);
    ins.bind(17, r.refused);
    ins.bind(18, r.evicted);
    ins.bind(19, r.cut);
    // Columns 21 to 24 are bound only when there are emulator settings; otherwise reset() has left
    // them NULL.
    ins.bind(20, int64_t{r.emulator ? 1 : 0});
    if (r.emulator) {
      ins.bind(21, r.emulator->natLimit);
      ins.bind(22, std::string_view(r.emulator->natMode));
      ins.bind(23, r.emulator->sporadicCuts);
      ins.bind(24, r.emulator->cutEveryMs);
    }
    ok = ins.step() == SQLITE_DONE;
    if (!ok) error = ins.error();
    ins.reset();
  }
  // When the insert could not be prepared, the loop never ran, and error takes the prepare's
  // message.
  if (!ins.ok()) error = ins.error();
  if (ok && exec(db, "COMMIT", error)) return true;
  std::string ignored;
  exec(db, "ROLLBACK", ignored);
  return false;
}

int64_t SqliteStore::prune(std::string& error) {
  // The cutoff is now minus keepDays periods of 24 hours. With keepDays 90, a row that ended 90
  // days and one millisecond ago is deleted, while one that ended exactly 90 days ago stays,
  // because the comparison is strict.
  const auto cutoff = cfg_.now() - std::chrono::hours(24) * cfg_.keepDays;
  const int64_t cutoffMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  Stmt del(writer_, "DELETE FROM results WHERE ended_ms < ?");
  if (!del.ok()) {
    error = del.error();
    return -1;
  }
  del.bind(1, cutoffMs);
  if (del.step() != SQLITE_DONE) {
    error = del.error();
    return -1;
  }
  // sqlite3_changes counts the rows changed by the last statement on this connection, which is the
  // DELETE just stepped.
  return sqlite3_changes(writer_);
}

std::expected<std::vector<ResultRow>, std::string> SqliteStore::latest(int limit) {
  std::lock_guard lock(readMu_);
  if (!reader_) return std::unexpected("closed");
  Stmt q(reader_, strprintf("SELECT %s FROM results ORDER BY ended_ms DESC, id DESC LIMIT ?",
                            kRowColumns)
                      .c_str());
  if (!q.ok()) return std::unexpected(q.error());
  // A negative limit is bound as 0 and gives an empty list. Rows come newest end first, and id
  // breaks ties between sessions that ended in the same millisecond.
  q.bind(1, int64_t{std::max(limit, 0)});
  std::vector<ResultRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(rowFrom(q));
  if (rc != SQLITE_DONE) return std::unexpected(q.error());
  return out;
}

std::expected<PageData, std::string> SqliteStore::page(std::string_view callerNetwork,
                                                       int latestRows) {
  std::lock_guard lock(readMu_);
  if (!reader_) return std::unexpected("closed");
  std::string err;
  // One read transaction: the figures on the page come from one state of the file.
  if (!exec(reader_, "BEGIN", err)) return std::unexpected(err);
  auto body = [&]() -> std::expected<PageData, std::string> {
    PageData d;
    {
      Stmt q(reader_,
             "SELECT reason, count(*) AS n FROM results GROUP BY reason ORDER BY n DESC, reason");
      if (!q.ok()) return std::unexpected(q.error());
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        d.reasons.emplace_back(q.text(0), q.i64(1));
        // The reasons and the total both come from this one grouping.
        d.total += q.i64(1);  // every row has a reason: no second pass to count them
      }
      if (rc != SQLITE_DONE) return std::unexpected(q.error());
    }
    std::optional<int64_t> lo, hi;
    {
      // Two statements: SQLite answers a lone min() or max() from the index in one step.
      Stmt a(reader_, "SELECT min(estimate) FROM results WHERE estimate >= 0");
      if (!a.ok() || a.step() != SQLITE_ROW) return std::unexpected(a.error());
      // Only estimates from 0 to kMaxDrawnEstimate set the range; NULL, negative and larger
      // estimates fail both conditions. lo or hi stays empty when no row passes its condition.
      lo = a.opt(0);
      Stmt b(reader_, "SELECT max(estimate) FROM results WHERE estimate <= ?");
      if (!b.ok()) return std::unexpected(b.error());
      b.bind(1, kMaxDrawnEstimate);
      if (b.step() != SQLITE_ROW) return std::unexpected(b.error());
      hi = b.opt(0);
    }
    // Both ends must exist and be in order. With only the estimates -5 and 2000000000, lo is
    // 2000000000 and hi is -5, so no histogram is drawn: binWidth stays 0 and bins stays empty.
    if (lo && hi && *lo <= *hi) {
      const HistogramLayout l = histogramLayout(*lo, *hi, kMaxBins, kMinBins);
      const int64_t w = l.width, first = l.first;
      d.binWidth = w;
      // Bin i starts at first + i*width; with first 0 and width 10 the bins start at 0, 10, 20 and
      // so on.
      d.bins.resize(static_cast<std::size_t>(l.bins));
      for (std::size_t i = 0; i < d.bins.size(); ++i)
        d.bins[i].low = first + static_cast<int64_t>(i) * w;
      // Grouped by the value itself, SQLite walks the index in order without sorting; the
      // values go into their bins here.
      Stmt q(reader_,
             "SELECT estimate, count(*) FROM results WHERE estimate BETWEEN ?1 AND ?2"
             " GROUP BY estimate");
      if (!q.ok()) return std::unexpected(q.error());
      q.bind(1, *lo);
      q.bind(2, *hi);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        // The bin is found by integer division from first: with first 0 and width 10, an estimate
        // of 37 lands in bin 3. The bound check skips any value past the last bin.
        const int64_t b = (q.i64(0) - first) / w;
        if (b >= 0 && b < static_cast<int64_t>(d.bins.size()))
          d.bins[static_cast<std::size_t>(b)].count += q.i64(1);
      }
      if (rc != SQLITE_DONE) return std::unexpected(q.error());
    }
    {
      Stmt q(reader_, strprintf("SELECT %s FROM results ORDER BY ended_ms DESC, id DESC LIMIT ?",
                                kRowColumns)
                          .c_str());
      if (!q.ok()) return std::unexpected(q.error());
      q.bind(1, int64_t{std::max(latestRows, 0)});
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) d.latest.push_back(rowFrom(q));
      if (rc != SQLITE_DONE) return std::unexpected(q.error());
    }
    // An empty network skips the count, so callerNetworkTests stays 0.
    if (!callerNetwork.empty()) {
      Stmt q(reader_, "SELECT count(*) FROM results WHERE network = ?");
      if (!q.ok()) return std::unexpected(q.error());
      q.bind(1, callerNetwork);
      if (q.step() != SQLITE_ROW) return std::unexpected(q.error());
      d.callerNetworkTests = q.i64(0);
    }
    return d;
  };
  auto out = body();
  std::string ignored;
  // The read transaction ends with COMMIT when body() succeeded and with ROLLBACK when it failed.
  // Its outcome does not change the answer.
  exec(reader_, out ? "COMMIT" : "ROLLBACK", ignored);
  return out;
}

}  // namespace morvo::svc
