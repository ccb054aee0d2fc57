/*
 * Stores the result rows of ended sessions in PostgreSQL over two connections. Writes pass through
 * rows_, a queue that calls back into writeBatch, prune and complain. open() connects the writer,
 * applies kMigrations, prunes once, connects the reader and only then starts rows_. Reads (latest
 * and page) hold readMu_, use the reader connection and retry once on a new connection when the
 * first one was lost. close() stops rows_ before it drops either connection.
 */
#include "server/store/pg_store.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace morvo::svc {
namespace {

using Param = std::optional<std::string>;

// Each step brings the schema from version-1 to version. Never edit a released step: add one.
const std::vector<std::string> kMigrations = {
    // 1: one row per ended session, as in the single-node store.
    "CREATE TABLE results ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " started_ms bigint NOT NULL,"
    " ended_ms bigint NOT NULL,"
    " reason text NOT NULL,"
    " network text NOT NULL,"
    " user_agent text NOT NULL,"
    " tier_asked bigint NOT NULL,"
    " tier_granted bigint NOT NULL,"
    " reports bigint NOT NULL,"
    " opened bigint, failed bigint, live bigint, broken bigint, rejected bigint,"
    " peak_live bigint, estimate bigint,"
    " admitted bigint NOT NULL, refused bigint NOT NULL, evicted bigint NOT NULL,"
    " cut bigint NOT NULL,"
    " emulator boolean NOT NULL DEFAULT false,"
    " nat_limit bigint, nat_mode text, sporadic_cuts bigint, cut_every_ms bigint)",
    // 2: what the results page and retention read.
    "CREATE INDEX results_ended ON results (ended_ms, id);"
    "CREATE INDEX results_network ON results (network);"
    "CREATE INDEX results_estimate ON results (estimate);"
    "CREATE INDEX results_reason ON results (reason)",
};

// The order matches the column indexes 0 to 24 that rowFrom reads.
constexpr const char* kRowColumns =
    "id, started_ms, ended_ms, reason, network, user_agent, tier_asked, tier_granted, reports,"
    " opened, failed, live, broken, rejected, peak_live, estimate,"
    " admitted, refused, evicted, cut, emulator, nat_limit, nat_mode, sporadic_cuts,"
    " cut_every_ms";

// As the SQLite store's page: bins at most, and the range of estimates drawn.
constexpr int kMaxBins = 24;
// The fewest bins the histogram layout is asked for.
constexpr int kMinBins = 8;
// Estimates above this stay out of the histogram's range but still count in the page's totals.
constexpr int64_t kMaxDrawnEstimate = 1000000000;

// An empty optional becomes an empty Param, which matches the nullable columns.
Param num(int64_t v) { return std::to_string(v); }
Param num(const std::optional<int64_t>& v) {
  return v ? Param(std::to_string(*v)) : std::nullopt;
}

// PostgreSQL text holds neither NUL nor malformed UTF-8, and refuses the whole statement for
// either; a client's User-Agent may hold both. Each such byte becomes U+FFFD.
std::string pgText(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    // ASCII bytes other than NUL are copied as they are. NUL finds no lead-byte range below, keeps
    // len 0 and is replaced.
    if (c >= 0x01 && c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead-byte ranges leave out 0xC0 and 0xC1, which can only start overlong forms, and bytes
    // above 0xF4, which would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    // The mask keeps the lead byte's payload bits. For C3 A9: len 2 gives mask 0x1F, so cp is
    // 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and is kept.
    char32_t cp = ok ? static_cast<char32_t>(c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // This rejects overlong forms, code points above U+10FFFF and UTF-16 surrogates.
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Only one byte is consumed, so each stray continuation byte is replaced on its own: E0 80
      // 80 decodes to 0, below 0x800, and becomes three U+FFFD.
      ++i;
    }
  }
  return out;
}

ResultRow rowFrom(const pg::Result& q, int r) {
  // i64 turns NULL into 0, while opt keeps NULL as an empty value for the nullable columns.
  auto i64 = [&](int c) { return q.int64(r, c).value_or(0); };
  auto opt = [&](int c) { return q.int64(r, c); };
  auto text = [&](int c) { return std::string(q.text(r, c)); };
  ResultRow row;
  row.id = i64(0);
  row.startedMs = i64(1);
  row.endedMs = i64(2);
  row.reason = text(3);
  row.network = text(4);
  row.userAgent = text(5);
  row.tierAsked = i64(6);
  row.tierGranted = i64(7);
  row.reports = i64(8);
  row.opened = opt(9);
  row.failed = opt(10);
  row.live = opt(11);
  row.broken = opt(12);
  row.rejected = opt(13);
  row.peakLive = opt(14);
  row.estimate = opt(15);
  row.admitted = i64(16);
  row.refused = i64(17);
  row.evicted = i64(18);
  row.cut = i64(19);
  // "t" is PostgreSQL's text form of a true boolean. When the flag is false, row.emulator stays
  // empty.
  if (q.text(r, 20) == "t") {
    EmulatorSettings e;
    e.natLimit = opt(21);
    e.natMode = text(22);
    e.sporadicCuts = opt(23);
    e.cutEveryMs = opt(24);
    row.emulator = std::move(e);
  }
  return row;
}

std::expected<void, std::string> insertRow(pg::Connection& c, const ResultRow& r) {
  // The order is $1 to $24 of the INSERT below. Reason and User-Agent are clipped to their stored
  // maximums before they are sanitized.
  const std::vector<Param> p = {
      num(r.startedMs),
      num(r.endedMs),
      pgText(clipUtf8(r.reason, kMaxStoredReason)),
      pgText(r.network),
      pgText(clipUtf8(r.userAgent, kMaxStoredUserAgent)),
      num(r.tierAsked),
      num(r.tierGranted),
      num(r.reports),
      num(r.opened),
      num(r.failed),
      num(r.live),
      num(r.broken),
      num(r.rejected),
      num(r.peakLive),
      num(r.estimate),
      num(r.admitted),
      num(r.refused),
      num(r.evicted),
      num(r.cut),
      Param(r.emulator ? "true" : "false"),
      r.emulator ? num(r.emulator->natLimit) : std::nullopt,
      r.emulator ? Param(pgText(r.emulator->natMode)) : std::nullopt,
      r.emulator ? num(r.emulator->sporadicCuts) : std::nullopt,
      r.emulator ? num(r.emulator->cutEveryMs) : std::nullopt,
  };
  auto q = c.exec(
      "INSERT INTO results (started_ms, ended_ms, reason, network, user_agent, tier_asked,"
      " tier_granted, reports, opened, failed, live, broken, rejected, peak_live, estimate,"
      " admitted, refused, evicted, cut, emulator, nat_limit, nat_mode, sporadic_cuts,"
      " cut_every_ms) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,"
      "$19,$20,$21,$22,$23,$24)",
      std::span<const Param>(p));
  // A failing row returns its error, and the transaction in writeBatch then gives up the whole
  // batch.
  if (!q) return std::unexpected(q.error());
  return {};
}

}  // namespace

