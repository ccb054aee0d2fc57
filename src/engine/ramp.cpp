#include "engine/ramp.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/conn.h"
#include "engine/ticker.h"

namespace morvo {

namespace {

// The window semaphore and the wait group of one ramp. Shared with the completions, which may
// run after the ramp has stopped waiting on a slot.
struct Flight {
  explicit Flight(int64_t slots) : free(slots) {}

  void acquire() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return free > 0; });
    --free;
    ++running;
  }
  // A dial task's end: gives its slot back, then leaves the wait group.
  void finish() {
    std::lock_guard lock(mu);
    ++free;
    --running;
    cv.notify_all();
  }
  void waitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return running == 0; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int64_t free;
  int64_t running = 0;
};

}  // namespace

bool RampPlan::tick(int64_t rateinc) {
  ++ticks;
  if (ticks % 10 != 0) return false;
  rate = std::min(rate + rateinc, kRampMaxRate);
  return true;
}

int64_t RampPlan::owed() {
  acc += static_cast<double>(rate) / 10.0;
  const auto k = static_cast<int64_t>(acc);  // truncates toward zero
  acc -= static_cast<double>(k);
  return k;
}

int64_t launchable(int64_t owed, int64_t launched, int64_t cap) {
  return std::max<int64_t>(0, std::min(owed, cap - launched));
}

void ramp(DataPlane& plane, RunState& rs, int64_t cap, int64_t rate0, int64_t rateinc,
          int64_t window) {
  rampWith(rs, cap, rate0, rateinc, window, systemClock(),
           [&plane, &rs](int64_t index, std::function<void()> done) {
             dialOneAsync(plane, rs, index, std::move(done));
           });
}

void rampWith(RunState& rs, int64_t cap, int64_t rate0, int64_t rateinc, int64_t window,
              Clock& clock, const DialStarter& dial) {
  {
    std::lock_guard lock(rs.connsMu);
    rs.conns.clear();
  }
  Ticker ticker(clock, kRampTickNs);
  // With no slot the first acquisition could never succeed.
  auto flight = std::make_shared<Flight>(std::max<int64_t>(window, 1));
  RampPlan plan(rate0);
  rs.rate.store(plan.rate);
  int64_t index = 0;

  while (!rs.stopping.load()) {
    ticker.wait();
    if (plan.tick(rateinc)) rs.rate.store(plan.rate);
    if (rs.brokenLimit.load() || rs.rejectLimit.load()) break;
    if (rs.launched.load() >= cap) break;
    int64_t k = plan.owed();
    while (k > 0 && rs.launched.load() < cap) {
      // Counted before the slot: an attempt waiting for its slot is already launched.
      rs.launched.fetch_add(1);
      flight->acquire();
      dial(index, [flight] { flight->finish(); });
      ++index;
      --k;
    }
  }
  rs.rate.store(0);
  flight->waitAll();
}

}  // namespace morvo
