// The service's lasting results: one row per ended session, and what the results page and
// GET {prefix}/results read back. ResultStore is the interface a store implements (SQLite
// today, see sqlite_store.h); the service only enqueues rows and reads pages through it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvo::svc {

// The emulator's settings, kept with a row when it ran for that session.
struct EmulatorSettings {
  std::optional<int64_t> natLimit;  // empty: no emulated NAT limit
  std::string natMode;              // "evict" or "reject" with a limit
  std::optional<int64_t> sporadicCuts;
  std::optional<int64_t> cutEveryMs;
};

// One ended session. Never holds a full address or a token.
struct ResultRow {
  int64_t id = 0;          // set by the store when read back
  int64_t startedMs = 0;   // UTC, milliseconds since the Unix epoch
  int64_t endedMs = 0;
  std::string reason;      // the client's reason, or expired / lifetime / shutdown
  std::string network;     // the caller's /24 or /48 (network.h)
  std::string userAgent;
  int64_t tierAsked = 0;
  int64_t tierGranted = 0;
  int64_t reports = 0;
  // Final counters: the latest report's; empty when the client never sent them.
  std::optional<int64_t> opened, failed, live, broken, rejected;
  std::optional<int64_t> peakLive;
  std::optional<int64_t> estimate;  // the service's own estimate (series.h)
  // The data plane's own tally for the session.
  int64_t admitted = 0, refused = 0, evicted = 0, cut = 0;
  std::optional<EmulatorSettings> emulator;
};

// Longest User-Agent and reason kept; longer ones are cut (on a UTF-8 boundary).
inline constexpr std::size_t kMaxStoredUserAgent = 256;
inline constexpr std::size_t kMaxStoredReason = 64;

struct HistogramBin {
  int64_t low = 0;   // estimates low..low+width-1
  int64_t count = 0;
};

// Everything the results page shows, read in one go.
struct PageData {
  int64_t total = 0;
  std::vector<std::pair<std::string, int64_t>> reasons;  // most frequent first
  int64_t binWidth = 0;
  std::vector<HistogramBin> bins;  // consecutive, from the lowest estimate to the highest
  std::vector<ResultRow> latest;   // newest first
  int64_t callerNetworkTests = 0;  // rows from the caller's network
};

class ResultStore {
 public:
  virtual ~ResultStore() = default;
  // Queues the row for writing; never waits on the disk.
  virtual void record(ResultRow row) = 0;
  // Waits until every row queued so far is written (or failed).
  virtual void flush() = 0;
  // Flushes the queue and stops writing; record() afterwards drops the row.
  virtual void close() = 0;
  // Rows lost to write errors (failed writes, a full queue, a closed store).
  virtual int64_t writeErrors() const = 0;

  virtual std::expected<std::vector<ResultRow>, std::string> latest(int limit) = 0;
  virtual std::expected<PageData, std::string> page(std::string_view callerNetwork,
                                                    int latestRows) = 0;
};

// Histogram width for estimates from `low` to `high`: 1, 2 or 5 times a power of ten, the
// smallest that needs at most maxBins bins once the first bin starts at a multiple of it.
int64_t histogramWidth(int64_t low, int64_t high, int maxBins);

// The bins the page draws for estimates from `low` to `high` (0 <= low <= high): the width
// from histogramWidth(), but at least about high/50 so that close values share a bin, and at
// least minBins bins (padded on both sides, never below 0) so that a single value is no wall.
struct HistogramLayout {
  int64_t first = 0;  // lower edge of the first bin, a multiple of width
  int64_t width = 1;
  int64_t bins = 1;
};
HistogramLayout histogramLayout(int64_t low, int64_t high, int maxBins, int minBins);

// The reason a row keeps for a client's final report: one of limit_detected, done,
// client_interrupt, lost_server as sent, anything else "other", so that a client cannot add
// its own entries to the page's shares.
std::string storedClientReason(std::string_view reason);

// Cuts `s` to at most maxBytes without splitting a UTF-8 sequence.
std::string clipUtf8(std::string_view s, std::size_t maxBytes);

}  // namespace morvo::svc
