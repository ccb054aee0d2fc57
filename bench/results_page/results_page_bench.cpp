// The results page on a full store: fills a fresh SQLite file with ROWS rows (default 100,000)
// of made-up tests spread over 90 days, then times the whole answer of GET / (the store's
// reads and the rendering) and GET /api/results?limit=50, RUNS times each.
// Target: the page within 100 ms. Usage: results_page_bench [ROWS] [RUNS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "server/store/results_http.h"
#include "server/store/sqlite_store.h"

using namespace morvo::svc;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the times by value and sorts the copy. With 30 runs, the median is t[15] and p90 is t[27];
// the vector must not be empty.
void summary(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-28s median %7.2f ms   p90 %7.2f ms   max %7.2f ms   (%zu runs)\n", what,
              t[t.size() / 2], t[t.size() * 9 / 10], t.back(), t.size());
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  // The process id in the directory name keeps concurrent runs from sharing a database file.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("morvo-results-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  SqliteStore::Config cfg;
  cfg.path = (dir / "results.db").string();
  // The queue limit is one above the number of rows that the fill records before its single flush.
  cfg.maxQueued = static_cast<std::size_t>(rows) + 1;
  auto st = SqliteStore::open(cfg, nullptr);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  ResultStore& store = **st;

  // A fixed seed gives the same made-up data on every run.
  std::mt19937_64 rng(42);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // `limit_detected` fills three of the eight slots, so about 3/8 of the rows take that reason.
  const char* reasons[] = {"limit_detected", "limit_detected", "limit_detected", "done",
                           "client_interrupt", "lost_server", "expired", "shutdown"};
  std::lognormal_distribution<double> limits(std::log(2500.0), 0.8);
  const auto fillStart = Steady::now();
  for (long i = 0; i < rows; ++i) {
    ResultRow r;
    // Each end time falls within the last 89 days, and each test lasts 30 s.
    r.endedMs = now - static_cast<int64_t>(rng() % (89ull * 86400 * 1000));
    r.startedMs = r.endedMs - 30000;
    r.reason = reasons[rng() % std::size(reasons)];
    // The 40 × 50 choices give up to 2000 distinct /24 networks.
    r.network = "10." + std::to_string(rng() % 40) + "." + std::to_string(rng() % 50) + ".0/24";
    r.userAgent = "ry-morvo/1.2.0 (linux; amd64)";
    r.tierAsked = r.tierGranted = 20000;
    r.reports = 60;
    r.opened = 5000;
    r.live = 0;
    r.peakLive = std::clamp<int64_t>(static_cast<int64_t>(limits(rng)), 50, 20000);
    // Only limit-detected rows get an estimate, 0 to 49 below their peak.
    if (r.reason == "limit_detected") r.estimate = *r.peakLive - static_cast<int64_t>(rng() % 50);
    r.admitted = 5000;
    store.record(std::move(r));
  }
  // The flush comes before any timing, so the reads see every row.
  store.flush();
  std::printf("filled %ld rows in %.0f ms (one writer transaction per batch)\n", rows,
              ms(Steady::now() - fillStart));

  std::vector<double> page, json;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    const WebAnswer a = resultsPageAnswer(&store, "10.3.7.99");
    page.push_back(ms(Steady::now() - t0));
    if (a.status != 200) {
      std::fprintf(stderr, "page answered %d: %s\n", a.status, a.body.c_str());
      return 1;
    }
    // The last run's page size is kept for the final line.
    bytes = a.body.size();
    t0 = Steady::now();
    const WebAnswer j = resultsRowsAnswer(&store, "limit=50");
    json.push_back(ms(Steady::now() - t0));
    if (j.status != 200) return 1;
  }
  summary("GET / (store + render)", page);
  summary("GET /api/results?limit=50", json);
  std::printf("page size %zu bytes; target: GET / within 100 ms\n", bytes);

  // The store is closed before its directory is removed; `remove_all` reports failure through `ec`
  // instead of throwing.
  store.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
