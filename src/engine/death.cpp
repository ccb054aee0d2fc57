#include "engine/death.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/checked.h"
#include "engine/conn.h"
#include "engine/history.h"

namespace morvo {

int64_t batchThreshold(int64_t live, int64_t dropn) { return std::max(live / 25, dropn); }

void connState::markDead(std::string_view reason) {
  // The swap makes a death count once when the reader and the monitor race for it.
  if (dead.exchange(true)) return;
  const int64_t liveBefore = rs->live.fetch_sub(1);
  // During release the closes cause deaths that say nothing about the carrier.
  if (rs->stopping.load()) return;

  if (reason == kReasonBroken) {
    rs->broken.fetch_add(1);
    noteBrokenMark(*rs, lastSeen.load());
    if (rs->firstBrokenLive.load() == 0) {
      int64_t expected = 0;
      rs->firstBrokenLive.compare_exchange_strong(expected, liveBefore);
      rs->firstBrokenRate.store(rs->rate.load());
    }
    if (rs->brokenLimit.load()) return;
    const int64_t count = rs->brokenWin->add();
    const int64_t dropn = rs->settings.dropn;
    const int64_t threshold = batchThreshold(rs->live.load(), dropn);
    // 4 * dropn checked: an absurd -dropn must not wrap into a tiny trigger.
    const std::optional<int64_t> total = checkedMul(dropn, 4);
    if (count >= threshold || (total && rs->broken.load() >= *total) || (!total && dropn < 0)) {
      rs->brokenLimit.store(true);
      rs->brokenLimitLive.store(liveBefore);
    }
  } else if (reason == kReasonRejected) {
    rs->rejected.fetch_add(1);
    if (rs->firstRejectLive.load() == 0) {
      int64_t expected = 0;
      rs->firstRejectLive.compare_exchange_strong(expected, liveBefore);
    }
    noteFail(*rs);
  }
}

void noteFail(RunState& rs) {
  if (rs.rejectLimit.load()) return;
  const int64_t count = rs.failWin->add();
  if (count >= batchThreshold(rs.live.load(), rs.settings.dropn)) {
    rs.rejectLimit.store(true);
    rs.rejectLimitLive.store(rs.live.load());
  }
}

}  // namespace morvo
