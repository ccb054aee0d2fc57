// What the service keeps of one session's report series for its results: the peak `live`, and
// its own estimate of the limit, the `live` of the last report before the first report whose
// `broken` or `rejected` rose. A member a report leaves out counts as unchanged.
// Not thread-safe: the session table guards it with its mutex.
#pragma once

#include <cstdint>
#include <optional>

namespace morvo::svc {

class ReportSeries {
 public:
  // Everything the series remembers, so a fleet can keep it in its database between reports
  // that different control nodes receive.
  struct State {
    std::optional<int64_t> peakLive, estimate, lastLive;
    int64_t broken = 0, rejected = 0;
    bool settled = false;
  };
  ReportSeries() = default;
  explicit ReportSeries(const State& s)
      : peakLive_(s.peakLive), estimate_(s.estimate), lastLive_(s.lastLive), broken_(s.broken),
        rejected_(s.rejected), settled_(s.settled) {}
  State state() const { return {peakLive_, estimate_, lastLive_, broken_, rejected_, settled_}; }

  void note(std::optional<int64_t> live, std::optional<int64_t> broken,
            std::optional<int64_t> rejected);

  std::optional<int64_t> peakLive() const { return peakLive_; }
  // Empty while neither counter rose, and when the very first report already had them risen
  // (no report before it to take `live` from).
  std::optional<int64_t> estimate() const { return estimate_; }
  bool limitSeen() const { return settled_; }

 private:
  std::optional<int64_t> peakLive_;
  std::optional<int64_t> estimate_;
  std::optional<int64_t> lastLive_;  // `live` of the previous report
  int64_t broken_ = 0;               // both start at zero: nothing is broken before a test
  int64_t rejected_ = 0;
  bool settled_ = false;
};

}  // namespace morvo::svc
