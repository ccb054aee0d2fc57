#include "run/win_counter.h"

#include "base/checked.h"
#include "base/clock.h"

namespace morvo {

int64_t winCounter::add() {
  // The clock is read before the lock, so waiting for it does not age the event.
  return add(wallNowNs());
}

int64_t winCounter::add(int64_t nowNs) {
  std::lock_guard lock(mu);
  marks.push_back(nowNs);
  // Saturating: a huge negative window must not wrap the cutoff around.
  const int64_t cutoff = satSub(nowNs, win);
  size_t expired = 0;
  while (expired < marks.size() && marks[expired] < cutoff) ++expired;
  if (expired > 0) {
    // A fresh list releases the storage of a burst that has left the window.
    std::vector<int64_t> kept(marks.begin() + static_cast<std::ptrdiff_t>(expired), marks.end());
    marks.swap(kept);
  }
  return static_cast<int64_t>(marks.size());
}

}  // namespace morvo
