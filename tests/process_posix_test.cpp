#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace morvo::platform {
namespace {

// exitNow ends the process with the status, after C stdio buffers are written out: a line left
// in a fully buffered stream must still arrive.
[[noreturn]] void bufferedLineThenExit(int status) {
  static char buf[256];
  std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
  std::fputs("last words\n", stderr);
  exitNow(status);
}

TEST(ExitNow, FlushesStdioAndEndsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int status : {0, 1, 2}) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(bufferedLineThenExit(status), testing::ExitedWithCode(status), "^last words\n$");
  }
}

// Runs in a child: lowers the soft limit, raises it again, exits 0 when it reached the hard one.
[[noreturn]] void lowerThenRaise() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 64) std::_Exit(3);
  const rlim_t hard = lim.rlim_max;
  lim.rlim_cur = 32;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(4);
  raiseDescriptorLimit();
  getrlimit(RLIMIT_NOFILE, &lim);
  std::fprintf(stderr, "soft %s hard\n", lim.rlim_cur == hard ? "==" : "!=");
  std::_Exit(lim.rlim_cur == hard ? 0 : 1);
}

TEST(RaiseDescriptorLimit, SoftLimitReachesTheHardLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lowerThenRaise(), testing::ExitedWithCode(0), "soft == hard");
}

TEST(RunsUnderWine, NeverOnPosix) { EXPECT_FALSE(runsUnderWine()); }

}  // namespace
}  // namespace morvo::platform
