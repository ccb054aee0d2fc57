/*
 * Tests the ramp driver rampWith and its parts, RampPlan and launchable. runSchedule runs the real
 * loop on a FakeClock with dials that finish at once, and records the tick on which each attempt
 * started. PendingDials instead holds each completion, so tests on a real thread can observe
 * attempts waiting for a slot and the final wait for running dials. Results are read from the
 * shared RunState fields launched, rate, stopping, conns and the two limit flags.
 */
#include "engine/ramp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace morvo {
namespace {

constexpr int64_t kTick = kRampTickNs;

// Runs the real driver on a fake clock with dials that finish at once, and records on which
// tick each attempt was launched.
struct Schedule {
  // The first launches land on tick 1, and ticks on which nothing was launched are absent from the
  // map.
  std::map<int64_t, int64_t> perTick;  // tick number -> attempts launched on it
  std::vector<int64_t> tickOf;         // attempt index -> tick number
  int64_t endTick = 0;                 // the tick on which the loop ended
  // Starts at -1 so that a result left unset is distinguishable from the 0 that rampWith leaves in
  // rs.rate.
  int64_t rateAfter = -1;
};

Schedule runSchedule(int64_t cap, int64_t rate0, int64_t rateinc, int64_t window = 200,
                     const std::function<void(RunState&, int64_t)>& onDial = nullptr) {
  RunState rs;
  testing::FakeClock clock;
  const int64_t start = clock.now;
  Schedule s;
  rampWith(rs, cap, rate0, rateinc, window, clock, [&](int64_t index, std::function<void()> done) {
    // These dials never advance the fake clock, so every attempt of one pass gets the same tick
    // number.
    const int64_t tick = (clock.now - start) / kTick;
    // Attempt indexes must be consecutive from 0.
    EXPECT_EQ(index, static_cast<int64_t>(s.tickOf.size()));
    s.tickOf.push_back(tick);
    ++s.perTick[tick];
    if (onDial) onDial(rs, index);
    done();
  });
  s.endTick = (clock.now - start) / kTick;
  s.rateAfter = rs.rate;
  // rs.launched must equal the number of dials actually started.
  EXPECT_EQ(rs.launched, static_cast<int64_t>(s.tickOf.size()));
  return s;
}

TEST(RampSchedule, DefaultsLaunch4000By122Ticks) {
  // Rate 100 gives 10 per tick on ticks 1 to 9, and each tenth tick adds 40 (140 at tick 10, 180
  // at tick 20). By tick 122 the rate is 580 and 58 are owed, but 3946 have already launched, so
  // only 54 fit under the cap. The loop notices the cap on tick 123.
  const Schedule s = runSchedule(4000, 100, 40);
  for (int64_t t = 1; t <= 9; ++t) EXPECT_EQ(s.perTick.at(t), 10) << "tick " << t;
  EXPECT_EQ(s.perTick.at(10), 14);
  EXPECT_EQ(s.perTick.at(20), 18);
  ASSERT_EQ(s.tickOf.size(), 4000u);
  EXPECT_EQ(s.tickOf[3999], 122) << "the 4000th attempt";
  EXPECT_EQ(s.perTick.at(122), 54) << "54 of the 58 owed";
  EXPECT_EQ(s.endTick, 123);
  EXPECT_EQ(s.rateAfter, 0);
}

TEST(RampSchedule, FifteenPerSecondAlternatesOneAndTwo) {
  // 15 per second is 1.5 per tick, so the carried fraction gives 1, 2, 1, 2 and so on; the 30
  // attempts fill ticks 1 to 20.
  const Schedule s = runSchedule(30, 15, 0);
  for (int64_t t = 1; t <= 20; ++t) {
    EXPECT_EQ(s.perTick.count(t) ? s.perTick.at(t) : 0, t % 2 == 1 ? 1 : 2) << "tick " << t;
  }
  EXPECT_EQ(s.endTick, 21);
}

TEST(RampSchedule, StartAbove2000HoldsUntilTheTenthTick) {
  // A starting rate of 5000 gives 500 per tick until the first rise on tick 10, which lowers it to
  // the 2000 ceiling, giving 200 per tick.
  const Schedule s = runSchedule(20000, 5000, 40);
  for (int64_t t = 1; t <= 9; ++t) EXPECT_EQ(s.perTick.at(t), 500) << "tick " << t;
  EXPECT_EQ(s.perTick.at(10), 200);
  EXPECT_EQ(s.perTick.at(11), 200);
}

TEST(RampSchedule, CapReachedMidTickEndsOnTheNextTick) {
  // Ticks 1 and 2 launch 20; tick 3 owes 10 but has room for only 5, and the loop ends when tick 4
  // arrives.
  const Schedule s = runSchedule(25, 100, 40);
  EXPECT_EQ(s.perTick.at(3), 5) << "only 5 of the 10 owed";
  EXPECT_EQ(s.tickOf.size(), 25u);
  EXPECT_EQ(s.endTick, 4);
}

TEST(RampSchedule, LimitSetMidTickEndsTheLoopOnTheNextTickBeforeAnyLaunch) {
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "brokenLimit" : "rejectLimit");
    // Index 14 is the fifth attempt of tick 2 (indexes 10 to 19), so indexes 15 to 19 still
    // launch, and tick 3 ends the loop before any launch.
    const Schedule s = runSchedule(4000, 100, 40, 200, [broken](RunState& rs, int64_t index) {
      if (index == 14) (broken ? rs.brokenLimit : rs.rejectLimit) = true;
    });
    EXPECT_EQ(s.tickOf.size(), 20u) << "the rest of tick 2 still launches";
    EXPECT_EQ(s.endTick, 3);
  }
}

