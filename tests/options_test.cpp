/*
 * Tests the command-line reader. parseCommandLine takes argv-style words and a default server, and
 * returns either Options or an error that carries an exit status and the text for stderr.
 * clampOptions then settles the accepted values in a separate step. The table rows describe each
 * expectation as a change to defaultOptions. Error rows compare the exact message followed by the
 * complete usage text. The lower-level helpers parseIntLiteral, parseBoolLiteral, quoteText and
 * isPrintableRune are checked directly against their edge cases.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace morvo {
namespace {

// Used both as the default server passed to the parser and inside the "-server" default line of
// kUsage, so the two must change together.
constexpr std::string_view kServer = "cgnat-test.example.net";

// The usage text for program "ry-morvo" and the default server above, byte for byte.
const std::string kUsage =
    "Usage of ry-morvo:\n"
    "  -api string\n"
    "    \t接口前缀（一般不用填，会自动识别）\n"
    "  -cap int\n"
    "    \t软件上限：最多建立多少条连接 (default 4000)\n"
    "  -datahost string\n"
    "    \t数据端口所在主机（默认由服务端下发）\n"
    "  -dropn int\n"
    "    \t判定「成批异常」的最少条数 (default 25)\n"
    "  -dropwin int\n"
    "    \t成批异常的统计窗口（秒） (default 3)\n"
    "  -hold int\n"
    "    \t达到上限后额外保持的秒数（看是否有连接被掐断） (default 8)\n"
    "  -miss int\n"
    "    \t连续多少秒收不到心跳就判定连接被掐断 (default 3)\n"
    "  -no-pause\n"
    "    \t结束时不等按键（自动化用）\n"
    "  -rate0 int\n"
    "    \t起始加压速率（条/秒） (default 100)\n"
    "  -rateinc int\n"
    "    \t每秒提升的加压速率（条/秒） (default 40)\n"
    "  -server string\n"
    "    \t测试服务器域名 (default \"cgnat-test.example.net\")\n"
    "  -tier int\n"
    "    \t（已废弃）旧版档位参数，仅为兼容旧命令而保留\n"
    "  -window int\n"
    "    \t并发建连窗口上限 (default 200)\n";

// parseCommandLine expects the full argument vector with the program name first; for example
// {"-cap", "99"} becomes {"ry-morvo", "-cap", "99"}.
std::vector<std::string> commandLine(std::vector<std::string> words) {
  words.insert(words.begin(), "ry-morvo");
  return words;
}

// Compares every Options field explicitly; a field added to Options but not listed here would go
// unchecked by the table test.
bool sameOptions(const Options& a, const Options& b) {
  return a.server == b.server && a.cap == b.cap && a.rate0 == b.rate0 && a.rateinc == b.rateinc &&
         a.hold == b.hold && a.miss == b.miss && a.dropn == b.dropn && a.dropwin == b.dropwin &&
         a.window == b.window && a.datahost == b.datahost && a.api == b.api &&
         a.noPause == b.noPause && a.tier == b.tier;
}

// Renders every field for failure output; noPause prints as 0 or 1 because std::to_string receives
// the bool as an integer.
std::string describe(const Options& o) {
  return "server=" + o.server + " cap=" + std::to_string(o.cap) + " rate0=" +
         std::to_string(o.rate0) + " rateinc=" + std::to_string(o.rateinc) +
         " hold=" + std::to_string(o.hold) + " miss=" + std::to_string(o.miss) +
         " dropn=" + std::to_string(o.dropn) + " dropwin=" + std::to_string(o.dropwin) +
         " window=" + std::to_string(o.window) + " datahost=" + o.datahost + " api=" + o.api +
         " noPause=" + std::to_string(o.noPause) + " tier=" + std::to_string(o.tier);
}

// Each row is parsed, then clamped, and compared with the defaults after the row's change; an
// empty change means the value given was clamped or ignored back to the default.
TEST(CommandLine, AcceptedLinesGiveTheseSettledValues) {
  struct Row {
    std::vector<std::string> words;
    // Runs on a copy of defaultOptions(kServer), so a row lists only the fields that differ after
    // clamping.
    std::function<void(Options&)> change;  // applied to the defaults
  };
  // The rows show these rules. A -cap outside 100..20000 falls back to 4000 instead of the nearest
  // edge, -rate0 is raised to at least 10, and negative -rateinc and -hold become 0. Reading stops
  // at the first word that is not a flag ("host", "-", "--" or an empty word), so later flags are
  // ignored. -no-pause takes a value only through "=", so a following "false" ends the reading
  // before "-cap abc" is checked. Numbers may be hex, 0o or leading-zero octal, or binary, with a
  // sign and single underscores.
  const std::vector<Row> rows = {
      {{}, [](Options&) {}},
      // Clamps.
      {{"-cap", "99"}, [](Options&) {}},
      {{"-cap", "20001"}, [](Options&) {}},
      {{"-cap", "-5"}, [](Options&) {}},
      {{"-cap", "100"}, [](Options& o) { o.cap = 100; }},
      {{"-cap", "20000"}, [](Options& o) { o.cap = 20000; }},
      {{"-rate0", "9"}, [](Options& o) { o.rate0 = 10; }},
      {{"-rate0", "5000"}, [](Options& o) { o.rate0 = 5000; }},
      {{"-rateinc", "-1", "-hold", "-3"}, [](Options& o) { o.rateinc = 0, o.hold = 0; }},
      {{"-miss", "-7", "-dropn", "0", "-dropwin", "-2", "-window", "0"},
       [](Options& o) { o.miss = -7, o.dropn = 0, o.dropwin = -2, o.window = 0; }},
      {{"-tier", "7"}, [](Options& o) { o.tier = 7; }},
      // One or two dashes, "=" or the next word, even when it begins with "-".
      {{"--cap=3000", "-rate0", "200", "--rateinc", "50"},
       [](Options& o) { o.cap = 3000, o.rate0 = 200, o.rateinc = 50; }},
      {{"-server", "-cap"}, [](Options& o) { o.server = "-cap"; }},
      {{"-server", "--"}, [](Options& o) { o.server = "--"; }},
      {{"-api=", "-datahost", ""}, [](Options& o) { o.api = "", o.datahost = ""; }},
      {{"-server=a=b", "-api=/v2"}, [](Options& o) { o.server = "a=b", o.api = "/v2"; }},
      {{"-datahost", "数据.example", "-api", " x "},
       [](Options& o) { o.datahost = "数据.example", o.api = " x "; }},
      // The switch.
      {{"-no-pause"}, [](Options& o) { o.noPause = true; }},
      {{"--no-pause"}, [](Options& o) { o.noPause = true; }},
      {{"-no-pause", "false", "-cap", "abc"}, [](Options& o) { o.noPause = true; }},
      {{"-no-pause=true", "-no-pause=0"}, [](Options&) {}},
      // Where reading stops.
      {{"-cap", "300", "host", "-rate0", "20"}, [](Options& o) { o.cap = 300; }},
      {{"-cap", "300", "-", "-rate0", "20"}, [](Options& o) { o.cap = 300; }},
      {{"-cap", "300", "--", "-rate0", "20"}, [](Options& o) { o.cap = 300; }},
      {{"--", "-h"}, [](Options&) {}},
      {{"", "-h"}, [](Options&) {}},
      // The last of repeated options wins.
      {{"-cap", "300", "-cap=500", "--cap", "700"}, [](Options& o) { o.cap = 700; }},
      {{"-server", "a", "-server", "b"}, [](Options& o) { o.server = "b"; }},
      // Literal forms.
      {{"-cap", "0x1F4"}, [](Options& o) { o.cap = 500; }},
      {{"-cap", "0o1750"}, [](Options& o) { o.cap = 1000; }},
      {{"-cap", "01750"}, [](Options& o) { o.cap = 1000; }},
      {{"-cap", "0b111110100"}, [](Options& o) { o.cap = 500; }},
      {{"-cap", "+1_000"}, [](Options& o) { o.cap = 1000; }},
  };
  for (const Row& row : rows) {
    std::string line;
    // Brackets each word so that empty words and surrounding spaces stay visible in the trace.
    for (const auto& w : row.words) line += "[" + w + "] ";
    SCOPED_TRACE(line);
    const auto parsed = parseCommandLine(commandLine(row.words), kServer);
    // Streams the parser's stderr text so that an unexpected rejection shows its message.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().stderrText;
    Options want = defaultOptions(kServer);
    row.change(want);
    // Clamping is applied to the parsed result here, so the expected values are the settled ones,
    // not the raw parse.
    const Options got = clampOptions(*parsed);
    EXPECT_TRUE(sameOptions(got, want)) << "got  " << describe(got) << "\nwant " << describe(want);
  }
}

// Checks the raw parse without clamping; these numbers must match the "(default ...)" notes in
// kUsage.
TEST(CommandLine, DefaultsAreTheDocumentedOnes) {
  const auto parsed = parseCommandLine({"ry-morvo"}, kServer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->server, kServer);
  EXPECT_EQ(parsed->cap, 4000);
  EXPECT_EQ(parsed->rate0, 100);
  EXPECT_EQ(parsed->rateinc, 40);
  EXPECT_EQ(parsed->hold, 8);
  EXPECT_EQ(parsed->miss, 3);
  EXPECT_EQ(parsed->dropn, 25);
  EXPECT_EQ(parsed->dropwin, 3);
  EXPECT_EQ(parsed->window, 200);
  EXPECT_EQ(parsed->datahost, "");
  EXPECT_EQ(parsed->api, "");
  EXPECT_FALSE(parsed->noPause);
  EXPECT_EQ(parsed->tier, 0);
}

// Every rejection yields status 2 and exactly one message line followed by the usage.
TEST(CommandLine, ErrorsGiveOneMessageThenTheUsageWithStatus2) {
  struct Row {
    std::vector<std::string> words;
    std::string message;
  };
  // Leading-zero values are octal, so "08000" fails to parse. "9223372036854775808" is one above
  // the int64 maximum and is reported as out of range, not as a parse error. Spaces, full-width
  // digits and exponents are not accepted. The bad value is shown through quoteText, so "1\t\n"
  // appears escaped. Flag names are case-sensitive, and a two-dash name is reported with a single
  // dash. Three dashes or an empty name count as bad syntax.
  const std::vector<Row> rows = {
      {{"-cap", "abc"}, "invalid value \"abc\" for flag -cap: parse error"},
      {{"-cap="}, "invalid value \"\" for flag -cap: parse error"},
      {{"-cap", ""}, "invalid value \"\" for flag -cap: parse error"},
      {{"-cap", "08000"}, "invalid value \"08000\" for flag -cap: parse error"},
      {{"-cap", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -cap: value out of range"},
      {{"--window=1e3"}, "invalid value \"1e3\" for flag -window: parse error"},
      {{"-tier", " 1"}, "invalid value \" 1\" for flag -tier: parse error"},
      {{"-cap", "４０００"}, "invalid value \"４０００\" for flag -cap: parse error"},
      {{"-cap", "1\t\n"}, "invalid value \"1\\t\\n\" for flag -cap: parse error"},
      {{"-no-pause=x"}, "invalid boolean value \"x\" for -no-pause: parse error"},
      {{"-no-pause="}, "invalid boolean value \"\" for -no-pause: parse error"},
      {{"--no-pause=yes"}, "invalid boolean value \"yes\" for -no-pause: parse error"},
      {{"-no-pause=TRUE "}, "invalid boolean value \"TRUE \" for -no-pause: parse error"},
      {{"-cap"}, "flag needs an argument: -cap"},
      {{"-rate0", "20", "--server"}, "flag needs an argument: -server"},
      {{"-Cap", "300"}, "flag provided but not defined: -Cap"},
      {{"-nopause"}, "flag provided but not defined: -nopause"},
      {{"--foo=bar"}, "flag provided but not defined: -foo"},
      {{"-cap", "300", "-x"}, "flag provided but not defined: -x"},
      {{"-Help"}, "flag provided but not defined: -Help"},
      {{"---cap"}, "bad flag syntax: ---cap"},
      {{"-=3"}, "bad flag syntax: -=3"},
      {{"--=3"}, "bad flag syntax: --=3"},
      {{"-="}, "bad flag syntax: -="},
      {{"---"}, "bad flag syntax: ---"},
      // The first error ends the reading; later words are never looked at.
      {{"-cap", "x", "-h"}, "invalid value \"x\" for flag -cap: parse error"},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const auto& w : row.words) line += "[" + w + "] ";
    SCOPED_TRACE(line);
    const auto parsed = parseCommandLine(commandLine(row.words), kServer);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
    // The message line ends with "\n" and the complete usage follows immediately, with no blank
    // line.
    EXPECT_EQ(parsed.error().stderrText, row.message + "\n" + kUsage);
  }
}

// -h and -help are recognized with one or two dashes and even with an "=" value. Help seen before
// a later bad value wins, because reading stops at help. The reverse order reports the error
// instead, as the last error row shows.
TEST(CommandLine, HelpWritesOnlyTheUsageWithStatus0) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"-help"},
                                             {"--h"},
                                             {"--help"},
                                             {"-h=1"},
                                             {"-cap", "300", "-help", "-cap", "x"},
                                             {"-no-pause", "-h"}}) {
    // Only the first word is traced, which is enough to tell these rows apart.
    SCOPED_TRACE(words.front());
    const auto parsed = parseCommandLine(commandLine(words), kServer);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().stderrText, kUsage);
  }
}

// usageText puts the program string verbatim into the first line and quotes the server default
// with escapes.
TEST(UsageText, NamesTheProgramAsStartedAndQuotesTheServerDefault) {
  EXPECT_EQ(usageText("ry-morvo", kServer), kUsage);
  const std::string other = usageText("C:\\工具\\ry-morvo.exe", "svc\"1\".example");
  // Takes the text up to and including the first newline, which is the "Usage of ...:" line.
  EXPECT_EQ(other.substr(0, other.find('\n') + 1), "Usage of C:\\工具\\ry-morvo.exe:\n");
  // The default svc"1".example appears as "svc\"1\".example", with the inner quotes escaped.
  EXPECT_NE(other.find("    \t测试服务器域名 (default \"svc\\\"1\\\".example\")\n"), std::string::npos);
  // An empty default is not shown, like the other zero defaults.
  EXPECT_NE(usageText("p", "").find("  -server string\n    \t测试服务器域名\n  -tier int"),
            std::string::npos);
}

// parseIntLiteral returns an int64 or IntError::parse/range. Underscores may follow a prefix or
// sit between digits, but may not lead, trail or repeat. The full int64 range is reachable in
// decimal and in hex, including the minimum through "-0x8000000000000000".
TEST(IntLiteral, FormsAndLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    std::string text;
    std::expected<int64_t, IntError> want;
  };
  // Shared error values for the table; each is compared with got.error() only when both sides
  // failed.
  const auto parse = std::unexpected(IntError::parse);
  const auto range = std::unexpected(IntError::range);
  const std::vector<Row> rows = {
      {"0", 0},
      {"00", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0b1_0", 2},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"18446744073709551616", range},
      {"0x10000000000000000", range},
      // An overflow is found at its digit, before a later bad character.
      {"99999999999999999999x", range},
      {"", parse},
      {"+", parse},
      {"-", parse},
      {"+-1", parse},
      {"08", parse},
      {"08000", parse},
      {"0x", parse},
      {"0b", parse},
      {"0o", parse},
      {"0b2", parse},
      {"0o8", parse},
      {"0xg", parse},
      {"12a", parse},
      {"1.0", parse},
      {"1e3", parse},
      {" 1", parse},
      {"1 ", parse},
      {"_1", parse},
      {"1_", parse},
      {"1__0", parse},
      {"0x__1", parse},
      {"-_1", parse},
      {"１", parse},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = parseIntLiteral(row.text);
    // Presence is asserted first so that *row.want or row.want.error() is only read on the
    // matching side.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_EQ(got.error(), row.want.error());
    }
  }
}

// Accepts exactly six spellings each for true and false; mixed case such as "tRUE", surrounding
// spaces and "01" are rejected.
TEST(BoolLiteral, ExactlyTheTwelveForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBoolLiteral(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBoolLiteral(f), false) << f;
  }
  for (const char* bad : {"", "yes", "on", "tRUE", "truE", "2", " 1", "01"}) {
    EXPECT_FALSE(parseBoolLiteral(bad).has_value()) << bad;
  }
}

TEST(QuoteText, EscapesExactlyTheUnprintable) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "\"\""},
      {"abc 123", "\"abc 123\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
      // Printable Unicode stays as it is: CJK, full-width forms, accents, emoji, U+FFFD itself.
      {"服务器：４０００「é」😀\xEF\xBF\xBD", "\"服务器：４０００「é」😀\xEF\xBF\xBD\""},
      // Other spaces and format characters are not printable.
      {"\xC2\xA0", "\"\\u00a0\""},                        // no-break space
      {"\xE3\x80\x80", "\"\\u3000\""},                    // ideographic space
      {"\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u200b\\ufeff\""},  // zero-width space, BOM
      {"\xC2\xAD", "\"\\u00ad\""},                        // soft hyphen
      {"\xC2\x85", "\"\\u0085\""},                        // C1 control
      {"\xE2\x80\xA8", "\"\\u2028\""},                    // line separator
      {"\xEE\x80\x80", "\"\\ue000\""},                    // private use
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},            // language tag (format)
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},            // noncharacter
      // Bytes that are no valid UTF-8 are shown one by one.
      {"\xff", "\"\\xff\""},
      {"a\x80z", "\"a\\x80z\""},
      {"\xE4\xB8", "\"\\xe4\\xb8\""},                  // truncated
      {"\xE4\xB8x", "\"\\xe4\\xb8x\""},                // truncated before ASCII
      {"\xC0\xAF", "\"\\xc0\\xaf\""},                  // overlong "/"
      {"\xE0\x80\xAF", "\"\\xe0\\x80\\xaf\""},         // overlong
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},         // surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xF5\x80", "\"\\xf5\\x80\""},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(quoteText(in), want);
  }
}

// Checks isPrintableRune on both sides of each class boundary. ASCII space through '~' are
// printable and 0x7F is not. No-break space and soft hyphen are not printable, but their
// neighbours and combining marks are. Surrogates, noncharacters and anything at or beyond 0x110000
// are not printable.
TEST(QuoteText, PrintableClassesAtTheirEdges) {
  const std::vector<std::pair<char32_t, bool>> rows = {
      {U' ', true},     {U'~', true},      {0x7F, false},     {0xA0, false},   {0xA1, true},
      {0xAC, true},     {0xAD, false},     {0xAE, true},      {0x0300, true},  // combining mark
      {0x2028, false},  {0x3000, false},   {0x3001, true},    {0x4E2D, true},  {0xFFFD, true},
      {0xD800, false},  {0xFFFF, false},   {0x1F600, true},   {0xE0001, false},
      {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [r, want] : rows) {
    EXPECT_EQ(isPrintableRune(r), want) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace morvo
