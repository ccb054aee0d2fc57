/*
 * Checks how the data-plane address is chosen and turned into an IPv4 address. chooseDataHost
 * ranks an explicit option over the session's host over the server host. resolveV4 keeps strict IP
 * literals as written, refuses plain IPv6 ones, and hands names and lenient IPv4 forms to the
 * system resolver; firstV4 then picks from the resolver's list. parseIPLiteral is tested on its
 * own, since it decides which texts count as literals. The remaining tests cover the printed
 * lines, the RunState fields that resolveDataPlane fills, and exitOnFailure ending the process
 * with status 1.
 */
#include "engine/data_address.h"

#include "app/exit.h"

#include <gtest/gtest.h>

#include "platform/ip_literal.h"

namespace morvo {
namespace {

// Each row gives option, session answer, server host and expected pick. An empty option falls
// through to the session host, and a session without a host falls through to the server host,
// which may itself be an IPv6 text.
TEST(ChooseDataHost, OptionThenSessionHostThenServerHost) {
  startResp withHost;
  withHost.host = "dp.example";
  const startResp noHost;
  const struct {
    const char* option;
    const startResp* session;
    const char* serverHost;
    const char* want;
  } cases[] = {
      {"10.0.0.9", &withHost, "svc.example", "10.0.0.9"},
      {"", &withHost, "svc.example", "dp.example"},
      {"", &noHost, "svc.example", "svc.example"},
      {"", &noHost, "::1", "::1"},
      {" Mixed.Case ", &withHost, "svc.example", " Mixed.Case "},  // taken as given
  };
  for (const auto& c : cases)
    EXPECT_EQ(chooseDataHost(c.option, *c.session, c.serverHost), c.want) << c.option;
}

// IPv4 literals come back as written. An IPv4-mapped IPv6 literal also passes and stays in IPv6
// notation rather than being cut to its dotted quad. Plain IPv6 literals are refused with a fixed
// message that starts with the host, and only a name such as localhost reaches the resolver.
TEST(ResolveV4, LiteralsFirstThenTheResolver) {
  const struct {
    const char* host;
    const char* want;       // address, or nullptr for a failure
    const char* wantError;  // exact error when fixed
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"203.0.113.7", "203.0.113.7", nullptr},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", nullptr},  // mapped: unchanged, in IPv6 notation
      {"::ffff:7f00:1", "::ffff:7f00:1", nullptr},
      {"::1", nullptr, "::1 是 IPv6 地址，本测试需要 IPv4"},
      {"2001:db8::1", nullptr, "2001:db8::1 是 IPv6 地址，本测试需要 IPv4"},
      {"localhost", "127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = resolveV4(c.host);
    if (c.want != nullptr) {
      // The streamed got.error() is evaluated only when the assertion fails, that is, when there
      // is an error to read.
      ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.host;
    } else {
      ASSERT_FALSE(got.has_value()) << c.host;
      EXPECT_EQ(got.error(), c.wantError) << c.host;
    }
  }
}

TEST(IpLiteral, OnlyStrictDottedQuadsAndIPv6Texts) {
  const struct {
    const char* text;
    const char* want;  // the address as asio writes it, or nullptr: not a literal
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"203.0.113.7", "203.0.113.7"},
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"127.0.0.1:5", nullptr},
      {"127.0.0.01", nullptr},
      {"01.2.3.4", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3", nullptr},
      {"1..3.4", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"+1.2.3.4", nullptr},
      {"2130706433", nullptr},
      {"1.2.3.0004", nullptr},
      {"", nullptr},
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"::ffff:127.1", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"g::1", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%1", nullptr},
      {"1.2.3.4::", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = platform::parseIPLiteral(c.text);
    // Comparing presence first keeps the to_string check to texts that parsed.
    ASSERT_EQ(got.has_value(), c.want != nullptr) << c.text;
    if (got) {
      EXPECT_EQ(got->to_string(), c.want) << c.text;
    }
  }
}

TEST(ResolveV4, LenientIPv4FormsGoToTheResolver) {
  // The system resolver reads these old forms itself and answers with the dotted quad; they are
  // not literals, so the result is the resolver's address, not the text.
  for (const char* host : {"127.1", "0x7f.0.0.1", "127.0.0.01"}) {
    const auto got = resolveV4(host);
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error();
    EXPECT_EQ(*got, "127.0.0.1") << host;
  }
  // Not a literal with a port either: the resolver refuses the name.
  const auto withPort = resolveV4("127.0.0.1:5");
  // The streamed *withPort is evaluated only on failure, that is, only when a value exists to
  // print.
  ASSERT_FALSE(withPort.has_value()) << *withPort;
  EXPECT_FALSE(withPort.error().empty());
}

TEST(ResolveV4, ZonedLiteralGoesToTheResolver) {
  // Not refused as an IPv6 literal; the resolver can only give IPv6 (or fail) for it.
  const auto got = resolveV4("fe80::1%1");
  ASSERT_FALSE(got.has_value());
  // The error must come from the resolver, not from the fixed IPv6 refusal that literals get.
  EXPECT_NE(got.error(), "fe80::1%1 是 IPv6 地址，本测试需要 IPv4");
  EXPECT_FALSE(got.error().empty());
}

TEST(FirstV4, WalksTheResolverOrderAndTakesTheFirstIPv4) {
  using asio::ip::make_address;
  using V = std::vector<asio::ip::address>;
  const struct {
    const char* name;
    V addrs;
    const char* want;
  } cases[] = {
      {"IPv6 first, IPv4 later",
       {make_address("2001:db8::1"), make_address("fe80::2"), make_address("192.0.2.5"),
        make_address("192.0.2.6")},
       "192.0.2.5"},
      {"mapped counts as IPv4",
       {make_address("2001:db8::1"), make_address("::ffff:198.51.100.1")},
       "198.51.100.1"},
      {"IPv6 only", {make_address("2001:db8::1")}, nullptr},
      {"empty list", {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = firstV4("dp.example", c.addrs);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), "dp.example 没有解析到 IPv4 地址") << c.name;
    }
  }
}

// The range runs from portBase to portBase + portCount - 1: base 20000 with 500 ports ends at
// 20499, and a count of 1 gives 20000..20000. The IP is printed as stored, with no brackets even
// for a mapped IPv6 text, and a line of 46 dashes follows.
TEST(DataPlaneLines, ShowTheAddressAndPortRangeThenTheSeparator) {
  const std::string sep = std::string(46, '-') + "\n";
  const struct {
    const char* ip;
    int64_t base, count;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 20000, 1, " 数据面    127.0.0.1:20000..20000（强制 IPv4）\n" + sep},
      {"203.0.113.7", 20000, 500, " 数据面    203.0.113.7:20000..20499（强制 IPv4）\n" + sep},
      {"::ffff:127.0.0.1", 1, 65535, " 数据面    ::ffff:127.0.0.1:1..65535（强制 IPv4）\n" + sep},
  };
  for (const auto& c : cases) {
    RunState rs;
    rs.dataIP = c.ip;
    rs.session.portBase = c.base;
    rs.session.portCount = c.count;
    EXPECT_EQ(dataPlaneLines(rs), c.want) << c.ip;
  }
}

