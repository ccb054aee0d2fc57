/*
 * Replays scripted death and failure events through connState::markDead and noteFail, then checks
 * the counters, first-event captures, limit flags and windows left in RunState. A broken death
 * lowers live, is counted, leaves a broken mark carrying the record's lastSeen, and feeds
 * brokenWin until brokenLimit is set. A rejected death and a failed dial feed failWin until
 * rejectLimit is set. Once release has begun, deaths only lower live. batchThreshold, tested
 * separately, gives the count of windowed broken deaths that sets brokenLimit.
 */
#include "engine/death.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/conn.h"

namespace morvo {
namespace {

// Window lengths are in nanoseconds, so kSec is one second.
constexpr int64_t kSec = 1'000'000'000;

// One step of an event sequence: 'b' a broken death of a fresh record, 'r' a rejected one,
// 'o' a death with another reason, 'a' markDead("broken") again on the latest record,
// 'f' a failed dial (noteFail), 's' release begins. Each step repeats `times` times.
struct Step {
  char what;
  int times = 1;
};

// The fields follow the order of the case table. After the final live, broken and rejected counts
// come the live count and rate captured at the first broken death, the live count at the first
// rejected death, each limit flag with the live count it recorded, and the sizes of brokenMarks,
// brokenWin and failWin.
struct Expect {
  int64_t live, broken, rejected;
  int64_t firstBrokenLive, firstBrokenRate, firstRejectLive;
  bool brokenLimit;
  int64_t brokenLimitLive;
  bool rejectLimit;
  int64_t rejectLimitLive;
  size_t brokenMarks, brokenWinMarks, failWinMarks;
};

struct DeathCase {
  const char* name;
  // dropn is the settings value both limits are built from; a zero or negative dropn makes the
  // first broken death decide.
  int64_t dropn;
  int64_t dropwinNs;
  int64_t live0;  // live connections before the first step (each step's record is one of them)
  int64_t rate;
  std::vector<Step> steps;
  Expect want;
};

class DeathAccounting : public ::testing::Test {
 protected:
  void run(const DeathCase& c) {
    RunState rs;
    rs.settings.dropn = c.dropn;
    // Both windows get the same length, and a negative length makes them keep no marks, so only
    // the total can set brokenLimit.
    rs.brokenWin = std::make_unique<winCounter>(c.dropwinNs);
    rs.failWin = std::make_unique<winCounter>(c.dropwinNs);
    rs.live = c.live0;
    rs.rate = c.rate;
    std::vector<std::shared_ptr<connState>> recs;
    auto fresh = [&] {
      auto rec = std::make_shared<connState>(rs, ioc_);
      // lastSeen starts at 1000 and rises by one for each new record, which is what lets the
      // marks' order be checked below.
      rec->lastSeen = 1000 + static_cast<int64_t>(recs.size());
      recs.push_back(rec);
      return rec;
    };
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.times; ++i) {
        // clang-format off
        switch (s.what) {
          case 'b': fresh()->markDead("broken"); break;
          case 'r': fresh()->markDead("rejected"); break;
          case 'o': fresh()->markDead("closed"); break;
          // 'a' needs an earlier 'b', 'r' or 'o' step to have made a record, and shows that a
          // record's death is accounted only once.
          case 'a': recs.back()->markDead("broken"); break;
          // A failed dial feeds failWin without lowering live and without touching
          // firstRejectLive.
          case 'f': noteFail(rs); break;
          case 's': rs.stopping = true; break;
          default: FAIL() << "unknown step " << s.what;
        }
        // clang-format on
      }
    }
    const Expect& w = c.want;
    EXPECT_EQ(rs.live, w.live);
    EXPECT_EQ(rs.broken, w.broken);
    EXPECT_EQ(rs.rejected, w.rejected);
    EXPECT_EQ(rs.firstBrokenLive, w.firstBrokenLive);
    EXPECT_EQ(rs.firstBrokenRate, w.firstBrokenRate);
    EXPECT_EQ(rs.firstRejectLive, w.firstRejectLive);
    EXPECT_EQ(rs.brokenLimit, w.brokenLimit);
    EXPECT_EQ(rs.brokenLimitLive, w.brokenLimitLive);
    EXPECT_EQ(rs.rejectLimit, w.rejectLimit);
    EXPECT_EQ(rs.rejectLimitLive, w.rejectLimitLive);
    EXPECT_EQ(rs.brokenMarks.size(), w.brokenMarks);
    EXPECT_EQ(rs.brokenWin->marks.size(), w.brokenWinMarks);
    EXPECT_EQ(rs.failWin->marks.size(), w.failWinMarks);
    // Every record ends dead, including those whose deaths came after release began and were not
    // counted.
    for (const auto& rec : recs) EXPECT_TRUE(rec->dead);
    // Broken marks carry the records' last-heard times, in order.
    for (size_t i = 0; i < rs.brokenMarks.size(); ++i) {
      EXPECT_GE(rs.brokenMarks[i].lastSeen, 1000);
      if (i > 0) {
        EXPECT_GT(rs.brokenMarks[i].lastSeen, rs.brokenMarks[i - 1].lastSeen);
      }
    }
  }

  // connState is built against this io_context; the test never runs it.
  asio::io_context ioc_;
};

