// The results store: address truncation, the report series summary, histogram widths, and the
// stores themselves, the same cases for the SQLite file and for PostgreSQL (rows kept across a
// restart, migrations once, retention by an injected clock, a failing write counted while the
// store goes on, the page's figures).
#include "server/store/sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "pg_fixture.h"
#include "server/store/network.h"
#include "server/store/pg_store.h"
#include "server/store/series.h"

namespace morvo::svc {
namespace {

namespace fs = std::filesystem;
using morvo::svc::testing::TestDatabase;
using std::chrono::system_clock;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

// Each address keeps only its network part: an IPv4 address keeps its first three octets as a /24,
// and an IPv6 address keeps its first 48 bits as a /48, so "2001:db8::1" keeps 2001:db8:0 and
// prints as "2001:db8::/48". A zone suffix is dropped, an IPv4-mapped address is cut by the IPv4
// rule, and any text that does not parse gives an empty string.
TEST(NetworkOf, KeepsOnlyTheSlash24OrSlash48) {
  const struct {
    const char* address;
    const char* network;
  } cases[] = {
      {"203.0.113.77", "203.0.113.0/24"},
      {"10.1.2.255", "10.1.2.0/24"},
      {"127.0.0.1", "127.0.0.0/24"},
      {"0.0.0.0", "0.0.0.0/24"},
      {"2001:db8:1234:5678:9abc:def0:1234:5678", "2001:db8:1234::/48"},
      {"2001:db8:1234:ffff::1", "2001:db8:1234::/48"},
      {"2001:db8::1", "2001:db8::/48"},
      {"::1", "::/48"},
      {"fe80::1%eth0", "fe80::/48"},
      {"::ffff:198.51.100.9", "198.51.100.0/24"},  // IPv4-mapped: the IPv4 rule
      {"", ""},
      {"not an address", ""},
      {"203.0.113", ""},
      {"2001:db8::g", ""},
  };
  // SCOPED_TRACE puts the input address on any failure from this pass, since every case shares one
  // line of checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(networkOf(c.address), c.network);
  }
}

// A rise is a report whose broken or rejected is above that counter's last known value. The first
// report only sets the baseline, so "risen at once" and "steady nonzero" have no estimate. The
// estimate is the live of the report before the first rise, and peakLive is the highest live seen.
// In "broken rose", broken goes 0, 0, 6, so the rise is the third report and the estimate is the
// second report's live, 40. A missing member is compared against the last report that had it, and
// a missing live falls back to the last live given (10 in the final case).
TEST(ReportSeries, EstimateIsLiveBeforeTheFirstRiseOfBrokenOrRejected) {
  using O = std::optional<int64_t>;
  struct Report {
    O live, broken, rejected;
  };
  const struct {
    const char* name;
    std::vector<Report> reports;
    O estimate, peak;
  } cases[] = {
      {"no report", {}, {}, {}},
      {"neither rose", {{10, 0, 0}, {50, 0, 0}, {0, 0, 0}}, {}, 50},
      {"broken rose", {{10, 0, 0}, {40, 0, 0}, {35, 6, 0}, {0, 9, 0}}, 40, 40},
      {"rejected rose", {{100, 0, 0}, {200, 0, 0}, {200, 0, 30}}, 200, 200},
      // Only the first rise counts; later reports (a higher live) change nothing.
      {"first rise wins", {{10, 0, 0}, {20, 1, 0}, {90, 1, 0}, {95, 5, 7}}, 10, 95},
      // A counter that stays at a nonzero value is no rise.
      {"steady nonzero", {{5, 3, 0}, {8, 3, 0}, {9, 3, 0}}, {}, 9},
      // Already risen in the very first report: no earlier report to take live from.
      {"risen at once", {{30, 2, 0}, {31, 2, 0}}, {}, 31},
      // Members left out: the other counter still decides; live from the last report with it.
      {"members missing", {{10, 0, 0}, {20, {}, {}}, {30, {}, 4}}, 20, 30},
      {"live missing before the rise", {{10, 0, 0}, {{}, 0, 0}, {12, 2, 0}}, 10, 12},
  };
  // Each case starts from a fresh ReportSeries, and note is fed the reports in order, since the
  // estimate depends on the order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportSeries s;
    for (const auto& r : c.reports) s.note(r.live, r.broken, r.rejected);
    EXPECT_EQ(s.estimate(), c.estimate);
    EXPECT_EQ(s.peakLive(), c.peak);
  }
}