TEST(RampPlan, RateReaches2000OnTick480AndStays) {
  RampPlan p(100);
  std::vector<int64_t> rates;
  for (int i = 0; i < 600; ++i) {
    // Each tick(40) call counts a tick and adds 40 to the rate on every tenth call, never
    // exceeding 2000. After 47 rises the rate is 1980; the 48th rise would give 2020 and is held
    // at 2000.
    p.tick(40);
    rates.push_back(p.rate);
  }
  EXPECT_EQ(rates[8], 100);
  EXPECT_EQ(rates[9], 140);
  EXPECT_EQ(rates[478], 1980);
  EXPECT_EQ(rates[479], 2000) << "tick 480";
  EXPECT_EQ(rates[599], 2000);
}

TEST(RampPlan, AccumulatorCarriesFractions) {
  RampPlan p(15);
  std::vector<int64_t> owed;
  // owed() returns the whole attempts due for one tick and carries the remainder forward, so 13
  // per second sums to exactly 13 over ten ticks.
  for (int i = 0; i < 6; ++i) owed.push_back(p.owed());
  EXPECT_EQ(owed, (std::vector<int64_t>{1, 2, 1, 2, 1, 2}));
  RampPlan q(13);  // 1.3 per tick: 13 over 10 ticks
  int64_t total = 0;
  for (int i = 0; i < 10; ++i) total += q.owed();
  EXPECT_EQ(total, 13);
}

TEST(RampPlan, LaunchableRespectsTheCap) {
  // Returns the smaller of the amount owed and the room left below the cap, and never goes below
  // zero, even when the launched count already exceeds the cap.
  EXPECT_EQ(launchable(10, 0, 4000), 10);
  EXPECT_EQ(launchable(58, 3946, 4000), 54);
  EXPECT_EQ(launchable(10, 4000, 4000), 0);
  EXPECT_EQ(launchable(10, 4100, 4000), 0);
}

TEST(RampDriver, BackPressureSlowsTheTicksAndTheRise) {
  // Each dial keeps the only slot for 250 ms: one tick is received per attempt, so the tenth
  // tick (and the first rise) comes after ten attempts, not after one second.
  RunState rs;
  testing::FakeClock clock;
  const int64_t start = clock.now;
  std::vector<int64_t> rateAt;
  // Cap 12, rate 10 and window 1: each dial holds the single slot while it advances the fake
  // clock.
  rampWith(rs, 12, 10, 40, 1, clock, [&](int64_t, std::function<void()> done) {
    rateAt.push_back(rs.rate);
    clock.advance(250'000'000);
    done();
  });
  ASSERT_EQ(rateAt.size(), 12u);
  EXPECT_EQ(rateAt[8], 10);
  // 10 + 40 = 50, so the tenth attempt sees the first rise.
  EXPECT_EQ(rateAt[9], 50) << "the tenth tick raised the rate";
  // 100 ms to the first tick, then 12 dials of 250 ms with the next tick already pending.
  EXPECT_EQ(clock.now - start, int64_t{100'000'000} + 12 * int64_t{250'000'000});
}