// The schema version is the number of migration steps, so adding a step raises it.
int PgStore::schemaVersion() { return static_cast<int>(kMigrations.size()); }
const std::vector<std::string>& PgStore::migrations() { return kMigrations; }

// The callbacks given to rows_ use this object's writer_, which is why open() starts rows_ only
// after the writer is connected.
PgStore::PgStore(Config cfg, EventLog* log)
    : cfg_(std::move(cfg)),
      log_(log),
      where_("PostgreSQL " + pg::describe(cfg_.conninfo)),
      rows_(cfg_.maxQueued, cfg_.pruneEvery,
            {[this](std::deque<ResultRow>& batch, std::string& error) {
               return writeBatch(batch, error);
             },
             [this](std::string& error) { return prune(error); },
             [this](const std::string& what) { complain(what); }}) {}

// The order matters: migrate and prune on the writer before the reader exists and before rows_
// starts writing.
std::expected<std::unique_ptr<PgStore>, std::string> PgStore::open(Config cfg, EventLog* log) {
  std::unique_ptr<PgStore> st(new PgStore(std::move(cfg), log));
  const std::string where = st->where_;
  auto fail = [&](const std::string& why) {
    return std::unexpected("results store " + where + ": " + why);
  };
  // Connection::open's errors name the database already.
  auto w = pg::Connection::open(st->cfg_.conninfo);
  if (!w) return std::unexpected("results store " + w.error());
  st->writer_ = std::move(*w);
  if (auto m = pg::migrate(st->writer_, "results", kMigrations, &st->migrationsApplied_); !m)
    return fail(m.error());
  std::string err;
  // prune() signals failure with -1, so a retention failure fails the whole open.
  if (st->prune(err) < 0) return fail("retention: " + err);
  auto r = pg::Connection::open(st->cfg_.conninfo);
  if (!r) return std::unexpected("results store " + r.error());
  st->reader_ = std::move(*r);
  st->rows_.start();
  return st;
}