// The bin count for width w is high/w - low/w + 1. For 0..24, width 1 gives 25 bins, which is over
// 24, so 2 is chosen. For 0..120, width 5 gives 25 bins, so the answer becomes 10 (13 bins). For
// 95..1005, width 50 gives 20 - 1 + 1 = 20 bins.
TEST(HistogramWidth, SmallestRoundWidthWithinTheBinCount) {
  const struct {
    int64_t low, high;
    int maxBins;
    int64_t width;
  } cases[] = {
      {300, 300, 24, 1},  {0, 23, 24, 1},     {0, 24, 24, 2},    {1, 47, 24, 2},
      {0, 99, 24, 5},     {0, 119, 24, 5},    {0, 120, 24, 10},  {995, 1005, 24, 1},
      {95, 1005, 24, 50}, {0, 20000, 24, 1000}, {100, 19999, 24, 1000}, {0, 1000000000, 24, 50000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    const int64_t w = histogramWidth(c.low, c.high, c.maxBins);
    EXPECT_EQ(w, c.width);
    // Integer division works here as flooring only because every case is nonnegative.
    EXPECT_LE(c.high / w - c.low / w + 1, c.maxBins);
  }
}

// With 24 and 8, histogramLayout draws at least eight bins. It pads them around the values and
// uses a width of at least high/50 rounded up to a round width. For 1980..2010, 2010/50 = 40 gives
// 50, so 1950 and 2000 fill two bins, and three bins of padding on each side give first 1800. For
// 3..3, centring would start at -1, so the layout starts at 0.
TEST(HistogramLayout, CloseValuesShareABinAndFewBinsArePadded) {
  const struct {
    int64_t low, high;
    int64_t first, width, bins;
  } cases[] = {
      {183, 183, 165, 5, 8},       // one value: its bin in the middle of eight
      {183, 195, 170, 5, 8},
      {0, 0, 0, 1, 8},             // padding never goes below zero
      {3, 3, 0, 1, 8},
      {1000, 1990, 1000, 50, 20},  // enough bins: as histogramWidth
      {0, 20000, 0, 1000, 21},
      {1980, 2010, 1800, 50, 8},   // width at least high/50 (40 -> 50)
      {19000, 19999, 17500, 500, 8},
  };
  // The fixed 24 and 8 are the maximum and minimum bin counts that every expected row above
  // assumes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    const auto l = histogramLayout(c.low, c.high, 24, 8);
    EXPECT_EQ(l.first, c.first);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.bins, c.bins);
    // Every value lies in a drawn bin.
    EXPECT_LE(l.first, c.low);
    EXPECT_GT(l.first + l.width * l.bins, c.high);
  }
}

// Only the four client reasons shown pass through, byte for byte. A different case, a trailing
// space, an empty string, markup or one of the service's own reasons all become "other".
TEST(StoredClientReason, KnownReasonsAsSentAnythingElseIsOther) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"limit_detected", "limit_detected"}, {"done", "done"},
      {"client_interrupt", "client_interrupt"}, {"lost_server", "lost_server"},
      // The service's own reasons are not the client's to claim.
      {"expired", "other"}, {"shutdown", "other"}, {"Done", "other"}, {"", "other"},
      {"<b>x</b>", "other"}, {"done ", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(storedClientReason(c.in), c.out);
  }
}