TEST(RampDriver, WindowBelowOneIsRaisedToOne) {
  for (int64_t window : {0, -5}) {
    // A window of 0 or -5 still lets all 20 attempts launch, one slot at a time.
    const Schedule s = runSchedule(20, 100, 0, window);
    EXPECT_EQ(s.tickOf.size(), 20u) << "window " << window;
  }
}

TEST(RampDriver, EmptiesConnsAndPublishesTheStartingRate) {
  RunState rs;
  rs.conns.resize(3);
  testing::FakeClock clock;
  int64_t rateSeen = -1;
  size_t connsSeen = 99;
  // rampWith empties rs.conns before the first dial, publishes rate0 while it runs, and leaves the
  // rate at 0 when it returns.
  rampWith(rs, 1, 70, 0, 5, clock, [&](int64_t, std::function<void()> done) {
    rateSeen = rs.rate;
    connsSeen = rs.conns.size();
    done();
  });
  EXPECT_EQ(rateSeen, 70);
  EXPECT_EQ(connsSeen, 0u);
  EXPECT_EQ(rs.rate, 0);
}

// The slot and wait-group semantics need dials that finish later, on another thread.
class PendingDials {
 public:
  // Records each start and keeps done() uncalled, so the slot stays taken until finishAll runs.
  DialStarter starter() {
    return [this](int64_t index, std::function<void()> done) {
      std::lock_guard lock(mu_);
      started_.push_back(index);
      pending_.push_back(std::move(done));
    };
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  void finishAll() {
    // Completions run outside the lock because starter() takes the same mutex and is entered again
    // once a freed slot lets the next attempt start.
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(pending_);
    }
    for (auto& f : todo) f();
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> started_;
  std::vector<std::function<void()>> pending_;
};

// Polls a condition for at most two seconds.
template <typename F>
bool eventually(F cond) {
  // 400 polls of 5 ms each, then one final check.
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(RampDriver, LaunchedCountsAttemptsWaitingForASlotAndReturnWaitsForTheLastDial) {
  RunState rs;
  testing::FakeClock clock;
  PendingDials dials;
  std::atomic<bool> returned{false};
  // rate 30: three attempts owed on the first tick, one slot.
  std::thread ramper([&] {
    rampWith(rs, 3, 30, 0, 1, clock, dials.starter());
    returned = true;
  });
  // rs.launched counts the second attempt before a slot is free for it, so it reads 2 while only
  // one dial has started.
  ASSERT_TRUE(eventually([&] { return rs.launched == 2; }));
  EXPECT_EQ(dials.started(), 1u) << "the second attempt waits for the slot";
  dials.finishAll();
  ASSERT_TRUE(eventually([&] { return dials.started() == 2u; }));
  dials.finishAll();
  // After the third start the loop has ended (cap 3, rate back to 0), but rampWith does not return
  // while that dial is still pending.
  ASSERT_TRUE(eventually([&] { return dials.started() == 3u && rs.rate == 0; }));
  EXPECT_FALSE(returned) << "the loop ended but the last dial is still running";
  dials.finishAll();
  ramper.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(rs.launched, 3);
}

TEST(RampDriver, StoppingWhileWaitingForASlotStillStartsThatPassThenEnds) {
  RunState rs;
  testing::FakeClock clock;
  PendingDials dials;
  std::thread ramper([&] { rampWith(rs, 100, 30, 0, 1, clock, dials.starter()); });
  ASSERT_TRUE(eventually([&] { return rs.launched == 2; }));
  // Set while the second attempt is waiting for the slot; the three attempts of that pass still
  // start, and no further tick follows.
  rs.stopping = true;
  for (size_t n = 2; n <= 3; ++n) {
    dials.finishAll();
    ASSERT_TRUE(eventually([&] { return dials.started() == n; }));
  }
  dials.finishAll();
  ramper.join();
  EXPECT_EQ(rs.launched, 3) << "the pass's three attempts, then no further tick";
  EXPECT_EQ(rs.rate, 0);
}

}  // namespace
}  // namespace morvo