PgStore::~PgStore() { close(); }

void PgStore::complain(const std::string& what) {
  if (log_) log_->line("results store " + where_ + ": " + what);
}

void PgStore::record(ResultRow row) { rows_.record(std::move(row)); }

void PgStore::flush() { rows_.flush(); }

int64_t PgStore::pruneNow() { return rows_.pruneNow(); }

// The connections are dropped only when stop() returns true. readerClosed_ is set under readMu_,
// so a later read sees "closed" instead of reconnecting.
void PgStore::close() {
  if (!rows_.stop()) return;
  {
    std::lock_guard lock(readMu_);
    reader_ = pg::Connection();
    readerClosed_ = true;
  }
  writer_ = pg::Connection();
  rows_.closed();
}

int64_t PgStore::writeErrors() const { return rows_.errors(); }

// Trace: attempt 0 fails while the connection is lost, attempt 1 reconnects and writes the batch
// again. If the connection is still up after a failure, the error stands and the batch is not
// retried.
bool PgStore::writeBatch(const std::deque<ResultRow>& batch, std::string& error) {
  // A second attempt only when the connection was lost: the database's own refusal would
  // repeat. (A connection lost during COMMIT may have kept the rows: then they are twice.)
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!writer_.ok() && !writer_.reconnect()) {
      error = "cannot connect";
      return false;
    }
    auto r = writer_.transaction([&](pg::Connection& c) -> std::expected<void, std::string> {
      for (const ResultRow& row : batch)
        if (auto q = insertRow(c, row); !q) return q;
      return {};
    });
    if (r) return true;
    error = r.error();
    // A connection that is still open means the database refused the batch itself.
    if (writer_.ok()) return false;
  }
  return false;
}

int64_t PgStore::prune(std::string& error) {
  // With keepDays 30, rows that ended more than 720 hours before cfg_.now() are deleted.
  const auto cutoff = cfg_.now() - std::chrono::hours(24) * cfg_.keepDays;
  const int64_t cutoffMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  if (!writer_.ok() && !writer_.reconnect()) {
    error = "cannot connect";
    return -1;
  }
  auto r = writer_.exec("DELETE FROM results WHERE ended_ms < $1", {num(cutoffMs)});
  if (!r) {
    error = r.error();
    return -1;
  }
  // The number of rows deleted; -1 is kept for failures.
  return r->affected();
}

// Callers hold readMu_, which also guards readerClosed_ and reader_.
pg::Connection* PgStore::reader(std::string& error) {
  if (readerClosed_) {
    error = "closed";
    return nullptr;
  }
  if (!reader_.ok() && !reader_.reconnect()) {
    error = "cannot connect";
    return nullptr;
  }
  return &reader_;
}

