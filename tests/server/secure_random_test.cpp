/*
 * Tests two helpers. randomHex must return two lowercase hex characters per byte asked for and a
 * different value on each call. constantTimeEqual must compare whole strings, so length
 * differences and bytes after an embedded NUL decide the result.
 */
#include "server/secure_random.h"

#include <gtest/gtest.h>

#include <set>

namespace morvo::svc {
namespace {

TEST(RandomHex, GivesDistinctLowerHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto h = randomHex(16);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
    seen.insert(*h);
  }
  // All 64 values of 32 characters must differ from one another.
  EXPECT_EQ(seen.size(), 64u);
  // Every hex digit shows up across that many bytes.
  std::set<char> digits;
  for (const auto& h : seen) digits.insert(h.begin(), h.end());
  // 64 values of 32 characters give 2048 characters, and every one of the sixteen digits must
  // appear among them.
  EXPECT_EQ(digits.size(), 16u);
}

TEST(ConstantTimeEqual, Table) {
  const struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"", "abc", false},
      {"abc", "", false},
  };
  // The prefix and extension cases check that a length mismatch is unequal in either order; two
  // empty strings compare equal.
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  // Bytes past a NUL count.
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace morvo::svc
