#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace morvo::platform {
namespace {

// The Wine run starts this test with the words "--morvo-probe" and then Chinese text (see
// tests/wine/CMakeLists.txt). The C runtime's own argv would hold "??" for that text.
TEST(CommandLineArgs, WordsArriveAsUtf8) {
  const std::vector<std::string> args = commandLineArgs(0, nullptr);
  const auto probe = std::find(args.begin(), args.end(), "--morvo-probe");
  if (probe == args.end()) GTEST_SKIP() << "started without --morvo-probe";
  ASSERT_NE(probe + 1, args.end());
  EXPECT_EQ(*(probe + 1), "\xe4\xba\x94\xe5\x8d\x83 \"x\"");  // 五千 "x"
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("morvo_tests"), std::string::npos) << args[0];
}

}  // namespace
}  // namespace morvo::platform
