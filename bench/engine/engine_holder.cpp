// The client's engine as the benchmark drives it: the real data plane, dial tasks, readers,
// monitor and sampler against a heartbeat server, with the ramp's achieved schedule compared
// to the ideal one. Prints key=value lines, then "READY" once everything is held.
// Usage: engine_holder IP PORT_BASE PORT_COUNT CAP RATE0 RATEINC WINDOW HOLD_SECONDS ID TOKEN
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/conn.h"
#include "engine/history.h"
#include "engine/ramp.h"
#include "platform/process.h"
#include "proc_stats.h"

using namespace morvo;

namespace {

// The tick on which each attempt would be launched with no back-pressure at all.
std::vector<int64_t> idealTicks(int64_t cap, int64_t rate0, int64_t rateinc) {
  std::vector<int64_t> ticks;
  RampPlan plan(rate0);
  while (static_cast<int64_t>(ticks.size()) < cap) {
    plan.tick(rateinc);
    const int64_t k = launchable(plan.owed(), static_cast<int64_t>(ticks.size()), cap);
    for (int64_t i = 0; i < k; ++i) ticks.push_back(plan.ticks);
  }
  return ticks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(
        stderr,
        "usage: engine_holder IP PORT_BASE PORT_COUNT CAP RATE0 RATEINC WINDOW HOLD_S ID TOKEN\n");
    return 2;
  }
  static RunState rs;  // outlives every completion: the process ends through exitNow
  rs.dataIP = argv[1];
  rs.session.portBase = std::atoll(argv[2]);
  rs.session.portCount = std::atoll(argv[3]);
  rs.session.sessionId = argv[9];
  rs.session.token = argv[10];
  const int64_t cap = std::atoll(argv[4]), rate0 = std::atoll(argv[5]);
  const int64_t rateinc = std::atoll(argv[6]), window = std::atoll(argv[7]);
  const int hold = std::atoi(argv[8]);
  rs.settings = Settings{cap, 30, 25, 3};
  rs.brokenWin = std::make_unique<winCounter>(3'000'000'000);
  rs.failWin = std::make_unique<winCounter>(3'000'000'000);
  rs.startedAt = timeNow();

  static DataPlane plane;  // never destroyed either: its thread runs until the process ends
  std::thread([] { monitor(rs, 30); }).detach();
  std::thread([] { sampler(rs); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t idle = residentKiB();

  std::vector<int64_t> launchNs;
  launchNs.reserve(static_cast<size_t>(cap));
  Clock& clock = systemClock();
  const int64_t start = clock.monoNs();
  rampWith(rs, cap, rate0, rateinc, window, clock, [&](int64_t index, std::function<void()> done) {
    launchNs.push_back(clock.monoNs() - start);
    dialOneAsync(plane, rs, index, std::move(done));
  });
  const int64_t rampNs = clock.monoNs() - start;

  const std::vector<int64_t> ideal = idealTicks(cap, rate0, rateinc);
  int64_t worstLate = 0, lateAttempts = 0;
  for (size_t i = 0; i < launchNs.size() && i < ideal.size(); ++i) {
    const int64_t tick = launchNs[i] / kRampTickNs;  // tick n arrives at n * 100 ms
    if (tick > ideal[i]) {
      ++lateAttempts;
      worstLate = std::max(worstLate, tick - ideal[i]);
    }
  }
  auto tickOf = [&](size_t i) { return i < launchNs.size() ? launchNs[i] / kRampTickNs : -1; };
  const size_t last = launchNs.empty() ? 0 : launchNs.size() - 1;
  std::printf(
      "ramp launched=%zu opened=%lld failed=%lld rejected=%lld broken=%lld brokenLimit=%d "
      "rejectLimit=%d rejectLimitLive=%lld ramp_ms=%lld\n",
      launchNs.size(), static_cast<long long>(rs.opened.load()),
      static_cast<long long>(rs.failed.load()), static_cast<long long>(rs.rejected.load()),
      static_cast<long long>(rs.broken.load()), rs.brokenLimit.load() ? 1 : 0,
      rs.rejectLimit.load() ? 1 : 0, static_cast<long long>(rs.rejectLimitLive.load()),
      static_cast<long long>(rampNs / 1'000'000));
  if (cap >= 4000) {
    std::printf("schedule attempt4000_tick=%lld ideal=%lld\n", static_cast<long long>(tickOf(3999)),
                static_cast<long long>(ideal[3999]));
  }
  std::printf(
      "schedule last_attempt_tick=%lld ideal=%lld late_attempts=%lld worst_late_ticks=%lld\n",
      static_cast<long long>(tickOf(last)), static_cast<long long>(ideal[last]),
      static_cast<long long>(lateAttempts), static_cast<long long>(worstLate));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
  std::printf("engine held=%lld idle_rss_kib=%lld held_rss_kib=%lld\n",
              static_cast<long long>(rs.live.load()), static_cast<long long>(idle),
              static_cast<long long>(residentKiB()));
  std::printf("READY\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  std::printf("end live=%lld broken=%lld rejected=%lld\n", static_cast<long long>(rs.live.load()),
              static_cast<long long>(rs.broken.load()), static_cast<long long>(rs.rejected.load()));
  platform::exitNow(0);
}