// The rows show that the threshold uses live after the death, while brokenLimitLive keeps live
// before it. With 674 live, 25 deaths leave 649; batchThreshold(649, 25) is 25, so the 25th death
// sets the flag and records 650. With 675 live the same 25 deaths leave 650, the threshold is 26,
// and the flag waits for a 26th death.
TEST_F(DeathAccounting, EventSequencesLeaveTheseCountersCapturesAndFlags) {
  const int64_t W = 60 * kSec;
  // clang-format off
  const DeathCase cases[] = {
      // 25 deaths leave 650 live: threshold 650/25 = 26, not reached yet.
      {"650 live after the deaths: threshold 26", 25, W, 675, 140, {{'b', 25}},
       {650, 25, 0, 675, 140, 0, false, 0, false, 0, 25, 25, 0}},
      // The 26th leaves 649: threshold max(25, 25) = 25 <= 26; liveBefore was 650.
      {"649 live: threshold back to dropn", 25, W, 675, 140, {{'b', 26}},
       {649, 26, 0, 675, 140, 0, true, 650, false, 0, 26, 26, 0}},
      {"25th death at 649 live sets it", 25, W, 674, 100, {{'b', 25}},
       {649, 25, 0, 674, 100, 0, true, 650, false, 0, 25, 25, 0}},
      // Once set, the window is no longer fed, but deaths still count and mark.
      {"no feeding once brokenLimit is set", 25, W, 674, 100, {{'b', 30}},
       {644, 30, 0, 674, 100, 0, true, 650, false, 0, 30, 25, 0}},
      // A negative window holds nothing: only the total of 4 * dropn can decide.
      {"100th broken death decides without a window", 25, -1, 10000, 2000, {{'b', 99}},
       {9901, 99, 0, 10000, 2000, 0, false, 0, false, 0, 99, 0, 0}},
      {"100th broken death", 25, -1, 10000, 2000, {{'b', 100}},
       {9900, 100, 0, 10000, 2000, 0, true, 9901, false, 0, 100, 0, 0}},
      {"first broken at 800 live includes itself", 25, W, 800, 140, {{'b'}},
       {799, 1, 0, 800, 140, 0, false, 0, false, 0, 1, 1, 0}},
      {"second markDead changes nothing", 25, W, 800, 140, {{'b'}, {'a', 3}},
       {799, 1, 0, 800, 140, 0, false, 0, false, 0, 1, 1, 0}},
      {"deaths after stopping only lower live", 25, W, 50, 140, {{'s'}, {'b', 3}, {'r', 2}},
       {45, 0, 0, 0, 0, 0, false, 0, false, 0, 0, 0, 0}},
      {"other reason only lowers live", 25, W, 50, 140, {{'o', 2}},
       {48, 0, 0, 0, 0, 0, false, 0, false, 0, 0, 0, 0}},
      {"rejected deaths feed failWin; limit keeps the live count after", 2, W, 40, 100,
       {{'r', 2}},
       {38, 0, 2, 0, 0, 40, false, 0, true, 38, 0, 0, 2}},
      {"failed dials and rejections share the window", 3, W, 40, 100, {{'f'}, {'r'}, {'f'}},
       {39, 0, 1, 0, 0, 40, false, 0, true, 39, 0, 0, 3}},
      {"no feeding once rejectLimit is set", 1, W, 10, 100, {{'f', 4}},
       {10, 0, 0, 0, 0, 0, false, 0, true, 10, 0, 0, 1}},
      {"failures still count after stopping", 2, W, 10, 100, {{'s'}, {'f', 2}},
       {10, 0, 0, 0, 0, 0, false, 0, true, 10, 0, 0, 2}},
      {"dropn 1 and few live: the first broken death decides", 1, W, 10, 300, {{'b'}},
       {9, 1, 0, 10, 300, 0, true, 10, false, 0, 1, 1, 0}},
      {"dropn 0: the first broken death decides", 0, -1, 5000, 300, {{'b'}},
       {4999, 1, 0, 5000, 300, 0, true, 5000, false, 0, 1, 0, 0}},
      {"dropn negative: the first broken death decides", -3, -1, 5000, 300, {{'b'}},
       {4999, 1, 0, 5000, 300, 0, true, 5000, false, 0, 1, 0, 0}},
      {"huge dropn never triggers by total", INT64_MAX / 2, -1, 5000, 300, {{'b', 3}},
       {4997, 3, 0, 5000, 300, 0, false, 0, false, 0, 3, 0, 0}},
  };
  // clang-format on
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The result is the larger of live / 25 in integer division and dropn. So 649 live gives 25 and
// 650 gives 26, while a negative dropn yields 0 because live / 25 is never below 0 for these
// counts.
TEST(BatchThreshold, IsTheLargerOfOneIn25AndDropn) {
  const struct {
    int64_t live, dropn, want;
  } cases[] = {{649, 25, 25}, {650, 25, 26}, {1000, 25, 40}, {0, 25, 25},
               {49, 1, 1},    {50, 1, 2},    {10, 0, 0},     {10, -4, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(batchThreshold(c.live, c.dropn), c.want) << c.live << " live, dropn " << c.dropn;
  }
}

}  // namespace
}  // namespace morvo