// The string is 8 bytes: "ab" followed by two characters of 3 bytes each. A limit that falls
// inside a character drops that whole character. With a limit of 7, the result is 5 bytes, and
// with a limit of 4, it is 2 bytes.
TEST(ClipUtf8, NeverSplitsACharacter) {
  const std::string s = "ab\xE6\xB5\x8B\xE8\xAF\x95";  // "ab测试"
  EXPECT_EQ(clipUtf8(s, 100), s);
  EXPECT_EQ(clipUtf8(s, 8), s);
  EXPECT_EQ(clipUtf8(s, 7), "ab\xE6\xB5\x8B");
  // A limit of 5 ends exactly after the first character, so nothing more is lost than at 7.
  EXPECT_EQ(clipUtf8(s, 5), "ab\xE6\xB5\x8B");
  EXPECT_EQ(clipUtf8(s, 4), "ab");
  EXPECT_EQ(clipUtf8(s, 2), "ab");
  EXPECT_EQ(clipUtf8(s, 0), "");
}

// One kind of store as the common cases see it: how to open one on the test's own database
// and what the cases do beside the interface (prune on demand, look at the recorded schema,
// make inserts fail).
class StoreKind {
 public:
  using WallClock = std::function<system_clock::time_point()>;
  virtual ~StoreKind() = default;
  // False when this kind cannot run here (no PostgreSQL cluster to use).
  virtual bool prepare() = 0;
  // The arguments go straight into the kind's own Config. The clock is the fixture's movable one,
  // and the log may be null.
  virtual std::expected<std::unique_ptr<ResultStore>, std::string> open(
      int keepDays, std::chrono::milliseconds pruneEvery, WallClock now, EventLog* log) = 0;
  // This returns the number of rows deleted, and -1 once the store is closed, as the retention
  // test checks.
  virtual int64_t pruneNow(ResultStore& s) = 0;
  // This counts only the migrations run by this open, so a reopen of an up-to-date database gives
  // 0.
  virtual int migrationsApplied(ResultStore& s) = 0;
  virtual int schemaVersion() = 0;
  // Checks that every version is recorded once, and what else this kind promises about it.
  virtual void expectSchemaRecorded() = 0;
  // Records one version more than this build knows, as a newer service would have.
  virtual void markNewerSchema() = 0;
  // What an open error must name.
  virtual std::string where() = 0;
  // This installs a trigger named refuse that makes each insert into results fail with the
  // message. allowInserts drops it again, so the two calls go in pairs.
  virtual void refuseInserts(const std::string& message) = 0;
  virtual void allowInserts() = 0;
};