namespace {

std::expected<std::vector<ResultRow>, std::string> latestOn(pg::Connection& c, int limit) {
  // A negative limit is clamped to 0. The id breaks ties between equal ended_ms values, so the
  // order is stable.
  auto q = c.exec(strprintf("SELECT %s FROM results ORDER BY ended_ms DESC, id DESC LIMIT $1",
                            kRowColumns),
                  {num(int64_t{std::max(limit, 0)})});
  if (!q) return std::unexpected(q.error());
  std::vector<ResultRow> out;
  out.reserve(static_cast<std::size_t>(q->rows()));
  for (int r = 0; r < q->rows(); ++r) out.push_back(rowFrom(*q, r));
  return out;
}

std::expected<PageData, std::string> pageOn(pg::Connection& conn, std::string_view callerNetwork,
                                            int latestRows) {
  pg::Connection* c = &conn;
  // One snapshot: the figures on the page come from one state of the table, whatever the
  // other nodes write meanwhile.
  if (auto b = c->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !b)
    return std::unexpected(b.error());
  auto body = [&]() -> std::expected<PageData, std::string> {
    PageData d;
    {
      // Byte order for equal counts, whatever the database's collation: as the SQLite store.
      auto q = c->exec(
          "SELECT reason, count(*) AS n FROM results GROUP BY reason"
          " ORDER BY n DESC, reason COLLATE \"C\"");
      if (!q) return std::unexpected(q.error());
      for (int r = 0; r < q->rows(); ++r) {
        const int64_t n = q->int64(r, 1).value_or(0);
        d.reasons.emplace_back(std::string(q->text(r, 0)), n);
        // total counts every row, one reason each, so no separate count query is needed.
        d.total += n;  // every row has a reason: no second pass to count them
      }
    }
    std::optional<int64_t> lo, hi;
    {
      auto q = c->exec(
          "SELECT (SELECT min(estimate) FROM results WHERE estimate >= 0),"
          " (SELECT max(estimate) FROM results WHERE estimate <= $1)",
          {num(kMaxDrawnEstimate)});
      if (!q) return std::unexpected(q.error());
      lo = q->int64(0, 0);
      hi = q->int64(0, 1);
    }
    if (lo && hi && *lo <= *hi) {
      // Bin i starts at first + i*width.
      const HistogramLayout l = histogramLayout(*lo, *hi, kMaxBins, kMinBins);
      d.binWidth = l.width;
      d.bins.resize(static_cast<std::size_t>(l.bins));
      for (std::size_t i = 0; i < d.bins.size(); ++i)
        d.bins[i].low = l.first + static_cast<int64_t>(i) * l.width;
      // Binned by the database: a couple of dozen rows back instead of one per estimate.
      auto q = c->exec(
          "SELECT (estimate - $1::bigint) / $2::bigint AS bin, count(*) FROM results"
          " WHERE estimate BETWEEN $3::bigint AND $4::bigint GROUP BY bin",
          {num(l.first), num(l.width), num(*lo), num(*hi)});
      if (!q) return std::unexpected(q.error());
      for (int r = 0; r < q->rows(); ++r) {
        const int64_t b = q->int64(r, 0).value_or(-1);
        // A bin index outside the layout is ignored instead of being written past the vector.
        if (b >= 0 && b < static_cast<int64_t>(d.bins.size()))
          d.bins[static_cast<std::size_t>(b)].count += q->int64(r, 1).value_or(0);
      }
    }
    {
      auto q = c->exec(strprintf("SELECT %s FROM results ORDER BY ended_ms DESC, id DESC LIMIT $1",
                                 kRowColumns),
                       {num(int64_t{std::max(latestRows, 0)})});
      if (!q) return std::unexpected(q.error());
      for (int r = 0; r < q->rows(); ++r) d.latest.push_back(rowFrom(*q, r));
    }
    // With an empty network the count is skipped and callerNetworkTests keeps its default.
    if (!callerNetwork.empty()) {
      auto q = c->exec("SELECT count(*) FROM results WHERE network = $1",
                       {pgText(callerNetwork)});
      if (!q) return std::unexpected(q.error());
      d.callerNetworkTests = q->int64(0, 0).value_or(0);
    }
    return d;
  };
  auto out = body();
  (void)c->exec(out ? "COMMIT" : "ROLLBACK");
  return out;
}

}  // namespace

// Reads run on the reader connection; one that fails because the connection was lost (the
// database restarted, a failover) is tried once more on a new one.
std::expected<std::vector<ResultRow>, std::string> PgStore::latest(int limit) {
  std::lock_guard lock(readMu_);
  // On the second pass reader() reconnects a lost connection. A failure on a connection that is
  // still open, or on the retry, is returned as it is.
  for (int attempt = 0;; ++attempt) {
    std::string err;
    pg::Connection* c = reader(err);
    if (!c) return std::unexpected(err);
    auto out = latestOn(*c, limit);
    if (out || c->ok() || attempt > 0) return out;
  }
}

std::expected<PageData, std::string> PgStore::page(std::string_view callerNetwork,
                                                   int latestRows) {
  std::lock_guard lock(readMu_);
  // The same single retry as latest(), for the whole page transaction.
  for (int attempt = 0;; ++attempt) {
    std::string err;
    pg::Connection* c = reader(err);
    if (!c) return std::unexpected(err);
    auto out = pageOn(*c, callerNetwork, latestRows);
    if (out || c->ok() || attempt > 0) return out;
  }
}

}  // namespace morvo::svc
