/*
 * Drives the sliding-window event counter through table cases with explicit nanosecond times, then
 * checks the order of stored marks and the wall-clock overload of add. Each add returns how many
 * marks remain within the window, and the marks vector must then hold exactly that many.
 */
#include "run/win_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvo {
namespace {

constexpr int64_t kSec = 1'000'000'000;
// A Unix time in nanoseconds, so offsets stay well inside int64 range.
constexpr int64_t kT0 = 1'700'000'000 * kSec;

struct WinCase {
  const char* name;
  int64_t win;
  std::vector<int64_t> at;        // event times, offsets from kT0
  std::vector<int64_t> expected;  // count returned by each add
};

// For example, with a 3 s window, the third add at 3 s+1 drops the mark at 0, whose age exceeds 3
// s, and counts 2.
TEST(WinCounter, CountsEventsWhoseAgeIsAtMostTheWindow) {
  const WinCase cases[] = {
      {"mark exactly at the cutoff stays", 3 * kSec, {0, kSec, 3 * kSec}, {1, 2, 3}},
      {"older than the window drops at the next add",
       3 * kSec,
       {0, kSec, 3 * kSec + 1, 4 * kSec + 1},
       {1, 2, 2, 2}},
      {"burst then quiet empties to the new event", 2 * kSec, {0, 0, 0, 10 * kSec}, {1, 2, 3, 1}},
      {"zero window keeps only the same nanosecond", 0, {5, 5, 6, 6, 6}, {1, 2, 1, 2, 3}},
      {"negative window drops every mark", -kSec, {0, 0, kSec}, {0, 0, 0}},
      {"most negative window does not wrap", INT64_MIN, {0, 1}, {0, 0}},
      {"largest window keeps everything", INT64_MAX, {0, kSec, 100 * kSec}, {1, 2, 3}},
  };
  for (const WinCase& c : cases) {
    SCOPED_TRACE(c.name);
    winCounter w(c.win);
    for (size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(w.add(kT0 + c.at[i]), c.expected[i]) << "event " << i;
    }
    // After the last add, the stored marks are exactly the ones that were counted.
    EXPECT_EQ(static_cast<int64_t>(w.marks.size()), c.expected.back());
  }
}

TEST(WinCounter, KeepsMarksOldestFirstAfterTrimming) {
  winCounter w(2 * kSec);
  // With a 2 s window, the add at 3 s drops the mark at 0, whose age is 3 s, and keeps the marks
  // at 1 s, 2 s and 3 s.
  for (int64_t t : {0LL, 1LL * kSec, 2LL * kSec, 3LL * kSec}) w.add(kT0 + t);
  EXPECT_EQ(w.marks, (std::vector<int64_t>{kT0 + kSec, kT0 + 2 * kSec, kT0 + 3 * kSec}));
}

TEST(WinCounter, AddWithoutTimeUsesTheWallClock) {
  winCounter w(60 * kSec);
  EXPECT_EQ(w.add(), 1);
  EXPECT_EQ(w.add(), 2);
  ASSERT_EQ(w.marks.size(), 2u);
  EXPECT_GT(w.marks[0], kT0) << "a Unix time in nanoseconds";
  EXPECT_LE(w.marks[0], w.marks[1]);
}

}  // namespace
}  // namespace morvo