class SqliteKind final : public StoreKind {
 public:
  // The folder name joins the process id with a random number, so concurrent test processes never
  // share a database file. SQLite needs nothing more, so this kind always runs.
  bool prepare() override {
    dir_ = fs::temp_directory_path() /
           ("morvo-store-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    path_ = (dir_ / "results.db").string();
    return true;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. dir_ is
  // empty only if prepare never ran.
  ~SqliteKind() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::expected<std::unique_ptr<ResultStore>, std::string> open(
      int keepDays, std::chrono::milliseconds pruneEvery, WallClock now, EventLog* log) override {
    SqliteStore::Config c;
    c.path = path_;
    c.keepDays = keepDays;
    c.pruneEvery = pruneEvery;
    c.now = std::move(now);
    auto s = SqliteStore::open(c, log);
    if (!s) return std::unexpected(s.error());
    // The concrete store is handed back through the common interface, and the cases use only that
    // from here on.
    return std::unique_ptr<ResultStore>(std::move(*s));
  }
  // The static_cast holds only for a store that this kind opened itself.
  int64_t pruneNow(ResultStore& s) override { return static_cast<SqliteStore&>(s).pruneNow(); }
  int migrationsApplied(ResultStore& s) override {
    return static_cast<SqliteStore&>(s).migrationsApplied();
  }
  int schemaVersion() override { return SqliteStore::schemaVersion(); }
  // The store must have turned on WAL mode. There must be one schema_migrations row per version,
  // and user_version must equal the newest version.
  void expectSchemaRecorded() override {
    EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query("SELECT count(*) FROM schema_migrations"),
              std::to_string(SqliteStore::schemaVersion()));
    EXPECT_EQ(query("PRAGMA user_version"), std::to_string(SqliteStore::schemaVersion()));
  }
  // The second column is filled with 0 only so the row is complete; the version is what matters.
  void markNewerSchema() override {
    query("INSERT INTO schema_migrations VALUES (" +
          std::to_string(SqliteStore::schemaVersion() + 1) + ", 0)");
  }
  std::string where() override { return path_; }
  // RAISE(ABORT) fails the statement with this text, which then must reappear in the event log.
  void refuseInserts(const std::string& message) override {
    query("CREATE TRIGGER refuse BEFORE INSERT ON results BEGIN SELECT RAISE(ABORT, '" +
          message + "'); END");
  }
  void allowInserts() override { query("DROP TRIGGER refuse"); }

  // Runs one statement on a connection of the test's own; the first column of the first row.
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      EXPECT_TRUE(rc == SQLITE_ROW || rc == SQLITE_DONE) << sqlite3_errmsg(db);
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    // sqlite3_finalize accepts a null statement, so this also runs when prepare failed.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  const fs::path& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;
};

// This kind runs on a TestDatabase of its own. prepare fails when the fixture cannot create one,
// and the fixture then skips the test.
class PostgresKind final : public StoreKind {
 public:
  bool prepare() override { return db_.create(); }
  std::expected<std::unique_ptr<ResultStore>, std::string> open(
      int keepDays, std::chrono::milliseconds pruneEvery, WallClock now, EventLog* log) override {
    PgStore::Config c;
    c.conninfo = db_.conninfo();
    c.keepDays = keepDays;
    c.pruneEvery = pruneEvery;
    c.now = std::move(now);
    auto s = PgStore::open(c, log);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<ResultStore>(std::move(*s));
  }
  int64_t pruneNow(ResultStore& s) override { return static_cast<PgStore&>(s).pruneNow(); }
  int migrationsApplied(ResultStore& s) override {
    return static_cast<PgStore&>(s).migrationsApplied();
  }
  int schemaVersion() override { return PgStore::schemaVersion(); }
  // morvo_schema holds rows for several components, so both the count and the maximum look only at
  // 'results'.
  void expectSchemaRecorded() override {
    EXPECT_EQ(db_.query("SELECT count(*) FROM morvo_schema WHERE component = 'results'"),
              std::to_string(PgStore::schemaVersion()));
    EXPECT_EQ(db_.query("SELECT max(version) FROM morvo_schema WHERE component = 'results'"),
              std::to_string(PgStore::schemaVersion()));
  }
  void markNewerSchema() override {
    db_.query("INSERT INTO morvo_schema (component, version) VALUES ('results', " +
              std::to_string(PgStore::schemaVersion() + 1) + ")");
  }
  // Open errors and event log lines must contain this text to show which database they mean.
  std::string where() override { return "dbname=" + db_.name(); }
  // PostgreSQL triggers call a function, so the plpgsql function must exist before the trigger.
  // allowInserts drops only the trigger.
  void refuseInserts(const std::string& message) override {
    db_.query("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
              " $$BEGIN RAISE EXCEPTION '" + message + "'; END$$");
    db_.query("CREATE TRIGGER refuse BEFORE INSERT ON results FOR EACH ROW"
              " EXECUTE FUNCTION refuse()");
  }
  void allowInserts() override { db_.query("DROP TRIGGER refuse ON results"); }

 private:
  TestDatabase db_;
};

enum class Kind { sqlite, postgres };

// GoogleTest uses this to print the parameter in failure messages.
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::sqlite ? "SQLite" : "PostgreSQL"); }