// Host and error are copied verbatim, so printf-style markers such as %s and %d appear unchanged
// in the output.
TEST(ResolveFailureText, NamesTheHostAndTheError) {
  EXPECT_EQ(resolveFailureText("::1", "::1 是 IPv6 地址，本测试需要 IPv4"),
            " ✗ 无法解析数据面 IPv4 地址（::1）：::1 是 IPv6 地址，本测试需要 IPv4\n");
  EXPECT_EQ(resolveFailureText("a%s", "x%d"), " ✗ 无法解析数据面 IPv4 地址（a%s）：x%d\n");
}

// With an empty option, the session host localhost is chosen and resolved. Both the chosen name
// and its address are stored in RunState, and the data-plane lines go to stdout. Capture must
// begin before the call for those lines to be caught.
TEST(ResolveDataPlane, StoresHostAndAddressAndPrintsTheLines) {
  RunState rs;
  rs.serverHost = "svc.example";
  rs.session.host = "localhost";
  rs.session.portBase = 20000;
  rs.session.portCount = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(resolveDataPlane(rs, "").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " 数据面    127.0.0.1:20000..20000（强制 IPv4）\n" + std::string(46, '-') + "\n");
  EXPECT_EQ(rs.dataHost, "localhost");
  EXPECT_EQ(rs.dataIP, "127.0.0.1");
}

// The threadsafe style re-runs the test binary for the death test, so the child does not inherit
// this process's threads. With no option and no session host, the server host ::1 is chosen and
// refused as IPv6, and exitOnFailure turns that error into exit status 1; the empty pattern
// accepts any stderr.
TEST(ResolveDataPlaneDeathTest, IPv6HostEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunState rs;
  rs.serverHost = "::1";
  rs.session.portBase = 20000;
  rs.session.portCount = 1;
  EXPECT_EXIT(exitOnFailure(rs, resolveDataPlane(rs, "")), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace morvo
