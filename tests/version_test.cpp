/*
 * Checks that the user agent is the fixed product prefix followed by an os/arch pair from a known
 * set of platform names.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

TEST(UserAgent, NamesVersionOsAndArch) {
  const std::string& ua = userAgent();
  // rfind starting at position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(ua.rfind("ry-morvo/1.2.0 ", 0), 0u) << ua;
  const std::string target = ua.substr(std::string("ry-morvo/1.2.0 ").size());
  const auto slash = target.find('/');
  ASSERT_NE(slash, std::string::npos);
  const std::string os = target.substr(0, slash);
  const std::string arch = target.substr(slash + 1);
  EXPECT_TRUE(os == "linux" || os == "windows" || os == "darwin") << os;
  EXPECT_TRUE(arch == "amd64" || arch == "arm64" || arch == "386") << arch;
}

}  // namespace
}  // namespace morvo