// This gives the suffix in each test name, and GoogleTest allows only letters, digits and
// underscores there.
std::string kindName(const ::testing::TestParamInfo<Kind>& k) {
  return k.param == Kind::sqlite ? "SQLite" : "Postgres";
}

// A store of the kind the parameter names on a database of the test's own, and a wall clock
// the test moves.
class Stores : public ::testing::TestWithParam<Kind> {
 protected:
  // The skip happens only when prepare failed without recording a failure. A kind that failed
  // while preparing shows up as a failure rather than a silent skip.
  void SetUp() override {
    if (GetParam() == Kind::sqlite) {
      kind_ = std::make_unique<SqliteKind>();
    } else {
      kind_ = std::make_unique<PostgresKind>();
    }
    if (!kind_->prepare()) {
      if (!HasFailure()) GTEST_SKIP() << "MORVO_TEST_PG unset (CTest runs this beside a cluster)";
    }
  }
  // The lambda reads nowMs_ on every call, and the value is atomic because the store's own writer
  // may call the clock from another thread. The lambda captures this, so a store must not outlive
  // the fixture.
  StoreKind::WallClock clock() {
    return [this] { return system_clock::time_point(std::chrono::milliseconds(nowMs_.load())); };
  }
  // With pruning once an hour, the periodic pass never runs during a test unless the test asks for
  // a shorter period, as RetentionRunsOnItsOwnEveryPeriod does.
  std::expected<std::unique_ptr<ResultStore>, std::string> tryOpen(
      int keepDays = 90, std::chrono::milliseconds pruneEvery = std::chrono::hours(1),
      EventLog* log = nullptr) {
    return kind_->open(keepDays, pruneEvery, clock(), log);
  }
  // This records the open error as a failure and returns null, so callers follow it with
  // ASSERT_TRUE.
  std::unique_ptr<ResultStore> open(int keepDays = 90) {
    auto s = tryOpen(keepDays);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
  }
  // For example, 30 days is 2,592,000,000 ms.
  static int64_t dayMs(int64_t days) { return days * 86400 * 1000; }
  // The row starts 20 s before it ends. Its other members are fixed so each test changes only what
  // it checks, and the estimate stays empty unless one is given.
  ResultRow row(std::string reason, int64_t endedMs, std::optional<int64_t> estimate = {}) {
    ResultRow r;
    r.startedMs = endedMs - 20000;
    r.endedMs = endedMs;
    r.reason = std::move(reason);
    r.network = "192.0.2.0/24";
    r.userAgent = "test/1.0";
    r.tierAsked = 4000;
    r.tierGranted = 2000;
    r.estimate = estimate;
    return r;
  }

  std::unique_ptr<StoreKind> kind_;
  std::atomic<int64_t> nowMs_{dayMs(20000)};  // late 2024
};

// Every TEST_P below runs once for SQLite and once for PostgreSQL.
INSTANTIATE_TEST_SUITE_P(BothKinds, Stores, ::testing::Values(Kind::sqlite, Kind::postgres),
                         kindName);

