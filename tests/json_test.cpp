#include "service/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace morvo {
namespace {

struct TextCase {
  const char* name;
  // A std::string so that inputs containing NUL bytes keep their length.
  std::string in;
  std::string want;  // the JSON literal, quotes included
};

TEST(WriteJson, EscapesTextsByteForByte) {
  // Invalid UTF-8 is replaced byte by byte: E6 B5 is a three-byte sequence cut short, so each of
  // its two bytes becomes its own U+FFFD; ED A0 80 encodes a surrogate and gives three
  // replacements.
  const TextCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"other three-byte neighbours stay", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"valid UTF-8 stays", "测试 ✓ \xF0\x9F\x98\x80", "\"测试 ✓ \xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"each bad byte replaced", "\xC3\x28", "\"\xEF\xBF\xBD(\""},
      {"truncated sequence at end", "\xE6\xB5", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"U+FFFD itself stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    // Each text is checked as the value of a one-member object, so the expected output is the
    // literal wrapped in {"k":…}.
    EXPECT_EQ(writeJSON({{"k", c.in}}), "{\"k\":" + c.want + "}") << c.name;
  }
}

// Ordering is by raw bytes: "Zeta" (0x5A) comes before lower-case keys, and the two-byte key
// starting 0xC3 comes after "z" (0x7A).
TEST(WriteJson, CompactWithKeysInByteOrderAndDecimalIntegers) {
  const struct {
    const char* name;
    JSONObject in;
    std::string want;
  } cases[] = {
      {"empty object", {}, "{}"},
      {"session request", {{"tier", int64_t{4000}}, {"browserUa", std::string("ry-morvo/1.2.0 windows/amd64")}},
       R"({"browserUa":"ry-morvo/1.2.0 windows/amd64","tier":4000})"},
      {"upper case before lower case",
       {{"token", std::string("t")}, {"sessionId", std::string("s")}, {"rejected", int64_t{0}},
        {"Zeta", int64_t{1}}},
       R"({"Zeta":1,"rejected":0,"sessionId":"s","token":"t"})"},
      {"integer extremes",
       {{"a", std::numeric_limits<int64_t>::min()}, {"b", std::numeric_limits<int64_t>::max()}, {"c", int64_t{-7}}},
       R"({"a":-9223372036854775808,"b":9223372036854775807,"c":-7})"},
      {"keys are escaped too", {{"<k>", std::string("v")}}, R"({"\u003ck\u003e":"v"})"},
      {"non-ASCII key after ASCII", {{"\xC3\xA9", int64_t{1}}, {"z", int64_t{2}}}, "{\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJSON(c.in), c.want) << c.name;
}

// Numbers pass through doubles, so 9007199254740993 comes back as …992; whole values print without
// a fraction, and exponent form begins at 1e21 and below 1e-6, the same thresholds as JavaScript's
// number-to-string.
TEST(WriteAnswer, WritesNestedValuesAndNumbersLikeTheReaderHoldsThem) {
  const struct {
    const char* name;
    const char* body;
    std::string want;
  } cases[] = {
      {"kinds", R"({"s":"x<y","t":true,"f":false,"n":null,"a":[1,"b",[]],"o":{"z":1,"A":{}}})",
       R"({"a":[1,"b",[]],"f":false,"n":null,"o":{"A":{},"z":1},"s":"x\u003cy","t":true})"},
      {"whole numbers without fraction", R"({"a":20000,"b":3.0,"c":-0.0,"d":9007199254740993})",
       R"({"a":20000,"b":3,"c":-0,"d":9007199254740992})"},
      {"fractions shortest", R"({"a":1.5,"b":0.1,"c":-2.25})", R"({"a":1.5,"b":0.1,"c":-2.25})"},
      {"large and small use exponents", R"({"a":1e21,"b":1e20,"c":1e-7,"d":0.000001,"e":1.5e300})",
       R"({"a":1e+21,"b":100000000000000000000,"c":1e-7,"d":0.000001,"e":1.5e+300})"},
  };
  for (const auto& c : cases) {
    auto a = readAnswer(c.body);
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error();
    EXPECT_EQ(writeAnswer(*a), c.want) << c.name;
  }
}

TEST(ReadAnswer, ObjectGivesMembersWithKindsAndNumbersAsDoubles) {
  auto a = readAnswer(R"( {"sessionId":"abc","portBase":20000,"big":9007199254740993,
                          "neg":-5,"ok":true,"nil":null,"obj":{"x":1},"arr":[2]} )");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), 8u);
  EXPECT_TRUE(a->at("sessionId").is_string());
  // Every number is read as a double, even one written as an integer.
  for (const char* k : {"portBase", "big", "neg"}) EXPECT_TRUE(a->at(k).is_number_float()) << k;
  EXPECT_EQ(a->at("portBase").get<double>(), 20000.0);
  EXPECT_EQ(a->at("big").get<double>(), 9007199254740992.0);  // beyond 2^53 the double rounds
  EXPECT_EQ(a->at("neg").get<double>(), -5.0);
  EXPECT_TRUE(a->at("ok").is_boolean());
  EXPECT_TRUE(a->at("nil").is_null());
  EXPECT_TRUE(a->at("obj").is_object());
  EXPECT_TRUE(a->at("obj").at("x").is_number_float());
  EXPECT_TRUE(a->at("arr").is_array());
  EXPECT_TRUE(a->at("arr")[0].is_number_float());
}

TEST(ReadAnswer, NullAndEmptyObjectGiveEmptyAnswers) {
  // Whitespace around the value is allowed, and null gives the same empty answer as an empty
  // object.
  for (const char* body : {"null", "{}", " null\n", "{ }"}) {
    auto a = readAnswer(body);
    ASSERT_TRUE(a.has_value()) << body << ": " << a.error();
    EXPECT_TRUE(a->empty()) << body;
  }
}

TEST(ReadAnswer, EverythingElseIsAnError) {
  // Anything at the top level other than an object or null fails, as do unterminated or trailing
  // text, single quotes, and a number too large for a double (1e400).
  const char* bad[] = {"", "   ", "<html><body>502</body></html>", "[1,2]", "\"text\"", "42",
                       "true", "false", "{\"a\":1", "{\"a\":1} trailing", "{'a':1}",
                       "{\"a\":1e400}"};
  for (const char* body : bad) {
    auto a = readAnswer(body);
    EXPECT_FALSE(a.has_value()) << "body: " << body;
    // error() is read only on a failed result.
    if (!a.has_value()) {
      EXPECT_FALSE(a.error().empty()) << body;
    }
  }
}

TEST(ReadAnswer, RefusesAnswersNestedTooDeeply) {
  // 5000 nested arrays are refused while 100 are accepted, so the depth cap lies somewhere in
  // between.
  std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_FALSE(readAnswer(deep).has_value());
  std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(readAnswer(fine).has_value());
}

// Texts are read as the answer's model reads them: every byte that does not begin well-formed
// UTF-8, and every \u escape of a surrogate without its partner, becomes U+FFFD; the answer
// stays good.
TEST(ReadAnswer, BadTextBytesAndLoneSurrogatesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string body;
    std::string key;
    std::string want;
  } cases[] = {
      {"{\"service\":\"caf\xE9\"}", "service", "caf" + R},
      {"{\"a\":\"\xC3\x28\"}", "a", R + "("},
      {"{\"a\":\"\xE2\x82\"}", "a", R + R},                    // cut short: one per byte
      {"{\"a\":\"\xED\xA0\x80x\"}", "a", R + R + R + "x"},     // a surrogate written in UTF-8
      {"{\"a\":\"\xF4\x90\x80\x80\"}", "a", R + R + R + R},    // above U+10FFFF
      {"{\"a\":\"\xC0\xAF\"}", "a", R + R},                    // overlong
      {"{\"a\":\"\xFF\\\"\xFE\"}", "a", R + "\"" + R},         // around an escaped quote
      {R"({"a":"\ud800"})", "a", R},
      {R"({"a":"x\udc00y"})", "a", "x" + R + "y"},
      {R"({"a":"\ud800\u0041"})", "a", R + "A"},
      {R"({"a":"\ud800\ud800\udc00"})", "a", R + "\xF0\x90\x80\x80"},
      {R"({"a":"\ud83d\ude00"})", "a", "\xF0\x9F\x98\x80"},  // a proper pair stays
      {R"({"a":"\\ud800"})", "a", "\\ud800"},                 // an escaped backslash, no escape
      {"{\"k\xE9\":1}", "k" + R, ""},                          // keys too
      {"{\"a\":\"\xE4\xB8\xAD\xE6\x96\x87\"}", "a", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    auto a = readAnswer(c.body);
    ASSERT_TRUE(a.has_value()) << c.body << ": " << a.error();
    ASSERT_EQ(a->count(c.key), 1u) << c.body;
    // An empty want checks only that the key exists; the keys case, whose value is a number, uses
    // this.
    if (!c.want.empty()) {
      EXPECT_EQ(a->at(c.key).get<std::string>(), c.want) << c.body;
    }
  }
  // Nested values are read the same way.
  auto nested = readAnswer("{\"o\":{\"t\":[\"\xE9\"]}}");
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_EQ(nested->at("o").at("t")[0].get<std::string>(), R);
}

// A byte-order mark, even after a space, or a bad byte outside any string makes the whole body
// invalid, unlike bad bytes inside strings; a raw control byte inside a string is also refused.
TEST(ReadAnswer, ByteOrderMarkAndBadBytesOutsideTextsAreNotJson) {
  for (const std::string& body : {std::string("\xEF\xBB\xBF{}"), std::string("\xEF\xBB\xBFnull"),
                                 std::string("\xEF\xBB\xBF{\"a\":1}"), std::string(" \xEF\xBB\xBF{}"),
                                 std::string("{\"a\":1}\xFF"), std::string("{\xE9\"a\":1}"),
                                 std::string("{\"a\":\"x\x01\"}")}) {
    auto a = readAnswer(body);
    EXPECT_FALSE(a.has_value()) << body;
  }
}

}  // namespace
}  // namespace morvo
