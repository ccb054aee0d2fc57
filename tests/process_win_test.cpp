#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace morvo::platform {
namespace {

TEST(ExitNow, EndsWithTheStatus) {
  for (int status : {0, 1, 2}) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(exitNow(status), testing::ExitedWithCode(status), "");
  }
}

// The Wine test run (scripts/test-windows, through ctest) sets MORVO_UNDER_WINE.
TEST(RunsUnderWine, TrueInTheWineTestRun) {
  if (std::getenv("MORVO_UNDER_WINE") == nullptr)
    GTEST_SKIP() << "not started by the Wine test run";
  EXPECT_TRUE(runsUnderWine());
}

}  // namespace
}  // namespace morvo::platform