// On the first open, every migration runs once, so the count equals the schema version. After the
// restart, none runs.
TEST_P(Stores, RowsSurviveARestartAndNoMigrationRunsTwice) {
  ResultRow full = row("limit_detected", nowMs_ - 1000, 1234);
  full.userAgent = "ry-morvo/1.2.0 (linux; amd64)";
  full.reports = 17;
  full.opened = 2000;
  full.failed = 3;
  full.live = 0;
  full.broken = 250;
  full.rejected = 0;
  full.peakLive = 1300;
  full.admitted = 1999;
  full.refused = 1;
  full.evicted = 700;
  full.cut = 2;
  full.emulator = EmulatorSettings{1250, "evict", 2, 1000};
  {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(kind_->migrationsApplied(*s), kind_->schemaVersion());
    s->record(full);
    s->record(row("expired", nowMs_ - 500));
    // The rows are read only after a close and a reopen, so close must leave everything recorded
    // written.
    s->close();
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(kind_->migrationsApplied(*s), 0);
  kind_->expectSchemaRecorded();

  auto rows = s->latest(10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // "expired" ended 500 ms after the full row, so it comes first.
  EXPECT_EQ((*rows)[0].reason, "expired");  // newest first
  // Optional members that were never set must read back as empty, not as zero.
  EXPECT_FALSE((*rows)[0].emulator);
  EXPECT_FALSE((*rows)[0].estimate);
  EXPECT_FALSE((*rows)[0].opened);
  const ResultRow& r = (*rows)[1];
  // The store assigns ids, which must be positive and distinct.
  EXPECT_GT(r.id, 0);
  EXPECT_NE(r.id, (*rows)[0].id);
  EXPECT_EQ(r.reason, "limit_detected");
  EXPECT_EQ(r.startedMs, full.startedMs);
  EXPECT_EQ(r.endedMs, full.endedMs);
  EXPECT_EQ(r.network, full.network);
  EXPECT_EQ(r.userAgent, full.userAgent);
  EXPECT_EQ(r.tierAsked, 4000);
  EXPECT_EQ(r.tierGranted, 2000);
  EXPECT_EQ(r.reports, 17);
  EXPECT_EQ(r.opened, 2000);
  EXPECT_EQ(r.failed, 3);
  EXPECT_EQ(r.live, 0);
  EXPECT_EQ(r.broken, 250);
  EXPECT_EQ(r.rejected, 0);
  EXPECT_EQ(r.peakLive, 1300);
  EXPECT_EQ(r.estimate, 1234);
  EXPECT_EQ(r.admitted, 1999);
  EXPECT_EQ(r.refused, 1);
  EXPECT_EQ(r.evicted, 700);
  EXPECT_EQ(r.cut, 2);
  ASSERT_TRUE(r.emulator);
  EXPECT_EQ(r.emulator->natLimit, 1250);
  EXPECT_EQ(r.emulator->natMode, "evict");
  EXPECT_EQ(r.emulator->sporadicCuts, 2);
  EXPECT_EQ(r.emulator->cutEveryMs, 1000);
}

// The reason and the user agent are cut to their limits with clipUtf8's rule. The user agent is
// 402 bytes of 3-byte characters, so the stored text is the largest multiple of 3 that fits
// kMaxStoredUserAgent. record stores the reason it is given, with no mapping to "other".
TEST_P(Stores, ClientTextIsCutToItsLimitOnACharacterBoundary) {
  auto s = open();
  ASSERT_TRUE(s);
  ResultRow r = row(std::string(200, 'r'), nowMs_);
  std::string ua;
  while (ua.size() < 400) ua += "测";
  r.userAgent = ua;
  s->record(r);
  // flush waits for the queued row to be written, so latest can see it.
  s->flush();
  auto rows = s->latest(1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].reason, std::string(kMaxStoredReason, 'r'));
  EXPECT_EQ((*rows)[0].userAgent, ua.substr(0, kMaxStoredUserAgent / 3 * 3));
}

TEST_P(Stores, ADatabaseFromANewerServiceIsRefusedWithOneLine) {
  {
    auto s = open();
    ASSERT_TRUE(s);
  }
  kind_->markNewerSchema();
  auto newer = tryOpen();
  ASSERT_FALSE(newer);
  // The error must be one line that starts with "results store ", says "newer service" and names
  // the database.
  EXPECT_NE(newer.error().find("newer service"), std::string::npos) << newer.error();
  EXPECT_NE(newer.error().find(kind_->where()), std::string::npos) << newer.error();
  EXPECT_TRUE(newer.error().starts_with("results store ")) << newer.error();
  EXPECT_EQ(newer.error().find('\n'), std::string::npos);
}

// The line is exactly keepDays before now. A row ended exactly 30 days ago is kept, and one 1 ms
// older is deleted, so the first prune removes "old" and "edge-old".
TEST_P(Stores, RetentionDeletesOnlyRowsOlderThanKeepDays) {
  const int64_t start = nowMs_;
  auto s = open(30);
  ASSERT_TRUE(s);
  s->record(row("old", start - dayMs(31)));
  s->record(row("edge-old", start - dayMs(30) - 1));
  s->record(row("edge-kept", start - dayMs(30)));
  s->record(row("recent", start - dayMs(29)));
  s->record(row("new", start));
  s->flush();
  EXPECT_EQ(kind_->pruneNow(*s), 2);
  auto names = [&] {
    std::vector<std::string> out;
    auto rows = s->latest(100);
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(r.reason);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "recent", "edge-kept"}));
  // Two days on, the row of 29 days ago has passed the line too; nothing else.
  nowMs_ += dayMs(2);
  EXPECT_EQ(kind_->pruneNow(*s), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"new"}));

  // Opening prunes as well: a month later the last row goes at start.
  s->close();
  EXPECT_EQ(kind_->pruneNow(*s), -1);  // closed
  nowMs_ += dayMs(40);
  // "new" is now 42 days old, and opening prunes before anything else, so the reopened store is
  // empty.
  auto again = open(30);
  ASSERT_TRUE(again);
  auto rows = again->latest(100);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// With a keep of one day, a prune every 20 ms and the clock two days on, the writer's own pass
