/*
 * Folds each report into the peak live value and, when broken or rejected first rises, freezes the
 * estimate at the previous report's live.
 */
#include "server/store/series.h"

#include <algorithm>

namespace morvo::svc {

void ReportSeries::note(std::optional<int64_t> live, std::optional<int64_t> broken,
                        std::optional<int64_t> rejected) {
  if (live) peakLive_ = peakLive_ ? std::max(*peakLive_, *live) : *live;
  if (!settled_) {
    const bool rose = (broken && *broken > broken_) || (rejected && *rejected > rejected_);
    if (rose) {
      settled_ = true;
      // lastLive_ still holds the previous report's value here. Example: live 100 with broken 0,
      // then live 120 with broken 2, gives an estimate of 100.
      estimate_ = lastLive_;
    }
  }
  if (broken) broken_ = *broken;
  if (rejected) rejected_ = *rejected;
  if (live) lastLive_ = *live;
}

}  // namespace morvo::svc