// must delete the row. Polling up to 200 times every 10 ms gives it about 2 s.
TEST_P(Stores, RetentionRunsOnItsOwnEveryPeriod) {
  auto st = tryOpen(1, std::chrono::milliseconds(20));
  ASSERT_TRUE(st) << st.error();
  auto& s = *st;
  s->record(row("kept", nowMs_));
  s->flush();
  nowMs_ += dayMs(2);
  // The writer prunes by itself within a few periods; bounded wait.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto rows = s->latest(10);
    gone = rows && rows->empty();
  }
  EXPECT_TRUE(gone);
}

TEST_P(Stores, AFailingWriteIsCountedAndLaterRowsAreStillWritten) {
  // The event log goes to an anonymous temporary file so that its text can be read back at the
  // end.
  std::FILE* events = std::tmpfile();
  ASSERT_TRUE(events);
  EventLog log(events);
  auto st = tryOpen(90, std::chrono::hours(1), &log);
  ASSERT_TRUE(st) << st.error();
  auto& s = *st;
  kind_->refuseInserts("disk says no");
  s->record(row("lost", nowMs_));
  s->flush();
  // The refused insert is counted and not retried, so the row "lost" never appears.
  EXPECT_EQ(s->writeErrors(), 1);
  kind_->allowInserts();
  s->record(row("written", nowMs_));
  s->flush();
  // The count stays at 1 after a write that succeeds.
  EXPECT_EQ(s->writeErrors(), 1);
  auto rows = s->latest(10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].reason, "written");
  s->close();
  // A record after close is counted as a lost write, and reads after close return errors.
  s->record(row("after close", nowMs_));
  EXPECT_EQ(s->writeErrors(), 2);
  EXPECT_FALSE(s->latest(10));
  EXPECT_FALSE(s->page("", 10));

  std::fflush(events);
  std::rewind(events);
  // The log is read up to 4096 bytes, which is enough for these few lines.
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), events));
  std::fclose(events);
  // The line carries the number lost by this write, the running total and the database's own
  // message.
  EXPECT_NE(text.find("write failed, 1 result(s) lost (1 so far): disk says no"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(kind_->where()), std::string::npos) << text;
}

TEST_P(Stores, PageReadsCountsHistogramLatestAndTheCallersNetwork) {
  auto s = open();
  ASSERT_TRUE(s);
  {
    // An empty store still gives a valid page, with no bins and no latest rows.
    auto empty = s->page("192.0.2.0/24", 3);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->total, 0);
    EXPECT_TRUE(empty->bins.empty());
    EXPECT_TRUE(empty->latest.empty());
  }
  const int64_t t = nowMs_;
  const struct {
    const char* reason;
    std::optional<int64_t> estimate;
    const char* network;
  } rows[] = {
      {"limit_detected", 1000, "192.0.2.0/24"},  {"limit_detected", 1010, "198.51.100.0/24"},
      {"limit_detected", 1990, "192.0.2.0/24"},  {"done", {}, "203.0.113.0/24"},
      {"expired", {}, "203.0.113.0/24"},         {"limit_detected", 1500, "2001:db8::/48"},
      {"limit_detected", -5, "203.0.113.0/24"},  // absurd counters are not drawn
  };
  int i = 0;
  for (const auto& r : rows) {
    ResultRow x = row(r.reason, t + i++, r.estimate);
    x.network = r.network;
    s->record(x);
  }
  s->flush();
  auto p = s->page("192.0.2.0/24", 3);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->total, 7);
  EXPECT_EQ(p->callerNetworkTests, 2);
  ASSERT_EQ(p->reasons.size(), 3u);
  // Reasons are sorted by count, highest first.
  EXPECT_EQ(p->reasons[0], (std::pair<std::string, int64_t>{"limit_detected", 5}));
  // Equal counts in byte order, whatever the database's collation.
  EXPECT_EQ(p->reasons[1], (std::pair<std::string, int64_t>{"done", 1}));
  EXPECT_EQ(p->reasons[2], (std::pair<std::string, int64_t>{"expired", 1}));
  // The drawn estimates are 1000, 1010, 1500 and 1990. These match the 1000..1990 layout case:
  // width 50 and 20 bins from 1000. Bin 0 holds 1000 and 1010, bin 10 holds 1500, and the last bin
  // holds 1990.
  EXPECT_EQ(p->binWidth, 50);
  ASSERT_EQ(p->bins.size(), 20u);  // 1000..1999 in steps of 50
  EXPECT_EQ(p->bins.front().low, 1000);
  EXPECT_EQ(p->bins.front().count, 2);
  EXPECT_EQ(p->bins[10].low, 1500);
  EXPECT_EQ(p->bins[10].count, 1);
  EXPECT_EQ(p->bins.back().count, 1);
  int64_t drawn = 0;
  for (const auto& b : p->bins) drawn += b.count;
  // Only four rows are drawn: the negative estimate and the two rows with no estimate are left
  // out.
  EXPECT_EQ(drawn, 4);
  ASSERT_EQ(p->latest.size(), 3u);
  // latest takes the three newest rows, ending at t+6, t+5 and t+4, newest first.
  EXPECT_EQ(p->latest[0].estimate, -5);
  EXPECT_EQ(p->latest[2].reason, "expired");
  // An empty caller network matches no row.
  auto none = s->page("", 3);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->callerNetworkTests, 0);
}

// What only the file store has: a path that is no database.
TEST(StoreFile, APathThatHoldsNoDatabaseIsRefusedWithOneLine) {
  // This SqliteKind is used only for its temporary folder, which its destructor removes.
  SqliteKind k;
  ASSERT_TRUE(k.prepare());
  const fs::path& dir = k.dir();
  const struct {
    const char* what;
    std::string path;
  } bad[] = {
      {"missing folder", (dir / "no-such-dir" / "r.db").string()},
      {"a folder", dir.string()},
      {"not a database", (dir / "text.db").string()},
  };
  {
    // The text file is written before the loop, so the third path exists but is not an SQLite
    // database.
    std::FILE* f = std::fopen((dir / "text.db").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("this is not an SQLite file, just some text long enough to be read\n", f);
    std::fclose(f);
  }
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    SqliteStore::Config c;
    c.path = b.path;
    auto s = SqliteStore::open(c, nullptr);
    ASSERT_FALSE(s);
    // Each refusal must be one line that starts with "results store ", then the path and a colon.
    EXPECT_TRUE(s.error().starts_with("results store " + b.path + ": ")) << s.error();
    EXPECT_EQ(s.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace morvo::svc
